// HEIF and AVIF through libheif: the primary image, decoded whole as
// libheif decodes, as RGB or RGBA; written back with the same codec, bit
// depth, chroma subsampling, color description and orientation, at a
// quality that gives about the input's size, with EXIF and XMP byte for byte.
#include "tessel/formats/heif/codec.h"

#include <cmath>
#include <fcntl.h>
#include <pthread.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <utility>

using namespace tessel_internal;

namespace {

// What a file may make the library hold: the whole file, and the decoded
// picture twice (libheif's and the writer's), with libheif's YCbCr.
constexpr uint64_t file_bytes_max = uint64_t{1} << 30;
constexpr uint64_t decoded_bytes_max = uint64_t{2} << 30;
constexpr size_t metadata_bytes_max = size_t{32} << 20;
constexpr int metadata_blocks_max = 64;
// HEVC's largest picture (level 6.2), and what libaom takes.
constexpr uint64_t hevc_pixels_max = 35651584;
constexpr int hevc_side_max = 16888;
constexpr int av1_side_max = 65536;
constexpr uint64_t av1_pixels_max = uint64_t{1} << 28;

struct heif_metadata {
    char type[8];
    char content_type[64];
    unsigned char *bytes;
    size_t size;
};

// An output held: a trial's, to measure its coded picture, or libheif's,
// to add to it what it does not write.
struct held_bytes {
    unsigned char *bytes;
    size_t size;
    size_t capacity;
};

// A trial encode run on a thread of its own: its context, encoder and
// options are made and freed on the writer's thread (a failure there
// leaves them to the writer's release), the thread only encodes.
struct heif_trial {
    heif_context *context;
    heif_encoder *encoder;
    heif_encoding_options *options;
    heif_image *image;
    held_bytes held;
    heif_error error;
};

// Trials side by side: a grid's tiles, a picture 512 wide, keep few of
// x265's threads busy (three took 1.1 times one's time, five 1.6).
constexpr int trials_most = 3;

struct heif_state {
    img_codec base;  // first, so that the registry's pointer is the state's
    unsigned char *file;  // reader: the whole input
    size_t file_size;
    heif_context *context;
    heif_image_handle *handle;
    heif_image *image;  // the decoded picture, or the writer's
    uint8_t *plane;
    int stride;
    bool avif;
    int bits;                  // 8, 10 or 12
    bool alpha;
    heif_chroma chroma;        // the coded picture's: 4:0:0, 4:2:0, 4:2:2 or 4:4:4
    bool gray;                 // 4:0:0: read and written as its Y plane
    uint8_t *alpha_plane;      // with a gray picture
    int alpha_stride;
    heif_orientation orientation;
    heif_color_profile_nclx *nclx;
    unsigned char *icc;
    size_t icc_size;
    heif_metadata metadata[metadata_blocks_max];
    int metadata_count;
    size_t coded_bytes;        // the picture's share of the file
    int thumbnail_side;        // the input's thumbnail's longer side, or 0
    heif_state *input;         // writer: the reader's state
    int row;
    int width;                 // of the picture, as coded
    int height;
    heif_meta meta;            // reader: the input's items
    heif_kept kept;            // what tessel copies itself
    bool grid;                 // the primary is a grid of tiles
    int quantizer;             // the primary's as coded, or -1
    int alpha_quantizer;
    bool intra_copy;           // AV1 coded with intra block copy: its encoder took it for screen content
    bool copies_pay;           // and its blocks repeat, as a screen's do (measured by the writer)
    bool shown_turned;         // decoded turned, as shown (with alpha)
    double primary_bytes;      // reader: a single picture's coded bytes
    heif_image *probe;         // reader: parts of the decoded picture, to measure the quantizer on
    double probe_bytes;        // the input's coded bytes of the same
    heif_image *check;         // reader: fewer of them, to try the slice QP on
    double check_bytes;        // the input's coded bytes of the same
    exif_picture thumbnail;    // the Exif block's JPEG thumbnail, after the picture's rows
    int exif_index;            // the Exif block among the metadata
    unsigned char *new_exif;   // writer: it with the new thumbnail
    size_t new_exif_size;
    held_bytes held;           // writer: libheif's output
    uint64_t rows_hash;        // of the picture's samples as read, or as written
    bool changed;              // writer: the operation changed the picture
    heif_added added;
    heif_trial trials[trials_most];  // writer: trials side by side
    heif_image *sample;        // its picture
};

heif_state *state_of(img_codec *codec)
{
    return reinterpret_cast<heif_state *>(codec);
}

heif_state *state_for(img_desc *desc, bool writer)
{
    codec_check_role(desc->codec, writer);
    return state_of(desc->codec);
}

// Every libheif error ends the run here, with its code and message.
void check(heif_error error, const char *doing)
{
    if (error.code == heif_error_Ok) {
        return;
    }
    // One line: libheif's messages may end in a line break, or hold one.
    char message[256];
    std::snprintf(message, sizeof message, "%s", error.message != nullptr ? error.message : "");
    size_t n = std::strlen(message);
    for (size_t i = 0; i < n; i++) {
        message[i] = static_cast<unsigned char>(message[i]) < 0x20 ? ' ' : message[i];
    }
    while (n > 0 && message[n - 1] == ' ') {
        message[--n] = '\0';
    }
    img_error("%s: libheif error %d.%d (%s)", doing, static_cast<int>(error.code), static_cast<int>(error.subcode),
              message);
}

// ---- Reading -----------------------------------------------------------------

heif_state *new_state(img_stream stream, bool writer)
{
    heif_state *state = static_cast<heif_state *>(std::calloc(1, sizeof(heif_state)));
    if (state == nullptr) {
        img_error("Out of memory for the HEIF image");
    }
    codec_start(&state->base, IMG_FORMAT_HEIF, stream, writer);
    return state;
}

void keep_metadata(heif_state *state)
{
    int count = heif_image_handle_get_number_of_metadata_blocks(state->handle, nullptr);
    if (count > metadata_blocks_max) {
        img_error("The HEIF input has %d metadata blocks; at most %d are read", count, metadata_blocks_max);
    }
    heif_item_id ids[metadata_blocks_max];
    count = heif_image_handle_get_list_of_metadata_block_IDs(state->handle, nullptr, ids, count);
    size_t all = state->icc_size;
    for (int i = 0; i < count; i++) {
        heif_metadata *m = &state->metadata[state->metadata_count];
        size_t size = heif_image_handle_get_metadata_size(state->handle, ids[i]);
        all += size;
        if (all > metadata_bytes_max) {
            img_error("The HEIF input's metadata take more than %zu MiB", metadata_bytes_max >> 20);
        }
        std::snprintf(m->type, sizeof m->type, "%s", heif_image_handle_get_metadata_type(state->handle, ids[i]));
        std::snprintf(m->content_type, sizeof m->content_type, "%s",
                      heif_image_handle_get_metadata_content_type(state->handle, ids[i]));
        m->bytes = static_cast<unsigned char *>(std::malloc(size + 1));
        if (m->bytes == nullptr) {
            img_error("Out of memory for the HEIF input's metadata");
        }
        m->size = size;
        state->metadata_count++;
        check(heif_image_handle_get_metadata(state->handle, ids[i], m->bytes), "The HEIF input is damaged");
    }
}

void keep_color(heif_state *state)
{
    heif_error error = heif_image_handle_get_nclx_color_profile(state->handle, &state->nclx);
    if (error.code != heif_error_Ok) {
        // libheif may hand over a profile it then found wrong (found by fuzzing).
        heif_nclx_color_profile_free(state->nclx);
        state->nclx = nullptr;
    }
    state->icc_size = heif_image_handle_get_raw_color_profile_size(state->handle);
    if (state->icc_size > metadata_bytes_max) {
        img_error("The HEIF input's ICC profile takes more than %zu MiB", metadata_bytes_max >> 20);
    }
    if (state->icc_size > 0) {
        state->icc = static_cast<unsigned char *>(std::malloc(state->icc_size));
        if (state->icc == nullptr) {
            img_error("Out of memory for the HEIF input's ICC profile");
        }
        check(heif_image_handle_get_raw_color_profile(state->handle, state->icc), "The HEIF input is damaged");
    }
}

void check_size(int width, int height, bool avif)
{
    uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    int side = avif ? av1_side_max : hevc_side_max;
    uint64_t most = avif ? av1_pixels_max : hevc_pixels_max;
    if (width < 1 || height < 1 || width > side || height > side || pixels > most) {
        img_error("The %s input is %d x %d; %s holds at most %d on a side and %llu pixels", avif ? "AVIF" : "HEIF",
                  width, height, avif ? "AVIF" : "HEVC", side, static_cast<unsigned long long>(most));
    }
}

heif_chroma interleaved(int bits, bool alpha)
{
    if (bits == 8) {
        return alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB;
    }
    // Big-endian, as tessel's raw rows are, so that they serve both sides.
    return alpha ? heif_chroma_interleaved_RRGGBBAA_BE : heif_chroma_interleaved_RRGGBB_BE;
}

// The primary image decoded whole, as coded, the orientation kept as a
// property; or turned as shown where that cannot be (see below).
void decode_picture(heif_state *state)
{
    heif_decoding_options *options = heif_decoding_options_alloc();
    if (options == nullptr) {
        img_error("Out of memory for the HEIF image");
    }
    options->convert_hdr_to_8bit = 0;
    // The picture as stored: uncropped, and unturned but where alpha is.
    options->ignore_transformations = state->orientation != heif_orientation_normal || state->kept.crop != nullptr;
    // libheif's AV1 decoder writes its own complaints to standard error;
    // tonecalc's one line about the failure must be the only one.
    std::fflush(stderr);
    int saved = dup(STDERR_FILENO);
    int quiet = saved < 0 ? -1 : open("/dev/null", O_WRONLY);
    if (quiet >= 0) {
        dup2(quiet, STDERR_FILENO);
    }
    heif_error error = state->gray ? heif_decode_image(state->handle, &state->image, heif_colorspace_monochrome,
                                                       heif_chroma_monochrome, options)
                                   : heif_decode_image(state->handle, &state->image, heif_colorspace_RGB,
                                                       interleaved(state->bits, state->alpha), options);
    if (quiet >= 0) {
        dup2(saved, STDERR_FILENO);
        close(quiet);
    }
    if (saved >= 0) {
        close(saved);
    }
    heif_decoding_options_free(options);
    check(error, "The HEIF input is damaged: its picture does not decode");
    heif_channel channel = state->gray ? heif_channel_Y : heif_channel_interleaved;
    state->plane = const_cast<uint8_t *>(heif_image_get_plane_readonly(state->image, channel, &state->stride));
    if (heif_image_get_width(state->image, channel) != state->width ||
        heif_image_get_height(state->image, channel) != state->height) {
        img_error("The HEIF input is damaged: its picture decodes to another size");
    }
    if (state->gray && state->alpha) {
        state->alpha_plane =
            const_cast<uint8_t *>(heif_image_get_plane_readonly(state->image, heif_channel_Alpha, &state->alpha_stride));
        if (state->alpha_plane == nullptr || heif_image_get_width(state->image, heif_channel_Alpha) != state->width ||
            heif_image_get_height(state->image, heif_channel_Alpha) != state->height) {
            img_error("The HEIF input is damaged: its alpha does not decode to the picture's size");
        }
    }
    if (state->plane == nullptr) {
        img_error("The HEIF input is damaged: its picture does not decode");
    }
}

// What else the file holds beside the primary image. Further top-level
// images are refused: dropped, the output would lose them. Auxiliary
// images (gain maps, depth, mattes) are copied as coded: a gain map kept
// as it was still says how much brighter the HDR rendition is than the
// picture, which the operation changed alike. A thumbnail is made again
// from the output, at its size.
void check_other_images(heif_state *state)
{
    int images = heif_context_get_number_of_top_level_images(state->context);
    if (images > 1) {
        img_error("The HEIF input holds %d images; tessel writes the primary one alone, and would lose the others",
                  images);
    }
    heif_meta_read(state->file, state->file_size, &state->meta, "The HEIF input is damaged");
    heif_kept_find(&state->meta, &state->kept);
    const heif_item *primary = heif_meta_item(&state->meta, state->meta.primary);
    state->grid = primary != nullptr && std::memcmp(primary->type, "grid", 4) == 0;
    state->quantizer = heif_coded_av1_quantizer(&state->meta, heif_meta_first_coded(&state->meta, state->meta.primary),
                                                state->avif, &state->intra_copy);
    state->alpha_quantizer = heif_coded_quantizer(&state->meta, heif_meta_alpha(&state->meta), state->avif);
    heif_item_id thumbnail;
    if (heif_image_handle_get_list_of_thumbnail_IDs(state->handle, &thumbnail, 1) == 1) {
        heif_image_handle *handle = nullptr;
        if (heif_image_handle_get_thumbnail(state->handle, thumbnail, &handle).code == heif_error_Ok) {
            int w = heif_image_handle_get_width(handle), h = heif_image_handle_get_height(handle);
            state->thumbnail_side = w > h ? w : h;
        }
        heif_image_handle_release(handle);
    }
}

void heif_read_header(img_stream stream, img_desc *desc, const unsigned char *start, size_t got)
{
    heif_state *state = new_state(stream, false);
    desc->codec = &state->base;
    desc->format = IMG_FORMAT_HEIF;
    // libheif reads a file from memory: a pipe's bytes are held too.
    state->file = read_whole(stream, start, got, file_bytes_max, "HEIF", &state->file_size);
    heif_boxes_check_top_level(state->file, state->file_size);
    state->avif = got >= 12 && (std::memcmp(start + 8, "avif", 4) == 0 || std::memcmp(start + 8, "avis", 4) == 0);
    state->context = heif_context_alloc();
    if (state->context == nullptr) {
        img_error("Out of memory for the HEIF image");
    }
    // A grid's tiles decoded on every core (libheif's default is 4: a
    // phone's 48 tiles took 0.08 s, on 15 cores 0.06).
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    heif_context_set_max_decoding_threads(state->context, static_cast<int>(cores < 1 ? 1 : cores > 64 ? 64 : cores));
    // A grid's canvas comes from the grid item: capped before decoding.
    heif_context_set_maximum_image_size_limit(state->context, state->avif ? av1_side_max : hevc_side_max);
    check(heif_context_read_from_memory_without_copy(state->context, state->file, state->file_size, nullptr),
          "The HEIF input is damaged");
    check(heif_context_get_primary_image_handle(state->context, &state->handle), "The HEIF input is damaged");
    state->alpha = heif_image_handle_has_alpha_channel(state->handle) != 0;
    check_other_images(state);
    heif_item_facts facts;
    heif_boxes_item_facts(&state->meta, state->avif, &facts);
    // libheif 1.15 cannot convert a grid with alpha unturned, so a picture
    // with alpha is read turned, as shown, and written without the turn;
    // a crop is kept as a property, of the picture as stored.
    state->orientation = state->alpha ? heif_orientation_normal : heif_boxes_orientation(&facts);
    bool turned = state->alpha && heif_boxes_orientation(&facts) != heif_orientation_normal;
    state->shown_turned = turned;
    bool cropped = state->kept.crop != nullptr;
    if (cropped && (turned || (state->alpha && state->grid))) {
        img_error("The HEIF input is cropped (clap) and has alpha, which libheif 1.15 does not decode uncropped "
                  "and unturned");
    }
    // The size as stored: libheif gives it as shown, turned and cropped.
    // Uncropped, it is that size turned back (libheif 1.15 writes a turned
    // picture's ispe turned too, so ispe cannot say it); cropped, it is
    // ispe's (no file libheif writes has a crop, and tessel's own write
    // ispe as stored).
    int width = heif_image_handle_get_width(state->handle);
    int height = heif_image_handle_get_height(state->handle);
    if (state->orientation != heif_orientation_normal && facts.rotation % 2 != 0) {
        std::swap(width, height);
    }
    size_t ispe_size = 0;
    const heif_item *primary = heif_meta_item(&state->meta, state->meta.primary);
    const unsigned char *ispe = primary != nullptr ? heif_meta_property(&state->meta, primary, "ispe", &ispe_size) : nullptr;
    if (cropped && ispe != nullptr && ispe_size >= 12) {
        uint32_t w = heif_be32(ispe + 4), h = heif_be32(ispe + 8);
        width = w > INT32_MAX ? 0 : static_cast<int>(w);
        height = h > INT32_MAX ? 0 : static_cast<int>(h);
    }
    check_size(width, height, state->avif);
    state->bits = heif_image_handle_get_luma_bits_per_pixel(state->handle);
    if (state->bits < 0) {
        img_error("The HEIF input is damaged: its primary image's coded picture cannot be found");
    }
    if (state->bits != 8 && state->bits != 10 && state->bits != 12) {
        img_error("The HEIF input has %d bits a sample; 8, 10 and 12 are read", state->bits);
    }
    int depth = (facts.chroma == heif_chroma_monochrome ? 1 : 3) + (state->alpha ? 1 : 0);
    uint64_t bytes = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * (state->bits > 8 ? 2 : 1);
    // libheif's YCbCr and RGB, and the writer's RGB and YCbCr.
    uint64_t held = 2 * bytes * (static_cast<uint64_t>(depth) + 3);
    if (held > decoded_bytes_max) {
        img_error("The HEIF input needs %llu MiB decoded; at most %llu are allowed",
                  static_cast<unsigned long long>(held >> 20),
                  static_cast<unsigned long long>(decoded_bytes_max >> 20));
    }
    state->chroma = facts.chroma;
    state->gray = facts.chroma == heif_chroma_monochrome;
    state->width = width;
    state->height = height;
    keep_color(state);
    keep_metadata(state);
    size_t metadata = state->icc_size;
    for (int i = 0; i < state->metadata_count; i++) {
        metadata += state->metadata[i].size;
    }
    size_t media = heif_boxes_media_bytes(state->file, state->file_size);
    state->coded_bytes = media > metadata ? media - metadata : 1;
    desc->width = width;
    desc->height = height;
    desc->depth = static_cast<uint32_t>(depth);
    desc->max_sample = (uint32_t{1} << state->bits) - 1;
    desc->bytes_per_sample = state->bits > 8 ? 2 : 1;
    // The Exif block's thumbnail: its first 4 bytes say where the TIFF
    // data begin. One wider than the picture is kept as it is.
    state->exif_index = -1;
    for (int i = 0; i < state->metadata_count && state->exif_index < 0; i++) {
        const heif_metadata *m = &state->metadata[i];
        if (std::strcmp(m->type, "Exif") != 0 || m->size < 4) {
            continue;
        }
        state->exif_index = i;
        size_t offset = static_cast<size_t>(m->bytes[0]) << 24 | static_cast<size_t>(m->bytes[1]) << 16 |
                        static_cast<size_t>(m->bytes[2]) << 8 | m->bytes[3];
        if (offset <= m->size - 4 &&
            exif_picture_open(&state->thumbnail, m->bytes + 4 + offset, m->size - 4 - offset, desc->depth, "HEIF")) {
            if (state->thumbnail.width > static_cast<uint32_t>(width)) {
                exif_picture_close(&state->thumbnail);
            } else {
                desc->height += static_cast<int32_t>(state->thumbnail.height);
            }
        }
    }
    check_row_size(desc);
}


uint32_t plane_sample(const uint8_t *row, size_t x, int bits)
{
    if (bits == 8) {
        return row[x];
    }
    uint16_t v;
    std::memcpy(&v, row + 2 * x, 2);
    return v;
}

void set_plane_sample(uint8_t *row, size_t x, int bits, uint32_t v)
{
    if (bits == 8) {
        row[x] = static_cast<uint8_t>(v);
        return;
    }
    uint16_t w = static_cast<uint16_t>(v);
    std::memcpy(row + 2 * x, &w, 2);
}

// A gray picture's row from its Y plane and alpha's. Y is the gray as
// libheif gives it in RGB, in video range too, as every reader through
// libheif shows it.
void read_gray_row(const heif_state *state, row_block *block)
{
    size_t row = static_cast<size_t>(state->row);
    const uint8_t *y = state->plane + static_cast<size_t>(state->stride) * row;
    const uint8_t *a = state->alpha ? state->alpha_plane + static_cast<size_t>(state->alpha_stride) * row : nullptr;
    for (size_t x = 0; x < block->width; x++) {
        uint32_t v = plane_sample(y, x, state->bits);
        block->samples[x * block->depth] = v;
        if (a != nullptr) {
            block->samples[x * block->depth + 1] = plane_sample(a, x, state->bits);
        }
    }
}

void keep_probe(heif_state *state);

// Whether an operation left the picture as it was: its samples'
// hash as read and as written. AV1: where the mode libaom codes in hangs
// on it (a picture coded with intra block copy, from a megapixel).
bool hashes_rows(const heif_state *input)
{
    uint64_t pixels = static_cast<uint64_t>(input->width) * static_cast<uint64_t>(input->height);
    return input->avif ? input->intra_copy && pixels >= 1000000 : input->quantizer >= 0;
}

// Four lanes, each sample's multiplication not waiting on the one before:
// a single chain took 60 ms of a 4000 x 3000 picture's, as read and again
// as written. Rows come one a call, read and written alike.
uint64_t hash_row(uint64_t hash, const row_block *block)
{
    uint64_t lane[4] = {hash, hash ^ 1, hash ^ 2, hash ^ 3};
    size_t n = block->width * block->depth, i = 0;
    for (; i + 4 <= n; i += 4) {
        for (size_t k = 0; k < 4; k++) {
            lane[k] = (lane[k] ^ block->samples[i + k]) * 0x100000001b3u;
        }
    }
    for (; i < n; i++) {
        lane[0] = (lane[0] ^ block->samples[i]) * 0x100000001b3u;
    }
    return ((lane[0] * 0x100000001b3u ^ lane[1]) * 0x100000001b3u ^ lane[2]) * 0x100000001b3u ^ lane[3];
}

void heif_read_row(img_desc *desc, row_block *block, const char *)
{
    heif_state *state = state_for(desc, false);
    if (state->row >= state->height) {
        exif_picture_read_row(&state->thumbnail, desc, block);
        return;
    }
    if (state->image == nullptr) {
        decode_picture(state);
        keep_probe(state);
    }
    const uint8_t *from = state->plane + static_cast<size_t>(state->stride) * static_cast<size_t>(state->row);
    if (state->gray) {
        read_gray_row(state, block);
    } else {
        expand_raw(from, block->samples, block->width * block->depth, desc->bytes_per_sample);
    }
    if (hashes_rows(state)) {
        state->rows_hash = hash_row(state->rows_hash, block);
    }
    state->row++;
    // Gone before the writer encodes, which holds as much again.
    if (state->row == state->height) {
        heif_image_release(state->image);
        state->image = nullptr;
        state->plane = nullptr;
    }
}

// ---- Writing -----------------------------------------------------------------

// A picture for the encoder as the input's, in its bits: RGB or RGBA, or
// gray with its alpha; its first plane.
heif_image *new_picture(const heif_state *input, int width, int height, uint8_t **plane, int *stride)
{
    heif_image *image = nullptr;
    const char *doing = "Cannot write the HEIF output";
    if (input->gray) {
        check(heif_image_create(width, height, heif_colorspace_monochrome, heif_chroma_monochrome, &image), doing);
        check(heif_image_add_plane(image, heif_channel_Y, width, height, input->bits), doing);
        if (input->alpha) {
            check(heif_image_add_plane(image, heif_channel_Alpha, width, height, input->bits), doing);
        }
        *plane = heif_image_get_plane(image, heif_channel_Y, stride);
        return image;
    }
    check(heif_image_create(width, height, heif_colorspace_RGB, interleaved(input->bits, input->alpha), &image), doing);
    check(heif_image_add_plane(image, heif_channel_interleaved, width, height, input->bits), doing);
    *plane = heif_image_get_plane(image, heif_channel_interleaved, stride);
    return image;
}

// ---- Samples of a picture, to measure the quantizer on ---------------------

void set_color(heif_image *image, const heif_state *input);

// Rows [y, y + height) of the columns [x, x + width) of a picture into
// another's rows from to_y, in every plane the input's pictures have.
void copy_block(const heif_state *input, const heif_image *from, heif_image *to, int x, int y, int width, int height,
                int to_y)
{
    size_t sample_bytes = input->bits > 8 ? 2 : 1;
    for (heif_channel channel : {heif_channel_interleaved, heif_channel_Y, heif_channel_Alpha}) {
        int from_stride = 0, to_stride = 0;
        const uint8_t *from_plane = heif_image_get_plane_readonly(from, channel, &from_stride);
        uint8_t *to_plane = heif_image_get_plane(to, channel, &to_stride);
        if (from_plane == nullptr || to_plane == nullptr) {
            continue;
        }
        size_t pixel_bytes = sample_bytes * (channel == heif_channel_interleaved ? (input->alpha ? 4 : 3) : 1);
        for (int r = 0; r < height; r++) {
            std::memcpy(to_plane + static_cast<size_t>(to_stride) * static_cast<size_t>(to_y + r),
                        from_plane + static_cast<size_t>(from_stride) * static_cast<size_t>(y + r) +
                            pixel_bytes * static_cast<size_t>(x),
                        pixel_bytes * static_cast<size_t>(width));
        }
    }
}

// Bands of 32 rows spread over the picture, a sixteenth of it (or all of a
// small one): each seam between two costs bits a photograph's rows do not,
// and more bands sample the picture more evenly. Their rows.
heif_image *band_sample(const heif_state *input, const heif_image *from, int width, int height, int *rows)
{
    int band = 32;
    int bands = height / (16 * band);
    bands = bands < 6 ? 6 : bands;
    *rows = bands * band < height / 2 ? bands * band : height;
    uint8_t *plane = nullptr;
    int stride = 0;
    heif_image *sample = new_picture(input, width, *rows, &plane, &stride);
    if (*rows == height) {
        copy_block(input, from, sample, 0, 0, width, height, 0);
    } else {
        for (int b = 0; b < bands; b++) {
            copy_block(input, from, sample, 0, (2 * b + 1) * height / (2 * bands) - band / 2, width, band, band * b);
        }
    }
    set_color(sample, input);
    return sample;
}

bool tiles_inside(const heif_state *state, const heif_coded_part *parts, int count)
{
    for (int k = 0; k < count; k++) {
        if (parts[k].width < 1 || parts[k].height < 1 || parts[k].x + parts[k].width > state->width ||
            parts[k].y + parts[k].height > state->height || parts[k].width != parts[0].width ||
            parts[k].height != parts[0].height) {
            return false;
        }
    }
    return true;
}

// Tiles of the decoded picture one under the other, and the input's coded
// bytes of them.
heif_image *tiles_picture(const heif_state *state, const heif_coded_part *parts, int count, double *bytes)
{
    uint8_t *plane = nullptr;
    int stride = 0;
    heif_image *picture = new_picture(state, parts[0].width, parts[0].height * count, &plane, &stride);
    *bytes = 0;
    for (int k = 0; k < count; k++) {
        copy_block(state, state->image, picture, parts[k].x, parts[k].y, parts[k].width, parts[k].height,
                   parts[0].height * k);
        *bytes += static_cast<double>(parts[k].bytes);
    }
    set_color(picture, state);
    return picture;
}

// What the reader keeps to measure its quantizer by: a grid's tiles, a few
// spread over it, one under the other, and the bytes the input coded them
// in (not where the picture was decoded turned, whose tiles lie
// elsewhere); a single picture's coded bytes, to measure the output by.
void keep_probe(heif_state *state)
{
    if (state->avif || state->quantizer < 0 || state->shown_turned) {
        return;
    }
    constexpr int parts_most = 6;
    heif_coded_part parts[parts_most];
    int count = state->alpha ? 0 : heif_coded_tiles(&state->meta, parts, parts_most);
    // Within the picture decoded (a grid may say another canvas than its
    // ispe), and at most half of it, which the probe holds again.
    if (!tiles_inside(state, parts, count)) {
        return;
    }
    uint64_t pixels = static_cast<uint64_t>(state->width) * static_cast<uint64_t>(state->height);
    uint64_t tile = count > 0 ? static_cast<uint64_t>(parts[0].width) * static_cast<uint64_t>(parts[0].height) : 0;
    if (static_cast<uint64_t>(count) * tile > pixels / 2) {
        uint64_t fits = pixels / 2 / tile;
        count = fits > 0 ? heif_coded_tiles(&state->meta, parts, static_cast<int>(fits)) : 0;
    }
    if (count == 0) {
        const heif_item *primary = heif_meta_item(&state->meta, state->meta.primary);
        state->primary_bytes = state->grid ? 0 : static_cast<double>(heif_coded_bytes(&state->meta, primary));
        return;
    }
    state->probe = tiles_picture(state, parts, count, &state->probe_bytes);
    // The slice QP, tried at x265's default preset, the slowest of the
    // trials, on an eighth of the picture at most (a tile where that is
    // less): it codes as the input's encoder did or not on any tiles, where
    // the search needs them all to stand for the picture (on 15 tiles of
    // 512, six took 0.65 s of a grid's 1.1).
    uint64_t most = tile > pixels / 8 ? tile : pixels / 8;
    int fewer = static_cast<int>(most / tile);
    if (fewer < count) {
        count = heif_coded_tiles(&state->meta, parts, fewer);
        state->check = count > 0 && tiles_inside(state, parts, count)
                           ? tiles_picture(state, parts, count, &state->check_bytes)
                           : nullptr;
    }
}

void heif_write_header(img_desc *desc)
{
    heif_state *input = state_of(desc->codec);
    if (input->base.writer) {
        img_error("The header of this HEIF image has already been written");
    }
    // libaom, as libheif 1.15 sets it up, asserts on any other 10-bit AVIF.
    if (input->avif && input->bits == 10 && input->chroma != heif_chroma_422) {
        img_error("Cannot write the AVIF output: libaom writes 10-bit AVIF only in 4:2:2, and this picture is %s",
                  input->chroma == heif_chroma_444 ? "4:4:4" : input->chroma == heif_chroma_monochrome ? "4:0:0" : "4:2:0");
    }
    // libaom asserts too on the identity matrix (RGB as it is) in anything
    // but 4:4:4, which AV1 does not allow.
    if (input->avif && input->nclx != nullptr && input->nclx->matrix_coefficients == heif_matrix_coefficients_RGB_GBR &&
        input->chroma != heif_chroma_444) {
        img_error("Cannot write the AVIF output: libaom writes the identity matrix (RGB) only in 4:4:4, and this "
                  "picture is %s",
                  input->chroma == heif_chroma_monochrome ? "4:0:0" : input->chroma == heif_chroma_422 ? "4:2:2" : "4:2:0");
    }
    heif_state *state = new_state(desc->stream, true);
    desc->codec = &state->base;
    state->input = input;
    state->width = input->width;
    state->height = input->height;
    state->image = new_picture(input, state->width, state->height, &state->plane, &state->stride);
}

heif_error hold_bytes(heif_context *, const void *data, size_t size, void *userdata)
{
    held_bytes *held = static_cast<held_bytes *>(userdata);
    if (held->size + size > held->capacity) {
        size_t capacity = (held->size + size) * 2;
        unsigned char *more = static_cast<unsigned char *>(std::realloc(held->bytes, capacity));
        if (more == nullptr) {
            return {heif_error_Memory_allocation_error, heif_suberror_Unspecified, "out of memory"};
        }
        held->bytes = more;
        held->capacity = capacity;
    }
    std::memcpy(held->bytes + held->size, data, size);
    held->size += size;
    return {heif_error_Ok, heif_suberror_Unspecified, ""};
}


// A gray picture is written 4:2:0: libheif's chroma parameter has no 4:0:0.
const char *chroma_name(heif_chroma chroma)
{
    return chroma == heif_chroma_444 ? "444" : chroma == heif_chroma_422 ? "422" : "420";
}

// libaom's quantizer scale 0 to 63 as base_q_idx: the nearest step to one
// read, as libaom codes a picture whose min-q and max-q are that step.
int av1_step(int base_q)
{
    int best = 0;
    for (int q = 1; q < 64; q++) {
        int index = q < 62 ? 4 * q : q == 62 ? 249 : 255;
        int best_index = best < 62 ? 4 * best : best == 62 ? 249 : 255;
        best = std::abs(index - base_q) < std::abs(best_index - base_q) ? q : best;
    }
    return best;
}

void set(heif_encoder *encoder, const char *name, int value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%d", value);
    check(heif_encoder_set_parameter(encoder, name, text), "Cannot write the HEIF output");
}

void set_text(heif_encoder *encoder, const char *name, const char *value)
{
    check(heif_encoder_set_parameter(encoder, name, value), "Cannot write the HEIF output");
}

// An encoder at the quality, libaom at the input's base_q_idx, as min-q
// and max-q, where it was read.
// Encoder speeds by measurement on photographs: on pictures below a
// megapixel, which take milliseconds, the encoders' defaults; above,
// x265's veryfast, which keeps the default's PSNR in half its time
// (ultrafast lost 3 dB), and for a changed picture coded in less than a
// bit a pixel its rdoq-level 2 too, which gives back what the default
// gains over it where the input's encoder adapted its quantizer (0.4 to
// 0.8 dB at the same size) for a fifth more time; from a bit a pixel on
// it gains nothing and costs more. An unchanged picture's goal is its
// size, which veryfast keeps. libaom at libheif's
// default speed 6, on every core (libheif's default is 4 threads): speed
// 7 and up lose 7 dB or more.
heif_encoder *new_encoder(heif_context *context, const heif_state *input, int quality, bool fast, bool changed)
{
    uint64_t pixels = static_cast<uint64_t>(input->width) * static_cast<uint64_t>(input->height);
    bool large = pixels >= 1000000;
    heif_encoder *encoder = input->avif && large && fast ? heif_still_av1_encoder(context) : nullptr;
    // A picture its encoder coded with intra block copy: libaom's
    // good-quality mode at speed 4 finds its blocks again (1 to 3.6 dB
    // above the all-intra mode unchanged, 0.3 to 0.7 at -multiplier 1.2,
    // in fewer bytes, on the seven photographs of that kind measured); speed
    // 4 stays where intra block copy is on, for a screen's repeating blocks.
    bool retrace = encoder != nullptr && input->intra_copy;
    // Unchanged, where its blocks do not repeat: libaom's all-intra mode at
    // speed 5, its blocks at most 32 x 32, comes nearer the input than that
    // (0.4 to 2.6 dB on those seven, 1.4 to 2.7 above the peers', for 0.4
    // to 3.2% more bytes) in a third of its time. Changed, the good-quality
    // mode's 0.4 to 5.6% fewer bytes are worth more than the all-intra
    // mode's 0.1 to 0.5 dB; at speed 5, in more tiles, 0.1 to 0.3 dB under
    // speed 4 (still 0.2 to 0.8 above the peers') in about half its time,
    // where speed 4 took 1.3 times vips's on a picture vips codes without
    // intra block copy (YellowFlower at 4000 x 3000: 2.06 s against 1.56).
    bool again = retrace && !changed && !input->copies_pay;
    if (encoder == nullptr) {
        check(heif_context_get_encoder_for_format(context, input->avif ? heif_compression_AV1 : heif_compression_HEVC,
                                                  &encoder),
              "Cannot write the HEIF output: no encoder");
    }
    check(heif_encoder_set_lossy_quality(encoder, quality), "Cannot write the HEIF output");
    if (input->avif) {
        long cores = sysconf(_SC_NPROCESSORS_ONLN);
        set(encoder, "speed", retrace && !input->copies_pay ? 5 : retrace ? 4 : 6);
        if (again) {
            set(encoder, "max-partition", 32);
        } else if (retrace) {
            set(encoder, "good-quality", 1);
            set(encoder, "intra-copy", input->copies_pay ? 1 : 0);
        }
        set(encoder, "threads", static_cast<int>(cores < 1 ? 1 : cores > 16 ? 16 : cores));
        if (input->quantizer >= 0) {
            set(encoder, "min-q", av1_step(input->quantizer));
            set(encoder, "max-q", av1_step(input->quantizer));
        }
        if (input->alpha_quantizer >= 0) {
            set(encoder, "alpha-min-q", av1_step(input->alpha_quantizer));
            set(encoder, "alpha-max-q", av1_step(input->alpha_quantizer));
        }
    } else if (large && fast) {
        check(heif_encoder_set_parameter(encoder, "preset", "veryfast"), "Cannot write the HEIF output");
        if (changed && 8.0 * static_cast<double>(input->coded_bytes) < static_cast<double>(pixels)) {
            check(heif_encoder_set_parameter(encoder, "x265:rdoq-level", "2"), "Cannot write the HEIF output");
        }
    }
    check(heif_encoder_set_parameter(encoder, "chroma", chroma_name(input->chroma)), "Cannot write the HEIF output");
    return encoder;
}

heif_encoding_options *new_options(const heif_state *input)
{
    heif_encoding_options *options = heif_encoding_options_alloc();
    if (options == nullptr) {
        img_error("Out of memory for the HEIF output");
    }
    options->save_alpha_channel = input->alpha ? 1 : 0;
    options->macOS_compatibility_workaround_no_nclx_profile = 0;
    options->save_two_colr_boxes_when_ICC_and_nclx_available = 1;
    options->output_nclx_profile = input->nclx;
    options->image_orientation = input->orientation;
    return options;
}

void set_color(heif_image *image, const heif_state *input)
{
    if (input->nclx != nullptr) {
        check(heif_image_set_nclx_color_profile(image, input->nclx), "Cannot write the HEIF output");
    }
    if (input->icc_size > 0) {
        check(heif_image_set_raw_color_profile(image, "prof", input->icc, input->icc_size),
              "Cannot write the HEIF output");
    }
}

void *run_trial(void *arg)
{
    heif_trial *t = static_cast<heif_trial *>(arg);
    t->error = heif_context_encode_image(t->context, t->image, t->encoder, t->options, nullptr);
    if (t->error.code == heif_error_Ok) {
        heif_writer writer = {1, hold_bytes};
        t->error = heif_context_write(t->context, &writer, &t->held);
    }
    return nullptr;
}

// x265 fills its tables of functions on the first encoder a process opens,
// unguarded, so a second encoder opened meanwhile can use a half-filled
// table: one encode of a few pixels goes first, alone. Its errors are the
// trials' to meet.
void warm_x265()
{
    heif_context *context = heif_context_alloc();
    heif_image *image = nullptr;
    heif_encoder *encoder = nullptr;
    if (context != nullptr &&
        heif_image_create(64, 64, heif_colorspace_monochrome, heif_chroma_monochrome, &image).code == heif_error_Ok &&
        heif_image_add_plane(image, heif_channel_Y, 64, 64, 8).code == heif_error_Ok &&
        heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder).code == heif_error_Ok) {
        int stride = 0;
        uint8_t *plane = heif_image_get_plane(image, heif_channel_Y, &stride);
        if (plane != nullptr) {
            std::memset(plane, 128, static_cast<size_t>(stride) * 64);
            heif_encoder_set_parameter_string(encoder, "x265:pools", "1");
            heif_context_encode_image(context, image, encoder, nullptr, nullptr);
        }
    }
    if (encoder != nullptr) {
        heif_encoder_release(encoder);
    }
    if (image != nullptr) {
        heif_image_release(image);
    }
    heif_context_free(context);
}

