// WebP through libwebp: a still picture or each frame of an animation,
// decoded whole as libwebp decodes, one after another as one image as wide
// as the widest frame; written back frame by frame, lossless as lossless
// (exactly, transparent pixels' colors included) and lossy at the input's
// own quantizer, with the ICC profile, EXIF and XMP copied byte for byte.
#include "tessel/internal.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

using namespace tessel_internal;

namespace {

// What WebP can hold, and what a file may make the library hold.
constexpr int dimension_max = 16383;
constexpr uint64_t file_bytes_max = uint64_t{1} << 30;
constexpr uint64_t decoded_bytes_max = uint64_t{2} << 30;  // every frame's pixels together
constexpr size_t metadata_bytes_max = size_t{32} << 20;
constexpr int frames_max = 65536;

// One frame of the input, as the writer needs it again.
struct webp_frame {
    int x;
    int y;
    int width;
    int height;
    int duration;
    WebPMuxAnimDispose dispose;
    WebPMuxAnimBlend blend;
    bool lossless;
    bool alpha;
    int base_quantizer;  // lossy: the key frame's base quantizer index
    int alpha_method;    // lossy with alpha: 0 uncompressed, 1 lossless
    int alpha_filter;
    int alpha_levels;    // where the input reduced its alpha's levels, how many it kept; else 0
};

struct webp_state {
    img_codec base;  // first, so that the registry's pointer is the state's
    unsigned char *file;  // reader: the whole input
    size_t file_size;
    WebPDemuxer *demux;
    bool animated;
    int canvas_width;
    int canvas_height;
    uint32_t loop_count;
    uint32_t background;
    webp_frame *frames;
    int frame_count;
    uint32_t depth;
    WebPData icc, exif, xmp;  // reader: the chunks, within file
    webp_state *input;        // writer: the reader's state
    int frame;                // the frame being read or written
    int frame_row;
    uint8_t *pixels;          // that frame's samples, depth a pixel
    WebPMux *mux;             // writer: the output as it grows
    double exponent;          // writer: the last lossy frame's, 0 before one
    exif_picture thumbnail;   // the EXIF chunk's JPEG thumbnail, after the frames' rows
    unsigned char *new_exif;  // writer: the EXIF chunk with the new thumbnail
};

// An EXIF chunk's TIFF data: some writers put "Exif\0\0" in front.
size_t exif_header_bytes(const WebPData *exif)
{
    return exif->size > 6 && std::memcmp(exif->bytes, "Exif\0\0", 6) == 0 ? 6 : 0;
}

webp_state *state_of(img_codec *codec)
{
    return reinterpret_cast<webp_state *>(codec);
}

webp_state *state_for(img_desc *desc, bool writer)
{
    codec_check_role(desc->codec, writer);
    return state_of(desc->codec);
}

const char *status_name(VP8StatusCode status)
{
    switch (status) {
    case VP8_STATUS_OK:
        return "OK";
    case VP8_STATUS_OUT_OF_MEMORY:
        return "out of memory";
    case VP8_STATUS_INVALID_PARAM:
        return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR:
        return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
        return "unsupported feature";
    case VP8_STATUS_SUSPENDED:
        return "suspended";
    case VP8_STATUS_USER_ABORT:
        return "user abort";
    case VP8_STATUS_NOT_ENOUGH_DATA:
        return "not enough data";
    default:
        return "unknown status";
    }
}

const char *mux_error_name(WebPMuxError error)
{
    switch (error) {
    case WEBP_MUX_NOT_FOUND:
        return "not found";
    case WEBP_MUX_INVALID_ARGUMENT:
        return "invalid argument";
    case WEBP_MUX_BAD_DATA:
        return "bad data";
    case WEBP_MUX_MEMORY_ERROR:
        return "memory error";
    case WEBP_MUX_NOT_ENOUGH_DATA:
        return "not enough data";
    default:
        return "unknown error";
    }
}

// ---- The base quantizer of a lossy frame -----------------------------------

// VP8's boolean decoder over the first partition, enough for its header.
struct bool_reader {
    const uint8_t *at;
    const uint8_t *end;
    uint32_t value;
    uint32_t range;
    int bits;
};

void start_bools(bool_reader *r, const uint8_t *at, const uint8_t *end)
{
    r->at = at;
    r->end = end;
    r->value = 0;
    for (int i = 0; i < 2; i++) {
        r->value = r->value << 8 | (r->at < r->end ? *r->at++ : 0);
    }
    r->range = 255;
    r->bits = 0;
}

int read_bool(bool_reader *r, int probability)
{
    uint32_t split = 1 + (((r->range - 1) * static_cast<uint32_t>(probability)) >> 8);
    uint32_t big_split = split << 8;
    int bit = 0;
    if (r->value >= big_split) {
        bit = 1;
        r->range -= split;
        r->value -= big_split;
    } else {
        r->range = split;
    }
    while (r->range < 128) {
        r->value <<= 1;
        r->range <<= 1;
        if (++r->bits == 8) {
            r->bits = 0;
            r->value |= r->at < r->end ? *r->at++ : 0;
        }
    }
    return bit;
}

int read_literal(bool_reader *r, int n)
{
    int v = 0;
    while (n-- > 0) {
        v = v << 1 | read_bool(r, 128);
    }
    return v;
}

void skip_signed(bool_reader *r, int n)
{
    if (read_bool(r, 128)) {
        read_literal(r, n);
        read_bool(r, 128);
    }
}

// The base quantizer index (y_ac_qi) of the VP8 key frame in data, or -1.
int base_quantizer_of(const uint8_t *data, size_t size)
{
    // Chunks ALPH and VP8 as the demuxer gives a frame, or a bare bitstream.
    const uint8_t *vp8 = nullptr;
    size_t vp8_size = 0;
    for (size_t at = 0; at + 8 <= size;) {
        uint32_t length = static_cast<uint32_t>(data[at + 4] | data[at + 5] << 8 | data[at + 6] << 16) |
                          static_cast<uint32_t>(data[at + 7]) << 24;
        if (std::memcmp(data + at, "VP8 ", 4) == 0) {
            vp8 = data + at + 8;
            vp8_size = length <= size - at - 8 ? length : size - at - 8;
            break;
        }
        if (length > size - at - 8) {
            break;
        }
        at += 8 + length + (length & 1);
    }
    if (vp8 == nullptr || vp8_size < 10 || (vp8[0] & 1) != 0 || vp8[3] != 0x9d || vp8[4] != 0x01 ||
        vp8[5] != 0x2a) {
        return -1;
    }
    bool_reader r;
    start_bools(&r, vp8 + 10, vp8 + vp8_size);
    read_literal(&r, 2);  // color space, clamping
    if (read_bool(&r, 128)) {  // segmentation
        bool update_map = read_bool(&r, 128) != 0;
        if (read_bool(&r, 128)) {  // segment data
            read_bool(&r, 128);
            for (int s = 0; s < 4; s++) {
                skip_signed(&r, 7);
            }
            for (int s = 0; s < 4; s++) {
                skip_signed(&r, 6);
            }
        }
        if (update_map) {
            for (int s = 0; s < 3; s++) {
                if (read_bool(&r, 128)) {
                    read_literal(&r, 8);
                }
            }
        }
    }
    read_literal(&r, 1 + 6 + 3);  // filter type, level, sharpness
    if (read_bool(&r, 128) && read_bool(&r, 128)) {  // loop filter deltas, updated
        for (int d = 0; d < 8; d++) {
            skip_signed(&r, 6);
        }
    }
    read_literal(&r, 2);  // partitions
    return read_literal(&r, 7);
}

// libwebp's compression for a quality (0 to 100), and the quality for a
// compression: the segment-0 quantizer is 127 (1 - c^e), where e comes
// from libwebp's analysis of the picture and not from the quality.
// Pre-processing in bits 4-5 of an ALPH chunk's first byte says that
// libwebp reduced the alpha plane's levels; then its lossless bitstream
// begins with a color-indexing transform of that many colors (transform
// bit, type 3 in two bits, colors - 1 in eight, least significant first).
// 0 where the levels were not reduced or cannot be told.
int reduced_alpha_levels(const uint8_t *alph, size_t size)
{
    if (size < 3 || ((alph[0] >> 4) & 3) != 1 || (alph[0] & 3) != 1) {
        return 0;
    }
    uint32_t bits = static_cast<uint32_t>(alph[1]) | static_cast<uint32_t>(alph[2]) << 8;
    bool transform = (bits & 1) != 0;
    uint32_t type = (bits >> 1) & 3;
    return transform && type == 3 ? static_cast<int>((bits >> 3) & 0xff) + 1 : 0;
}

// The alpha quality at which libwebp keeps levels alpha levels: 2 + q / 5
// up to quality 70, then 8 more a step.
int alpha_quality_for(int levels)
{
    if (levels <= 0) {
        return 100;
    }
    int quality = levels <= 16 ? 5 * (levels - 2) : 70 + (levels - 16 + 7) / 8;
    return quality < 0 ? 0 : quality > 100 ? 100 : quality;
}

double compression_of(double quality)
{
    double q = quality / 100.0;
    double linear = q < 0.75 ? q * (2.0 / 3.0) : 2.0 * q - 1.0;
    return std::cbrt(linear);
}

float quality_of(double compression)
{
    double linear = compression * compression * compression;
    double q = linear < 0.5 ? linear * 1.5 : (linear + 1.0) / 2.0;
    double quality = 100.0 * q;
    return static_cast<float>(quality < 0 ? 0 : quality > 100 ? 100 : quality);
}

// The quality for quantizer index where the picture's exponent is e.
float quality_for(int index, double exponent)
{
    double c = std::pow(1.0 - (index + 0.5) / 127.0, 1.0 / exponent);
    return quality_of(c);
}

// ---- Reading -----------------------------------------------------------------

webp_state *new_state(img_stream stream, bool writer)
{
    webp_state *state = static_cast<webp_state *>(std::calloc(1, sizeof(webp_state)));
    if (state == nullptr) {
        img_error("Out of memory for the WebP image");
    }
    codec_start(&state->base, IMG_FORMAT_WEBP, stream, writer);
    return state;
}

void keep_chunk(webp_state *state, const char *name, uint32_t flag, uint32_t flags, WebPData *to, size_t *all)
{
    if ((flags & flag) == 0) {
        return;
    }
    WebPChunkIterator chunk;
    if (WebPDemuxGetChunk(state->demux, name, 1, &chunk)) {
        *to = chunk.chunk;
        *all += chunk.chunk.size;
        WebPDemuxReleaseChunkIterator(&chunk);
    }
    if (*all > metadata_bytes_max) {
        img_error("The WebP input's metadata take more than %zu MiB", metadata_bytes_max >> 20);
    }
}

void webp_read_header(img_stream stream, img_desc *desc, const unsigned char *start, size_t got)
{
    webp_state *state = new_state(stream, false);
    desc->codec = &state->base;
    desc->format = IMG_FORMAT_WEBP;
    // libwebp decodes a picture from memory.
    state->file = read_whole(stream, start, got, file_bytes_max, "WebP", &state->file_size);
    uint32_t riff_size = static_cast<uint32_t>(start[4] | start[5] << 8 | start[6] << 16) |
                         static_cast<uint32_t>(start[7]) << 24;
    if (static_cast<uint64_t>(riff_size) + 8 > state->file_size) {
        img_error("The WebP input is damaged: its RIFF size says %llu bytes and it has %zu",
                  static_cast<unsigned long long>(riff_size) + 8, state->file_size);
    }
    WebPData data = {state->file, state->file_size};
    WebPDemuxState demux_state;
    state->demux = WebPDemuxPartial(&data, &demux_state);
    // The whole file is here, as its RIFF size says: anything short of a
    // whole demux is a chunk that lies, or a frame that does not fit.
    if (state->demux == nullptr || demux_state != WEBP_DEMUX_DONE) {
        img_error("The WebP input is damaged: a chunk's size, a chunk, or a frame's place on the canvas is wrong");
    }
    uint32_t flags = WebPDemuxGetI(state->demux, WEBP_FF_FORMAT_FLAGS);
    state->canvas_width = static_cast<int>(WebPDemuxGetI(state->demux, WEBP_FF_CANVAS_WIDTH));
    state->canvas_height = static_cast<int>(WebPDemuxGetI(state->demux, WEBP_FF_CANVAS_HEIGHT));
    state->loop_count = WebPDemuxGetI(state->demux, WEBP_FF_LOOP_COUNT);
    state->background = WebPDemuxGetI(state->demux, WEBP_FF_BACKGROUND_COLOR);
    state->animated = (flags & ANIMATION_FLAG) != 0;
    int count = static_cast<int>(WebPDemuxGetI(state->demux, WEBP_FF_FRAME_COUNT));
    if (state->canvas_width < 1 || state->canvas_height < 1 || state->canvas_width > dimension_max ||
        state->canvas_height > dimension_max) {
        img_error("The WebP input's canvas is %d x %d; WebP holds at most %d x %d", state->canvas_width,
                  state->canvas_height, dimension_max, dimension_max);
    }
    if (count < 1 || count > frames_max) {
        img_error("The WebP input has %d frames; from 1 to %d are read", count, frames_max);
    }
    size_t metadata = 0;
    keep_chunk(state, "ICCP", ICCP_FLAG, flags, &state->icc, &metadata);
    keep_chunk(state, "EXIF", EXIF_FLAG, flags, &state->exif, &metadata);
    keep_chunk(state, "XMP ", XMP_FLAG, flags, &state->xmp, &metadata);
    state->frames = static_cast<webp_frame *>(std::calloc(static_cast<size_t>(count), sizeof(webp_frame)));
    if (state->frames == nullptr) {
        img_error("Out of memory for the WebP image");
    }
    state->frame_count = count;
    uint64_t height = 0;
    uint64_t decoded = 0;
    int width = 0;
    bool alpha = false;
    for (int i = 0; i < count; i++) {
        WebPIterator iter;
        if (!WebPDemuxGetFrame(state->demux, i + 1, &iter)) {
            img_error("The WebP input is damaged: frame %d cannot be found", i + 1);
        }
        webp_frame *f = &state->frames[i];
        f->x = iter.x_offset;
        f->y = iter.y_offset;
        f->width = iter.width;
        f->height = iter.height;
        f->duration = iter.duration;
        f->dispose = iter.dispose_method;
        f->blend = iter.blend_method;
        f->alpha = iter.has_alpha != 0;
        WebPBitstreamFeatures features;
        VP8StatusCode status = WebPGetFeatures(iter.fragment.bytes, iter.fragment.size, &features);
        bool complete = iter.complete != 0;
        // The fragment lies within the file, which outlives the iterator.
        const uint8_t *fragment = iter.fragment.bytes;
        size_t fragment_size = iter.fragment.size;
        WebPDemuxReleaseIterator(&iter);
        if (!complete || status != VP8_STATUS_OK) {
            img_error("The WebP input is damaged: frame %d does not decode (%s)", i + 1,
                      complete ? status_name(status) : "it ends early");
        }
        if (features.width != f->width || features.height != f->height || f->x + f->width > state->canvas_width ||
            f->y + f->height > state->canvas_height) {
            img_error("The WebP input is damaged: frame %d, %d x %d at %d, %d, is not within its %d x %d canvas",
                      i + 1, f->width, f->height, f->x, f->y, state->canvas_width, state->canvas_height);
        }
        f->lossless = features.format == 2;
        if (!f->lossless) {
            f->base_quantizer = base_quantizer_of(fragment, fragment_size);
            if (f->base_quantizer < 0) {
                img_error("The WebP input is damaged: frame %d is neither lossy nor lossless", i + 1);
            }
            // The alpha chunk's first byte: filter in bits 2-3, compression in 0-1.
            if (f->alpha && fragment_size > 8 && std::memcmp(fragment, "ALPH", 4) == 0) {
                f->alpha_method = fragment[8] & 3;
                f->alpha_filter = (fragment[8] >> 2) & 3;
                f->alpha_levels = reduced_alpha_levels(fragment + 8, fragment_size - 8);
            } else {
                f->alpha_method = 1;
            }
        }
        alpha = alpha || f->alpha;
        height += static_cast<uint64_t>(f->height);
        decoded += static_cast<uint64_t>(f->width) * static_cast<uint64_t>(f->height) * 4;
        width = f->width > width ? f->width : width;
    }
    if (decoded > decoded_bytes_max || height > INT32_MAX) {
        img_error("The WebP input's frames need %llu MiB decoded; at most %llu are allowed",
                  static_cast<unsigned long long>(decoded >> 20),
                  static_cast<unsigned long long>(decoded_bytes_max >> 20));
    }
    state->depth = alpha ? 4 : 3;
    size_t skip = exif_header_bytes(&state->exif);
    if (state->exif.size > skip &&
        exif_picture_open(&state->thumbnail, state->exif.bytes + skip, state->exif.size - skip, state->depth, "WebP")) {
        height += state->thumbnail.height;
        width = static_cast<int>(state->thumbnail.width) > width ? static_cast<int>(state->thumbnail.width) : width;
        if (height > INT32_MAX) {
            img_error("The WebP input's frames need %llu MiB decoded; at most %llu are allowed",
                      static_cast<unsigned long long>(decoded >> 20),
                      static_cast<unsigned long long>(decoded_bytes_max >> 20));
        }
    }
    desc->width = width;
    desc->height = static_cast<int32_t>(height);
    desc->depth = state->depth;
    desc->max_sample = 255;
    desc->bytes_per_sample = 1;
    check_row_size(desc);
    state->frame = -1;
}

// Frame index decoded whole, as libwebp decodes.
void decode_frame(webp_state *state, int index)
{
    std::free(state->pixels);
    state->pixels = nullptr;
    WebPIterator iter;
    if (!WebPDemuxGetFrame(state->demux, index + 1, &iter)) {
        img_error("The WebP input is damaged: frame %d cannot be found", index + 1);
    }
    const webp_frame *f = &state->frames[index];
    size_t stride = static_cast<size_t>(f->width) * state->depth;
    size_t bytes = stride * static_cast<size_t>(f->height);
    state->pixels = static_cast<uint8_t *>(std::malloc(bytes + 1));
    if (state->pixels == nullptr) {
        WebPDemuxReleaseIterator(&iter);
        img_error("Out of memory for frame %d of the WebP image", index + 1);
    }
    WebPDecoderConfig config;
    WebPInitDecoderConfig(&config);
    config.options.use_threads = 1;
    config.output.colorspace = state->depth == 4 ? MODE_RGBA : MODE_RGB;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = state->pixels;
    config.output.u.RGBA.stride = static_cast<int>(stride);
    config.output.u.RGBA.size = bytes;
    VP8StatusCode status = WebPDecode(iter.fragment.bytes, iter.fragment.size, &config);
    WebPDemuxReleaseIterator(&iter);
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK) {
        img_error("The WebP input is damaged: frame %d does not decode (%s)", index + 1, status_name(status));
    }
}

