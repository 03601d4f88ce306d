// JPEG 2000 through OpenJPEG: a raw codestream (J2K) or a JP2 file, read a
// row of tiles at a time and written back as the same kind of file with the
// input's coding, tile by tile (an untiled picture whole); a JP2's boxes are
// copied by tessel around OpenJPEG's codestream.
#include "tessel/formats/jp2/codec.h"

#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

using namespace tessel_internal;
using namespace tessel_jp2;

namespace {

// Bytes in memory, read or written by OpenJPEG through a stream.
struct memory_stream {
    const unsigned char *data;  // reading
    unsigned char *out;         // writing, grown as needed
    size_t size;
    size_t capacity;
    size_t at;
};

// A decoded tile not yet wanted: its row of tiles is not the one being read.
struct held_tile {
    uint32_t index;
    unsigned char *planes;  // as OpenJPEG gives them
    size_t size;
    held_tile *next;
};

struct jp2_state {
    img_codec base;  // first, so that the registry's pointer is the state's
    unsigned char *file;  // reader: the whole input
    size_t file_size;
    bool is_jp2;
    jp2_file jp2;
    const unsigned char *coded;  // the codestream within file
    size_t coded_size;
    jp2_codestream cs;
    uint32_t width;
    uint32_t height;
    uint32_t components;  // in the codestream
    uint32_t depth;       // of a pixel as tessel gives it
    uint32_t precision;
    // One tile, no palette: decoded and coded whole (opj_decode, opj_encode),
    // the rows moved straight between tessel's samples and OpenJPEG's
    // picture, which OpenJPEG holds whole for a lone tile in any case.
    bool whole;
    bool lent;  // a whole picture's planes are the writer's too, which frees them
    char message[256];    // OpenJPEG's last error
    opj_codec_t *codec;
    opj_stream_t *stream;
    opj_image_t *image;
    memory_stream memory;
    // A row of tiles: each tile's planes as OpenJPEG gives and takes them,
    // a component after another, 1 or 2 bytes a sample.
    unsigned char **planes;
    uint32_t band_top;   // its first row, within the image
    uint32_t band_rows;
    uint32_t tile_row;   // the row of tiles it holds
    uint32_t row;        // the next row of the image
    held_tile *held;
    // Writer.
    jp2_state *input;
    uint16_t *colors;  // a palette's new colors, entries x columns
    bool *colored;
    // A row of tiles being coded on a thread of its own while the next is
    // read: its planes, which row, and how it went.
    unsigned char **coding;
    uint32_t coding_row;
    uint32_t coding_rows;
    bool coder_running;
    pthread_t coder;
    uint32_t failed_tile;  // tiles_across x tiles_down for none
};

jp2_state *state_of(img_codec *codec)
{
    return reinterpret_cast<jp2_state *>(codec);
}

jp2_state *state_for(img_desc *desc, bool writer)
{
    codec_check_role(desc->codec, writer);
    return state_of(desc->codec);
}

// OpenJPEG's reports: errors kept for the one line of a failure, the rest dropped.
void keep_error(const char *message, void *client)
{
    jp2_state *state = static_cast<jp2_state *>(client);
    std::snprintf(state->message, sizeof state->message, "%s", message);
    size_t n = std::strlen(state->message);
    while (n > 0 && std::strchr("\n .", state->message[n - 1]) != nullptr) {
        state->message[--n] = '\0';
    }
}

void drop_report(const char *, void *)
{
}

void quiet(opj_codec_t *codec, jp2_state *state)
{
    opj_set_error_handler(codec, keep_error, state);
    opj_set_warning_handler(codec, drop_report, state);
    opj_set_info_handler(codec, drop_report, state);
}

// Every core for tiles large enough to share out; starting the threads
// costs more than a small tile takes.
uint32_t thread_count(const jp2_codestream *cs)
{
    uint64_t w = cs->tile_width < cs->x1 - cs->x0 ? cs->tile_width : cs->x1 - cs->x0;
    uint64_t h = cs->tile_height < cs->y1 - cs->y0 ? cs->tile_height : cs->y1 - cs->y0;
    if (w * h * cs->component_count < (uint64_t{1} << 18)) {
        return 1;
    }
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n < 1 ? 1 : n > 256 ? 256 : static_cast<uint32_t>(n);
}

[[noreturn]] void fail_decode(jp2_state *state, const char *where)
{
    img_error("The JPEG 2000 input is damaged: OpenJPEG cannot decode %s (%s)", where,
              state->message[0] != '\0' ? state->message : "no reason given");
}

// ---- Memory streams --------------------------------------------------------------

OPJ_SIZE_T memory_read(void *buffer, OPJ_SIZE_T bytes, void *user)
{
    memory_stream *m = static_cast<memory_stream *>(user);
    size_t left = m->size - m->at;
    if (left == 0) {
        return static_cast<OPJ_SIZE_T>(-1);
    }
    size_t n = bytes < left ? bytes : left;
    std::memcpy(buffer, m->data + m->at, n);
    m->at += n;
    return n;
}

OPJ_SIZE_T memory_write(void *buffer, OPJ_SIZE_T bytes, void *user)
{
    memory_stream *m = static_cast<memory_stream *>(user);
    if (bytes > SIZE_MAX - m->at) {
        return static_cast<OPJ_SIZE_T>(-1);
    }
    size_t end = m->at + bytes;
    if (end > m->capacity) {
        size_t more = m->capacity == 0 ? size_t{1} << 20 : m->capacity;
        while (more < end) {
            more *= 2;
        }
        unsigned char *grown = static_cast<unsigned char *>(std::realloc(m->out, more));
        if (grown == nullptr) {
            return static_cast<OPJ_SIZE_T>(-1);
        }
        m->out = grown;
        m->capacity = more;
    }
    std::memcpy(m->out + m->at, buffer, bytes);
    m->at = end;
    m->size = end > m->size ? end : m->size;
    return bytes;
}

OPJ_OFF_T memory_skip(OPJ_OFF_T bytes, void *user)
{
    memory_stream *m = static_cast<memory_stream *>(user);
    if (bytes < 0 ? static_cast<size_t>(-bytes) > m->at : static_cast<uint64_t>(bytes) > m->size - m->at) {
        return -1;
    }
    m->at = static_cast<size_t>(static_cast<OPJ_OFF_T>(m->at) + bytes);
    return bytes;
}

OPJ_BOOL memory_seek(OPJ_OFF_T offset, void *user)
{
    memory_stream *m = static_cast<memory_stream *>(user);
    if (offset < 0 || static_cast<uint64_t>(offset) > m->size) {
        return OPJ_FALSE;
    }
    m->at = static_cast<size_t>(offset);
    return OPJ_TRUE;
}

opj_stream_t *open_memory(memory_stream *m, bool input)
{
    opj_stream_t *stream = opj_stream_create(size_t{1} << 20, input ? OPJ_TRUE : OPJ_FALSE);
    if (stream == nullptr) {
        img_error("Out of memory for the JPEG 2000 %s", input ? "input" : "output");
    }
    opj_stream_set_user_data(stream, m, nullptr);
    opj_stream_set_user_data_length(stream, m->size);
    opj_stream_set_read_function(stream, memory_read);
    opj_stream_set_write_function(stream, memory_write);
    opj_stream_set_skip_function(stream, memory_skip);
    opj_stream_set_seek_function(stream, memory_seek);
    return stream;
}

// ---- Reading ---------------------------------------------------------------------

// A column's left and right edges, a row's top and bottom, in the reference grid.
jp2_area column_area(const jp2_codestream *cs, uint32_t p)
{
    return tile_area(cs, p);
}

jp2_area row_area(const jp2_codestream *cs, uint32_t q)
{
    return tile_area(cs, static_cast<size_t>(q) * cs->tiles_across);
}

uint32_t row_height(const jp2_codestream *cs, uint32_t q)
{
    jp2_area row = row_area(cs, q);
    return static_cast<uint32_t>(row.y1 - row.y0);
}

size_t sample_bytes(uint32_t precision)
{
    return precision <= 8 ? 1 : 2;
}

size_t tile_columns_width(const jp2_codestream *cs, uint32_t p)
{
    jp2_area column = column_area(cs, p);
    return column.x1 - column.x0;
}

// Each column of tiles' planes, as large as its tiles are.
unsigned char **new_planes(const jp2_state *state)
{
    const jp2_codestream *cs = &state->cs;
    unsigned char **planes = static_cast<unsigned char **>(std::calloc(cs->tiles_across, sizeof(unsigned char *)));
    if (planes == nullptr) {
        img_error("Out of memory for a row of tiles of the JPEG 2000 image");
    }
    size_t rows = cs->tile_height < state->height ? cs->tile_height : state->height;
    for (uint32_t p = 0; p < cs->tiles_across; p++) {
        planes[p] = static_cast<unsigned char *>(
            std::malloc(tile_columns_width(cs, p) * rows * state->components * sample_bytes(state->precision)));
        if (planes[p] == nullptr) {
            img_error("Out of memory for a row of tiles of the JPEG 2000 image");
        }
    }
    return planes;
}

void free_planes(unsigned char **planes, uint32_t count)
{
    for (uint32_t p = 0; planes != nullptr && p < count; p++) {
        std::free(planes[p]);
    }
    std::free(planes);
}

// Row y of the band into samples (a whole image row, components together),
// or back; the depth a constant, so that the loops are vectorized.
template <typename sample, size_t depth>
void band_row(jp2_state *state, size_t y, img_sample *samples, bool into_band)
{
    const jp2_codestream *cs = &state->cs;
    for (uint32_t p = 0; p < cs->tiles_across; p++) {
        size_t w = tile_columns_width(cs, p);
        size_t n = w * state->band_rows;
        sample *plane = reinterpret_cast<sample *>(state->planes[p]) + y * w;
        img_sample *pixels = samples + (column_area(cs, p).x0 - cs->x0) * depth;
        for (size_t c = 0; c < depth; c++) {
            sample *from = plane + c * n;
            if (into_band) {
                for (size_t x = 0; x < w; x++) {
                    from[x] = static_cast<sample>(pixels[x * depth + c]);
                }
            } else {
                for (size_t x = 0; x < w; x++) {
                    pixels[x * depth + c] = from[x];
                }
            }
        }
    }
}

template <typename sample>
void band_row_of(jp2_state *state, size_t y, img_sample *samples, bool into_band)
{
    switch (state->components) {
    case 1:
        band_row<sample, 1>(state, y, samples, into_band);
        break;
    case 2:
        band_row<sample, 2>(state, y, samples, into_band);
        break;
    case 3:
        band_row<sample, 3>(state, y, samples, into_band);
        break;
    default:
        band_row<sample, 4>(state, y, samples, into_band);
        break;
    }
}

void move_band_row(jp2_state *state, size_t y, img_sample *samples, bool into_band)
{
    if (sample_bytes(state->precision) == 1) {
        band_row_of<unsigned char>(state, y, samples, into_band);
    } else {
        band_row_of<uint16_t>(state, y, samples, into_band);
    }
}

// Row y of a whole picture into samples, or back; OpenJPEG's samples cut to
// 1 or 2 bytes as its tile interface gives them.
template <typename sample, size_t depth>
void image_row(opj_image_t *image, size_t y, img_sample *samples, bool into_image)
{
    size_t w = image->comps[0].w;
    for (size_t c = 0; c < depth; c++) {
        OPJ_INT32 *plane = image->comps[c].data + y * w;
        if (into_image) {
            for (size_t x = 0; x < w; x++) {
                plane[x] = static_cast<OPJ_INT32>(samples[x * depth + c]);
            }
        } else {
            for (size_t x = 0; x < w; x++) {
                samples[x * depth + c] = static_cast<sample>(plane[x]);
            }
        }
    }
}

template <typename sample>
void image_row_of(opj_image_t *image, size_t y, img_sample *samples, bool into_image)
{
    switch (image->numcomps) {
    case 1:
        image_row<sample, 1>(image, y, samples, into_image);
        break;
    case 2:
        image_row<sample, 2>(image, y, samples, into_image);
        break;
    case 3:
        image_row<sample, 3>(image, y, samples, into_image);
        break;
    default:
        image_row<sample, 4>(image, y, samples, into_image);
        break;
    }
}

void move_image_row(jp2_state *state, size_t y, img_sample *samples, bool into_image)
{
    if (sample_bytes(state->precision) == 1) {
        image_row_of<unsigned char>(state->image, y, samples, into_image);
    } else {
        image_row_of<uint16_t>(state->image, y, samples, into_image);
    }
}

// The decoder's memory, once every tile is out of it.
void end_decoding(jp2_state *state)
{
    opj_stream_destroy(state->stream);
    opj_destroy_codec(state->codec);
    opj_image_destroy(state->image);
    state->stream = nullptr;
    state->codec = nullptr;
    state->image = nullptr;
}

// Decodes tiles as the codestream gives them until every tile of the next
// row of tiles is in the band; tiles of later rows are held until theirs.
void decode_band(jp2_state *state)
{
    jp2_codestream *cs = &state->cs;
    uint32_t q = state->band_rows == 0 ? 0 : state->tile_row + 1;
    state->tile_row = q;
    state->band_top = static_cast<uint32_t>(row_area(cs, q).y0 - cs->y0);
    state->band_rows = row_height(cs, q);
    uint32_t missing = cs->tiles_across;
    for (held_tile **link = &state->held; *link != nullptr;) {
        held_tile *t = *link;
        if (t->index / cs->tiles_across != q) {
            link = &t->next;
            continue;
        }
        std::memcpy(state->planes[t->index % cs->tiles_across], t->planes, t->size);
        *link = t->next;
        std::free(t->planes);
        std::free(t);
        missing--;
    }
    while (missing > 0) {
        OPJ_UINT32 index = 0;
        OPJ_UINT32 size = 0;
        OPJ_INT32 tx0, ty0, tx1, ty1;
        OPJ_UINT32 count = 0;
        OPJ_BOOL more = OPJ_FALSE;
        if (!opj_read_tile_header(state->codec, state->stream, &index, &size, &tx0, &ty0, &tx1, &ty1, &count,
                                  &more) ||
            !more) {
            fail_decode(state, "a tile's header");
        }
        uint32_t p = index % cs->tiles_across;
        uint32_t tq = index / cs->tiles_across;
        size_t w = tile_columns_width(cs, p);
        size_t h = row_height(cs, tq);
        size_t want = w * h * state->components * sample_bytes(state->precision);
        if (index >= static_cast<uint64_t>(cs->tiles_across) * cs->tiles_down || tq < q || count != state->components ||
            size != want || tx1 - tx0 != static_cast<OPJ_INT32>(w) || ty1 - ty0 != static_cast<OPJ_INT32>(h)) {
            img_error("The JPEG 2000 input is damaged: tile %u is not what its main header says", index);
        }
        unsigned char *to = state->planes[p];
        if (tq != q) {
            held_tile *t = static_cast<held_tile *>(std::calloc(1, sizeof(held_tile)));
            to = static_cast<unsigned char *>(std::malloc(size));
            if (t == nullptr || to == nullptr) {
                std::free(t);
                std::free(to);
                img_error("Out of memory for a tile of the JPEG 2000 image");
            }
            *t = held_tile{index, to, size, state->held};
            state->held = t;
        } else {
            missing--;
        }
        if (!opj_decode_tile_data(state->codec, index, to, size, state->stream)) {
            fail_decode(state, "a tile");
        }
    }
    if (q + 1 == cs->tiles_down) {
        end_decoding(state);
    }
}

// The reader's picture, but for planes the writer has taken.
void drop_image(jp2_state *state)
{
    for (uint32_t c = 0; state->lent && state->image != nullptr && c < state->image->numcomps; c++) {
        state->image->comps[c].data = nullptr;
    }
    opj_image_destroy(state->image);
    state->image = nullptr;
}

// The lone tile decoded into OpenJPEG's picture, on every core; the codec
// and stream go, the picture stays until its last row is read.
void decode_whole(jp2_state *state)
{
    if (!opj_decode(state->codec, state->stream, state->image) || !opj_end_decompress(state->codec, state->stream)) {
        fail_decode(state, "a tile");
    }
    const opj_image_t *image = state->image;
    bool fits = image->numcomps == state->components;
    for (uint32_t c = 0; fits && c < image->numcomps; c++) {
        const opj_image_comp_t *comp = &image->comps[c];
        fits = comp->data != nullptr && comp->w == state->width && comp->h == state->height &&
               comp->prec == state->precision && comp->sgnd == 0 && comp->factor == 0;
    }
    if (!fits) {
        img_error("The JPEG 2000 input is damaged: tile 0 is not what its main header says");
    }
    opj_stream_destroy(state->stream);
    opj_destroy_codec(state->codec);
    state->stream = nullptr;
    state->codec = nullptr;
    state->band_top = 0;
    state->band_rows = state->height;
}

jp2_state *new_state(img_stream stream, bool writer)
{
    jp2_state *state = static_cast<jp2_state *>(std::calloc(1, sizeof(jp2_state)));
    if (state == nullptr) {
        img_error("Out of memory for the JPEG 2000 image");
    }
    codec_start(&state->base, IMG_FORMAT_JP2, stream, writer);
    return state;
}

void check_samples_kind(const jp2_state *state)
{
    const jp2_codestream *cs = &state->cs;
    for (uint32_t c = 0; c < cs->component_count; c++) {
        const jp2_component *comp = &cs->components[c];
        if (comp->is_signed) {
            img_error("The JPEG 2000 input has signed samples, which are not read");
        }
        if (comp->precision > 16) {
            img_error("The JPEG 2000 input has samples of %u bits; 1 to 16 are read", comp->precision);
        }
        if (comp->precision != cs->components[0].precision) {
            img_error("The JPEG 2000 input's components have different precisions, which are not read");
        }
        if (comp->dx != 1 || comp->dy != 1) {
            img_error("The JPEG 2000 input has subsampled components, which are not read");
        }
    }
}

void jp2_read_header(img_stream stream, img_desc *desc, const unsigned char *start, size_t got)
{
    jp2_state *state = new_state(stream, false);
    desc->codec = &state->base;
    desc->format = IMG_FORMAT_JP2;
    state->file = read_whole(stream, start, got, file_bytes_max, "JPEG 2000", &state->file_size);
    state->is_jp2 = start[0] == 0;
    state->coded = state->file;
    state->coded_size = state->file_size;
    if (state->is_jp2) {
        read_boxes(state->file, state->file_size, &state->jp2);
        const jp2_box *box = &state->jp2.boxes[state->jp2.codestream_box];
        state->coded = state->file + box->offset + box->header;
        state->coded_size = box->size - box->header;
    }
    read_codestream(state->coded, state->coded_size, &state->cs);
    jp2_codestream *cs = &state->cs;
    check_samples_kind(state);
    state->width = cs->x1 - cs->x0;
    state->height = cs->y1 - cs->y0;
    state->components = cs->component_count;
    state->precision = cs->components[0].precision;
    state->depth = state->components;
    if (state->is_jp2) {
        const jp2_file *f = &state->jp2;
        if (f->ihdr_width != state->width || f->ihdr_height != state->height ||
            f->ihdr_components != state->components) {
            img_error("The JPEG 2000 input is damaged: its ihdr box and its codestream disagree on its size");
        }
        if (f->palette) {
            if (state->components != 1) {
                img_error("The JPEG 2000 input's palette indexes a codestream of %u components", state->components);
            }
            state->depth = f->channels;
        }
    }
    uint64_t band = static_cast<uint64_t>(state->width) * state->components * sample_bytes(state->precision) *
                    (cs->tile_height < state->height ? cs->tile_height : state->height);
    if (band > band_bytes_max) {
        img_error("The JPEG 2000 input's rows of tiles are %llu MiB each; at most %llu are held",
                  static_cast<unsigned long long>(band >> 20), static_cast<unsigned long long>(band_bytes_max >> 20));
    }
    desc->width = static_cast<int32_t>(state->width);
    desc->height = static_cast<int32_t>(state->height);
    desc->depth = state->depth;
    uint32_t bits = state->jp2.palette ? state->jp2.palette_bits[0] : state->precision;
    desc->max_sample = (uint32_t{1} << bits) - 1;
    desc->bytes_per_sample = desc->max_sample < 256 ? 1 : 2;
    check_row_size(desc);
    state->whole = static_cast<uint64_t>(cs->tiles_across) * cs->tiles_down == 1 && !state->jp2.palette;
    if (!state->whole) {
        state->planes = new_planes(state);
    }
    // OpenJPEG reads the codestream alone; tessel has read the boxes.
    state->codec = opj_create_decompress(OPJ_CODEC_J2K);
    if (state->codec == nullptr) {
        img_error("Out of memory for the JPEG 2000 decoder");
    }
    quiet(state->codec, state);
    opj_dparameters_t parameters;
    opj_set_default_decoder_parameters(&parameters);
    if (!opj_setup_decoder(state->codec, &parameters) || !opj_decoder_set_strict_mode(state->codec, OPJ_TRUE)) {
        fail_decode(state, "its header");
    }
    opj_codec_set_threads(state->codec, static_cast<int>(thread_count(&state->cs)));
    state->memory.data = state->coded;
    state->memory.size = state->coded_size;
    state->stream = open_memory(&state->memory, true);
    if (!opj_read_header(state->stream, state->codec, &state->image)) {
        fail_decode(state, "its main header");
    }
}

void jp2_read_row(img_desc *desc, row_block *block, const char *)
{
    jp2_state *state = state_for(desc, false);
    if (state->whole) {
        if (state->band_rows == 0) {
            decode_whole(state);
        }
        move_image_row(state, state->row, block->samples, false);
        state->row++;
        // Gone before the writer codes, as it does after this row.
        if (state->row == state->height) {
            drop_image(state);
        }
        return;
    }
    if (state->band_rows == 0 || state->row == state->band_top + state->band_rows) {
        decode_band(state);
    }
    size_t y = state->row - state->band_top;
    move_band_row(state, y, block->samples, false);
    if (state->jp2.palette) {
        // The row holds its indices, one a pixel; read backwards, each is
        // read before its pixel's colors overwrite it.
        const jp2_file *f = &state->jp2;
        const unsigned char *entries = state->file + f->pclr_offset;
        size_t column_bytes = (f->palette_bits[0] + 7) / 8;
        size_t entry_bytes = column_bytes * f->palette_columns;
        for (size_t x = block->width; x-- > 0;) {
            uint32_t index = block->samples[x] < f->palette_entries ? block->samples[x] : f->palette_entries - 1;
            for (uint32_t c = 0; c < block->depth; c++) {
                const unsigned char *e = entries + index * entry_bytes + f->palette_map[c] * column_bytes;
                block->samples[x * block->depth + c] = column_bytes == 1 ? e[0] : get16(e);
            }
        }
    }
    state->row++;
    // Gone before the writer codes its last tiles, as it does after this
    // row; a palette's writer reads the indices still.
    if (state->row == state->height && !state->jp2.palette) {
        free_planes(state->planes, state->cs.tiles_across);
        state->planes = nullptr;
    }
}

// ---- Writing ---------------------------------------------------------------------

// How OpenJPEG divides tiles into parts: a new part each time the
// progression's letter of that name changes, so a tile has as many as the
// product of the letters up to it. The one whose count the input's tiles
// have, one precinct a resolution taken.
char tile_part_flag(const jp2_codestream *cs)
{
    static const char orders[5][5] = {"LRCP", "RLCP", "RPCL", "PCRL", "CPRL"};
    for (const char *flag = "RLC"; *flag != '\0'; flag++) {
        uint64_t parts = 1;
        for (const char *letter = orders[cs->progression]; *letter != '\0'; letter++) {
            parts *= *letter == 'R' ? cs->style.levels + 1 : *letter == 'L' ? cs->layers
                   : *letter == 'C' ? cs->component_count : 1;
            if (*letter == *flag) {
                break;
            }
        }
        if (parts == cs->tile_parts) {
            return *flag;
        }
    }
    return 'R';
}

void jp2_write_header(img_desc *desc)
{
    jp2_state *input = state_of(desc->codec);
    if (input->base.writer) {
        img_error("The header of this JPEG 2000 image has already been written");
    }
    jp2_state *state = new_state(desc->stream, true);
    desc->codec = &state->base;
    state->input = input;
    state->cs = input->cs;
    state->cs.tile_bytes = nullptr;
    state->cs.parts = nullptr;
    state->cs.packets = nullptr;
    state->width = input->width;
    state->height = input->height;
    state->components = input->components;
    state->depth = input->depth;
    state->precision = input->precision;
    state->whole = input->whole;
    if (input->jp2.palette) {
        // The codestream is the input's; only the palette changes.
        size_t entries = input->jp2.palette_entries;
        state->colors = static_cast<uint16_t *>(std::calloc(entries * input->jp2.palette_columns, sizeof(uint16_t)));
        state->colored = static_cast<bool *>(std::calloc(entries, sizeof(bool)));
        if (state->colors == nullptr || state->colored == nullptr) {
            img_error("Out of memory for the JPEG 2000 output's palette");
        }
        return;
    }
    const jp2_codestream *cs = &input->cs;
    opj_cparameters_t p;
    opj_set_default_encoder_parameters(&p);
    p.tile_size_on = OPJ_TRUE;
    p.cp_tx0 = static_cast<int>(cs->tile_x0);
    p.cp_ty0 = static_cast<int>(cs->tile_y0);
    // A lone column or row of tiles as wide or tall as the image: the same
    // tiles, and OpenJPEG's encoder sizes buffers by the tile it is given
    // (SIZ gets the input's sizes back).
    p.cp_tdx = static_cast<int>(cs->tiles_across == 1 ? cs->x1 - cs->tile_x0 : cs->tile_width);
    p.cp_tdy = static_cast<int>(cs->tiles_down == 1 ? cs->y1 - cs->tile_y0 : cs->tile_height);
    p.numresolution = static_cast<int>(cs->style.levels + 1);
    p.cblockw_init = 1 << (cs->style.block_width + 2);
    p.cblockh_init = 1 << (cs->style.block_height + 2);
    p.mode = static_cast<int>(cs->style.block_style);
    p.irreversible = cs->style.transform == 0;
    p.tcp_mct = static_cast<char>(cs->mct);
    p.prog_order = static_cast<OPJ_PROG_ORDER>(cs->progression);
    p.csty = static_cast<int>(cs->scod & 6);
    if (cs->style.precincts) {
        p.csty |= 1;
        p.res_spec = static_cast<int>(cs->style.levels + 1);
        for (uint32_t i = 0; i <= cs->style.levels; i++) {
            uint8_t pp = cs->style.precinct[cs->style.levels - i];
            p.prcw_init[i] = 1 << (pp & 15);
            p.prch_init[i] = 1 << (pp >> 4);
        }
    }
    p.tcp_numlayers = static_cast<int>(cs->layers);
    p.cp_disto_alloc = 1;
    double raw_bytes = static_cast<double>(state->width) * state->height * state->components * state->precision / 8;
    for (uint32_t l = 0; l < cs->layers; l++) {
        double bytes = static_cast<double>(cs->layer_bytes[l]);
        if (!cs->layer_bytes_known) {
            // Where the packets' layers are not told: the layers share the
            // codestream's bytes as a series of halvings up to its size.
            bytes = std::ldexp(static_cast<double>(cs->coded_bytes), -static_cast<int>(cs->layers - 1 - l));
        }
        // A layer of next to nothing, as a hundred halvings make, at a
        // ratio a float holds.
        double ratio = bytes > 0 ? raw_bytes / bytes : 0;
        p.tcp_rates[l] = static_cast<float>(ratio < 1e9 ? ratio : 1e9);
        // A rate of 1 or less is every bit; OpenJPEG asks for rates that grow.
        if (p.tcp_rates[l] < 1 || (l > 0 && p.tcp_rates[l] >= p.tcp_rates[l - 1])) {
            p.tcp_rates[l] = l > 0 && p.tcp_rates[l - 1] > 1 ? p.tcp_rates[l - 1] * 0.999f : 0;
        }
    }
    // Reversible input with every pass of every code-block is lossless.
    if (cs->style.transform == 1 && cs->complete) {
        p.tcp_rates[cs->layers - 1] = 0;
    }
    if (cs->tile_parts > 1) {
        p.tp_on = 1;
        p.tp_flag = tile_part_flag(cs);
    }
    state->codec = opj_create_compress(OPJ_CODEC_J2K);
    if (state->codec == nullptr) {
        img_error("Out of memory for the JPEG 2000 encoder");
    }
    quiet(state->codec, state);
    opj_image_cmptparm_t parts[components_max];
    for (uint32_t c = 0; c < state->components; c++) {
        parts[c] = opj_image_cmptparm_t{};
        parts[c].dx = 1;
        parts[c].dy = 1;
        parts[c].w = state->width;
        parts[c].h = state->height;
        parts[c].x0 = cs->x0;
        parts[c].y0 = cs->y0;
        parts[c].prec = state->precision;
        parts[c].sgnd = 0;
    }
    OPJ_COLOR_SPACE space = state->components >= 3 ? OPJ_CLRSPC_SRGB : OPJ_CLRSPC_GRAY;
    state->image = opj_image_tile_create(state->components, parts, space);
    if (state->image == nullptr) {
        img_error("Out of memory for the JPEG 2000 output");
    }
    state->image->x0 = cs->x0;
    state->image->y0 = cs->y0;
    state->image->x1 = cs->x1;
    state->image->y1 = cs->y1;
    const char *options[3] = {nullptr, nullptr, nullptr};
    size_t option_count = 0;
    if (cs->tlm) {
        options[option_count++] = "TLM=YES";
    }
    if (cs->plt) {
        options[option_count++] = "PLT=YES";
    }
    opj_codec_set_threads(state->codec, static_cast<int>(thread_count(&state->cs)));
    if (!opj_setup_encoder(state->codec, &p, state->image) ||
        (option_count > 0 && !opj_encoder_set_extra_options(state->codec, options))) {
        img_error("OpenJPEG refuses the JPEG 2000 input's coding for its output (%s)", state->message);
    }
    state->stream = open_memory(&state->memory, false);
    state->failed_tile = cs->tiles_across * cs->tiles_down;
    // OpenJPEG takes the picture's planes from it as it starts: a whole
    // picture starts once its rows are in.
    if (state->whole) {
        return;
    }
    if (!opj_start_compress(state->codec, state->image, state->stream)) {
        img_error("OpenJPEG cannot start the JPEG 2000 output (%s)", state->message);
    }
    state->planes = new_planes(state);
    state->band_rows = row_height(cs, 0);
    state->failed_tile = cs->tiles_across * cs->tiles_down;
}

// The band's tiles, coded in order.
void *code_band(void *arg)
{
    jp2_state *state = static_cast<jp2_state *>(arg);
    const jp2_codestream *cs = &state->cs;
    for (uint32_t p = 0; p < cs->tiles_across; p++) {
        size_t size = tile_columns_width(cs, p) * state->coding_rows * state->components * sample_bytes(state->precision);
        uint32_t index = state->coding_row * cs->tiles_across + p;
        if (!opj_write_tile(state->codec, index, state->coding[p], static_cast<OPJ_UINT32>(size), state->stream)) {
            state->failed_tile = index;
            break;
        }
    }
    return nullptr;
}

// Waits for the row of tiles being coded, and fails as it failed.
void join_coder(jp2_state *state)
{
    if (state->coder_running) {
        pthread_join(state->coder, nullptr);
        state->coder_running = false;
    }
    if (state->failed_tile < state->cs.tiles_across * state->cs.tiles_down) {
        img_error("OpenJPEG cannot code tile %u of the JPEG 2000 output (%s)", state->failed_tile, state->message);
    }
}

// The band's tiles, coded in order on a thread of their own while the
// next band is read and decoded: the two codecs' threads share the cores.
void encode_band(jp2_state *state)
{
    join_coder(state);
    if (state->coding == nullptr) {
        state->coding = new_planes(state);
    }
    unsigned char **filled = state->planes;
    state->planes = state->coding;
    state->coding = filled;
    state->coding_row = state->tile_row;
    state->coding_rows = state->band_rows;
    // Where no thread can be had, here and now.
    if (pthread_create(&state->coder, nullptr, code_band, state) != 0) {
        code_band(state);
        join_coder(state);
        return;
    }
    state->coder_running = true;
}

// The main header OpenJPEG made, with the input's comments in place of its
// own and the input's capabilities (Rsiz); its tiles follow from *tail on,
// as OpenJPEG made them.
unsigned char *final_header(jp2_state *state, size_t *size, size_t *tail)
{
    const unsigned char *made = state->memory.out;
    size_t made_size = state->memory.size;
    const jp2_state *input = state->input;
    size_t comments = input->cs.comments_size;
    size_t end = 2;
    while (end + 4 <= made_size && get16(made + end) != 0xff90) {
        end += 2 + get16(made + end + 2);
    }
    end = end < made_size ? end : made_size;
    unsigned char *out = static_cast<unsigned char *>(std::malloc(end + comments + 1));
    if (out == nullptr) {
        img_error("Out of memory for the JPEG 2000 output");
    }
    size_t at = 2;
    size_t put = 2;
    std::memcpy(out, made, 2);
    bool placed = false;
    while (at + 4 <= end) {
        uint32_t marker = get16(made + at);
        size_t length = 2 + get16(made + at + 2);
        length = length < end - at ? length : end - at;
        if (marker == 0xff64 && !placed) {
            for (uint32_t i = 0; i < input->cs.comment_count; i++) {
                std::memcpy(out + put, input->coded + input->cs.comment_spans[i][0], input->cs.comment_spans[i][1]);
                put += input->cs.comment_spans[i][1];
            }
            placed = true;
        }
        if (marker != 0xff64) {
            std::memcpy(out + put, made + at, length);
            put += length;
        }
        at += length;
    }
    if (!placed) {
        for (uint32_t i = 0; i < input->cs.comment_count; i++) {
            std::memcpy(out + put, input->coded + input->cs.comment_spans[i][0], input->cs.comment_spans[i][1]);
            put += input->cs.comment_spans[i][1];
        }
    }
    *tail = at;
    out[6] = static_cast<unsigned char>(input->cs.rsiz >> 8);
    out[7] = static_cast<unsigned char>(input->cs.rsiz);
    put32(out + 24, input->cs.tile_width);
    put32(out + 28, input->cs.tile_height);
    *size = put;
    return out;
}

void put_bytes(img_stream stream, const void *bytes, size_t size)
{
    if (size > 0 && std::fwrite(bytes, 1, size, stream) != size) {
        fail_write();
    }
}

// The output's codestream: the main header made anew and OpenJPEG's tiles,
// or the input's as it is.
void put_codestream(jp2_state *state, const unsigned char *codestream, size_t size, size_t head_size, size_t tail)
{
    if (head_size == 0) {
        put_bytes(state->base.stream, codestream, size);
        return;
    }
    put_bytes(state->base.stream, codestream, head_size);
    put_bytes(state->base.stream, state->memory.out + tail, state->memory.size - tail);
}

void finish(jp2_state *state)
{
    jp2_state *input = state->input;
    unsigned char *coded = nullptr;
    size_t coded_size = 0;
    size_t head_size = 0;
    size_t tail = 0;
    if (input->jp2.palette) {
        coded_size = input->coded_size;
    } else {
        join_coder(state);
        if (state->whole && !opj_start_compress(state->codec, state->image, state->stream)) {
            img_error("OpenJPEG cannot start the JPEG 2000 output (%s)", state->message);
        }
        if (state->whole && !opj_encode(state->codec, state->stream)) {
            img_error("OpenJPEG cannot code tile 0 of the JPEG 2000 output (%s)", state->message);
        }
        if (!opj_end_compress(state->codec, state->stream)) {
            img_error("OpenJPEG cannot finish the JPEG 2000 output (%s)", state->message);
        }
        coded = final_header(state, &head_size, &tail);
        coded_size = head_size + state->memory.size - tail;
    }
    const unsigned char *codestream = coded != nullptr ? coded : input->coded;
    img_stream out = state->base.stream;
    if (!input->is_jp2) {
        put_codestream(state, codestream, coded_size, head_size, tail);
        std::free(coded);
        return;
    }
    const jp2_file *f = &input->jp2;
    for (uint32_t i = 0; i < f->box_count; i++) {
        const jp2_box *box = &f->boxes[i];
        if (i == f->codestream_box) {
            unsigned char header[16];
            uint64_t total = coded_size + 8;
            if (total > UINT32_MAX) {
                put32(header, 1);
                put32(header + 4, box_type("jp2c"));
                total += 8;
                put32(header + 8, static_cast<uint32_t>(total >> 32));
                put32(header + 12, static_cast<uint32_t>(total));
                put_bytes(out, header, 16);
            } else {
                put32(header, static_cast<uint32_t>(total));
                put32(header + 4, box_type("jp2c"));
                put_bytes(out, header, 8);
            }
            put_codestream(state, codestream, coded_size, head_size, tail);
        } else if (i == f->header_box && f->palette) {
            // The header box with the new colors in its palette.
            size_t before = f->pclr_offset - box->offset;
            put_bytes(out, input->file + box->offset, before);
            size_t column_bytes = (f->palette_bits[0] + 7) / 8;
            for (uint32_t e = 0; e < f->palette_entries; e++) {
                for (uint32_t c = 0; c < f->palette_columns; c++) {
                    const unsigned char *old = input->file + f->pclr_offset + (e * f->palette_columns + c) * column_bytes;
                    unsigned char bytes[2] = {old[0], column_bytes == 2 ? old[1] : static_cast<unsigned char>(0)};
                    if (state->colored[e]) {
                        uint16_t v = state->colors[e * f->palette_columns + c];
                        bytes[0] = static_cast<unsigned char>(column_bytes == 2 ? v >> 8 : v);
                        bytes[1] = static_cast<unsigned char>(v);
                    }
                    put_bytes(out, bytes, column_bytes);
                }
            }
            size_t after = before + f->pclr_size;
            put_bytes(out, input->file + box->offset + after, box->size - after);
        } else {
            put_bytes(out, input->file + box->offset, box->size);
        }
    }
    std::free(coded);
}

// A whole picture is filled row by row in OpenJPEG's planes, which its coder
// takes as its tile's: the reader's own where it has decoded them, each row
// written over the row it was read from, so that the picture is not held
// twice; planes of its own (they need no zeros) where a row would come
// before the reader has read it.
void whole_planes(jp2_state *state)
{
    jp2_state *input = state->input;
    opj_image_t *image = state->image;
    bool lend = input->whole && input->image != nullptr && input->image->comps[0].data != nullptr && !input->lent;
    if (image->comps[0].data == nullptr && lend && input->row > state->row) {
        for (uint32_t c = 0; c < state->components; c++) {
            image->comps[c].data = input->image->comps[c].data;
        }
        input->lent = true;
        return;
    }
    bool shared = input->lent && input->image != nullptr;
    if (image->comps[0].data != nullptr && !(shared && input->row <= state->row)) {
        return;
    }
    size_t samples = static_cast<size_t>(state->width) * state->height;
    for (uint32_t c = 0; c < state->components; c++) {
        OPJ_INT32 *own = static_cast<OPJ_INT32 *>(opj_image_data_alloc(samples * sizeof(OPJ_INT32)));
        if (own == nullptr) {
            img_error("Out of memory for the JPEG 2000 output");
        }
        if (image->comps[c].data != nullptr) {
            std::memcpy(own, image->comps[c].data, static_cast<size_t>(state->row) * state->width * sizeof(OPJ_INT32));
        }
        image->comps[c].data = own;
    }
    input->lent = false;
}

// A palette image's row: each pixel's index, as the input has it, takes its new color.
void learn_colors(jp2_state *state, const img_desc *desc, const row_block *block)
{
    jp2_state *input = state->input;
    const jp2_file *f = &input->jp2;
    uint32_t y = static_cast<uint32_t>(desc->rows_done);
    if (input->band_rows == 0 || y < input->band_top || y >= input->band_top + input->band_rows) {
        img_error("A palette JPEG 2000 image's rows must be written as they are read, each after its own");
    }
    // The input's band is planes of indices, one component.
    const jp2_codestream *cs = &input->cs;
    size_t in_band = y - input->band_top;
    for (size_t x = 0; x < block->width; x++) {
        uint32_t p = static_cast<uint32_t>((x + cs->x0 - cs->tile_x0) / cs->tile_width);
        size_t w = tile_columns_width(cs, p);
        size_t at = in_band * w + x - (column_area(cs, p).x0 - cs->x0);
        const unsigned char *plane = input->planes[p];
        uint32_t raw = sample_bytes(input->precision) == 1 ? plane[at] : reinterpret_cast<const uint16_t *>(plane)[at];
        uint32_t index = raw < f->palette_entries ? raw : f->palette_entries - 1;
        uint16_t *color = state->colors + static_cast<size_t>(index) * f->palette_columns;
        for (uint32_t c = 0; c < block->depth; c++) {
            uint16_t v = static_cast<uint16_t>(block->samples[x * block->depth + c]);
            uint16_t *slot = color + f->palette_map[c];
            if (state->colored[index] && *slot != v) {
                img_error("Pixels of palette entry %u came out as different colors in row %d, which a JPEG 2000 "
                          "palette cannot hold",
                          index, desc->rows_done + 1);
            }
            *slot = v;
        }
        state->colored[index] = true;
    }
}

void jp2_write_row(img_desc *desc, row_block *block)
{
    jp2_state *state = state_for(desc, true);
    size_t n = block->width * block->depth;
    img_sample bits = 0;
    for (size_t i = 0; i < n; i++) {
        bits |= block->samples[i];
    }
    check_samples(desc, block, bits);
    if (state->input->jp2.palette) {
        learn_colors(state, desc, block);
        if (desc->rows_done + 1 == desc->height) {
            finish(state);
        }
        return;
    }
    if (state->whole) {
        whole_planes(state);
        move_image_row(state, state->row, block->samples, true);
        state->row++;
        if (desc->rows_done + 1 == desc->height) {
            finish(state);
        }
        return;
    }
    move_band_row(state, state->row - state->band_top, block->samples, true);
    state->row++;
    if (state->row == state->band_top + state->band_rows) {
        encode_band(state);
        if (state->tile_row + 1 < state->cs.tiles_down) {
            state->tile_row++;
            state->band_top = state->row;
            state->band_rows = row_height(&state->cs, state->tile_row);
        }
    }
    if (desc->rows_done + 1 == desc->height) {
        finish(state);
    }
}

void jp2_release(img_codec *codec)
{
    jp2_state *state = state_of(codec);
    if (state->coder_running) {
        pthread_join(state->coder, nullptr);
    }
    free_planes(state->coding, state->cs.tiles_across);
    while (state->held != nullptr) {
        held_tile *t = state->held;
        state->held = t->next;
        std::free(t->planes);
        std::free(t);
    }
    if (state->stream != nullptr) {
        opj_stream_destroy(state->stream);
    }
    if (state->codec != nullptr) {
        opj_destroy_codec(state->codec);
    }
    drop_image(state);
    std::free(state->memory.out);
    std::free(state->cs.tile_bytes);
    free_codestream(&state->cs);
    free_planes(state->planes, state->cs.tiles_across);
    std::free(state->colors);
    std::free(state->colored);
    std::free(state->file);
    std::free(state);
}

bool jp2_valid(const img_desc *desc)
{
    if (!codec_known(desc->codec, IMG_FORMAT_JP2)) {
        return false;
    }
    const jp2_state *state = reinterpret_cast<const jp2_state *>(desc->codec);
    const jp2_state *input = state->base.writer ? state->input : state;
    uint32_t bits = input->jp2.palette ? input->jp2.palette_bits[0] : input->precision;
    return desc->depth == input->depth && desc->max_sample == (uint32_t{1} << bits) - 1 &&
           desc->width == static_cast<int32_t>(input->width) && desc->height == static_cast<int32_t>(input->height) &&
           desc->bytes_per_sample == (desc->max_sample < 256 ? 1u : 2u);
}

}  // namespace

namespace tessel_internal {

const format_codec jp2_codec = {
    IMG_FORMAT_JP2, IMG_FORMAT_JP2, jp2_read_header, jp2_valid, raw_io_bytes, jp2_write_header,
    jp2_read_row,   jp2_write_row,  jp2_release,     nullptr,         nullptr,
};

}  // namespace tessel_internal