// Bytes of the coded picture encodes of image at each of count qualities
// give (at x265's default preset, as a converter codes the tiles, or, where
// fast, as the picture is coded), side by side where the picture is small
// enough that the encoders' memory is little; the errors read once every
// thread is done, before the contexts go.
void trials_bytes(heif_state *state, heif_image *const *images, const int *qualities, const bool *fast, size_t *bytes,
                  int count)
{
    const heif_state *input = state->input;
    uint64_t pixels = 0;
    for (int k = 0; k < count; k++) {
        uint64_t its = static_cast<uint64_t>(heif_image_get_primary_width(images[k])) *
                       static_cast<uint64_t>(heif_image_get_primary_height(images[k]));
        pixels = its > pixels ? its : pixels;
    }
    bool side_by_side = count > 1 && pixels <= 4000000;
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    char pools[24];
    std::snprintf(pools, sizeof pools, "%ld", cores < count ? 1 : (cores + count - 1) / count);
    for (int k = 0; k < count; k++) {
        heif_trial *t = &state->trials[k];
        t->context = heif_context_alloc();
        if (t->context == nullptr) {
            img_error("Out of memory for the HEIF output");
        }
        t->encoder = new_encoder(t->context, input, qualities[k], fast[k], state->changed);
        // x265's threads shared among the encoders (it codes as on any
        // number of them): with four trials, each its own pool of every
        // core took 50 MiB more, and longer.
        if (side_by_side && !input->avif) {
            set_text(t->encoder, "x265:pools", pools);
        }
        t->options = new_options(input);
        t->image = images[k];
        t->held.size = 0;
    }
    if (side_by_side && !input->avif) {
        static pthread_once_t warmed = PTHREAD_ONCE_INIT;
        pthread_once(&warmed, warm_x265);
    }
    pthread_t threads[trials_most];
    bool started[trials_most] = {};
    for (int k = 1; k < count; k++) {
        started[k] = side_by_side && pthread_create(&threads[k], nullptr, run_trial, &state->trials[k]) == 0;
    }
    for (int k = 0; k < count; k++) {
        if (!started[k]) {
            run_trial(&state->trials[k]);
        }
    }
    for (int k = 1; k < count; k++) {
        if (started[k]) {
            pthread_join(threads[k], nullptr);
        }
    }
    for (int k = 0; k < count; k++) {
        check(state->trials[k].error, "Cannot write the HEIF output");
    }
    for (int k = 0; k < count; k++) {
        heif_trial *t = &state->trials[k];
        size_t media = heif_boxes_media_bytes(t->held.bytes, t->held.size);
        bytes[k] = media > 0 ? media : 1;
        heif_encoder_release(t->encoder);
        t->encoder = nullptr;
        heif_encoding_options_free(t->options);
        t->options = nullptr;
        heif_context_free(t->context);
        t->context = nullptr;
    }
#ifdef __GLIBC__
    // The trials' threads freed into arenas of their own, which the
    // picture's encode does not reuse: handed back, the peak falls by
    // about 24 MiB on a grid, for no time.
    if (side_by_side) {
        malloc_trim(0);
    }
#endif
}

