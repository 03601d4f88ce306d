// JPEG through libjpeg: decoded row by row, written again with the input's
// own quantization tables, sampling factors, mode, restart interval and
// markers, so that re-encoding loses no more than it must.
#include "tessel/internal.h"

#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>
#include <jerror.h>

using namespace tessel_internal;

namespace {

constexpr size_t io_buffer_bytes = size_t{1} << 16;

// What libjpeg may hold for one image: a progressive image
// keeps every coefficient, 2 bytes a sample, and a header can claim
// 65500 x 65500; that fails at this cap instead of swapping.
constexpr long memory_max = 2L << 30;

struct jpeg_state {
    img_codec base;  // first, so that the registry's pointer is the state's
    jpeg_error_mgr errors;
    bool started;  // jpeg_create_* was called
    jpeg_decompress_struct in;
    jpeg_compress_struct out;
    jpeg_source_mgr source;
    jpeg_destination_mgr destination;
    const char *where;
    FILE *first_pass;  // writer: the headers, with libjpeg's standard tables in place of the optimal ones
    FILE *symbol_file; // writer: the scan's symbols
    jpeg_symbols *symbols;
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

void start_source(j_decompress_ptr) {}

boolean fill_source(j_decompress_ptr in)
{
    jpeg_state *state = state_of(reinterpret_cast<j_common_ptr>(in));
    size_t got = std::fread(state->buffer, 1, sizeof state->buffer, state->base.stream);
    if (got == 0) {
        fail_read(state->base.stream, state->where);
    }
    state->source.next_input_byte = state->buffer;
    state->source.bytes_in_buffer = got;
    return TRUE;
}

void skip_source(j_decompress_ptr in, long count)
{
    jpeg_state *state = state_of(reinterpret_cast<j_common_ptr>(in));
    while (count > 0) {
        if (state->source.bytes_in_buffer == 0) {
            fill_source(in);
        }
        size_t step = static_cast<size_t>(count) < state->source.bytes_in_buffer ? static_cast<size_t>(count)
                                                                                  : state->source.bytes_in_buffer;
        state->source.next_input_byte += step;
        state->source.bytes_in_buffer -= step;
        count -= static_cast<long>(step);
    }
}

void end_source(j_decompress_ptr) {}

void start_destination(j_compress_ptr out)
{
    jpeg_state *state = state_of(reinterpret_cast<j_common_ptr>(out));
    state->destination.next_output_byte = state->buffer;
    state->destination.free_in_buffer = sizeof state->buffer;
}

void put_bytes(jpeg_state *state, size_t bytes)
{
    FILE *to = state->first_pass != nullptr ? state->first_pass : state->base.stream;
    if (std::fwrite(state->buffer, 1, bytes, to) != bytes) {
        if (state->first_pass != nullptr) {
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

void jpeg_read_header(img_stream stream, img_desc *desc, const unsigned char *, size_t)
{
    jpeg_state *state = new_state(stream, false);
    desc->codec = &state->base;
    desc->format = IMG_FORMAT_JPEG;
    state->where = "in the header";
    jpeg_decompress_struct *in = &state->in;
    in->err = &state->errors;
    in->client_data = state;
    jpeg_create_decompress(in);
    state->started = true;
    in->mem->max_memory_to_use = memory_max;
    // The start of image was read to tell the format; it goes in first.
    state->buffer[0] = 0xff;
    state->buffer[1] = 0xd8;
    state->source.next_input_byte = state->buffer;
    state->source.bytes_in_buffer = 2;
    state->source.init_source = start_source;
    state->source.fill_input_buffer = fill_source;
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
    in->out_color_space = in->num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    desc->width = static_cast<int32_t>(in->image_width);
    desc->height = static_cast<int32_t>(in->image_height);
    desc->depth = static_cast<uint32_t>(in->num_components);
    desc->max_sample = 255;
    desc->bytes_per_sample = 1;
    check_row_size(desc);
    jpeg_start_decompress(in);
}

void jpeg_read_row(img_desc *desc, row_block *block, const char *where)
{
    jpeg_state *state = state_for(desc, false);
    state->where = where;
    JSAMPROW rows[1] = {block->io};
    if (jpeg_read_scanlines(&state->in, rows, 1) != 1) {
        fail_read(state->base.stream, where);
    }
    expand_raw(block->io, block->samples, block->width * block->depth, 1);
    if (desc->rows_done + 1 == desc->height) {
        // Up to the end of image now, so that damage there fails before the
        // output is finished.
        state->where = "after the image data";
        jpeg_finish_decompress(&state->in);
    }
}

void jpeg_write_header(img_desc *desc)
{
    jpeg_state *input = state_of(desc->codec);
    if (input->base.writer) {
        img_error("The header of this JPEG image has already been written");
    }
    jpeg_state *state = new_state(desc->stream, true);
    desc->codec = &state->base;
    jpeg_compress_struct *out = &state->out;
    jpeg_decompress_struct *in = &input->in;
    out->err = &state->errors;
    out->client_data = state;
    jpeg_create_compress(out);
    state->started = true;
    out->mem->max_memory_to_use = memory_max;
    state->destination.init_destination = start_destination;
    state->destination.empty_output_buffer = empty_destination;
    state->destination.term_destination = end_destination;
    out->dest = &state->destination;

    // The input's tables, sampling factors and component ids; then the
    // pixels as they come, RGB or gray.
    jpeg_copy_critical_parameters(in, out);
    out->in_color_space = in->num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    out->input_components = in->num_components;
    out->restart_interval = in->restart_interval;
    out->arith_code = in->arith_code;
    if (in->progressive_mode) {
        jpeg_simple_progression(out);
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
        if (state->symbol_file == nullptr && state->first_pass != nullptr) {
            std::fclose(state->first_pass);
            state->first_pass = nullptr;
        }
    }
    // The input's own JFIF and Adobe markers are copied below, in their
    // places; libjpeg's would be a second one.
    out->write_JFIF_header = FALSE;
    out->write_Adobe_marker = FALSE;
    jpeg_start_compress(out, TRUE);
    if (state->first_pass != nullptr) {
        state->symbols = jpeg_symbols_start(out, state->symbol_file);
    }
    for (jpeg_saved_marker_ptr m = in->marker_list; m != nullptr; m = m->next) {
        jpeg_write_marker(out, m->marker, m->data, m->data_length);
    }
}

void jpeg_write_row(img_desc *desc, row_block *block)
{
    jpeg_state *state = state_for(desc, true);
    size_t n = block->width * block->depth;
    check_samples(desc, block, narrow_raw(block->samples, block->io, n, 1));
    JSAMPROW rows[1] = {block->io};
    jpeg_write_scanlines(&state->out, rows, 1);
    if (desc->rows_done + 1 == desc->height) {
        jpeg_finish_compress(&state->out);
        if (state->first_pass != nullptr) {
            if (std::fflush(state->first_pass) != 0) {
                img_error("Cannot write the JPEG output's first pass to a temporary file: %s", std::strerror(errno));
            }
            jpeg_write_optimized(state->first_pass, state->symbols, state->base.stream);
            std::fclose(state->first_pass);
            state->first_pass = nullptr;
        }
    }
}

void jpeg_release(img_codec *codec)
{
    jpeg_state *state = state_of(codec);
    if (state->first_pass != nullptr) {
        std::fclose(state->first_pass);
    }
    if (state->symbol_file != nullptr) {
        std::fclose(state->symbol_file);
    }
    jpeg_symbols_free(state->symbols);
    if (state->started) {
        if (state->base.writer) {
            jpeg_destroy_compress(&state->out);
        } else {
            jpeg_destroy_decompress(&state->in);
        }
    }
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