void webp_read_row(img_desc *desc, row_block *block, const char *)
{
    webp_state *state = state_for(desc, false);
    if (state->frame + 1 == state->frame_count && state->frame_row == state->frames[state->frame].height) {
        exif_picture_read_row(&state->thumbnail, desc, block);
        return;
    }
    while (state->frame < 0 || state->frame_row == state->frames[state->frame].height) {
        state->frame++;
        state->frame_row = 0;
        decode_frame(state, state->frame);
    }
    const webp_frame *f = &state->frames[state->frame];
    size_t stride = static_cast<size_t>(f->width) * state->depth;
    const uint8_t *from = state->pixels + stride * static_cast<size_t>(state->frame_row);
    // A narrower frame's row ends in zeros.
    std::memset(block->io, 0, block->width * block->depth);
    std::memcpy(block->io, from, stride);
    expand_raw(block->io, block->samples, block->width * block->depth, 1);
    state->frame_row++;
    // Gone before the writer encodes the frame, which needs as much again.
    if (state->frame_row == f->height) {
        std::free(state->pixels);
        state->pixels = nullptr;
    }
}

// ---- Writing -----------------------------------------------------------------

void webp_write_header(img_desc *desc)
{
    webp_state *input = state_of(desc->codec);
    if (input->base.writer) {
        img_error("The header of this WebP image has already been written");
    }
    webp_state *state = new_state(desc->stream, true);
    desc->codec = &state->base;
    state->input = input;
    state->depth = input->depth;
    state->exif = input->exif;
    state->mux = WebPMuxNew();
    if (state->mux == nullptr) {
        img_error("Out of memory for the WebP output");
    }
    state->frame = -1;
}

