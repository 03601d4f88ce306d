// TIFF's LZW and Deflate strips decoded a row at a time, their coded bytes
// read from the file a piece at a time: libtiff (built, as Debian builds
// it, without chunky strip reading) holds a whole coded strip before its
// first row, 12 MB and more for a strip of 256 rows of 16-bit color.
#include "tessel/formats/tiff/codec.h"

#include <cstdlib>
#include <cstring>
#include <zlib.h>

using namespace tessel_internal;

namespace {

constexpr size_t piece_bytes = size_t{1} << 16;
constexpr int lzw_clear = 256;
constexpr int lzw_end = 257;
constexpr int lzw_first_free = 258;
constexpr int lzw_codes = 4096;

// A string of the table: the string it extends by one byte, that byte,
// the string's first byte and its length; side by side, as each is read
// with the others.
struct lzw_entry {
    uint16_t prefix;
    uint8_t suffix;
    uint8_t first;
    uint16_t length;
};

}  // namespace

namespace tessel_internal {

struct tiff_strip_decoder {
    FILE *file;
    uint64_t next;  // the file offset of the coded bytes not yet read
    uint64_t left;
    unsigned char piece[piece_bytes];
    size_t at;
    size_t end;
    bool deflate;
    z_stream z;
    bool z_started;
    // LZW: the table, the bits not yet used, and the rest of a string that
    // did not fit the row it was decoded for.
    uint64_t bits;
    int count;
    int width;
    int free_code;
    int old_code;
    bool compat;  // old-style LZW: codes packed least significant bit first, widened a code later
    lzw_entry table[lzw_codes];
    uint8_t pending[lzw_codes];
    size_t pending_at;
    size_t pending_end;
};

}  // namespace tessel_internal

namespace {

[[noreturn]] void fail_strip(const char *why)
{
    img_error("The TIFF input is damaged: a strip %s", why);
}

// The next piece of coded bytes; false at the end of the strip.
bool refill(tiff_strip_decoder *d)
{
    if (d->left == 0) {
        return false;
    }
    size_t n = d->left < piece_bytes ? static_cast<size_t>(d->left) : piece_bytes;
    if (fseeko(d->file, static_cast<off_t>(d->next), SEEK_SET) != 0 || std::fread(d->piece, 1, n, d->file) != n) {
        fail_strip("lies past the end of the file");
    }
    d->next += n;
    d->left -= n;
    d->at = 0;
    d->end = n;
    return true;
}

void reset_table(tiff_strip_decoder *d)
{
    d->width = 9;
    d->free_code = lzw_first_free;
    d->old_code = -1;
}

// The string of code, n bytes, written backwards from its end at to.
inline void write_string(const lzw_entry *table, int code, unsigned char *to, size_t n)
{
    unsigned char *p = to + n;
    for (int c = code; p != to; c = table[c].prefix) {
        *--p = table[c].suffix;
    }
}

void lzw_row(tiff_strip_decoder *d, unsigned char *out, size_t bytes)
{
    size_t done = 0;
    size_t carried = d->pending_end - d->pending_at;
    if (carried > 0) {
        size_t now = carried < bytes ? carried : bytes;
        std::memcpy(out, d->pending + d->pending_at, now);
        d->pending_at += now;
        done = now;
    }
    // The hot state in locals, written back when the row is done.
    uint64_t bits = d->bits;
    int count = d->count;
    lzw_entry *table = d->table;
    int width = d->width;
    int free_code = d->free_code;
    int old_code = d->old_code;
    bool compat = d->compat;
    // TIFF's LZW widens its codes one code early; the old LZW of early
    // writers as the codes' width says.
    int widen_early = compat ? 0 : 1;
    while (done < bytes) {
        while (count < width) {
            if (d->at == d->end && !refill(d)) {
                fail_strip("ends before its rows");
            }
            if (compat) {
                bits |= static_cast<uint64_t>(d->piece[d->at++]) << count;
            } else {
                bits = bits << 8 | d->piece[d->at++];
            }
            count += 8;
        }
        int code = 0;
        if (compat) {
            code = static_cast<int>(bits & ((uint64_t{1} << width) - 1));
            bits >>= width;
        } else {
            code = static_cast<int>(bits >> (count - width)) & ((1 << width) - 1);
        }
        count -= width;
        if (code == lzw_clear) {
            width = 9;
            free_code = lzw_first_free;
            old_code = -1;
            continue;
        }
        if (code == lzw_end) {
            fail_strip("ends before its rows");
        }
        if (old_code >= 0) {
            if (code > free_code || code >= lzw_codes) {
                fail_strip("has an LZW code that is not yet defined");
            }
            if (free_code < lzw_codes) {
                // A code not yet in the table is the old string and its own first byte.
                const lzw_entry &old = table[old_code];
                uint8_t first = code == free_code ? old.first : table[code].first;
                table[free_code] = {static_cast<uint16_t>(old_code), first, old.first,
                                    static_cast<uint16_t>(old.length + 1)};
                free_code++;
                if (free_code == (1 << width) - widen_early && width < 12) {
                    width++;
                }
            }
        } else if (code > 255) {
            fail_strip("has an LZW code that is not yet defined");
        }
        size_t n = table[code].length;
        if (n <= bytes - done) {
            write_string(table, code, out + done, n);
            done += n;
        } else {
            // The rest of the string waits for the next row.
            write_string(table, code, d->pending, n);
            size_t now = bytes - done;
            std::memcpy(out + done, d->pending, now);
            d->pending_at = now;
            d->pending_end = n;
            done = bytes;
        }
        old_code = code;
    }
    d->bits = bits;
    d->count = count;
    d->width = width;
    d->free_code = free_code;
    d->old_code = old_code;
}

void deflate_row(tiff_strip_decoder *d, unsigned char *out, size_t bytes)
{
    z_stream *z = &d->z;
    z->next_out = out;
    z->avail_out = static_cast<uInt>(bytes);
    while (z->avail_out > 0) {
        if (z->avail_in == 0) {
            if (!refill(d)) {
                fail_strip("ends before its rows");
            }
            z->next_in = d->piece;
            z->avail_in = static_cast<uInt>(d->end);
        }
        int status = inflate(z, Z_NO_FLUSH);
        if (status == Z_STREAM_END && z->avail_out > 0) {
            fail_strip("ends before its rows");
        }
        if (status != Z_OK && status != Z_STREAM_END) {
            img_error("The TIFF input is damaged: a strip does not inflate (%s)", z->msg != nullptr ? z->msg : "zlib");
        }
    }
}

}  // namespace

