/*
 * Builds BMP, icon and cursor bytes from a recipe and reads BMP bytes back, sharing nothing but
 * small little-endian helpers. make first works out a grid of pixel values, then turns it into
 * padded rows or, through rle, into run-length codes, and finally lays headers, masks, palette and
 * gap in front of them. decode goes the other way and returns the stored values, so that a picture
 * can be compared pixel by pixel. icon_entry reuses make's bytes without the 14-byte file header
 * and adds a mask, and make_icon puts a directory before such entries.
 */
#include "bmp_fixture.h"

#include <cstring>
#include <stdexcept>

namespace bmp_fixture {

namespace {

// Writes the low 16 bits, low byte first. The string must already reach past at + 1, as nothing
// here grows it.
void put16(std::string &s, size_t at, uint32_t v)
{
    s[at] = static_cast<char>(v);
    s[at + 1] = static_cast<char>(v >> 8);
}

void put32(std::string &s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        s[at + i] = static_cast<char>(v >> (8 * i));
    }
}

uint32_t get16(const std::string &s, size_t at)
{
    // The casts to uint8_t keep bytes of 0x80 and up from being sign-extended into the upper bits.
    // at() throws std::out_of_range when the data is too short.
    return static_cast<uint8_t>(s.at(at)) | static_cast<uint8_t>(s.at(at + 1)) << 8;
}

uint32_t get32(const std::string &s, size_t at)
{
    return get16(s, at) | get16(s, at + 2) << 16;
}

uint32_t rows_of(const recipe &r)
{
    return static_cast<uint32_t>(r.height < 0 ? -r.height : r.height);
}

// Runs of one index, single pixels between, and index 0 in a stretch of
// every fifth row, for the RLE coder's delta.
uint32_t index_at(uint32_t x, uint32_t y, uint32_t entries)
{
    // Zeros for x from 2 to 8, seven in a row. rle codes them as a delta only when a pixel other
    // than 0 follows in the same row.
    if (y % 5 == 2 && x >= 2 && x < 9) {
        return 0;
    }
    // Groups of four pixels alternate between one repeated index and steps of 7. With 256 entries,
    // row 0 begins 0 0 0 0, 28 35 42 49, 2 2 2 2.
    uint32_t v = (x / 4) % 2 == 0 ? (x / 4 + y) : (x * 7 + y * 3);
    return v % entries;
}

// A field's value, over its whole range across the picture.
uint32_t field_at(uint32_t x, uint32_t y, uint32_t f, uint32_t bits)
{
    // Worked out in 64 bits so that a field of 32 bits has a defined shift and a modulus of 2^32.
    uint64_t top = (uint64_t{1} << bits) - 1;
    return static_cast<uint32_t>((uint64_t{x} * 37 + y * 101 + f * 59 + x * y * 13) % (top + 1));
}

}  // namespace