// Bytes of the coded picture an encode of image at quality gives.
size_t trial_bytes(heif_state *state, heif_image *image, int quality, bool fast)
{
    size_t bytes = 0;
    trials_bytes(state, &image, &quality, &fast, &bytes, 1);
    return bytes;
}

// The quality at which an encode of sample gives target bytes, from a
// first trial at quality. Sizes grow about exponentially with quality; the
// next trial at a usual slope, the later ones at the slope measured.
// Without a tolerance, one or two more trials and their estimate, a short
// step taken untried (it lands near enough whatever the slope); with one
// (a fraction of target), the first trial that lands within it, or the
// nearest of four.
int fitted_quality(heif_state *state, heif_image *sample, double target, int quality, double tolerance, bool fast)
{
    double slope = 0.055;  // of log size a quality step, as x265 and libaom give on photographs
    double got = static_cast<double>(trial_bytes(state, sample, quality, fast));
    int best = quality;
    double best_miss = std::fabs(std::log(got / target));
    for (int trial = 0; trial < (tolerance > 0 ? 3 : 2); trial++) {
        if (tolerance > 0 && std::fabs(std::log(got / target)) <= std::log1p(tolerance)) {
            return quality;
        }
        double step = std::log(target / got) / slope;
        int next = static_cast<int>(std::lround(quality + (step > 60 ? 60 : step < -60 ? -60 : step)));
        next = next < 1 ? 1 : next > 100 ? 100 : next;
        if (tolerance <= 0 && (trial == 1 || std::abs(next - quality) <= 5)) {
            return next;
        }
        if (next == quality) {
            return best;
        }
        double more = static_cast<double>(trial_bytes(state, sample, next, fast));
        if (more != got) {
            double measured = std::log(more / got) / (next - quality);
            double least = tolerance > 0 ? 0.01 : 0.02;
            slope = measured < least ? least : measured > 0.2 ? 0.2 : measured;
        }
        quality = next;
        got = more;
        if (std::fabs(std::log(got / target)) < best_miss) {
            best = quality;
            best_miss = std::fabs(std::log(got / target));
        }
    }
    return tolerance > 0 && std::fabs(std::log(got / target)) <= std::log1p(tolerance) ? quality : best;
}

