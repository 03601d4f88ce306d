// JPEG through libjpeg: decoded row by row, written again (write.cpp)
// with the input's own quantization tables, sampling factors, mode, restart
// interval and markers, so that re-encoding loses no more than it must. A
// file's pictures of the scene (the primary image, its Exif thumbnail, the
// previews and views of its MPF index) reach the operation one after
// another as one tall image; what is not a picture of the scene (a gain
// map, a depth map, a video, a trailer) is copied as it is, and every
// offset and size that points into the file is made true for the output.
#include "tessel/formats/jpeg/codec.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <jerror.h>

using namespace tessel_internal;

namespace {

const unsigned char exif_name[6] = {'E', 'x', 'i', 'f', 0, 0};
const char xmp_name[] = "http://ns.adobe.com/xap/1.0/";

jpeg_state *state_of(img_codec *codec)
{
    return reinterpret_cast<jpeg_state *>(codec);
}

jpeg_state *state_for(img_desc *desc, bool writer)
{
    codec_check_role(desc->codec, writer);
    return state_of(desc->codec);
}

[[noreturn]] void failed(j_common_ptr common)
{
    char message[JMSG_LENGTH_MAX];
    (*common->err->format_message)(common, message);
    jpeg_state *state = jpeg_state_of(common);
    int code = common->err->msg_code;
    if (code == JERR_NO_BACKING_STORE || code == JERR_OUT_OF_MEMORY) {
        img_error("The JPEG image needs more memory than the %ld MiB allowed", jpeg_memory_max >> 20);
    }
    if (state->base.writer) {
        img_error("Cannot write the JPEG output: %s", message);
    }
    switch (code) {
    case JERR_BAD_PRECISION:
        img_error("The JPEG input has samples of %d bits, and only 8-bit JPEG can be decoded",
                  state->in.data_precision);
    case JERR_SOF_UNSUPPORTED:
        img_error("The JPEG input is lossless or hierarchical, which cannot be decoded: %s", message);
    default:
        img_error("The JPEG input is damaged: %s", message);
    }
}

// Level -1 is a warning. libjpeg warns where it goes on over damage, with
// gray pixels for what is missing ("Premature end of JPEG file"): here that
// ends the run. Only an unknown JFIF revision loses nothing.
void warned(j_common_ptr common, int level)
{
    if (level < 0 && common->err->msg_code != JWRN_JFIF_MAJOR) {
        failed(common);
    }
}

// ---- Reading ---------------------------------------------------------------

// The header's segments, followed byte by byte as libjpeg is fed them, for
// the input positions of APP2 segments, where an MPF index counts from.
void follow_header(jpeg_state *state, const JOCTET *bytes, size_t n)
{
    for (size_t i = 0; i < n && !state->header_seen; i++) {
        int b = bytes[i];
        uint64_t position = state->fed + i;
        switch (state->marker_state) {
        case 0:  // a marker's 0xff
            state->marker_state = b == 0xff ? 1 : 0;
            break;
        case 1:  // its code
            state->marker_code = b;
            if (b == 0xd8 || b == 0xff) {
                state->marker_state = b == 0xff ? 1 : 0;
            } else if (b == 0xda) {
                state->header_seen = true;
            } else {
                state->marker_state = 2;
            }
            break;
        case 2:
            state->marker_left = static_cast<uint32_t>(b) << 8;
            state->marker_state = 3;
            break;
        case 3:
            state->marker_left |= static_cast<uint32_t>(b);
            state->marker_left = state->marker_left >= 2 ? state->marker_left - 2 : 0;
            if (state->marker_code == 0xe2 && state->app2_count < jpeg_images_max) {
                state->app2_at[state->app2_count++] = position + 1;
            }
            state->marker_state = state->marker_left > 0 ? 4 : 0;
            break;
        default: {
            size_t skip = n - i < state->marker_left ? n - i : state->marker_left;
            state->marker_left -= static_cast<uint32_t>(skip);
            i += skip - 1;
            state->marker_state = state->marker_left > 0 ? 4 : 0;
        }
        }
    }
    state->fed += n;
}

void start_source(j_decompress_ptr) {}

boolean fill_source(j_decompress_ptr in)
{
    jpeg_state *state = jpeg_state_of(reinterpret_cast<j_common_ptr>(in));
    size_t want = sizeof state->buffer;
    if (state->bounded) {
        if (state->fed >= state->bounded_end) {
            img_error("The JPEG input is damaged: %s ends early", state->name);
        }
        uint64_t left = state->bounded_end - state->fed;
        want = left < want ? static_cast<size_t>(left) : want;
    }
    if (state->input.positioned &&
        fseeko(state->input.file, static_cast<off_t>(state->input.origin + static_cast<int64_t>(state->fed)),
               SEEK_SET) != 0) {
        fail_read(state->input.file, state->where);
    }
    size_t got = std::fread(state->buffer, 1, want, state->input.file);
    if (got == 0) {
        if (state->bounded) {
            img_error("The JPEG input is damaged: %s ends early", state->name);
        }
        fail_read(state->input.file, state->where);
    }
    follow_header(state, state->buffer, got);
    state->source.next_input_byte = state->buffer;
    state->source.bytes_in_buffer = got;
    return TRUE;
}

// A picture held in memory (the Exif thumbnail) has nothing more to give.
boolean fill_nothing(j_decompress_ptr in)
{
    img_error("The JPEG input is damaged: %s ends early", jpeg_state_of(reinterpret_cast<j_common_ptr>(in))->name);
}

void skip_source(j_decompress_ptr in, long count)
{
    jpeg_state *state = jpeg_state_of(reinterpret_cast<j_common_ptr>(in));
    while (count > 0) {
        if (state->source.bytes_in_buffer == 0) {
            state->source.fill_input_buffer(in);
        }
        size_t step = static_cast<size_t>(count) < state->source.bytes_in_buffer ? static_cast<size_t>(count)
                                                                                  : state->source.bytes_in_buffer;
        state->source.next_input_byte += step;
        state->source.bytes_in_buffer -= step;
        count -= static_cast<long>(step);
    }
}

void end_source(j_decompress_ptr) {}

// The input position of the next byte libjpeg will read.
uint64_t read_position(const jpeg_state *state)
{
    return state->fed - state->source.bytes_in_buffer;
}

// A new decompressor on the state's source, its markers saved, its header
// read and checked.
void open_picture(jpeg_state *state, uint32_t components)
{
    jpeg_decompress_struct *in = &state->in;
    if (state->started) {
        jpeg_destroy_decompress(in);
        state->started = false;
    }
    in->err = &state->errors;
    in->client_data = state;
    jpeg_create_decompress(in);
    state->started = true;
    in->mem->max_memory_to_use = jpeg_memory_max;
    state->source.init_source = start_source;
    state->source.skip_input_data = skip_source;
    state->source.resync_to_restart = jpeg_resync_to_restart;
    state->source.term_source = end_source;
    in->src = &state->source;
    jpeg_save_markers(in, JPEG_COM, 0xffff);
    for (int n = 0; n < 16; n++) {
        jpeg_save_markers(in, JPEG_APP0 + n, 0xffff);
    }
    jpeg_read_header(in, TRUE);
    if (in->num_components != 1 && in->num_components != 3 && in->num_components != 4) {
        img_error("The JPEG input has %d channels; only gray, color and CMYK JPEG can be read", in->num_components);
    }
    // The writer divides by the input's quantization tables: each must be
    // one of the four a file can name, be there, and have no entry 0, which
    // no encoder writes.
    for (int c = 0; c < in->num_components; c++) {
        int number = in->comp_info[c].quant_tbl_no;
        const JQUANT_TBL *table = number >= 0 && number < NUM_QUANT_TBLS ? in->quant_tbl_ptrs[number] : nullptr;
        bool zero = false;
        for (int k = 0; table != nullptr && k < DCTSIZE2; k++) {
            zero = zero || table->quantval[k] == 0;
        }
        if (table == nullptr || zero) {
            img_error("The JPEG input is damaged: a quantization table is missing or has an entry of 0");
        }
    }
    // Every picture as the primary's samples: a gray one among color ones
    // is widened, as libjpeg can, and narrowed again when written.
    in->out_color_space = jpeg_color_space_of(components);
    state->inverted = jpeg_inverted(in);
}

// The Exif, XMP and MPF segments of the primary image, kept for the writer.
void keep_segments(jpeg_state *state)
{
    state->exif_marker = state->xmp_marker = state->mpf_marker = state->psd_marker = -1;
    int index = 0;
    int app2 = 0;
    for (jpeg_saved_marker_ptr m = state->in.marker_list; m != nullptr; m = m->next, index++) {
        const unsigned char *d = m->data;
        size_t n = m->data_length;
        if (m->marker == JPEG_APP0 + 1 && n > 6 && std::memcmp(d, exif_name, 6) == 0 && state->exif_marker < 0) {
            state->exif_marker = index;
            state->exif = jpeg_copy_of(d, n);
            state->exif_size = n;
        } else if (m->marker == JPEG_APP0 + 1 && n > sizeof xmp_name && std::memcmp(d, xmp_name, sizeof xmp_name) == 0 &&
                   state->xmp_marker < 0) {
            state->xmp_marker = index;
            state->xmp = jpeg_copy_of(d, n);
            state->xmp_size = n;
        } else if (m->marker == JPEG_APP0 + 13 && n >= sizeof jpeg_photoshop_name &&
                   std::memcmp(d, jpeg_photoshop_name, sizeof jpeg_photoshop_name) == 0) {
            if (state->psd_marker < 0) {
                state->psd_marker = index;
                state->psd = jpeg_copy_of(d, n);
                state->psd_size = n;
            }
            state->psd_segments++;
        } else if (m->marker == JPEG_APP0 + 2) {
            if (n >= 4 && std::memcmp(d, "MPF", 4) == 0 && state->mpf_marker < 0 && app2 < state->app2_count) {
                state->mpf_marker = index;
                state->mpf_data = jpeg_copy_of(d, n);
                state->mpf_size = n;
                state->mpf_base = state->app2_at[app2] + 4;
            }
            app2++;
        }
    }
}

// The rest of a pipe to a temporary file, so that the images after the
// primary can be read at their positions.
void spool_input(jpeg_state *state)
{
    if (state->input.positioned) {
        return;
    }
    FILE *spool = std::tmpfile();
    if (spool == nullptr) {
        img_error("Cannot read a JPEG with further images from a pipe without a temporary file: %s",
                  std::strerror(errno));
    }
    state->spool = spool;
    // What libjpeg holds but has not taken goes first: a small file may lie
    // in the buffer whole, its further images with it.
    uint64_t held = state->source.bytes_in_buffer;
    if (held > 0 && std::fwrite(state->source.next_input_byte, 1, held, spool) != held) {
        img_error("Cannot read a JPEG from a pipe: the temporary file refused it: %s", std::strerror(errno));
    }
    uint64_t bytes = 0;
    static unsigned char piece[1 << 17];
    for (size_t n; (n = std::fread(piece, 1, sizeof piece, state->input.file)) > 0; bytes += n) {
        if (std::fwrite(piece, 1, n, spool) != n) {
            img_error("Cannot read a JPEG from a pipe: the temporary file refused it: %s", std::strerror(errno));
        }
    }
    if (std::ferror(state->input.file)) {
        fail_read(state->input.file, "in the header");
    }
    if (std::fflush(spool) != 0) {
        img_error("Cannot read a JPEG from a pipe: the temporary file refused it: %s", std::strerror(errno));
    }
    state->input.file = spool;
    state->input.origin = -static_cast<int64_t>(read_position(state));
    state->input.size = state->fed + bytes;
    state->input.positioned = true;
}

// Whether the file's words call part i (from 1, in file order) something
// other than a picture of the scene: its XMP container directory's item.
bool named_otherwise(const jpeg_state *state, int i)
{
    char semantic[32];
    return state->xmp != nullptr &&
           jpeg_xmp_item_semantic(state->xmp, state->xmp_size, i, semantic, sizeof semantic) &&
           std::strcmp(semantic, "Primary") != 0;
}

void check_picture_samples(const jpeg_state *state, int components, const char *name)
{
    if (components == 3 && state->in.num_components == 1) {
        img_error("The JPEG input's %s is in color and its primary image gray: they cannot be one image", name);
    }
}

// The images the MPF index lists after the primary, in file order, each
// read to its end without decoding: transformed where it is a picture of
// the scene, else kept.
void learn_further_images(jpeg_state *state)
{
    if (state->mpf_data == nullptr || !jpeg_mpf_read(state->mpf_data, state->mpf_size, &state->mpf)) {
        return;
    }
    state->assembled = true;  // the primary's own size in the index is made true
    if (state->mpf.count < 2) {
        return;
    }
    spool_input(state);
    static char names[jpeg_images_max][48];
    for (int e = 1; e < state->mpf.count; e++) {
        const jpeg_mpf_entry *entry = &state->mpf.entries[e];
        uint64_t start = state->mpf_base + entry->offset;
        if (start < state->header_end) {
            img_error("The JPEG input is damaged: its MPF index puts image %d inside the primary image", e + 1);
        }
        if (start >= state->input.size || entry->size > state->input.size - start) {
            img_error("The JPEG input is damaged: its MPF index puts image %d past the end of the file", e + 1);
        }
        std::snprintf(names[e], sizeof names[e], "image %d of its MPF index", e + 1);
        jpeg_part part = {};
        part.start = start;
        part.entry = e;
        if (!jpeg_scan_image(&state->input, nullptr, start, state->input.size, &part.extent, names[e])) {
            img_error("The JPEG input is damaged: its MPF index puts image %d where no image starts", e + 1);
        }
        part.end = part.extent.end;
        // In file order.
        int at = state->part_count;
        while (at > 1 && state->parts[at - 1].start > start) {
            state->parts[at] = state->parts[at - 1];
            at--;
        }
        state->parts[at] = part;
        state->part_count++;
    }
    for (int i = 1; i < state->part_count; i++) {
        jpeg_part *part = &state->parts[i];
        if (i > 1 && part->start < state->parts[i - 1].end) {
            img_error("The JPEG input is damaged: its MPF index puts image %d inside image %d", part->entry + 1,
                      state->parts[i - 1].entry + 1);
        }
        const jpeg_extent *x = &part->extent;
        // Ink and light are not one image: in a CMYK file only CMYK
        // pictures, elsewhere only gray and color ones.
        bool same_kind = state->in.num_components == 4 ? x->components == 4 : x->components == 1 || x->components == 3;
        part->transformed = jpeg_mpf_is_picture(state->mpf.entries[part->entry].attribute) && !x->gain_map &&
                            !named_otherwise(state, i) && same_kind;
        if (part->transformed) {
            check_picture_samples(state, x->components, names[part->entry]);
        }
    }
}

void add_picture(jpeg_state *state, int part, uint32_t width, uint32_t height)
{
    state->pictures[state->picture_count++] = {part, width, height};
}

// The thumbnail IFD1 names, where it is a JPEG of gray or color.
void learn_thumbnail(jpeg_state *state)
{
    // A CMYK file's thumbnail is light, not ink: kept as it is.
    if (state->exif == nullptr || state->in.num_components == 4 ||
        !exif_find_thumbnail(state->exif + 6, state->exif_size - 6, &state->thumbnail, "JPEG")) {
        return;
    }
    const unsigned char *bytes = state->exif + 6 + state->thumbnail.offset;
    jpeg_extent x;
    if (!jpeg_scan_image(nullptr, bytes, 0, state->thumbnail.length, &x, "its Exif thumbnail") ||
        (x.components != 1 && x.components != 3) || x.width == 0 || x.height == 0) {
        state->thumbnail = exif_thumbnail{};  // not a picture tessel reads: kept as it is
        return;
    }
    check_picture_samples(state, x.components, "Exif thumbnail");
    if (uint64_t{x.width} * x.height * static_cast<uint64_t>(state->in.num_components) > jpeg_thumbnail_bytes_max) {
        img_error("The JPEG input's Exif thumbnail needs more than %llu MiB decoded",
                  static_cast<unsigned long long>(jpeg_thumbnail_bytes_max >> 20));
    }
    state->assembled = true;
    add_picture(state, -1, x.width, x.height);
}

// Opens picture k of the tall image for reading: its bytes where they are.
void open_next_picture(jpeg_state *state, int k, uint32_t components)
{
    const jpeg_picture *p = &state->pictures[k];
    if (p->part < 0) {
        bool psd = p->part == jpeg_photoshop_part;
        state->name = psd ? "its Photoshop thumbnail" : "its Exif thumbnail";
        state->bounded = false;
        state->source.fill_input_buffer = fill_nothing;
        state->source.next_input_byte = psd ? jpeg_photoshop_jpeg(state) : state->exif + 6 + state->thumbnail.offset;
        state->source.bytes_in_buffer = psd ? state->psd_where.jpeg_length : state->thumbnail.length;
    } else {
        static char name[48];
        const jpeg_part *part = &state->parts[p->part];
        std::snprintf(name, sizeof name, "image %d of its MPF index", part->entry + 1);
        state->name = name;
        state->bounded = true;
        state->bounded_end = part->end;
        state->fed = part->start;
        state->source.fill_input_buffer = fill_source;
        state->source.next_input_byte = state->buffer;
        state->source.bytes_in_buffer = 0;
    }
    open_picture(state, components);
    if (state->in.image_width != p->width || state->in.image_height != p->height) {
        img_error("The JPEG input is damaged: %s has two sizes", state->name);
    }
    jpeg_start_decompress(&state->in);
}

void jpeg_read_header(img_stream stream, img_desc *desc, const unsigned char *, size_t got)
{
    jpeg_state *state = jpeg_state_new(stream, false);
    desc->codec = &state->base;
    desc->format = IMG_FORMAT_JPEG;
    state->where = "in the header";
    state->name = "its primary image";
    // Where the input can be read at positions (a file), its further
    // images are read there; a pipe is read as it comes.
    state->input.file = stream;
    off_t here = ftello(stream);
    if (here >= 0 && fseeko(stream, 0, SEEK_END) == 0) {
        off_t end = ftello(stream);
        if (end >= here && fseeko(stream, here, SEEK_SET) == 0) {
            state->input.origin = static_cast<int64_t>(here) - static_cast<int64_t>(got);
            state->input.size = static_cast<uint64_t>(end - state->input.origin);
            state->input.positioned = true;
        }
    }
    // The start of image was read to tell the format; it goes in first.
    state->buffer[0] = 0xff;
    state->buffer[1] = 0xd8;
    follow_header(state, state->buffer, 2);
    state->source.next_input_byte = state->buffer;
    state->source.bytes_in_buffer = 2;
    state->source.fill_input_buffer = fill_source;
    open_picture(state, 3);
    state->header_end = read_position(state);
    jpeg_decompress_struct *in = &state->in;
    in->out_color_space = jpeg_color_space_of(static_cast<uint32_t>(in->num_components));
    state->inverted = jpeg_inverted(in);
    keep_segments(state);
    state->parts[0] = {0, 0, 0, true, {}};
    state->part_count = 1;
    add_picture(state, 0, in->image_width, in->image_height);
    learn_thumbnail(state);
    jpeg_learn_photoshop(state);
    learn_further_images(state);
    uint64_t height = 0;
    uint32_t width = 0;
    for (int i = 1; i < state->part_count; i++) {
        if (state->parts[i].transformed) {
            add_picture(state, i, state->parts[i].extent.width, state->parts[i].extent.height);
        }
    }
    for (int k = 0; k < state->picture_count; k++) {
        height += state->pictures[k].height;
        width = state->pictures[k].width > width ? state->pictures[k].width : width;
        if (state->pictures[k].width == 0 || state->pictures[k].height == 0) {
            img_error("The JPEG input is damaged: one of its pictures has no pixels");
        }
    }
    if (height > INT32_MAX) {
        img_error("The JPEG input's pictures are %llu rows in all; at most %d can be read",
                  static_cast<unsigned long long>(height), INT32_MAX);
    }
    desc->width = static_cast<int32_t>(width);
    desc->height = static_cast<int32_t>(height);
    desc->depth = static_cast<uint32_t>(in->num_components);
    desc->max_sample = 255;
    desc->bytes_per_sample = 1;
    check_row_size(desc);
    jpeg_start_decompress(in);
}

// The primary is read to its end: the images after it must lie past it.
void primary_done(jpeg_state *state)
{
    uint64_t end = read_position(state);
    state->parts[0].end = end;
    state->last_end = end;
    for (int i = 1; i < state->part_count; i++) {
        if (state->parts[i].start < end) {
            img_error("The JPEG input is damaged: its MPF index puts image %d inside the primary image",
                      state->parts[i].entry + 1);
        }
        state->last_end = state->parts[i].end;
    }
    if (!state->input.positioned) {
        // What libjpeg read past the end of the image begins the rest.
        state->rest = state->source.next_input_byte;
        state->rest_bytes = state->source.bytes_in_buffer;
    }
}

void jpeg_read_row(img_desc *desc, row_block *block, const char *where)
{
    jpeg_state *state = state_for(desc, false);
    state->where = where;
    if (state->picture_row == state->pictures[state->picture].height) {
        jpeg_finish_reading(state);
        state->picture++;
        state->picture_row = 0;
        if (state->picture >= state->picture_count) {
            img_error("All rows of the JPEG image have been read");
        }
        open_next_picture(state, state->picture, desc->depth);
    }
    const jpeg_picture *p = &state->pictures[state->picture];
    JSAMPROW rows[1] = {block->io};
    if (jpeg_read_scanlines(&state->in, rows, 1) != 1) {
        fail_read(state->input.file, where);
    }
    size_t n = static_cast<size_t>(p->width) * block->depth;
    if (state->inverted) {
        jpeg_invert(block->io, n);
    }
    if (p->part == jpeg_photoshop_part && state->psd_where.bgr && block->depth == 3) {
        jpeg_swap_blue(block->io, p->width);
    }
    expand_raw(block->io, block->samples, n, 1);
    std::memset(block->samples + n, 0, (block->width * block->depth - n) * sizeof(img_sample));
    state->picture_row++;
    if (state->picture_row == p->height) {
        state->finish_pending = true;
        if (!state->writer_attached) {
            jpeg_finish_reading(state);
        }
    }
}

void jpeg_release(img_codec *codec)
{
    jpeg_state *state = state_of(codec);
    jpeg_close_file(&state->first_pass);
    jpeg_close_file(&state->symbol_file);
    for (FILE *&file : state->encoded) {
        jpeg_close_file(&file);
    }
    jpeg_close_file(&state->spool);
    jpeg_symbols_free(state->symbols);
    if (state->started) {
        if (state->base.writer) {
            jpeg_destroy_compress(&state->out);
        } else {
            jpeg_destroy_decompress(&state->in);
        }
    }
    std::free(state->exif);
    std::free(state->psd);
    std::free(state->new_psd);
    std::free(state->xmp);
    std::free(state->mpf_data);
    std::free(state->thumbnail_rows);
    std::free(state->new_exif);
    std::free(state->new_thumbnail);
    std::free(state->new_xmp);
    std::free(state->new_mpf);
    std::free(state);
}

bool jpeg_valid(const img_desc *desc)
{
    return (desc->depth == 1 || desc->depth == 3 || desc->depth == 4) && desc->max_sample == 255 &&
           desc->bytes_per_sample == 1 && codec_known(desc->codec, IMG_FORMAT_JPEG);
}

}  // namespace