// Encodes height rows of pixels, at the width of frame index, into out once.
void encode_once(webp_state *state, int index, const uint8_t *pixels, int height, WebPConfig *config,
                 WebPMemoryWriter *out)
{
    const webp_frame *f = &state->input->frames[index];
    WebPPicture picture;
    if (!WebPPictureInit(&picture)) {
        img_error("Cannot write the WebP output: this libwebp does not match its header");
    }
    picture.use_argb = f->lossless ? 1 : 0;
    picture.width = f->width;
    picture.height = height;
    // A frame the input had no alpha for keeps none, though the image has it.
    int imported = state->depth == 3 ? WebPPictureImportRGB(&picture, pixels, f->width * 3)
                   : f->alpha        ? WebPPictureImportRGBA(&picture, pixels, f->width * 4)
                                     : WebPPictureImportRGBX(&picture, pixels, f->width * 4);
    if (!imported) {
        WebPPictureFree(&picture);
        img_error("Out of memory for frame %d of the WebP output", index + 1);
    }
    WebPMemoryWriterInit(out);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = out;
    int encoded = WebPEncode(config, &picture);
    WebPEncodingError error = picture.error_code;
    WebPPictureFree(&picture);
    if (!encoded) {
        WebPMemoryWriterClear(out);
        img_error("Cannot write the WebP output: libwebp's encoder failed (error %d) on frame %d", error,
                  index + 1);
    }
}