// The quality at which a grid's tiles (the probe) code in the bytes the
// input coded them in. libheif 1.15 gives x265 the rate factor
// (100 - quality) / 2, whole, so the search runs over that factor, a step
// of which moves the tiles' bytes by 4 to 11%. At the slice QP the tiles
// are coded at x265's default preset, as libheif's own files were, whose
// quality is kept where it lands within a tenth; the search codes them at
// veryfast, as the picture is coded, which told the picture's size within
// 2% where the default preset's missed it by up to 10% (on textures whose
// encoder adapted its quantizer strongly; on a grid of grain, veryfast's
// tiles came 5 to 8% above the picture); a changed picture's take
// rdoq-level 2 where its picture does. The first trials go side by side:
// the slice QP's, and at veryfast 4 and 9 factors above it, where an
// input whose slice QP lies below its blocks' (as a phone's) is looked
// for (five grids of grain at x265's aq-strength 3 landed 9 above; one
// coded finer than its slice QP says takes a round more). Then the factor
// is read off between the two that bracket the bytes, log-linearly, or
// taken from the nearest where one lands within 5% (half a step); where
// none brackets them, a round more beyond, at the slope of the two
// nearest.
int tiles_quality(heif_state *state, int quality)
{
    const heif_state *input = state->input;
    constexpr int factors = 51;
    double target = std::log(input->probe_bytes);
    double got[factors] = {};
    bool tried[factors] = {};
    int first = (100 - quality) / 2;
    int round[trials_most];
    bool fast[trials_most];
    int count = 0;
    round[count] = first;
    fast[count++] = false;
    for (int step : {4, 9}) {
        if (first + step >= 0 && first + step < factors) {
            round[count] = first + step;
            fast[count++] = true;
        }
    }
    int best = first;
    for (int r = 0; r < 3 && count > 0; r++) {
        int qualities[trials_most];
        size_t bytes[trials_most];
        for (int k = 0; k < count; k++) {
            qualities[k] = 100 - 2 * round[k];
        }
        heif_image *images[trials_most];
        for (int k = 0; k < count; k++) {
            images[k] = !fast[k] && input->check != nullptr ? input->check : input->probe;
        }
        trials_bytes(state, images, qualities, fast, bytes, count);
        for (int k = 0; k < count; k++) {
            if (!fast[k]) {
                double want = input->check != nullptr ? std::log(input->check_bytes) : target;
                if (std::fabs(std::log(static_cast<double>(bytes[k])) - want) <= std::log1p(0.1)) {
                    return quality;
                }
                continue;
            }
            tried[round[k]] = true;
            got[round[k]] = std::log(static_cast<double>(bytes[k]));
        }
        // Sizes fall as the factor grows: the largest factor still above
        // the target, the smallest past it at or below.
        int above = -1, below = -1, least = -1, most = -1;
        for (int c = 0; c < factors; c++) {
            if (!tried[c]) {
                continue;
            }
            least = least < 0 ? c : least;
            most = c;
            best = std::fabs(got[c] - target) < std::fabs(got[best] - target) ? c : best;
            above = got[c] > target ? c : above;
        }
        for (int c = above + 1; c < factors && below < 0; c++) {
            below = tried[c] && got[c] <= target ? c : below;
        }
        if (std::fabs(got[best] - target) <= std::log1p(0.05)) {
            break;
        }
        if (above >= 0 && below >= 0) {
            if (below - above > 1) {
                double at = above + (got[above] - target) / (got[above] - got[below]) * (below - above);
                best = static_cast<int>(std::lround(at));
            }
            break;
        }
        // Beyond the factors tried, at the slope of the two nearest
        // (within 2 and 30% a step), and a factor either side.
        bool up = above >= 0;
        int end = up ? most : least;
        int next = -1;
        for (int c = end + (up ? -1 : 1); c >= 0 && c < factors && next < 0; c += up ? -1 : 1) {
            next = tried[c] ? c : next;
        }
        double slope = next >= 0 ? (got[up ? next : end] - got[up ? end : next]) / std::abs(end - next) : 0.1;
        slope = slope < 0.02 ? 0.02 : slope > 0.3 ? 0.3 : slope;
        double steps = std::fabs(got[end] - target) / slope;
        int at = end + (up ? 1 : -1) * static_cast<int>(std::lround(steps > 50 ? 50 : steps));
        count = 0;
        for (int c : {at, at - 1, at + 1}) {
            if (c >= 0 && c < factors && !tried[c] && (up ? c > end : c < end)) {
                round[count] = c;
                fast[count++] = true;
            }
        }
    }
    return 100 - 2 * best;
}