namespace tessel_internal {

jpeg_state *jpeg_state_of(j_common_ptr common)
{
    return static_cast<jpeg_state *>(common->client_data);
}

jpeg_state *jpeg_state_new(img_stream stream, bool writer)
{
    jpeg_state *state = static_cast<jpeg_state *>(std::calloc(1, sizeof(jpeg_state)));
    if (state == nullptr) {
        img_error("Out of memory for the JPEG image");
    }
    codec_start(&state->base, IMG_FORMAT_JPEG, stream, writer);
    jpeg_std_error(&state->errors);
    state->errors.error_exit = failed;
    state->errors.emit_message = warned;
    return state;
}

unsigned char *jpeg_copy_of(const unsigned char *data, size_t size)
{
    unsigned char *copy = static_cast<unsigned char *>(std::malloc(size + 1));
    if (copy == nullptr) {
        img_error("Out of memory for the JPEG image's markers");
    }
    std::memcpy(copy, data, size);
    return copy;
}

// Reads the picture to its end, once its last row is in and a writer has
// taken its tables and markers (libjpeg frees them there): damage up to
// its end-of-image marker fails before the output is finished.
void jpeg_finish_reading(jpeg_state *state)
{
    if (!state->finish_pending) {
        return;
    }
    state->finish_pending = false;
    state->where = "after the image data";
    jpeg_finish_decompress(&state->in);
    if (state->picture == 0) {
        primary_done(state);
    }
}

J_COLOR_SPACE jpeg_color_space_of(uint32_t components)
{
    return components == 1 ? JCS_GRAYSCALE : components == 4 ? JCS_CMYK : JCS_RGB;
}

bool jpeg_inverted(const jpeg_decompress_struct *in)
{
    return in->num_components == 4 && in->saw_Adobe_marker;
}

void jpeg_invert(unsigned char *samples, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        samples[i] = static_cast<unsigned char>(255 - samples[i]);
    }
}

void jpeg_close_file(FILE **file)
{
    if (*file != nullptr) {
        std::fclose(*file);
        *file = nullptr;
    }
}

const format_codec jpeg_codec = {
    IMG_FORMAT_JPEG, IMG_FORMAT_JPEG, jpeg_read_header, jpeg_valid, raw_io_bytes, jpeg_writer_start, jpeg_read_row, jpeg_writer_row, jpeg_release,
    nullptr, nullptr,
};

}  // namespace tessel_internal