// The exponent e of a picture for which quality gave index, or 0 where
// the index says nothing of it.
double exponent_of(int index, float quality)
{
    double c = compression_of(quality);
    if (index <= 0 || index >= 127 || c <= 0 || c >= 1) {
        return 0;
    }
    return std::log(1.0 - (index + 0.5) / 127.0) / std::log(c);
}

// The base quantizer index of an encoded WebP file.
int index_of(const WebPMemoryWriter *out)
{
    return base_quantizer_of(out->mem + 12, out->size > 12 ? out->size - 12 : 0);
}

// The picture's exponent as a trial on a sixteenth of its macroblock rows
// shows it: the analysis that sets it looks at each macroblock on its own,
// so evenly spread rows give nearly the whole picture's, at a few percent of
// an encode. libwebp's method 2 analyses as its method 4 does. 0 for a
// frame too small to sample.
double sampled_exponent(webp_state *state, int index, WebPConfig config, int target)
{
    const webp_frame *f = &state->input->frames[index];
    int rows = f->height / 16;
    if (rows < 48) {
        return 0;
    }
    int step = rows / 16;
    size_t stride = static_cast<size_t>(f->width) * state->depth;
    size_t band = 16 * stride;
    int bands = (rows - step / 2 + step - 1) / step;
    uint8_t *sample = static_cast<uint8_t *>(std::malloc(band * static_cast<size_t>(bands)));
    if (sample == nullptr) {
        return 0;
    }
    for (int b = 0; b < bands; b++) {
        std::memcpy(sample + band * b, state->pixels + band * static_cast<size_t>(step / 2 + b * step), band);
    }
    config.method = 2;
    config.quality = quality_for(target, 1.0);
    WebPMemoryWriter out;
    encode_once(state, index, sample, 16 * bands, &config, &out);
    std::free(sample);
    double exponent = exponent_of(index_of(&out), config.quality);
    WebPMemoryWriterClear(&out);
    return exponent;
}