// libheif does not say at what quality a file was written, and where the
// headers cannot be followed the quantizer is not known: the quality that
// gives the input's bytes a pixel on bands spread over the picture, from
// libheif's default 50.
int recovered_quality(heif_state *state)
{
    const heif_state *input = state->input;
    int rows = 0;
    state->sample = band_sample(input, state->image, state->width, state->height, &rows);
    double target = static_cast<double>(input->coded_bytes) * rows / state->height;
    int quality = fitted_quality(state, state->sample, target, 50, 0, true);
    heif_image_release(state->sample);
    state->sample = nullptr;
    // libheif's, vips's and ImageMagick's default, at which most files
    // that come near it were written: the trial's estimate is good to 2
    // steps, and the encoder makes again the choices it made.
    return std::abs(quality - 50) <= 2 ? 50 : quality;
}

// The quality to write at. AV1: the input's base_q_idx, given to libaom
// apart. HEVC: x265 through libheif codes an intra slice at QP
// 47 - quality / 2 (its constant rate factor 50 - quality / 2, less 3 for
// intra pictures), and its adaptive quantization with it: quality
// 94 - 2 QP gives the slice QP back and libheif's own quality (a constant
// QP, with no adaptation, lost 3 dB on photographs). But the slice QP is
// not what every encoder coded its blocks with (a phone's varies them far
// from it), so it is measured: the input's own parts coded at it, and
// where that misses their coded size by more than a tenth, the quality
// that gives it.
int output_quality(heif_state *state)
{
    const heif_state *input = state->input;
    if (input->quantizer < 0) {
        return recovered_quality(state);
    }
    if (input->avif) {
        return 50;
    }
    int quality = 94 - 2 * input->quantizer;
    quality = quality < 0 ? 0 : quality > 100 ? 100 : quality;
    return input->probe != nullptr ? tiles_quality(state, quality) : quality;
}