std::string make(const recipe &r)
{
    uint32_t rows = rows_of(r);
    bool core = r.header == 12;
    uint32_t entry_bytes = core ? 3 : 4;
    bool fields = r.compression == 3 || r.compression == 6;
    // A 40-byte header has no room for the masks, so they follow it: three take 12 bytes, four
    // take 16. Longer headers hold them inside and add nothing here.
    uint32_t mask_bytes = fields && r.header == 40 ? (r.compression == 6 ? 16 : 12) : 0;
    uint32_t entries = 0;
    // Up to 8 bits a palette is required, and a count of 0 stands for the full 2^bits entries.
    // Above that a palette is optional, and 0 means none.
    if (r.bits <= 8) {
        entries = r.colors_used != 0 ? r.colors_used : 1u << r.bits;
    } else {
        entries = r.colors_used;
    }
    // With the default recipe this is 14 + 40 = 54. A full 8-bit palette adds 256 * 4 bytes, which
    // gives 1078.
    uint32_t offset = 14 + r.header + mask_bytes + entries * entry_bytes + r.gap;
    // The pixels, stored order.
    std::vector<std::vector<uint32_t>> values(rows);
    for (uint32_t y = 0; y < rows; y++) {
        for (uint32_t x = 0; x < r.width; x++) {
            uint32_t v = 0;
            if (r.bits <= 8) {
                v = index_at(x, y, entries);
            } else if (r.bits == 24 || (r.bits == 32 && !fields)) {
                v = field_at(x, y, 0, 8) | field_at(x, y, 1, 8) << 8 | field_at(x, y, 2, 8) << 16;
                if (r.bits == 32) {
                    v |= (x + y) % 3 == 0 ? 0xff000000u : 0;  // an X byte that is not all zeros
                }
            } else {
                uint32_t masks[4] = {r.masks[0], r.masks[1], r.masks[2], r.masks[3]};
                // Without bit fields only 16-bit pixels get here, and their layout is 5-5-5 with
                // no alpha.
                if (!fields) {
                    masks[0] = 0x7c00;
                    masks[1] = 0x3e0;
                    masks[2] = 0x1f;
                    masks[3] = 0;
                }
                for (uint32_t f = 0; f < 4; f++) {
                    // An absent field has mask 0, for which __builtin_ctz is undefined. For 0x3e0
                    // the shift is 5 and the width 5 bits.
                    if (masks[f] != 0) {
                        uint32_t shift = static_cast<uint32_t>(__builtin_ctz(masks[f]));
                        uint32_t bits = static_cast<uint32_t>(__builtin_popcount(masks[f]));
                        v |= field_at(x, y, f, bits) << shift;
                    }
                }
                if (!fields && (x + y) % 2 == 0) {
                    v |= 0x8000;  // the unused top bit of 5-5-5, kept
                }
            }
            values[y].push_back(v);
        }
    }
    std::string pixels;
    // Rows are padded to a multiple of 4 bytes: 13 pixels of 24 bits are 312 bits, 39 bytes,
    // stored as 40.
    uint64_t row_bytes = (uint64_t{r.width} * r.bits + 31) / 32 * 4;
    if (r.compression == 1 || r.compression == 2) {
        pixels = rle(values, r.compression == 2);
    } else {
        for (uint32_t y = 0; y < rows; y++) {
            std::string row(row_bytes, '\0');
            for (uint32_t x = 0; x < r.width; x++) {
                uint32_t v = values[y][x];
                if (r.bits <= 8) {
                    uint32_t per = 8 / r.bits;
                    // The leftmost pixel takes the highest bits of its byte. At 4 bits, x = 0 is
                    // shifted by 4 and x = 1 by 0.
                    row[x / per] = static_cast<char>(row[x / per] | v << (8 - r.bits * (x % per + 1)));
                } else {
                    for (uint32_t b = 0; b < r.bits / 8; b++) {
                        row[x * (r.bits / 8) + b] = static_cast<char>(v >> (8 * b));
                    }
                }
            }
            pixels += row;
        }
    }
    // Starts as zeros, so a header field that is not written below reads as 0.
    std::string f(offset, '\0');
    f[0] = 'B';
    f[1] = 'M';
    put32(f, 2, static_cast<uint32_t>(offset + pixels.size() + r.tail.size()));
    put32(f, 6, 0x0badf00d);  // the reserved words, which are kept
    put32(f, 10, offset);
    put32(f, 14, r.header);
    // The 12-byte header has 16-bit dimensions and no sign for the row order, so it gets the plain
    // row count.
    if (core) {
        put16(f, 18, r.width);
        put16(f, 20, rows);
        put16(f, 22, 1);
        put16(f, 24, r.bits);
    } else {
        put32(f, 18, r.width);
        put32(f, 22, static_cast<uint32_t>(r.height));
        put16(f, 26, 1);
        put16(f, 28, r.bits);
        // Each field is written only if the header is long enough to hold it. Otherwise it would
        // land in the masks, palette or pixels that follow.
        if (r.header >= 20) {
            put32(f, 30, r.compression);
        }
        if (r.header >= 24) {
            put32(f, 34, static_cast<uint32_t>(pixels.size()));
        }
        if (r.header >= 32) {
            put32(f, 38, 2835);  // 72 dpi
            put32(f, 42, 3780);
        }
        if (r.header >= 40) {
            put32(f, 46, r.colors_used);
            put32(f, 50, entries / 2);  // important colors
        }
        if (fields) {
            // The masks start at file offset 54 in either case, right after a 40-byte header or as
            // the next fields of a longer one. A header of 52 bytes has room for three, one of 56
            // for four.
            uint32_t count = r.header == 40 ? mask_bytes / 4 : r.header >= 56 ? 4 : 3;
            for (uint32_t m = 0; m < count; m++) {
                put32(f, 54 + 4 * m, r.masks[m]);
            }
        }
        if (r.header >= 108) {
            put32(f, 14 + 56, 0x73524742);  // 'sRGB'
            for (int i = 0; i < 9; i++) {
                put32(f, 14 + 60 + 4 * i, 0x1000u * static_cast<uint32_t>(i + 1));  // endpoints, kept
            }
        }
        if (r.header >= 124) {
            put32(f, 14 + 108, 4);  // intent
            if (!r.tail.empty()) {
                put32(f, 14 + 56, 0x4d424544);  // 'MBED'
                // The profile's position counts from the start of the info header, not of the
                // file, hence the 14 taken off.
                put32(f, 14 + 112, static_cast<uint32_t>(offset - 14 + pixels.size()));
                put32(f, 14 + 116, static_cast<uint32_t>(r.tail.size()));
            }
        }
    }
    if (r.header > 40 && r.header < 52) {
        // OS/2 2.x's own fields after the first 40 bytes: units, recording, halftoning.
        for (uint32_t i = 40; i < r.header; i++) {
            f[14 + i] = static_cast<char>(i % 3 == 0 ? 1 : 0);
        }
    }
    size_t palette_at = 14 + r.header + mask_bytes;
    for (uint32_t i = 0; i < entries; i++) {
        size_t e = palette_at + i * entry_bytes;
        f[e] = static_cast<char>(i * 5 + 1);                // blue
        // Green alone differs between any two of up to 256 entries, so a wrong index shows as a
        // wrong color. Entry 1 is blue 6, green 254, red 127.
        f[e + 1] = static_cast<char>(255 - i);              // green
        f[e + 2] = static_cast<char>((i * 97 + 30) % 256);  // red
        if (!core) {
            f[e + 3] = static_cast<char>(i % 2);  // reserved, kept
        }
    }
    for (uint32_t i = 0; i < r.gap; i++) {
        f[offset - r.gap + i] = static_cast<char>(0xa0 + i % 16);
    }
    return f + pixels + r.tail;
}

