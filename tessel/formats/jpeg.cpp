// JPEG through libjpeg: decoded row by row, written again with the input's
// own quantization tables, sampling factors, mode, restart interval and
// markers, so that re-encoding loses no more than it must. A file's
// pictures of the scene (the primary image, its Exif thumbnail, the
// previews and views of its MPF index) reach the operation one after
// another as one tall image; what is not a picture of the scene (a gain
// map, a depth map, a video, a trailer) is copied as it is, and every
// offset and size that points into the file is made true for the output.
#include "tessel/formats/jpeg.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <jerror.h>

using namespace tessel_internal;

namespace {

constexpr size_t io_buffer_bytes = size_t{1} << 16;

// What libjpeg may hold for one image: a progressive image
// keeps every coefficient, 2 bytes a sample, and a header can claim
// 65500 x 65500; that fails at this cap instead of swapping.
constexpr long memory_max = 2L << 30;

// An APPn segment holds at most this many bytes after its length field.
constexpr size_t segment_bytes_max = 65533;

const unsigned char exif_name[6] = {'E', 'x', 'i', 'f', 0, 0};
const char xmp_name[] = "http://ns.adobe.com/xap/1.0/";

// A part of the file in file order: the primary image, or an image of its
// MPF index, transformed or kept as it is.
struct jpeg_part {
    uint64_t start;
    uint64_t end;
    int entry;  // in the MPF index
    bool transformed;
    jpeg_extent extent;
};

// A picture of the tall image: the primary (part 0), the Exif thumbnail
// (part -1) or a transformed part.
struct jpeg_picture {
    int part;
    uint32_t width;
    uint32_t height;
};

struct jpeg_state {
    img_codec base;  // first, so that the registry's pointer is the state's
    jpeg_error_mgr errors;
    bool started;  // jpeg_create_* was called
    jpeg_decompress_struct in;
    jpeg_compress_struct out;
    jpeg_source_mgr source;
    jpeg_destination_mgr destination;
    const char *where;
    const char *name;  // of the picture being read, in messages

    // Reader: the input, and what the file holds.
    jpeg_input input;
    FILE *spool;           // a pipe's rest, where the input has further images
    uint64_t fed;          // bytes handed to libjpeg from input.file
    uint64_t bounded_end;  // of a further image's bytes, where it is read
    bool bounded;
    int marker_state;  // the header's segments, followed as libjpeg is fed
    uint32_t marker_left;
    int marker_code;
    int app2_count;
    uint64_t app2_at[jpeg_images_max];
    bool header_seen;
    uint64_t header_end;
    jpeg_part parts[jpeg_images_max];
    int part_count;
    jpeg_picture pictures[jpeg_images_max + 1];
    int picture_count;
    int picture;
    uint32_t picture_row;
    int exif_marker;  // among the primary's saved markers, or -1
    int xmp_marker;
    int mpf_marker;
    unsigned char *exif;  // the Exif APP1's data, from its name on
    size_t exif_size;
    unsigned char *xmp;
    size_t xmp_size;
    unsigned char *mpf_data;
    size_t mpf_size;
    jpeg_mpf mpf;
    uint64_t mpf_base;
    exif_thumbnail thumbnail;
    bool assembled;  // the output is put together once every picture is in
    uint64_t last_end;      // of the last image: what follows is kept
    const JOCTET *rest;     // a pipe's bytes after the primary, in buffer
    size_t rest_bytes;
    bool writer_attached;  // a writer takes the pictures' tables and markers
    bool finish_pending;   // from it, before the picture is finished