// Whether a picture coded with intra block copy needs it: where its blocks
// repeat (a screen's) it takes many times its bytes without (14 times on
// glyphs of flat colors, 31 times on bands), where they do not (a
// photograph libaom took for screen content) its bytes (bands: 0.84 to
// 1.52 times, their seams cost bits) in a third of the time. Bands coded
// without it set against the input's bytes over as many rows.
bool copies_pay(heif_state *state)
{
    const heif_state *input = state->input;
    int rows = 0;
    state->sample = band_sample(input, state->image, state->width, state->height, &rows);
    double target = static_cast<double>(input->coded_bytes) * rows / state->height;
    double got = static_cast<double>(trial_bytes(state, state->sample, 50, true));
    heif_image_release(state->sample);
    state->sample = nullptr;
    return got > 3 * target;
}

// libheif's output at the quality, held.
void encode_output(heif_state *state, int quality)
{
    const heif_state *input = state->input;
    heif_context *context = heif_context_alloc();
    if (context == nullptr) {
        img_error("Out of memory for the HEIF output");
    }
    state->context = context;
    set_color(state->image, input);
    heif_encoder *encoder = new_encoder(context, input, quality, true, state->changed);
    heif_encoding_options *options = new_options(input);
    heif_image_handle *handle = nullptr;
    heif_error error = heif_context_encode_image(context, state->image, encoder, options, &handle);
    state->handle = handle;
    // The thumbnail with the same encoder and settings.
    const char *doing = "Cannot write the HEIF output";
    if (error.code == heif_error_Ok && input->thumbnail_side > 0) {
        heif_image_handle *thumbnail = nullptr;
        error = heif_context_encode_thumbnail(context, state->image, handle, encoder, options,
                                              input->thumbnail_side, &thumbnail);
        heif_image_handle_release(thumbnail);
        doing = "Cannot write the HEIF output's thumbnail";
    }
    heif_encoding_options_free(options);
    heif_encoder_release(encoder);
    check(error, doing);
    for (int i = 0; i < input->metadata_count; i++) {
        const heif_metadata *m = &input->metadata[i];
        bool renewed = i == input->exif_index && state->new_exif != nullptr;
        // Generic, so that the bytes go in as they came, EXIF's offset included.
        check(heif_context_add_generic_metadata(context, handle, renewed ? state->new_exif : m->bytes,
                                                static_cast<int>(renewed ? state->new_exif_size : m->size), m->type,
                                                m->content_type[0] != '\0' ? m->content_type : nullptr),
              "Cannot write the HEIF output's metadata");
    }
    heif_writer writer = {1, hold_bytes};
    check(heif_context_write(context, &writer, &state->held), "Cannot write the HEIF output");
}