// Codes each row from left to right, trying at every position a delta over zeros, then a run, then
// an absolute stretch, then a single pixel. At least one row is needed, because the end code
// replaces the last row's end-of-line code. With four set, indices must fit in 4 bits.
std::string rle(const std::vector<std::vector<uint32_t>> &rows, bool four)
{
    std::string out;
    auto code = [&](uint32_t a, uint32_t b) {
        out += static_cast<char>(a);
        out += static_cast<char>(b);
    };
    for (const std::vector<uint32_t> &row : rows) {
        size_t width = row.size();
        size_t x = 0;
        while (x < width) {
            // A stretch of zeros of 4 or more inside the row: a delta over it.
            size_t zeros = 0;
            while (x + zeros < width && row[x + zeros] == 0) {
                zeros++;
            }
            // Zeros that reach the row's end are left to the run code below, so a delta always has
            // a pixel after it in its row.
            if (zeros >= 4 && x + zeros < width) {
                code(0, 2);
                code(static_cast<uint32_t>(zeros), 0);
                x += zeros;
                continue;
            }
            size_t run = 1;
            while (x + run < width && run < 255 && row[x + run] == row[x]) {
                run++;
            }
            // With fewer than three pixels left, each is coded as a run of 1: a remaining 5 6
            // becomes 01 05 01 06 in RLE8.
            if (run >= 3 || width - x < 3) {
                run = run >= 3 ? run : 1;
                // RLE4 alternates between the two halves of the byte, so a run of index 5 needs
                // 0x55.
                code(static_cast<uint32_t>(run), four ? row[x] << 4 | row[x] : row[x]);
                x += run;
                continue;
            }
            // Absolute: up to the next run of 3.
            size_t n = 0;
            while (x + n < width && n < 255 &&
                   !(x + n + 2 < width && row[x + n] == row[x + n + 1] && row[x + n] == row[x + n + 2])) {
                n++;
            }
            // Absolute counts of 0, 1 and 2 would read as end of line, end of picture and delta.
            // For 7 9 9 9 the stretch is only the 7, which goes out as a run of 1.
            if (n < 3) {
                code(1, four ? row[x] << 4 : row[x]);
                x++;
                continue;
            }
            code(0, static_cast<uint32_t>(n));
            size_t bytes = four ? (n + 1) / 2 : n;
            for (size_t i = 0; i < bytes; i++) {
                uint32_t v = four ? row[x + 2 * i] << 4 | (2 * i + 1 < n ? row[x + 2 * i + 1] : 0) : row[x + i];
                out += static_cast<char>(v);
            }
            // Absolute data is padded to an even number of bytes. Five RLE4 pixels take 3 bytes
            // and one of padding, which decode skips by the same count.
            if (bytes % 2 != 0) {
                out += '\0';
            }
            x += n;
        }
        code(0, 0);
    }
    // The end-of-picture code takes the place of the last end-of-line code. decode closes a row on
    // either one, so keeping both would give it an extra row.
    out.resize(out.size() - 2);
    code(0, 1);
    return out;
}

