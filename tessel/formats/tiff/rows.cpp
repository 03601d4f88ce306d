// TIFF rows: what is held of a page (a strip of each plane, a row of
// tiles), a row read from it, from the file as it lies, or from tessel's
// own strip decoder, into samples; and a row of samples packed and written.
#include "tessel/formats/tiff/codec.h"

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

using namespace tessel_internal;

namespace {

// Unpacks n samples of bits each, from bytes as libtiff gives them (packed
// most significant first below 8 bits, native order above), a sample every
// stride places of out. Twice the samples an instruction where the
// processor has AVX2.
[[gnu::target_clones("avx2", "default")]] void unpack(const unsigned char *in, uint32_t bits, size_t n,
                                                      img_sample *out, size_t stride)
{
    // Samples side by side, as most pages have them: loops the compiler
    // makes vector code of.
    if (stride == 1 && bits == 8) {
        for (size_t i = 0; i < n; i++) {
            out[i] = in[i];
        }
        return;
    }
    if (stride == 1 && bits == 16) {
        for (size_t i = 0; i < n; i++) {
            uint16_t v;
            std::memcpy(&v, in + 2 * i, 2);
            out[i] = v;
        }
        return;
    }
    switch (bits) {
    case 8:
        for (size_t i = 0; i < n; i++) {
            out[i * stride] = in[i];
        }
        break;
    case 16:
        for (size_t i = 0; i < n; i++) {
            uint16_t v;
            std::memcpy(&v, in + 2 * i, 2);
            out[i * stride] = v;
        }
        break;
    case 32:
        for (size_t i = 0; i < n; i++) {
            uint32_t v;
            std::memcpy(&v, in + 4 * i, 4);
            out[i * stride] = v;
        }
        break;
    default:
        for (size_t i = 0; i < n; i++) {
            size_t bit = i * bits;
            out[i * stride] = static_cast<img_sample>(in[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
        }
        break;
    }
}

// The reverse; returns all samples or-ed together.
[[gnu::target_clones("avx2", "default")]] img_sample pack(const img_sample *in, size_t stride, uint32_t bits,
                                                          size_t n, unsigned char *out)
{
    img_sample all = 0;
    if (stride == 1 && bits == 8) {
        for (size_t i = 0; i < n; i++) {
            all |= in[i];
            out[i] = static_cast<unsigned char>(in[i]);
        }
        return all;
    }
    if (stride == 1 && bits == 16) {
        for (size_t i = 0; i < n; i++) {
            all |= in[i];
            uint16_t v = static_cast<uint16_t>(in[i]);
            std::memcpy(out + 2 * i, &v, 2);
        }
        return all;
    }
    switch (bits) {
    case 8:
        for (size_t i = 0; i < n; i++) {
            all |= in[i * stride];
            out[i] = static_cast<unsigned char>(in[i * stride]);
        }
        break;
    case 16:
        for (size_t i = 0; i < n; i++) {
            all |= in[i * stride];
            uint16_t v = static_cast<uint16_t>(in[i * stride]);
            std::memcpy(out + 2 * i, &v, 2);
        }
        break;
    case 32:
        for (size_t i = 0; i < n; i++) {
            all |= in[i * stride];
            std::memcpy(out + 4 * i, &in[i * stride], 4);
        }
        break;
    default:
        std::memset(out, 0, (n * bits + 7) / 8);
        for (size_t i = 0; i < n; i++) {
            all |= in[i * stride];
            size_t bit = i * bits;
            out[bit / 8] |= static_cast<unsigned char>((in[i * stride] & ((1u << bits) - 1)) << (8 - bits - bit % 8));
        }
        break;
    }
    return all;
}

// What is held for the current page: the reader's, where the writer shares it.
unsigned char *held_of(const tiff_state *state)
{
    return state->shares_held ? state->input->held : state->held;
}

// Where row r of plane p of the current page lies in what is held.
unsigned char *held_row(tiff_state *state, const tiff_page *page, uint32_t plane, uint32_t r, uint32_t column_tile)
{
    if (page->tiled) {
        uint64_t tile = TIFFTileSize64(state->tif);
        uint64_t across = (page->width + page->tile_width - 1) / page->tile_width;
        uint64_t row_bytes = TIFFTileRowSize64(state->tif);
        return held_of(state) + (plane * across + column_tile) * tile + (r % page->tile_length) * row_bytes;
    }
    uint64_t strip = TIFFStripSize64(state->tif);
    uint64_t row_bytes = TIFFScanlineSize64(state->tif);
    return held_of(state) + plane * strip + (r % page->rows_per_strip) * row_bytes;
}

// Whether tessel decodes this page's strips itself: LZW and Deflate in
// contiguous strips of more than 8 MiB, with no predictor or the horizontal
// one on whole bytes, in the usual bit order. Smaller strips stay with
// libtiff, whose LZW decoder was 12% faster in measurement (8000 x 6000,
// 8- and 16-bit RGB): it holds a whole coded strip, which below that size
// keeps the run within 16 MiB.
constexpr uint64_t decoded_here_bytes = uint64_t{8} << 20;


// Whether the page's first strip or tile is of the old LZW of early
// writers, which this libtiff does not read: its clear code, low bits first.
bool old_lzw(tiff_state *state, const tiff_page *page)
{
    if (page->compression != COMPRESSION_LZW) {
        return false;
    }
    int failed = 0;
    uint64_t offset = TIFFGetStrileOffsetWithErr(state->tif, 0, &failed);
    unsigned char head[2] = {};
    if (failed != 0 || TIFFGetStrileByteCountWithErr(state->tif, 0, &failed) < 2 || failed != 0) {
        return false;
    }
    tiff_read_at(state->file, offset, head, 2);
    return head[0] == 0 && (head[1] & 1) != 0;
}

bool decoded_here(tiff_state *state, const tiff_page *page)
{
    TIFF *tif = state->tif;
    bool codec = page->compression == COMPRESSION_LZW || page->compression == COMPRESSION_ADOBE_DEFLATE ||
                 page->compression == COMPRESSION_DEFLATE;
    bool predictor = page->predictor <= PREDICTOR_NONE || (page->predictor == PREDICTOR_HORIZONTAL && page->bits >= 8);
    bool layout = !page->tiled && tiff_planes_of(page) == 1 && page->fill_order != FILLORDER_LSB2MSB;
    if (old_lzw(state, page)) {
        // Decoded here whatever the strips' size, where tessel's decoder
        // can; named for what it is where it cannot.
        if (!predictor || !layout) {
            img_error("The TIFF input's page %d is of old-style LZW in tiles, separate planes or another bit "
                      "order, which this library does not read",
                      state->page + 1);
        }
        return true;
    }
    return TIFFStripSize64(tif) > decoded_here_bytes && codec && predictor && layout;
}

// The samples of a row read past libtiff, 16 or 32 bits in the file's
// byte order, in the machine's, as libtiff gives them.
void swab_to_native(const tiff_state *state, const tiff_page *page, unsigned char *io, uint64_t bytes)
{
    if (state->layout.big_endian == (std::endian::native == std::endian::big)) {
        return;
    }
    if (page->bits == 16) {
        TIFFSwabArrayOfShort(reinterpret_cast<uint16_t *>(io), static_cast<tmsize_t>(bytes / 2));
    } else if (page->bits == 32) {
        TIFFSwabArrayOfLong(reinterpret_cast<uint32_t *>(io), static_cast<tmsize_t>(bytes / 4));
    }
}

// Bytes rows take at most in a run, where a row is smaller.
constexpr size_t run_bytes_max = size_t{1} << 20;

// Room for a run of rows of bytes each.
unsigned char *run_room(tiff_state *state, size_t bytes)
{
    size_t capacity = bytes > run_bytes_max ? bytes : run_bytes_max - run_bytes_max % bytes;
    if (state->run_capacity < capacity) {
        std::free(state->run);
        state->run_capacity = 0;
        if ((state->run = static_cast<unsigned char *>(std::malloc(capacity))) == nullptr) {
            img_error("Out of memory for a strip of the TIFF image");
        }
        state->run_capacity = capacity;
    }
    return state->run;
}

// Row r of an uncompressed page of contiguous strips, read from the file
// as it lies there, a run of the strip's rows at a time: libtiff would read
// a whole strip before its first row (older files hold the whole image in
// one strip), and copy each row once more.
const unsigned char *read_raw_row(tiff_state *state, const tiff_page *page, uint32_t r)
{
    TIFF *tif = state->tif;
    uint64_t bytes = TIFFScanlineSize64(tif);
    uint32_t strip = r / page->rows_per_strip;
    int failed = 0;
    uint64_t offset = TIFFGetStrileOffsetWithErr(tif, strip, &failed) + (r % page->rows_per_strip) * bytes;
    if (failed != 0) {
        tiff_settle(state);
        img_error("The TIFF input is damaged: row %u of page %d cannot be read", r + 1, state->page + 1);
    }
    if (state->run == nullptr || offset < state->run_at || offset + bytes > state->run_at + state->run_bytes) {
        // The strip's size was checked against the file and its rows.
        unsigned char *room = run_room(state, bytes);
        uint32_t in_strip = page->rows_per_strip - r % page->rows_per_strip;
        uint32_t in_page = page->height - r;
        uint64_t rows = in_strip < in_page ? in_strip : in_page;
        rows = rows < state->run_capacity / bytes ? rows : state->run_capacity / bytes;
        size_t want = static_cast<size_t>(rows * bytes);
        size_t got = 0;
        int fd = fileno(state->file);
        while (got < want) {
            ssize_t n = pread(fd, room + got, want - got, static_cast<off_t>(offset + got));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                img_error("The TIFF input is damaged: a directory or a tag's values lie past the end of the file");
            }
            got += static_cast<size_t>(n);
        }
        state->run_at = offset;
        state->run_bytes = got;
    }
    unsigned char *row = state->run + (offset - state->run_at);
    if (page->fill_order == FILLORDER_LSB2MSB && page->bits < 8) {
        TIFFReverseBits(row, static_cast<tmsize_t>(bytes));
    }
    swab_to_native(state, page, row, bytes);
    return row;
}

// Where an uncompressed page's row r is packed: a run of the strip's rows,
// written with libtiff's raw append as it fills or the strip ends.
bool writes_raw(const tiff_page *page)
{
    return page->compression == COMPRESSION_NONE && !page->tiled && tiff_planes_of(page) == 1 &&
           page->fill_order != FILLORDER_LSB2MSB;
}

void flush_run(tiff_state *state)
{
    if (state->run_bytes == 0) {
        return;
    }
    // In the file's byte order, as TIFFWriteScanline would swab them.
    if (state->layout.big_endian != (std::endian::native == std::endian::big)) {
        if (state->bits == 16) {
            TIFFSwabArrayOfShort(reinterpret_cast<uint16_t *>(state->run), static_cast<tmsize_t>(state->run_bytes / 2));
        } else if (state->bits == 32) {
            TIFFSwabArrayOfLong(reinterpret_cast<uint32_t *>(state->run), static_cast<tmsize_t>(state->run_bytes / 4));
        }
    }
    if (TIFFWriteRawStrip(state->tif, state->run_strip, state->run, static_cast<tmsize_t>(state->run_bytes)) < 0) {
        tiff_settle(state);
        img_error("Cannot write the TIFF output: a strip of page %d", state->page + 1);
    }
    state->run_bytes = 0;
}

// Undoes the horizontal predictor: each sample was stored as its
// difference from the sample a pixel before it.
template <typename sample>
void accumulate(unsigned char *row, size_t samples, size_t stride)
{
    sample *s = reinterpret_cast<sample *>(row);
    for (size_t i = stride; i < samples; i++) {
        s[i] = static_cast<sample>(s[i] + s[i - stride]);
    }
}

// Row r of a page decoded here.
bool read_decoded_row(tiff_state *state, const tiff_page *page, uint32_t r, unsigned char *io)
{
    TIFF *tif = state->tif;
    if (r % page->rows_per_strip == 0) {
        uint32_t strip = r / page->rows_per_strip;
        if (state->strips == nullptr) {
            state->strips = tiff_strip_decoder_new();
        }
        int failed = 0;
        uint64_t offset = TIFFGetStrileOffsetWithErr(tif, strip, &failed);
        uint64_t bytes = TIFFGetStrileByteCountWithErr(tif, strip, &failed);
        if (failed != 0) {
            tiff_settle(state);
            img_error("The TIFF input is damaged: row %u of page %d cannot be read", r + 1, state->page + 1);
        }
        tiff_strip_decoder_start(state->strips, state->file, offset, bytes, page->compression != COMPRESSION_LZW);
    }
    size_t bytes = static_cast<size_t>(TIFFScanlineSize64(tif));
    tiff_strip_decoder_row(state->strips, io, bytes);
    swab_to_native(state, page, io, bytes);
    if (page->predictor == PREDICTOR_HORIZONTAL) {
        size_t samples = bytes / (page->bits / 8);
        if (page->bits == 8) {
            accumulate<uint8_t>(io, samples, page->samples);
        } else if (page->bits == 16) {
            accumulate<uint16_t>(io, samples, page->samples);
        } else {
            accumulate<uint32_t>(io, samples, page->samples);
        }
    }
    return true;
}

// The bytes of row r of plane p of the current page, for the columns of
// tile t (all columns for strips), and how many of them.
const unsigned char *page_row_bytes(tiff_state *state, const tiff_page *page, uint32_t p, uint32_t r, uint32_t t,
                                    unsigned char *io, uint32_t *columns)
{
    if (page->tiled) {
        uint32_t left = page->width - t * page->tile_width;
        *columns = left < page->tile_width ? left : page->tile_width;
        return held_row(state, page, p, r, t);
    }
    *columns = page->width;
    if (tiff_strips_held(state->tif, page)) {
        return held_row(state, page, p, r, 0);
    }
    if (page->compression == COMPRESSION_NONE) {
        return read_raw_row(state, page, r);
    }
    if (!state->libtiff_rows) {
        if (read_decoded_row(state, page, r, io)) {
            return io;
        }
        state->libtiff_rows = true;
    }
    if (TIFFReadScanline(state->tif, io, r, 0) < 0) {
        tiff_settle(state);
        img_error("The TIFF input is damaged: row %u of page %d cannot be read", r + 1, state->page + 1);
    }
    return io;
}

// Zeros the part of a tile past the page's last column or row, which the
// reader left as the input had it: another writer's padding (vips and
// ImageMagick leave other pixels there), which the operation never saw,
// and which beside the new pixels would cost more than zeros. Zeros are
// what libtiff's own writers and GDAL pad with; repeating the last row
// instead was 1.3 to 1.8% larger with LZW and the horizontal predictor.
void pad_tile(tiff_state *state, const tiff_page *page, unsigned char *tile, uint32_t columns, uint32_t rows)
{
    size_t row_bytes = static_cast<size_t>(TIFFTileRowSize64(state->tif));
    if (row_bytes == 0) {
        return;
    }
    uint64_t tile_rows = TIFFTileSize64(state->tif) / row_bytes;
    uint32_t length = tile_rows < page->tile_length ? static_cast<uint32_t>(tile_rows) : page->tile_length;
    uint32_t in_pixel = tiff_planes_of(page) > 1 ? 1 : page->samples;
    size_t used = (static_cast<size_t>(columns) * in_pixel * state->bits + 7) / 8;
    for (uint32_t y = 0; y < rows && y < length && used < row_bytes; y++) {
        std::memset(tile + y * row_bytes + used, 0, row_bytes - used);
    }
    for (uint32_t y = rows; y < length; y++) {
        std::memset(tile + y * row_bytes, 0, row_bytes);
    }
}

// Writes what is held once its last row is in: a strip of each plane, or
// a row of tiles.
void write_held(tiff_state *state, const tiff_page *page, uint32_t r)
{
    TIFF *tif = state->tif;
    uint32_t planes = tiff_planes_of(page);
    bool last = r + 1 == page->height;
    if (page->tiled) {
        if ((r + 1) % page->tile_length != 0 && !last) {
            return;
        }
        uint32_t top = r - r % page->tile_length;
        uint32_t across = (page->width + page->tile_width - 1) / page->tile_width;
        for (uint32_t p = 0; p < planes; p++) {
            for (uint32_t t = 0; t < across; t++) {
                unsigned char *from = held_of(state) + (static_cast<uint64_t>(p) * across + t) * TIFFTileSize64(tif);
                uint32_t columns = page->width - t * page->tile_width;
                uint32_t rows = r + 1 - top;
                if (state->shares_held && (columns < page->tile_width || rows < page->tile_length)) {
                    pad_tile(state, page, from, columns < page->tile_width ? columns : page->tile_width, rows);
                }
                if (TIFFWriteTile(tif, from, t * page->tile_width, top, 0, static_cast<uint16_t>(p)) < 0) {
                    tiff_settle(state);
                    img_error("Cannot write the TIFF output: a tile of page %d", state->page + 1);
                }
            }
        }
        if (!state->shares_held) {
            std::memset(state->held, 0, state->held_bytes);
        }
        return;
    }
    if ((r + 1) % page->rows_per_strip != 0 && !last) {
        return;
    }
    uint32_t top = r - r % page->rows_per_strip;
    uint32_t rows = r + 1 - top;
    for (uint32_t p = 0; p < planes; p++) {
        uint32_t strip = TIFFComputeStrip(tif, top, static_cast<uint16_t>(p));
        if (TIFFWriteEncodedStrip(tif, strip, held_of(state) + p * TIFFStripSize64(tif),
                                  static_cast<tmsize_t>(TIFFVStripSize64(tif, rows))) < 0) {
            tiff_settle(state);
            img_error("Cannot write the TIFF output: a strip of page %d", state->page + 1);
        }
    }
}

}  // namespace

namespace tessel_internal {

// Whether the page's strips are read and written whole, as a strip of
// every plane is: separate planes, and Deflate strips of at most 8 MiB,
// whose whole strips libtiff codes with libdeflate, twice as fast as the
// zlib it codes rows with (measured on 8000 x 6000, 16-bit gray, strips of
// 64 rows: 1.7 s against 3.6 for the read and write).
bool tiff_strips_held(TIFF *tif, const tiff_page *page)
{
    if (page->tiled) {
        return false;
    }
    bool deflate = page->compression == COMPRESSION_ADOBE_DEFLATE || page->compression == COMPRESSION_DEFLATE;
    return tiff_planes_of(page) > 1 || (deflate && TIFFStripSize64(tif) <= decoded_here_bytes);
}

uint32_t tiff_planes_of(const tiff_page *page)
{
    return page->planar == PLANARCONFIG_SEPARATE ? page->samples : 1;
}

void tiff_release_held(tiff_state *state)
{
    std::free(state->run);
    state->run = nullptr;
    state->run_capacity = 0;
    state->run_bytes = 0;
    state->shares_held = false;
    std::free(state->held);
    state->held = nullptr;
    state->held_bytes = 0;
}

// Room for a strip of every plane or a row of tiles, as the page needs.
void tiff_hold_for_page(tiff_state *state, const tiff_page *page)
{
    tiff_release_held(state);
    uint32_t planes = tiff_planes_of(page);
    uint64_t bytes = 0;
    if (page->tiled) {
        uint64_t across = (page->width + page->tile_width - 1) / page->tile_width;
        bytes = across * planes * TIFFTileSize64(state->tif);
    } else if (tiff_strips_held(state->tif, page)) {
        bytes = planes * TIFFStripSize64(state->tif);
    } else {
        return;  // a contiguous strip is read and written row by row
    }
    // The writer puts each row where the reader took it from, once taken:
    // the same tiles or strips, of the same samples but for a palette's.
    state->shares_held = state->base.writer && !state->palette;
    if (state->shares_held) {
        return;
    }
    if (bytes == 0 || bytes > held_bytes_max) {
        img_error("A %s of the TIFF image needs more than the %llu MiB allowed",
                  page->tiled ? "row of tiles" : "strip of separate planes",
                  static_cast<unsigned long long>(held_bytes_max >> 20));
    }
    state->held = static_cast<unsigned char *>(std::calloc(bytes, 1));
    if (state->held == nullptr) {
        img_error("Out of memory for a strip of the TIFF image");
    }
    state->held_bytes = bytes;
}

bool tiff_go_to_page(tiff_state *state, int index)
{
    return TIFFSetSubDirectory(state->tif, state->pages[index].directory_offset) != 0;
}

// Makes page index libtiff's current page again; what is held stays.
void tiff_set_input_page(tiff_state *state, int index)
{
    if (!tiff_go_to_page(state, index)) {
        tiff_settle(state);
        img_error("The TIFF input is damaged: page %d cannot be read", index + 1);
    }
    const tiff_page *page = &state->pages[index];
    if (page->compression == COMPRESSION_JPEG && page->photometric == PHOTOMETRIC_YCBCR) {
        TIFFSetField(state->tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
}

void tiff_open_input_page(tiff_state *state, int index)
{
    tiff_set_input_page(state, index);
    // Decided once a page: its strips' size does not change from row to row.
    state->libtiff_rows = !decoded_here(state, &state->pages[index]);
    tiff_hold_for_page(state, &state->pages[index]);
}

// Reads what holds row r of the current page, where it is not already held.
void tiff_read_held(tiff_state *state, const tiff_page *page, uint32_t r)
{
    TIFF *tif = state->tif;
    uint32_t planes = tiff_planes_of(page);
    if (page->tiled) {
        if (r % page->tile_length != 0) {
            return;
        }
        uint32_t across = (page->width + page->tile_width - 1) / page->tile_width;
        for (uint32_t p = 0; p < planes; p++) {
            for (uint32_t t = 0; t < across; t++) {
                unsigned char *to = state->held + (static_cast<uint64_t>(p) * across + t) * TIFFTileSize64(tif);
                if (TIFFReadTile(tif, to, t * page->tile_width, r, 0, static_cast<uint16_t>(p)) < 0) {
                    tiff_settle(state);
                    img_error("The TIFF input is damaged: a tile of page %d cannot be read", state->page + 1);
                }
            }
        }
        return;
    }
    if (!tiff_strips_held(tif, page) || r % page->rows_per_strip != 0) {
        return;  // a contiguous strip is read row by row
    }
    for (uint32_t p = 0; p < planes; p++) {
        uint32_t strip = TIFFComputeStrip(tif, r, static_cast<uint16_t>(p));
        if (TIFFReadEncodedStrip(tif, strip, state->held + p * TIFFStripSize64(tif), -1) < 0) {
            tiff_settle(state);
            img_error("The TIFF input is damaged: a strip of page %d cannot be read", state->page + 1);
        }
    }
}

// Row r of the current page into samples (width x depth, the page's own
// columns first, zeros after them).
void tiff_read_page_row(tiff_state *state, const tiff_page *page, uint32_t r, unsigned char *io, img_sample *samples,
                   uint32_t width)
{
    uint32_t planes = tiff_planes_of(page);
    uint32_t in_pixel = planes > 1 ? 1 : page->samples;
    uint32_t across = page->tiled ? (page->width + page->tile_width - 1) / page->tile_width : 1;
    // Every sample of the page's own columns is written below; the zeros
    // are for the columns past a narrower page's.
    std::memset(samples + static_cast<size_t>(page->width) * state->depth, 0,
                static_cast<size_t>(width - page->width) * state->depth * sizeof(img_sample));
    // A palette's indices go to the row's last third, and are replaced by
    // their colors from the first pixel on, which never overtakes them.
    img_sample *indices = samples + 2 * static_cast<size_t>(page->width);
    for (uint32_t p = 0; p < planes; p++) {
        for (uint32_t t = 0; t < across; t++) {
            uint32_t columns = 0;
            const unsigned char *bytes = page_row_bytes(state, page, p, r, t, io, &columns);
            size_t first = static_cast<size_t>(t) * (page->tiled ? page->tile_width : 0);
            if (state->palette) {
                unpack(bytes, page->bits, columns, indices + first, 1);
            } else {
                unpack(bytes, page->bits, static_cast<size_t>(columns) * in_pixel, samples + first * state->depth + p,
                       planes > 1 ? state->depth : 1);
            }
        }
    }
    if (state->palette) {
        size_t entries = size_t{1} << page->bits;
        state->indices_page = state->page;
        state->indices_row = r;
        for (uint32_t x = 0; x < page->width; x++) {
            size_t i = indices[x];
            state->indices[x] = static_cast<uint16_t>(i);
            for (int c = 0; c < 3; c++) {
                uint16_t v = i < entries ? state->colormap[c][i] : 0;
                samples[3 * static_cast<size_t>(x) + static_cast<size_t>(c)] =
                    state->colormap_16 ? v : static_cast<img_sample>(v >> 8);
            }
        }
    }
    if (page->photometric == PHOTOMETRIC_MINISWHITE) {
        // Brightness reaches the operations, as in bitmaps.
        img_sample max = page->bits == 32 ? UINT32_MAX : (img_sample{1} << page->bits) - 1;
        for (size_t i = 0; i < static_cast<size_t>(page->width) * state->depth; i++) {
            samples[i] = max - samples[i];
        }
    }
}

void tiff_write_page_row(tiff_state *state, const tiff_page *page, uint32_t r, const img_desc *desc, row_block *block)
{
    uint32_t planes = tiff_planes_of(page);
    uint32_t in_pixel = planes > 1 ? 1 : state->depth;
    img_sample *samples = block->samples;
    img_sample all = 0;
    if (page->photometric == PHOTOMETRIC_MINISWHITE) {
        // Checked first, so that the inversion below cannot wrap.
        for (size_t i = 0; i < static_cast<size_t>(page->width) * state->depth; i++) {
            all |= samples[i];
        }
        check_samples(desc, block, all);
        for (size_t i = 0; i < static_cast<size_t>(page->width) * state->depth; i++) {
            samples[i] = desc->max_sample - samples[i];
        }
    }
    all = 0;
    bool raw = writes_raw(page);
    size_t row_bytes = raw ? static_cast<size_t>(TIFFScanlineSize64(state->tif)) : 0;
    for (uint32_t p = 0; p < planes; p++) {
        if (page->tiled) {
            uint32_t across = (page->width + page->tile_width - 1) / page->tile_width;
            for (uint32_t t = 0; t < across; t++) {
                uint32_t columns = page->width - t * page->tile_width;
                columns = columns < page->tile_width ? columns : page->tile_width;
                all |= pack(samples + static_cast<size_t>(t) * page->tile_width * state->depth + p,
                            planes > 1 ? state->depth : 1, state->bits, static_cast<size_t>(columns) * in_pixel,
                            held_row(state, page, p, r, t));
            }
            continue;
        }
        unsigned char *bytes = raw                                   ? run_room(state, row_bytes) + state->run_bytes
                               : tiff_strips_held(state->tif, page) ? held_row(state, page, p, r, 0)
                                                                    : block->io;
        all |= pack(samples + p, planes > 1 ? state->depth : 1, state->bits, static_cast<size_t>(page->width) * in_pixel,
                    bytes);
    }
    if (page->photometric != PHOTOMETRIC_MINISWHITE) {
        check_samples(desc, block, all);
    }
    if (raw) {
        state->run_strip = r / page->rows_per_strip;
        state->run_bytes += row_bytes;
        bool strip_ends = (r + 1) % page->rows_per_strip == 0 || r + 1 == page->height;
        if (strip_ends || state->run_bytes + row_bytes > state->run_capacity) {
            flush_run(state);
        }
    } else if (!page->tiled && !tiff_strips_held(state->tif, page)) {
        if (TIFFWriteScanline(state->tif, block->io, r, 0) < 0) {
            tiff_settle(state);
            img_error("Cannot write the TIFF output: row %u of page %d", r + 1, state->page + 1);
        }
    } else {
        write_held(state, page, r);
    }
}

}  // namespace tessel_internal