// Encodes the frame held, as the input frame was: lossless exactly, or
// lossy at the quality that gives the input's base quantizer. libwebp
// raises the base quantizer above what the quality says by an exponent
// that its analysis of the picture finds: a trial on a sample of the
// picture, or the frame before, gives it (for a small first frame, the
// exponent most pictures have), so that one encode is usually on the mark. A miss shows the picture's own exponent for a second; a third
// nudges past rounding. The encode nearest the input's index is kept.
void encode_frame(webp_state *state, int index, WebPMemoryWriter *best)
{
    const webp_frame *f = &state->input->frames[index];
    WebPConfig config;
    if (!WebPConfigInit(&config)) {
        img_error("Cannot write the WebP output: this libwebp does not match its header");
    }
    config.lossless = f->lossless ? 1 : 0;
    config.exact = 1;
    // Lossy at libwebp's default method 4. Lossless at method 0, effort 25:
    // by measurement 3 to 6 times as fast as the default and 10 to 18%
    // larger, within the time a re-encoder takes for lossy output.
    config.method = f->lossless ? 0 : 4;
    config.quality = 25;
    // A second thread for the analysis and the alpha plane; the bytes do not change.
    config.thread_level = 1;
    config.alpha_compression = f->alpha_method == 0 ? 0 : 1;
    // The input's alpha filter (none, horizontal, vertical, gradient) is
    // libwebp's to choose again, unless there was none.
    config.alpha_filtering = f->alpha_filter == 0 ? 0 : 1;
    // The input's reduction of its alpha's levels, as its quantizer is kept.
    config.alpha_quality = alpha_quality_for(f->alpha_levels);
    if (f->lossless) {
        encode_once(state, index, state->pixels, f->height, &config, best);
        return;
    }
    int target = f->base_quantizer;
    double exponent = state->exponent;
    if (exponent <= 0) {
        exponent = sampled_exponent(state, index, config, target);
    }
    if (exponent <= 0) {
        // Most pictures' analysis puts the coarsest segment at its limit,
        // alpha -127, where the exponent is 1 + 127 amp (libwebp's amp is
        // 0.9 sns_strength / 100 / 128).
        exponent = 1.0 + 127.0 * 0.9 * config.sns_strength / 100.0 / 128.0;
    }
    config.quality = quality_for(target, exponent);
    int best_miss = -1;
    for (int trial = 0; trial < 3 && best_miss != 0; trial++) {
        WebPMemoryWriter out;
        encode_once(state, index, state->pixels, f->height, &config, &out);
        int got = index_of(&out);
        int miss = got < 0 ? 128 : got > target ? got - target : target - got;
        if (best_miss < 0 || miss < best_miss) {
            WebPMemoryWriterClear(best);
            *best = out;
            best_miss = miss;
        } else {
            WebPMemoryWriterClear(&out);
        }
        double seen = exponent_of(got, config.quality);
        if (seen > 0) {
            state->exponent = seen;
        }
        if (got < 0 || miss == 0) {
            break;
        }
        if (trial == 0 && seen > 0) {
            config.quality = quality_for(target, seen);
        } else {
            // A larger index is coarser: a higher quality lowers it.
            config.quality = std::fmin(100.0f, std::fmax(0.0f, config.quality + (got > target ? 0.6f : -0.6f)));
        }
    }
}

