// JPEG written again: each picture of the scene encoded as its input was,
// with optimal Huffman tables (huffman.cpp), the Exif thumbnail held
// and encoded whole; then, once every picture is in, the file put together
// in the input's order, with its MPF index, Exif thumbnail fields and XMP
// directory lengths made true.
#include "tessel/formats/jpeg/codec.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

using namespace tessel_internal;

namespace {

// An APPn segment holds at most this many bytes after its length field.
constexpr size_t segment_bytes_max = 65533;

void start_destination(j_compress_ptr out)
{
    jpeg_state *state = jpeg_state_of(reinterpret_cast<j_common_ptr>(out));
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
    jpeg_state *state = jpeg_state_of(reinterpret_cast<j_common_ptr>(out));
    put_bytes(state, sizeof state->buffer);
    start_destination(out);
    return TRUE;
}

void end_destination(j_compress_ptr out)
{
    jpeg_state *state = jpeg_state_of(reinterpret_cast<j_common_ptr>(out));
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

// A compressor set up as the input picture in is: its tables, sampling
// factors, component ids, mode and markers; then the pixels as they come.
void start_compressor(jpeg_state *state, jpeg_compress_struct *out, jpeg_decompress_struct *in, uint32_t components)
{
    out->err = &state->errors;
    out->client_data = state;
    jpeg_create_compress(out);
    out->mem->max_memory_to_use = jpeg_memory_max;
    jpeg_copy_critical_parameters(in, out);
    out->in_color_space = jpeg_color_space_of(components);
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

// Picture k begins: a thumbnail is held, to be encoded once whole;
// every other picture is encoded as it comes, to the output or a
// temporary file.
void start_picture(jpeg_state *state, const jpeg_state *input, uint32_t components)
{
    const jpeg_picture *p = &input->pictures[state->picture];
    if (p->part < 0) {
        std::free(state->thumbnail_rows);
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
            jpeg_close_file(&state->first_pass);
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
        jpeg_close_file(&state->first_pass);
        jpeg_close_file(&state->symbol_file);
        jpeg_symbols_free(state->symbols);
        state->symbols = nullptr;
    }
}

// Whether the new Exif block with the thumbnail of size bytes fits its segment.
bool exif_segment(jpeg_state *state, const jpeg_state *input, size_t size)
{
    size_t tiff_new = 0;
    unsigned char *block = exif_with_thumbnail(input->exif + 6, input->exif_size - 6, &input->thumbnail,
                                               state->new_thumbnail, size, &tiff_new);
    if (tiff_new + 6 > segment_bytes_max) {
        std::free(block);
        return false;
    }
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
    return true;
}

// A thumbnail (Exif or Photoshop), whole, encoded into memory as its input
// was; where its segment would no longer hold it, again with every
// quantization step a quarter coarser, until it does.
void encode_thumbnail(jpeg_state *state, const jpeg_state *input, uint32_t components)
{
    const jpeg_picture *p = &input->pictures[state->picture];
    bool psd = p->part == jpeg_photoshop_part;
    jpeg_decompress_struct *in = const_cast<jpeg_decompress_struct *>(&input->in);
    for (int coarser = 0; coarser <= 16; coarser++) {
        jpeg_compress_struct *out = &state->out;
        if (state->started) {
            jpeg_destroy_compress(out);
            state->started = false;
        }
        start_compressor(state, out, in, components);
        state->started = true;
        std::free(state->new_thumbnail);
        state->new_thumbnail = nullptr;
        unsigned long size = 0;
        jpeg_mem_dest(out, &state->new_thumbnail, &size);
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
        if (psd ? jpeg_photoshop_segment(state, input, state->new_thumbnail, size, segment_bytes_max)
                : exif_segment(state, input, size)) {
            return;
        }
    }
    if (psd) {
        img_error("Cannot write the JPEG output: its Photoshop thumbnail does not fit in its APP13 segment");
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
            } else if (index == input->psd_marker && state->new_psd != nullptr) {
                with = state->new_psd;
                with_size = state->new_psd_size;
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
    size_t xmp_size = 0;
    for (int i = 1; i < input->part_count && input->xmp != nullptr; i++) {
        if (!input->parts[i].transformed) {
            continue;
        }
        size_t n = 0;
        unsigned char *patched =
            jpeg_xmp_with_length(state->new_xmp != nullptr ? state->new_xmp : input->xmp,
                                 state->new_xmp != nullptr ? xmp_size : input->xmp_size, i, sizes[i], &n);
        if (patched != nullptr) {
            std::free(state->new_xmp);
            state->new_xmp = patched;
            xmp_size = n;
        }
    }
    unsigned char *xmp = state->new_xmp;
    state->new_mpf = input->mpf.count > 0 ? jpeg_copy_of(input->mpf_data, input->mpf_size) : nullptr;
    unsigned char *mpf = state->new_mpf;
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
}

}  // namespace

namespace tessel_internal {

void jpeg_writer_start(img_desc *desc)
{
    jpeg_state *input = reinterpret_cast<jpeg_state *>(desc->codec);
    if (input->base.writer) {
        img_error("The header of this JPEG image has already been written");
    }
    jpeg_state *state = jpeg_state_new(desc->stream, true);
    desc->codec = &state->base;
    state->reader = input;
    input->writer_attached = true;
    start_picture(state, input, desc->depth);
}

void jpeg_writer_row(img_desc *desc, row_block *block)
{
    codec_check_role(desc->codec, true);
    jpeg_state *state = reinterpret_cast<jpeg_state *>(desc->codec);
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
    if (input->inverted) {
        jpeg_invert(block->io, n);  // stored as the input stored it
    }
    if (p->part == jpeg_photoshop_part && input->psd_where.bgr && block->depth == 3) {
        jpeg_swap_blue(block->io, p->width);
    }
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
    jpeg_finish_reading(input);
    if (state->picture + 1 < input->picture_count) {
        return;
    }
    if (input->assembled) {
        assemble(state, input);
    }
    copy_rest(input, state->base.stream);
}

}  // namespace tessel_internal