// The bytes of the primary's coded picture in libheif's output.
double output_coded_bytes(heif_state *state)
{
    heif_meta *out = &state->added.output;
    heif_meta_read(state->held.bytes, state->held.size, out, "Cannot write the HEIF output");
    double bytes = static_cast<double>(heif_coded_bytes(out, heif_meta_item(out, out->primary)));
    heif_meta_free(out);
    return bytes;
}

void finish(heif_state *state)
{
    const heif_state *input = state->input;
    state->changed = state->rows_hash != input->rows_hash;
    if (input->intra_copy && static_cast<uint64_t>(input->width) * static_cast<uint64_t>(input->height) >= 1000000) {
        state->input->copies_pay = copies_pay(state);
    }
    int quality = output_quality(state);
    encode_output(state, quality);
    // A single picture's quantizer is measured on the output itself where
    // the operation left the picture as it was, which costs nothing where
    // it holds: bands of a photograph cover too little of it to tell its
    // size within a tenth (0.76 to 1.38 x, x265 choosing its QP by the
    // picture's content), and the output of a changed picture is no
    // measure of the input's. Where it misses the input's coded size by
    // more than a tenth, the bands tell by how much the quality moves it,
    // and the picture is coded again.
    if (!input->avif && input->quantizer >= 0 && input->probe == nullptr && input->primary_bytes > 0 &&
        !state->changed) {
        double ratio = input->primary_bytes / output_coded_bytes(state);
        if (std::fabs(std::log(ratio)) > std::log1p(0.1)) {
            int rows = 0;
            state->sample = band_sample(input, state->image, state->width, state->height, &rows);
            double target = static_cast<double>(trial_bytes(state, state->sample, quality, true)) * ratio;
            quality = fitted_quality(state, state->sample, target, quality, 0.05, true);
            heif_image_release(state->sample);
            state->sample = nullptr;
            heif_image_handle_release(state->handle);
            state->handle = nullptr;
            heif_context_free(state->context);
            state->context = nullptr;
            state->held.size = 0;
            encode_output(state, quality);
        }
    }
    // What libheif does not write goes in after it has written the rest,
    // and a brand it listed twice (once an image) once.
    const heif_kept *kept = &input->kept;
    if (kept->count == 0 && kept->crop == nullptr && !heif_boxes_brands_repeat(state->held.bytes, state->held.size)) {
        if (std::fwrite(state->held.bytes, 1, state->held.size, state->base.stream) != state->held.size) {
            fail_write();
        }
        return;
    }
    heif_kept_add(kept, state->held.bytes, state->held.size, static_cast<uint32_t>(state->width),
                  static_cast<uint32_t>(state->height), &state->added);
    if (std::fwrite(state->added.file.bytes, 1, state->added.file.size, state->base.stream) != state->added.file.size) {
        fail_write();
    }
}