void add_frame(webp_state *state, int index)
{
    const webp_frame *f = &state->input->frames[index];
    WebPMemoryWriter out;
    WebPMemoryWriterInit(&out);
    encode_frame(state, index, &out);
    // The encoder wrote a whole WebP file; the mux takes it as the frame.
    WebPMuxFrameInfo info = {};
    info.bitstream.bytes = out.mem;
    info.bitstream.size = out.size;
    info.x_offset = f->x;
    info.y_offset = f->y;
    info.duration = f->duration;
    info.id = state->input->animated ? WEBP_CHUNK_ANMF : WEBP_CHUNK_IMAGE;
    info.dispose_method = f->dispose;
    info.blend_method = f->blend;
    WebPMuxError error = state->input->animated ? WebPMuxPushFrame(state->mux, &info, 1)
                                                : WebPMuxSetImage(state->mux, &info.bitstream, 1);
    WebPMemoryWriterClear(&out);
    if (error != WEBP_MUX_OK) {
        img_error("Cannot write the WebP output: libwebp's mux refused frame %d (%s)", index + 1,
                  mux_error_name(error));
    }
}

void finish(webp_state *state)
{
    const webp_state *input = state->input;
    WebPMuxError error = WEBP_MUX_OK;
    if (input->animated) {
        WebPMuxAnimParams params = {input->background, static_cast<int>(input->loop_count)};
        error = WebPMuxSetAnimationParams(state->mux, &params);
        if (error == WEBP_MUX_OK) {
            error = WebPMuxSetCanvasSize(state->mux, input->canvas_width, input->canvas_height);
        }
    }
    const struct {
        const char *name;
        const WebPData *data;
    } chunks[] = {{"ICCP", &input->icc}, {"EXIF", &state->exif}, {"XMP ", &input->xmp}};
    for (const auto &c : chunks) {
        if (error == WEBP_MUX_OK && c.data->size > 0) {
            error = WebPMuxSetChunk(state->mux, c.name, c.data, 1);
        }
    }
    WebPData assembled = {nullptr, 0};
    if (error == WEBP_MUX_OK) {
        error = WebPMuxAssemble(state->mux, &assembled);
    }
    if (error != WEBP_MUX_OK) {
        WebPDataClear(&assembled);
        img_error("Cannot write the WebP output: libwebp's mux failed (%s)", mux_error_name(error));
    }
    size_t size = assembled.size;
    size_t written = std::fwrite(assembled.bytes, 1, size, state->base.stream);
    WebPDataClear(&assembled);
    if (written != size) {
        fail_write();
    }
}