// Takes every position from the header fields and does not check the signature. A file that ends
// too early throws std::out_of_range from at(), and a delta that moves down rows throws
// std::runtime_error.
decoded decode(const std::string &f)
{
    decoded d{};
    d.offset = get32(f, 10);
    d.header = get32(f, 14);
    bool core = d.header == 12;
    int32_t height = 0;
    if (core) {
        d.width = get16(f, 18);
        height = static_cast<int32_t>(get16(f, 20));
        d.bits = get16(f, 24);
    } else {
        d.width = get32(f, 18);
        height = static_cast<int32_t>(get32(f, 22));
        d.bits = get16(f, 28);
        d.compression = d.header >= 20 ? get32(f, 30) : 0;
    }
    d.height = static_cast<uint32_t>(height < 0 ? -height : height);
    d.entry_bytes = core ? 3 : 4;
    bool fields = d.compression == 3 || d.compression == 6;
    d.palette_at = 14 + d.header + (fields && d.header == 40 ? (d.compression == 6 ? 16 : 12) : 0);
    // The color count lies at bytes 32 to 35 of the header, so a shorter one has none and counts
    // as 0.
    uint32_t used = !core && d.header >= 36 ? get32(f, 46) : 0;
    d.entries = d.bits <= 8 ? (used != 0 ? used : 1u << d.bits) : used;
    size_t at = d.offset;
    uint64_t row_bytes = (uint64_t{d.width} * d.bits + 31) / 32 * 4;
    if (d.compression == 1 || d.compression == 2) {
        bool four = d.compression == 2;
        std::vector<uint32_t> row;
        auto next = [&]() { return static_cast<uint32_t>(static_cast<uint8_t>(f.at(at++))); };
        uint32_t x = 0;
        auto end_row = [&]() {
            // A row that ended early is filled up with index 0, and one that ran over is cut to
            // the width.
            row.resize(d.width, 0);
            d.rows.push_back(row);
            row.clear();
            x = 0;
        };
        for (;;) {
            uint32_t a = next();
            uint32_t b = next();
            if (a > 0) {
                for (uint32_t i = 0; i < a; i++, x++) {
                    row.push_back(four ? (i % 2 == 0 ? b >> 4 : b & 15) : b);
                }
            } else if (b == 0) {
                end_row();
            } else if (b == 1) {
                end_row();
                break;
            } else if (b == 2) {
                uint32_t dx = next();
                uint32_t dy = next();
                if (dy != 0) {
                    throw std::runtime_error("the fixture's decoder takes deltas within a row only");
                }
                // Skipped pixels become index 0, the value rle leaves out when it writes a delta.
                row.insert(row.end(), dx, 0);
                x += dx;
            } else {
                uint32_t byte = 0;
                for (uint32_t i = 0; i < b; i++) {
                    if (!four) {
                        row.push_back(next());
                    } else {
                        // One byte serves two pixels: read at the even one, high half first, and
                        // kept for the odd one.
                        byte = i % 2 == 0 ? next() : byte;
                        row.push_back(i % 2 == 0 ? byte >> 4 : byte & 15);
                    }
                }
                if ((four ? (b + 1) / 2 : b) % 2 != 0) {
                    next();
                }
            }
        }
        while (d.rows.size() < d.height) {
            d.rows.emplace_back(d.width, 0);
        }
        // next() has moved past the end-of-picture code, so this is the first byte after the
        // compressed data.
        d.pixels_end = at;
        return d;
    }
    for (uint32_t y = 0; y < d.height; y++) {
        std::vector<uint32_t> row;
        size_t start = d.offset + y * row_bytes;
        for (uint32_t x = 0; x < d.width; x++) {
            uint32_t v = 0;
            if (d.bits <= 8) {
                uint32_t per = 8 / d.bits;
                // Undoes make's packing. The second 4-bit pixel of a byte has a shift of 0 and a
                // mask of 15.
                v = static_cast<uint8_t>(f.at(start + x / per)) >> (8 - d.bits * (x % per + 1)) & ((1u << d.bits) - 1);
            } else {
                for (uint32_t b = 0; b < d.bits / 8; b++) {
                    v |= static_cast<uint32_t>(static_cast<uint8_t>(f.at(start + x * (d.bits / 8) + b))) << (8 * b);
                }
            }
            row.push_back(v);
        }
        d.rows.push_back(row);
    }
    d.pixels_end = d.offset + d.height * row_bytes;
    return d;
}