// A row of the Exif block's thumbnail, after the picture's; after its last,
// the block with the new thumbnail goes in with the output.
void write_thumbnail_row(heif_state *state, const img_desc *desc, row_block *block)
{
    exif_picture *in = &state->input->thumbnail;
    if (!state->thumbnail.open) {
        exif_picture_start(&state->thumbnail, in);
    }
    exif_picture_write_row(&state->thumbnail, desc, block);
    if (desc->rows_done + 1 < desc->height) {
        return;
    }
    size_t size = 0;
    unsigned char *tiff = exif_picture_finish(&state->thumbnail, in, &size);
    const heif_metadata *m = &state->input->metadata[state->input->exif_index];
    size_t before = static_cast<size_t>(in->tiff - m->bytes);  // the offset and what it skips
    state->new_exif = static_cast<unsigned char *>(std::malloc(before + size));
    if (state->new_exif == nullptr) {
        std::free(tiff);
        img_error("Out of memory for the HEIF output's metadata");
    }
    std::memcpy(state->new_exif, m->bytes, before);
    std::memcpy(state->new_exif + before, tiff, size);
    std::free(tiff);
    state->new_exif_size = before + size;
    finish(state);
}

// A gray row into the Y plane and alpha's; the samples within maxval, as
// check_samples sees them.
img_sample write_gray_row(heif_state *state, const row_block *block, uint8_t *y)
{
    img_sample bits = 0;
    const heif_state *input = state->input;
    uint8_t *a = nullptr;
    if (input->alpha) {
        int stride = 0;
        a = heif_image_get_plane(state->image, heif_channel_Alpha, &stride) +
            static_cast<size_t>(stride) * static_cast<size_t>(state->row);
    }
    uint32_t max = (1u << input->bits) - 1;
    for (size_t x = 0; x < block->width; x++) {
        uint32_t v = block->samples[x * block->depth];
        bits |= v;
        v = v > max ? max : v;
        set_plane_sample(y, x, input->bits, v);
        if (a != nullptr) {
            uint32_t alpha = block->samples[x * block->depth + 1];
            bits |= alpha;
            set_plane_sample(a, x, input->bits, alpha > max ? max : alpha);
        }
    }
    return bits;
}

void heif_write_row(img_desc *desc, row_block *block)
{
    heif_state *state = state_for(desc, true);
    if (state->row >= state->height) {
        write_thumbnail_row(state, desc, block);
        return;
    }
    uint8_t *to = state->plane + static_cast<size_t>(state->stride) * static_cast<size_t>(state->row);
    if (state->input->gray) {
        check_samples(desc, block, write_gray_row(state, block, to));
    } else {
        check_samples(desc, block, narrow_raw(block->samples, to, block->width * block->depth, desc->bytes_per_sample));
    }
    if (hashes_rows(state->input)) {
        state->rows_hash = hash_row(state->rows_hash, block);
    }
    state->row++;
    if (desc->rows_done + 1 == desc->height) {
        finish(state);
    }
}

void heif_release(img_codec *codec)
{
    heif_state *state = state_of(codec);
    exif_picture_close(&state->thumbnail);
    heif_kept_free(&state->kept);
    heif_meta_free(&state->meta);
    heif_added_free(&state->added);
    std::free(state->held.bytes);
    for (heif_trial &t : state->trials) {
        heif_encoder_release(t.encoder);
        heif_encoding_options_free(t.options);
        heif_context_free(t.context);
        std::free(t.held.bytes);
    }
    heif_image_release(state->sample);
    heif_image_release(state->probe);
    heif_image_release(state->check);
    std::free(state->new_exif);
    heif_image_release(state->image);
    heif_image_handle_release(state->handle);
    heif_context_free(state->context);
    heif_nclx_color_profile_free(state->nclx);
    for (int i = 0; i < state->metadata_count; i++) {
        std::free(state->metadata[i].bytes);
    }
    std::free(state->icc);
    std::free(state->file);
    std::free(state);
}

bool heif_valid(const img_desc *desc)
{
    bool samples = desc->bytes_per_sample == 1 ? desc->max_sample == 255
                                               : desc->max_sample == 1023 || desc->max_sample == 4095;
    return desc->depth >= 1 && desc->depth <= 4 && samples && codec_known(desc->codec, IMG_FORMAT_HEIF);
}

}  // namespace

namespace tessel_internal {

const format_codec heif_codec = {
    IMG_FORMAT_HEIF, IMG_FORMAT_HEIF, heif_read_header, heif_valid,  raw_io_bytes, heif_write_header,
    heif_read_row,   heif_write_row,  heif_release,     nullptr, nullptr,
};

}  // namespace tessel_internal