void webp_write_row(img_desc *desc, row_block *block)
{
    webp_state *state = state_for(desc, true);
    const webp_frame *frames = state->input->frames;
    if (state->frame + 1 == state->input->frame_count && state->frame_row == frames[state->frame].height) {
        // The EXIF chunk's thumbnail, after every frame.
        exif_picture *in = &state->input->thumbnail;
        if (!state->thumbnail.open) {
            exif_picture_start(&state->thumbnail, in);
        }
        exif_picture_write_row(&state->thumbnail, desc, block);
        if (desc->rows_done + 1 == desc->height) {
            size_t size = 0;
            unsigned char *tiff = exif_picture_finish(&state->thumbnail, in, &size);
            size_t skip = exif_header_bytes(&state->input->exif);
            state->new_exif = static_cast<unsigned char *>(std::malloc(skip + size));
            if (state->new_exif == nullptr) {
                std::free(tiff);
                img_error("Out of memory for the WebP output's EXIF");
            }
            std::memcpy(state->new_exif, state->input->exif.bytes, skip);
            std::memcpy(state->new_exif + skip, tiff, size);
            std::free(tiff);
            state->exif = {state->new_exif, skip + size};
            finish(state);
        }
        return;
    }
    if (state->frame < 0 || state->frame_row == frames[state->frame].height) {
        state->frame++;
        state->frame_row = 0;
        std::free(state->pixels);
        const webp_frame *f = &frames[state->frame];
        state->pixels = static_cast<uint8_t *>(
            std::malloc(static_cast<size_t>(f->width) * static_cast<size_t>(f->height) * state->depth + 1));
        if (state->pixels == nullptr) {
            img_error("Out of memory for frame %d of the WebP output", state->frame + 1);
        }
    }
    const webp_frame *f = &frames[state->frame];
    size_t n = block->width * block->depth;
    check_samples(desc, block, narrow_raw(block->samples, block->io, n, 1));
    size_t stride = static_cast<size_t>(f->width) * state->depth;
    std::memcpy(state->pixels + stride * static_cast<size_t>(state->frame_row), block->io, stride);
    state->frame_row++;
    if (state->frame_row == f->height) {
        add_frame(state, state->frame);
        std::free(state->pixels);
        state->pixels = nullptr;
    }
    if (desc->rows_done + 1 == desc->height) {
        finish(state);
    }
}

void webp_release(img_codec *codec)
{
    webp_state *state = state_of(codec);
    exif_picture_close(&state->thumbnail);
    std::free(state->new_exif);
    WebPDemuxDelete(state->demux);
    WebPMuxDelete(state->mux);
    std::free(state->frames);
    std::free(state->pixels);
    std::free(state->file);
    std::free(state);
}

bool webp_valid(const img_desc *desc)
{
    return (desc->depth == 3 || desc->depth == 4) && desc->max_sample == 255 && desc->bytes_per_sample == 1 &&
           codec_known(desc->codec, IMG_FORMAT_WEBP);
}

}  // namespace

namespace tessel_internal {

const format_codec webp_codec = {
    IMG_FORMAT_WEBP, IMG_FORMAT_WEBP, webp_read_header, webp_valid,  raw_io_bytes, webp_write_header,
    webp_read_row,   webp_write_row,  webp_release,     nullptr, nullptr,
};

}  // namespace tessel_internal