    // Writer.
    jpeg_state *reader;
    FILE *first_pass;  // the headers, with libjpeg's standard tables in place of the optimal ones
    FILE *symbol_file; // the scan's symbols
    jpeg_symbols *symbols;
    FILE *target;      // where the picture being written goes
    FILE *encoded[jpeg_images_max];  // each transformed part's output; [0] the primary's
    unsigned char *thumbnail_rows;
    unsigned char *new_exif;
    size_t new_exif_size;
    JOCTET buffer[io_buffer_bytes];
};

jpeg_state *state_of(img_codec *codec)
{
    return reinterpret_cast<jpeg_state *>(codec);
}

jpeg_state *state_of(j_common_ptr common)
{
    return static_cast<jpeg_state *>(common->client_data);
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
    jpeg_state *state = state_of(common);
    int code = common->err->msg_code;
    if (code == JERR_NO_BACKING_STORE || code == JERR_OUT_OF_MEMORY) {
        img_error("The JPEG image needs more memory than the %ld MiB allowed", memory_max >> 20);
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
    jpeg_state *state = state_of(reinterpret_cast<j_common_ptr>(in));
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
    img_error("The JPEG input is damaged: %s ends early", state_of(reinterpret_cast<j_common_ptr>(in))->name);
}

void skip_source(j_decompress_ptr in, long count)
{
    jpeg_state *state = state_of(reinterpret_cast<j_common_ptr>(in));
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

jpeg_state *new_state(img_stream stream, bool writer)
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
    in->mem->max_memory_to_use = memory_max;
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
    if (in->num_components == 4) {
        img_error("The JPEG input has four channels (CMYK or YCCK), which this library does not read");
    }
    if (in->num_components != 1 && in->num_components != 3) {
        img_error("The JPEG input has %d channels; only gray and color JPEG can be read", in->num_components);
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
    in->out_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
}

unsigned char *copy_of(const unsigned char *data, size_t size)
{
    unsigned char *copy = static_cast<unsigned char *>(std::malloc(size + 1));
    if (copy == nullptr) {
        img_error("Out of memory for the JPEG image's markers");
    }
    std::memcpy(copy, data, size);
    return copy;
}

// The Exif, XMP and MPF segments of the primary image, kept for the writer.
void keep_segments(jpeg_state *state)
{
    state->exif_marker = state->xmp_marker = state->mpf_marker = -1;
    int index = 0;
    int app2 = 0;
    for (jpeg_saved_marker_ptr m = state->in.marker_list; m != nullptr; m = m->next, index++) {
        const unsigned char *d = m->data;
        size_t n = m->data_length;
        if (m->marker == JPEG_APP0 + 1 && n > 6 && std::memcmp(d, exif_name, 6) == 0 && state->exif_marker < 0) {
            state->exif_marker = index;
            state->exif = copy_of(d, n);
            state->exif_size = n;
        } else if (m->marker == JPEG_APP0 + 1 && n > sizeof xmp_name && std::memcmp(d, xmp_name, sizeof xmp_name) == 0 &&
                   state->xmp_marker < 0) {
            state->xmp_marker = index;
            state->xmp = copy_of(d, n);
            state->xmp_size = n;
        } else if (m->marker == JPEG_APP0 + 2) {
            if (n >= 4 && std::memcmp(d, "MPF", 4) == 0 && state->mpf_marker < 0 && app2 < state->app2_count) {
                state->mpf_marker = index;
                state->mpf_data = copy_of(d, n);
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
    state->input.origin = -static_cast<int64_t>(state->fed);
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
        part->transformed = jpeg_mpf_is_picture(state->mpf.entries[part->entry].attribute) && !x->gain_map &&
                            !named_otherwise(state, i) && (x->components == 1 || x->components == 3);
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
    if (state->exif == nullptr ||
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
        state->name = "its Exif thumbnail";
        state->bounded = false;
        state->source.fill_input_buffer = fill_nothing;
        state->source.next_input_byte = state->exif + 6 + state->thumbnail.offset;
        state->source.bytes_in_buffer = state->thumbnail.length;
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
    jpeg_state *state = new_state(stream, false);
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
    in->out_color_space = in->num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    keep_segments(state);
    state->parts[0] = {0, 0, 0, true, {}};
    state->part_count = 1;
    add_picture(state, 0, in->image_width, in->image_height);
    learn_thumbnail(state);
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

// Reads the picture to its end, once its last row is in and a writer has
// taken its tables and markers (libjpeg frees them there): damage up to
// its end-of-image marker fails before the output is finished.
void finish_reading(jpeg_state *state)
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

void jpeg_read_row(img_desc *desc, row_block *block, const char *where)
{
    jpeg_state *state = state_for(desc, false);
    state->where = where;
    if (state->picture_row == state->pictures[state->picture].height) {
        finish_reading(state);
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
    expand_raw(block->io, block->samples, n, 1);
    std::memset(block->samples + n, 0, (block->width * block->depth - n) * sizeof(img_sample));
    state->picture_row++;
    if (state->picture_row == p->height) {
        state->finish_pending = true;
        if (!state->writer_attached) {
            finish_reading(state);
        }
    }
}

// ---- Writing ---------------------------------------------------------------

void start_destination(j_compress_ptr out)
{
    jpeg_state *state = state_of(reinterpret_cast<j_common_ptr>(out));
    state->destination.next_output_byte = state->buffer;
    state->destination.free_in_buffer = sizeof state->buffer;
}

void put_bytes(jpeg_state *state, size_t bytes)
{
    FILE *to = state->first_pass != nullptr ? state->first_pass : state->target;
    if (std::fwrite(state->buffer, 1, bytes, to) != bytes) {
        if (to != state->base.stream) {
            img_error("Cannot write the JPEG output's first pass to a temporary file: %s", std::strerror(errno));
        }
        fail_write();
    }
}

boolean empty_destination(j_compress_ptr out)
{
    jpeg_state *state = state_of(reinterpret_cast<j_common_ptr>(out));
    put_bytes(state, sizeof state->buffer);
    start_destination(out);
    return TRUE;
}

void end_destination(j_compress_ptr out)
{
    jpeg_state *state = state_of(reinterpret_cast<j_common_ptr>(out));
    put_bytes(state, sizeof state->buffer - state->destination.free_in_buffer);
}

FILE *temporary_file(void)
{
    FILE *file = std::tmpfile();
    if (file == nullptr) {
        img_error("Cannot write the JPEG output's first pass to a temporary file: %s", std::strerror(errno));
    }
    return file;
}

void close_file(FILE **file)
{
    if (*file != nullptr) {
        std::fclose(*file);
        *file = nullptr;
    }
}

// A compressor set up as the input picture in is: its tables, sampling
// factors, component ids, mode and markers; then the pixels as they come.
void start_compressor(jpeg_state *state, jpeg_compress_struct *out, jpeg_decompress_struct *in, uint32_t components)
{
    out->err = &state->errors;
    out->client_data = state;
    jpeg_create_compress(out);
    out->mem->max_memory_to_use = memory_max;
    jpeg_copy_critical_parameters(in, out);
    out->in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    out->input_components = static_cast<int>(components);
    out->restart_interval = in->restart_interval;
    out->arith_code = in->arith_code;
    if (in->progressive_mode) {
        jpeg_simple_progression(out);
    }
    // The input's own JFIF and Adobe markers are copied, in their places;
    // libjpeg's would be a second one.
    out->write_JFIF_header = FALSE;
    out->write_Adobe_marker = FALSE;
}

void write_markers(jpeg_compress_struct *out, const jpeg_decompress_struct *in)
{
    for (jpeg_saved_marker_ptr m = in->marker_list; m != nullptr; m = m->next) {
        jpeg_write_marker(out, m->marker, m->data, m->data_length);
    }
}

// Picture k begins: the Exif thumbnail is held, to be encoded once whole;
// every other picture is encoded as it comes, to the output or a
// temporary file.
void start_picture(jpeg_state *state, const jpeg_state *input, uint32_t components)
{
    const jpeg_picture *p = &input->pictures[state->picture];
    if (p->part < 0) {
        state->thumbnail_rows = static_cast<unsigned char *>(
            std::malloc(static_cast<size_t>(p->width) * p->height * components));
        if (state->thumbnail_rows == nullptr) {
            img_error("Out of memory for the JPEG image's thumbnail");
        }
        return;
    }
    if (state->started) {
        jpeg_destroy_compress(&state->out);
        state->started = false;
    }
    jpeg_compress_struct *out = &state->out;
    jpeg_decompress_struct *in = const_cast<jpeg_decompress_struct *>(&input->in);
    start_compressor(state, out, in, components);
    state->started = true;
    state->destination.init_destination = start_destination;
    state->destination.empty_output_buffer = empty_destination;
    state->destination.term_destination = end_destination;
    out->dest = &state->destination;
    state->target = p->part == 0 && !input->assembled ? state->base.stream : temporary_file();
    if (state->target != state->base.stream) {
        state->encoded[p->part] = state->target;
    }
    // Optimal Huffman tables without holding the image: a baseline image's
    // symbols are counted and kept in a temporary file as libjpeg makes
    // them, and coded with tables fitted to them at the end; libjpeg's own
    // optimize_coding would hold every coefficient. Without temporary files
    // the standard tables stay. A progressive image is held whole, and
    // optimized, by libjpeg anyway.
    out->optimize_coding = FALSE;
    if (!in->progressive_mode && !in->arith_code) {
        state->first_pass = std::tmpfile();
        state->symbol_file = state->first_pass != nullptr ? std::tmpfile() : nullptr;
        if (state->symbol_file == nullptr) {
            close_file(&state->first_pass);
            if (state->target != state->base.stream) {
                img_error("Cannot write the JPEG output's first pass to a temporary file: %s", std::strerror(errno));
            }
        }
    }
    jpeg_start_compress(out, TRUE);
    if (state->first_pass != nullptr) {
        state->symbols = jpeg_symbols_start(out, state->symbol_file);
    }
    write_markers(out, in);
}

void finish_picture(jpeg_state *state)
{
    jpeg_finish_compress(&state->out);
    if (state->first_pass != nullptr) {
        if (std::fflush(state->first_pass) != 0) {
            img_error("Cannot write the JPEG output's first pass to a temporary file: %s", std::strerror(errno));
        }
        jpeg_write_optimized(state->first_pass, state->symbols, state->target);
        close_file(&state->first_pass);
        close_file(&state->symbol_file);
        jpeg_symbols_free(state->symbols);
        state->symbols = nullptr;
    }
}

// The Exif thumbnail, whole, encoded into memory as its input was; where
// the Exif segment would no longer hold it, again with every quantization
// step a quarter coarser, until it does.
void encode_thumbnail(jpeg_state *state, const jpeg_state *input, uint32_t components)
{
    const jpeg_picture *p = &input->pictures[state->picture];
    jpeg_decompress_struct *in = const_cast<jpeg_decompress_struct *>(&input->in);
    const unsigned char *tiff = input->exif + 6;
    size_t tiff_size = input->exif_size - 6;
    for (int coarser = 0; coarser <= 16; coarser++) {
        jpeg_compress_struct *out = &state->out;
        if (state->started) {
            jpeg_destroy_compress(out);
            state->started = false;
        }
        start_compressor(state, out, in, components);
        state->started = true;
        unsigned char *bytes = nullptr;
        unsigned long size = 0;
        jpeg_mem_dest(out, &bytes, &size);
        out->optimize_coding = TRUE;
        for (int t = 0; t < NUM_QUANT_TBLS && coarser > 0; t++) {
            JQUANT_TBL *table = out->quant_tbl_ptrs[t];
            for (int k = 0; table != nullptr && k < DCTSIZE2; k++) {
                unsigned v = table->quantval[k];
                for (int c = 0; c < coarser; c++) {
                    v = (v * 5 + 3) / 4;
                }
                table->quantval[k] = static_cast<UINT16>(v < 255 ? v : 255);
            }
        }
        jpeg_start_compress(out, TRUE);
        write_markers(out, in);
        size_t row_bytes = static_cast<size_t>(p->width) * components;
        for (uint32_t y = 0; y < p->height; y++) {
            JSAMPROW rows[1] = {state->thumbnail_rows + y * row_bytes};
            jpeg_write_scanlines(out, rows, 1);
        }
        jpeg_finish_compress(out);
        size_t tiff_new = 0;
        unsigned char *block = exif_with_thumbnail(tiff, tiff_size, &input->thumbnail, bytes, size, &tiff_new);
        std::free(bytes);
        if (tiff_new + 6 <= segment_bytes_max) {
            std::free(state->new_exif);
            state->new_exif = static_cast<unsigned char *>(std::malloc(tiff_new + 6));
            if (state->new_exif == nullptr) {
                std::free(block);
                img_error("Out of memory for the JPEG image's Exif block");
            }
            std::memcpy(state->new_exif, input->exif, 6);
            std::memcpy(state->new_exif + 6, block, tiff_new);
            state->new_exif_size = tiff_new + 6;
            std::free(block);
            return;
        }
        std::free(block);
    }
    img_error("Cannot write the JPEG output: its Exif thumbnail does not fit in the Exif segment");
}

uint64_t size_of_file(FILE *file)
{
    if (std::fflush(file) != 0 || fseeko(file, 0, SEEK_END) != 0) {
        img_error("Cannot write the JPEG output to a temporary file: %s", std::strerror(errno));
    }
    return static_cast<uint64_t>(ftello(file));
}

void copy_file(FILE *from, uint64_t start, uint64_t end, FILE *to)
{
    static unsigned char piece[1 << 17];
    if (fseeko(from, static_cast<off_t>(start), SEEK_SET) != 0) {
        img_error("Cannot read back the JPEG output's temporary file: %s", std::strerror(errno));
    }
    for (uint64_t at = start; at < end;) {
        size_t n = end - at < sizeof piece ? static_cast<size_t>(end - at) : sizeof piece;
        if (std::fread(piece, 1, n, from) != n) {
            img_error("Cannot read back the JPEG output's temporary file: %s", std::strerror(errno));
        }
        if (std::fwrite(piece, 1, n, to) != n) {
            fail_write();
        }
        at += n;
    }
}

// A segment of the primary's output: where it is, and what goes in its place.
struct segment_plan {
    uint64_t at;
    uint32_t length;  // of its data
    int marker_index;
    const unsigned char *replacement;
    size_t replacement_size;
};

struct primary_plan {
    segment_plan segments[64];
    int count;
    uint64_t scan_at;  // where the segments end
    uint64_t size;     // of the output primary
    uint64_t mpf_at;   // output position of the MPF header
};

// The primary's output as written, its APPn and COM segments in the order
// of the input's saved markers; the Exif, XMP and MPF ones to be replaced.
void plan_primary(FILE *q, uint64_t q_size, const jpeg_state *input, const jpeg_state *state,
                  const unsigned char *xmp, size_t xmp_size, const unsigned char *mpf, primary_plan *plan)
{
    *plan = primary_plan{};
    uint64_t at = 2;
    int index = 0;
    int64_t delta = 0;
    unsigned char head[4];
    for (;;) {
        if (fseeko(q, static_cast<off_t>(at), SEEK_SET) != 0 || std::fread(head, 1, 4, q) != 4 || head[0] != 0xff) {
            img_error("Cannot write the JPEG output: its own primary image could not be read back");
        }
        int marker = head[1];
        uint32_t length = static_cast<uint32_t>(head[2] << 8 | head[3]) - 2;
        if (marker == 0xda || marker == 0xd9) {
            break;
        }
        bool saved = (marker >= 0xe0 && marker <= 0xef) || marker == 0xfe;
        if (saved) {
            const unsigned char *with = nullptr;
            size_t with_size = 0;
            if (index == input->exif_marker && state->new_exif != nullptr) {
                with = state->new_exif;
                with_size = state->new_exif_size;
            } else if (index == input->xmp_marker && xmp != nullptr) {
                with = xmp;
                with_size = xmp_size;
            } else if (index == input->mpf_marker && mpf != nullptr) {
                with = mpf;
                with_size = input->mpf_size;
            }
            if (with != nullptr) {
                if (plan->count == 64) {
                    img_error("Cannot write the JPEG output: its own primary image could not be read back");
                }
                if (with_size > segment_bytes_max) {
                    img_error("Cannot write the JPEG output: a segment would pass %zu bytes", segment_bytes_max);
                }
                if (index == input->mpf_marker) {
                    plan->mpf_at = static_cast<uint64_t>(static_cast<int64_t>(at) + delta) + 4 + 4;
                }
                plan->segments[plan->count++] = {at, length, index, with, with_size};
                delta += static_cast<int64_t>(with_size) - static_cast<int64_t>(length);
            }
            index++;
        }
        at += 4 + length;
    }
    plan->scan_at = at;
    plan->size = static_cast<uint64_t>(static_cast<int64_t>(q_size) + delta);
}

void write_primary(FILE *q, uint64_t q_size, const primary_plan *plan, FILE *out)
{
    uint64_t at = 0;
    for (int i = 0; i < plan->count; i++) {
        const segment_plan *s = &plan->segments[i];
        copy_file(q, at, s->at + 2, out);
        unsigned char length[2] = {static_cast<unsigned char>((s->replacement_size + 2) >> 8),
                                   static_cast<unsigned char>((s->replacement_size + 2) & 0xff)};
        if (std::fwrite(length, 1, 2, out) != 2 ||
            std::fwrite(s->replacement, 1, s->replacement_size, out) != s->replacement_size) {
            fail_write();
        }
        at = s->at + 4 + s->length;
    }
    copy_file(q, at, q_size, out);
}

// What follows the last image, as it is, as the last bytes of the output.
void copy_rest(const jpeg_state *input, FILE *out)
{
    if (input->input.positioned) {
        jpeg_input_copy(&input->input, input->last_end, input->input.size, out);
        return;
    }
    if (input->rest_bytes > 0 && std::fwrite(input->rest, 1, input->rest_bytes, out) != input->rest_bytes) {
        fail_write();
    }
    static unsigned char piece[1 << 17];
    for (size_t n; (n = std::fread(piece, 1, sizeof piece, input->input.file)) > 0;) {
        if (std::fwrite(piece, 1, n, out) != n) {
            fail_write();
        }
    }
    if (std::ferror(input->input.file)) {
        fail_read(input->input.file, "after the image data");
    }
}

// Every picture is in: the output, the primary with its Exif, XMP and MPF
// segments made true, then every part and what lies between and after
// them, in the input's order.
void assemble(jpeg_state *state, const jpeg_state *input)
{
    uint64_t sizes[jpeg_images_max] = {};
    for (int i = 1; i < input->part_count; i++) {
        const jpeg_part *part = &input->parts[i];
        sizes[i] = part->transformed ? size_of_file(state->encoded[i]) : part->end - part->start;
    }
    FILE *q = state->encoded[0];
    uint64_t q_size = size_of_file(q);
    // The XMP container directory's lengths of the parts whose bytes changed.
    unsigned char *xmp = nullptr;
    size_t xmp_size = 0;
    for (int i = 1; i < input->part_count && input->xmp != nullptr; i++) {
        if (!input->parts[i].transformed) {
            continue;
        }
        size_t n = 0;
        unsigned char *patched = jpeg_xmp_with_length(xmp != nullptr ? xmp : input->xmp,
                                                      xmp != nullptr ? xmp_size : input->xmp_size, i, sizes[i], &n);
        if (patched != nullptr) {
            std::free(xmp);
            xmp = patched;
            xmp_size = n;
        }
    }
    unsigned char *mpf = input->mpf.count > 0 ? copy_of(input->mpf_data, input->mpf_size) : nullptr;
    primary_plan plan;
    plan_primary(q, q_size, input, state, xmp, xmp_size, mpf, &plan);
    // Where each part goes: after the primary, each as far from the one
    // before as in the input.
    uint64_t at = plan.size;
    uint64_t previous_end = input->parts[0].end;
    jpeg_mpf index = input->mpf;
    if (index.count > 0) {
        index.entries[0].size = static_cast<uint32_t>(plan.size);
        index.entries[0].offset = 0;
    }
    for (int i = 1; i < input->part_count; i++) {
        at += input->parts[i].start - previous_end;
        uint64_t offset = at - plan.mpf_at;
        if (offset > UINT32_MAX || sizes[i] > UINT32_MAX || plan.size > UINT32_MAX) {
            img_error("Cannot write the JPEG output: its MPF index cannot name places past 4 GiB");
        }
        index.entries[input->parts[i].entry].size = static_cast<uint32_t>(sizes[i]);
        index.entries[input->parts[i].entry].offset = static_cast<uint32_t>(offset);
        at += sizes[i];
        previous_end = input->parts[i].end;
    }
    if (mpf != nullptr) {
        jpeg_mpf_write(mpf, &index);
    }
    FILE *out = state->base.stream;
    write_primary(q, q_size, &plan, out);
    previous_end = input->parts[0].end;
    for (int i = 1; i < input->part_count; i++) {
        const jpeg_part *part = &input->parts[i];
        jpeg_input_copy(&input->input, previous_end, part->start, out);
        if (part->transformed) {
            copy_file(state->encoded[i], 0, sizes[i], out);
        } else {
            jpeg_input_copy(&input->input, part->start, part->end, out);
        }
        previous_end = part->end;
    }
    std::free(xmp);
    std::free(mpf);
}

void jpeg_write_header(img_desc *desc)
{
    jpeg_state *input = state_of(desc->codec);
    if (input->base.writer) {
        img_error("The header of this JPEG image has already been written");
    }
    jpeg_state *state = new_state(desc->stream, true);
    desc->codec = &state->base;
    state->reader = input;
    input->writer_attached = true;
    start_picture(state, input, desc->depth);
}

void jpeg_write_row(img_desc *desc, row_block *block)
{
    jpeg_state *state = state_for(desc, true);
    jpeg_state *input = state->reader;
    const jpeg_picture *p = &input->pictures[state->picture];
    if (state->picture_row == p->height) {
        state->picture++;
        state->picture_row = 0;
        if (state->picture >= input->picture_count) {
            img_error("All rows of the JPEG image have been written");
        }
        p = &input->pictures[state->picture];
        start_picture(state, input, desc->depth);
    }
    size_t n = static_cast<size_t>(p->width) * block->depth;
    check_samples(desc, block, narrow_raw(block->samples, block->io, n, 1));
    if (p->part < 0) {
        std::memcpy(state->thumbnail_rows + state->picture_row * n, block->io, n);
    } else {
        JSAMPROW rows[1] = {block->io};
        jpeg_write_scanlines(&state->out, rows, 1);
    }
    state->picture_row++;
    if (state->picture_row < p->height) {
        return;
    }
    if (p->part < 0) {
        encode_thumbnail(state, input, desc->depth);
    } else {
        finish_picture(state);
    }
    finish_reading(input);
    if (state->picture + 1 < input->picture_count) {
        return;
    }
    if (input->assembled) {
        assemble(state, input);
    }
    copy_rest(input, state->base.stream);
}

void jpeg_release(img_codec *codec)
{
    jpeg_state *state = state_of(codec);
    close_file(&state->first_pass);
    close_file(&state->symbol_file);
    for (FILE *&file : state->encoded) {
        close_file(&file);
    }
    close_file(&state->spool);
    jpeg_symbols_free(state->symbols);
    if (state->started) {
        if (state->base.writer) {
            jpeg_destroy_compress(&state->out);
        } else {
            jpeg_destroy_decompress(&state->in);
        }
    }
    std::free(state->exif);
    std::free(state->xmp);
    std::free(state->mpf_data);
    std::free(state->thumbnail_rows);
    std::free(state->new_exif);
    std::free(state);
}

bool jpeg_valid(const img_desc *desc)
{
    return (desc->depth == 1 || desc->depth == 3) && desc->max_sample == 255 && desc->bytes_per_sample == 1 &&
           codec_known(desc->codec, IMG_FORMAT_JPEG);
}

}  // namespace

namespace tessel_internal {

const format_codec jpeg_codec = {
    IMG_FORMAT_JPEG, IMG_FORMAT_JPEG, jpeg_read_header, jpeg_valid, raw_io_bytes, jpeg_write_header, jpeg_read_row, jpeg_write_row, jpeg_release, nullptr,
};

}  // namespace tessel_internal