// Needs a header with 32-bit dimensions, since the height is rewritten at byte 8 of the DIB.
entry icon_entry(const recipe &r)
{
    std::string bmp = make(r);
    std::string dib = bmp.substr(14);
    uint32_t rows = rows_of(r);
    // The height covers the color rows and the mask rows together, so 7 rows are stored as 14. The
    // sign of a top-down recipe is dropped.
    put32(dib, 8, 2 * rows);
    // The AND mask: a 1-bit row a row, some pixels transparent.
    uint64_t and_row = (uint64_t{r.width} + 31) / 32 * 4;
    for (uint32_t y = 0; y < rows; y++) {
        std::string row(and_row, '\0');
        for (uint32_t x = 0; x < r.width; x++) {
            if ((x + 2 * y) % 5 == 0) {
                row[x / 8] = static_cast<char>(row[x / 8] | 0x80 >> (x % 8));
            }
        }
        dib += row;
    }
    // make stored the size of the color pixels alone, which does not count the mask, so the field
    // is set to 0.
    if (r.header >= 24) {
        put32(dib, 20, 0);
    }
    // A byte cannot hold 256, so 8 bits and above give 0. The width and height below wrap in the
    // same way, and in an icon directory 0 means 256.
    uint8_t colors = r.bits < 8 ? static_cast<uint8_t>(1u << r.bits) : 0;
    return {dib, static_cast<uint8_t>(r.width), static_cast<uint8_t>(rows), colors, 1, static_cast<uint16_t>(r.bits)};
}

std::string make_icon(const std::vector<entry> &entries, bool cursor)
{
    std::string f(6 + 16 * entries.size(), '\0');
    put16(f, 2, cursor ? 2 : 1);
    put16(f, 4, static_cast<uint32_t>(entries.size()));
    for (size_t i = 0; i < entries.size(); i++) {
        const entry &e = entries[i];
        size_t d = 6 + 16 * i;
        f[d] = static_cast<char>(e.width);
        f[d + 1] = static_cast<char>(e.height);
        f[d + 2] = static_cast<char>(e.colors);
        put16(f, d + 4, e.planes);
        put16(f, d + 6, e.bits);
        put32(f, d + 8, static_cast<uint32_t>(e.data.size()));
        // The size before the append is where this image will start, so it has to be stored first.
        // With two entries the first image starts at 6 + 32 = 38.
        put32(f, d + 12, static_cast<uint32_t>(f.size()));
        f += e.data;
    }
    return f;
}

}  // namespace bmp_fixture