namespace tessel_internal {

tiff_strip_decoder *tiff_strip_decoder_new(void)
{
    tiff_strip_decoder *d = static_cast<tiff_strip_decoder *>(std::calloc(1, sizeof(tiff_strip_decoder)));
    if (d == nullptr) {
        img_error("Out of memory for the TIFF image");
    }
    for (int c = 0; c < 256; c++) {
        d->table[c] = {0, static_cast<uint8_t>(c), static_cast<uint8_t>(c), 1};
    }
    return d;
}

bool tiff_strip_decoder_start(tiff_strip_decoder *d, FILE *file, uint64_t offset, uint64_t bytes, bool deflate)
{
    d->file = file;
    d->next = offset;
    d->left = bytes;
    d->at = d->end = 0;
    d->deflate = deflate;
    d->pending_at = d->pending_end = 0;
    if (deflate) {
        if (d->z_started) {
            inflateEnd(&d->z);
            d->z_started = false;
        }
        std::memset(&d->z, 0, sizeof d->z);
        if (inflateInit(&d->z) != Z_OK) {
            img_error("Out of memory for the TIFF image");
        }
        d->z_started = true;
        return true;
    }
    d->bits = 0;
    d->count = 0;
    reset_table(d);
    // The old LZW of early TIFF writers packs codes the other way round,
    // and starts as no TIFF 6 strip can: its clear code, low bits first.
    refill(d);
    d->compat = d->end >= 2 && d->piece[0] == 0 && (d->piece[1] & 1) != 0;
    return true;
}

void tiff_strip_decoder_row(tiff_strip_decoder *d, unsigned char *out, size_t bytes)
{
    if (d->deflate) {
        deflate_row(d, out, bytes);
    } else {
        lzw_row(d, out, bytes);
    }
}

void tiff_strip_decoder_free(tiff_strip_decoder *d)
{
    if (d != nullptr && d->z_started) {
        inflateEnd(&d->z);
    }
    std::free(d);
}

}  // namespace tessel_internal
