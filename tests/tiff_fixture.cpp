/*
 * Builds TIFF files in memory through libtiff, reads them back into samples and layout, and parses
 * their directories byte by byte without libtiff. Both libtiff paths run over a temporary FILE,
 * reached through client callbacks that never close it, so the functions that create the FILE also
 * close it. Writing and reading share one sample order, rows of pixels with their samples
 * together, and put and get convert between that and packed rows. The raw parser works on the
 * finished string and takes byte order and offset sizes from its header. A separate encoder
 * assembles an old-style LZW file by hand, strips first and directory last.
 */
#include "tiff_fixture.h"

#include <algorithm>
#include <map>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>

namespace tiff_fixture {

namespace {

// The item size is 1, so fread returns a byte count, which is what libtiff compares with the size
// it asked for.
tmsize_t read_proc(thandle_t h, void *data, tmsize_t n)
{
    return static_cast<tmsize_t>(std::fread(data, 1, static_cast<size_t>(n), static_cast<FILE *>(h)));
}

tmsize_t write_proc(thandle_t h, void *data, tmsize_t n)
{
    return static_cast<tmsize_t>(std::fwrite(data, 1, static_cast<size_t>(n), static_cast<FILE *>(h)));
}

toff_t seek_proc(thandle_t h, toff_t off, int whence)
{
    FILE *f = static_cast<FILE *>(h);
    // fseeko returns only success or failure, while libtiff expects the new position, so ftello
    // supplies it; -1 reports a failed seek.
    return fseeko(f, static_cast<off_t>(off), whence) == 0 ? static_cast<toff_t>(ftello(f)) : static_cast<toff_t>(-1);
}

// Leaves the FILE open: make still has to read it after TIFFClose, and both make and decode call
// fclose themselves.
int close_proc(thandle_t)
{
    return 0;
}

toff_t size_proc(thandle_t h)
{
    FILE *f = static_cast<FILE *>(h);
    // Bytes still in the stdio buffer do not count in st_size, so they must be flushed before
    // fstat.
    std::fflush(f);
    struct stat info;
    return fstat(fileno(f), &info) == 0 ? static_cast<toff_t>(info.st_size) : 0;
}

// Returning 0 tells libtiff that the file cannot be mapped, so it reads through read_proc and
// seek_proc instead.
int map_proc(thandle_t, void **, toff_t *)
{
    return 0;
}

void unmap_proc(thandle_t, void *, toff_t) {}

// The name given to libtiff is only a label for its messages; all access goes through f. A failed
// open throws, so callers never hold a null handle. The caller keeps ownership of f.
TIFF *open(FILE *f, const char *mode)
{
    TIFF *tif = TIFFClientOpen("fixture", mode, f, read_proc, write_proc, seek_proc, close_proc, size_proc, map_proc,
                               unmap_proc);
    if (tif == nullptr) {
        throw std::runtime_error("libtiff could not open the fixture");
    }
    return tif;
}

// Measures the file by seeking to its end, then reads it whole from the start. A short read throws
// rather than returning a string padded with zeros.
std::string contents(FILE *f)
{
    std::fflush(f);
    std::fseek(f, 0, SEEK_END);
    long size = std::ftell(f);
    std::string bytes(static_cast<size_t>(size), '\0');
    std::fseek(f, 0, SEEK_SET);
    if (std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
        throw std::runtime_error("the fixture could not be read back");
    }
    return bytes;
}

uint32_t max_of(int bits)
{
    // Shifting a 32-bit value by 32 is undefined, so that depth is a case of its own. For 4 bits,
    // (1 << 4) - 1 gives 15.
    return bits == 32 ? UINT32_MAX : (uint32_t{1} << bits) - 1;
}

// Stores sample i of a packed row. Depths below 8 are ORed in, so the row must be zeroed first and
// v must not exceed max_of(bits), or it would spill into its neighbours.
void put(unsigned char *row, int bits, size_t i, uint32_t v)
{
    switch (bits) {
    case 8:
        row[i] = static_cast<unsigned char>(v);
        break;
    case 16: {
        uint16_t s = static_cast<uint16_t>(v);
        // Samples of 16 and 32 bits stay in the machine's own order, as libtiff swaps them for the
        // file. memcpy avoids an unaligned access.
        std::memcpy(row + 2 * i, &s, 2);
        break;
    }
    case 32:
        std::memcpy(row + 4 * i, &v, 4);
        break;
    default: {
        size_t bit = i * static_cast<size_t>(bits);
        // The first sample takes the highest bits. With 2 bits and i = 5, bit is 10, so the sample
        // goes into byte 1, shifted left by 8 - 2 - 2 = 4.
        row[bit / 8] = static_cast<unsigned char>(row[bit / 8] | (v << (8 - bits - static_cast<int>(bit % 8))));
    }
    }
}

// The inverse of put, with the same packing. Below 8 bits the shift leaves the earlier samples of
// the byte above the wanted one, and the mask removes them.
uint32_t get(const unsigned char *row, int bits, size_t i)
{
    switch (bits) {
    case 8:
        return row[i];
    case 16: {
        uint16_t s;
        std::memcpy(&s, row + 2 * i, 2);
        return s;
    }
    case 32: {
        uint32_t v;
        std::memcpy(&v, row + 4 * i, 4);
        return v;
    }
    default: {
        size_t bit = i * static_cast<size_t>(bits);
        return (row[bit / 8] >> (8 - bits - static_cast<int>(bit % 8))) & max_of(bits);
    }
    }
}

// Reads an unsigned number of up to 8 bytes at a position in s. No bytes at all give 0.
uint64_t number(const std::string &s, size_t at, size_t bytes, bool big_endian)
{
    if (at + bytes > s.size()) {
        throw std::runtime_error("a directory lies past the end of the file");
    }
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; i++) {
        // Takes the most significant byte first in either order. The bytes 01 02 give 258 when
        // big-endian and 513 when little-endian.
        uint64_t b = static_cast<unsigned char>(s[at + (big_endian ? i : bytes - 1 - i)]);
        v = v << 8 | b;
    }
    return v;
}

size_t type_bytes(uint16_t type)
{
    // Indexed by the TIFF field type: 3 is a 16-bit SHORT, 4 a 32-bit LONG, and 16 to 18 are
    // BigTIFF's 8-byte types. Types without a definition give 0, so directory_at leaves their
    // values empty.
    static const size_t sizes[19] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8, 8, 8};
    return type < 19 ? sizes[type] : 0;
}

}  // namespace

// For each page the tags are set first, then the samples are generated and written, and
// TIFFWriteDirectory ends the page. The same arguments give the same samples, as the noise depends
// only on seed and page number.
std::string make(const std::vector<page> &pages, bool big_endian, bool big_tiff, unsigned seed,
                 void (*tags)(TIFF *tif, int page), bool directory_first)
{
    FILE *f = std::tmpfile();
    // In a libtiff mode, b and l choose big and little-endian, and 8 chooses BigTIFF; b does not
    // mean binary here. A big-endian BigTIFF is opened with "wb8".
    std::string mode = std::string("w") + (big_endian ? "b" : "l") + (big_tiff ? "8" : "");
    TIFF *tif = open(f, mode.c_str());
    for (size_t n = 0; n < pages.size(); n++) {
        const page &p = pages[n];
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, p.width);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, p.height);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, p.bits);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, p.samples);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, p.photometric);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, p.compression);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, p.planar);
        // libtiff knows the predictor tag only once a codec that supports it is chosen, so this
        // must follow the compression tag.
        if (p.predictor != 0) {
            TIFFSetField(tif, TIFFTAG_PREDICTOR, p.predictor);
        }
        // Samples beyond the color channels must be declared as extra. An RGB page with 4 samples
        // has 3 colors and so one extra sample, marked as unassociated alpha.
        int colors = p.photometric == PHOTOMETRIC_RGB ? 3 : p.photometric == PHOTOMETRIC_SEPARATED ? 4 : 1;
        if (p.samples > colors) {
            std::vector<uint16_t> extra(static_cast<size_t>(p.samples - colors), EXTRASAMPLE_UNASSALPHA);
            TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, static_cast<uint16_t>(extra.size()), extra.data());
        }
        if (p.photometric == PHOTOMETRIC_PALETTE) {
            size_t entries = size_t{1} << p.bits;
            std::vector<uint16_t> map(3 * entries);
            for (size_t i = 0; i < map.size(); i++) {
                // Color map entries are 16 bits wide. Multiplying by 257 repeats an 8-bit value in
                // both bytes, so 255 becomes 65535. With seed 0, entry 1 is 97 * 257 = 24929.
                map[i] = static_cast<uint16_t>(((i * 97 + seed) % 256) * 257);
            }
            TIFFSetField(tif, TIFFTAG_COLORMAP, map.data(), map.data() + entries, map.data() + 2 * entries);
        }
        if (p.compression == COMPRESSION_JPEG) {
            TIFFSetField(tif, TIFFTAG_JPEGQUALITY, 90);
            if (p.photometric == PHOTOMETRIC_YCBCR) {
                // Makes libtiff's JPEG codec accept RGB samples and convert them to YCbCr itself.
                // The setting is not stored in the file, so decode_current has to ask for it
                // again.
                TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
            }
        }
        if (p.tile != 0) {
            TIFFSetField(tif, TIFFTAG_TILEWIDTH, p.tile);
            TIFFSetField(tif, TIFFTAG_TILELENGTH, p.tile);
        } else {
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, p.rows_per_strip);
        }
        // Runs after the layout tags and before any directory or image data of this page is
        // written, so the added tags are also in a directory written early.
        if (tags != nullptr) {
            tags(tif, static_cast<int>(n));
        }
        if (directory_first) {
            TIFFCheckpointDirectory(tif);
        }
        // Samples of the whole page, pixel by pixel, then written as the layout asks.
        size_t per_row = static_cast<size_t>(p.width) * static_cast<size_t>(p.samples);
        std::vector<uint32_t> samples(per_row * static_cast<size_t>(p.height));
        uint32_t max = max_of(p.bits);
        // Each page starts its noise at a different point. The unsigned arithmetic wraps, which is
        // well defined.
        unsigned noise = seed + static_cast<unsigned>(n) * 7919u;
        for (int y = 0; y < p.height; y++) {
            for (int x = 0; x < p.width; x++) {
                for (int c = 0; c < p.samples; c++) {
                    noise = noise * 1103515245u + 12345u;
                    // Stays between 0.15 and 0.95 of the full range; the right half is raised by
                    // 0.1, which makes the edge. For 8 bits that is about 38 to 242, before noise
                    // of -4 to 3 is added.
                    double smooth = 0.5 + 0.35 * std::sin(0.2 * x + c) * std::cos(0.15 * y) + (x > p.width / 2 ? 0.1 : 0);
                    double v = smooth * static_cast<double>(max) + static_cast<double>(noise >> 29) - 4;
                    // At small depths the noise exceeds the whole range. Without this clamp a
                    // negative double would be converted to unsigned, which is undefined, and
                    // large values would overrun their bits in put.
                    v = v < 0 ? 0 : v > max ? max : v;
                    samples[static_cast<size_t>(y) * per_row + static_cast<size_t>(x * p.samples + c)] =
                        static_cast<uint32_t>(v);
                }
            }
        }
        // Separate planes are written one after another with one sample per pixel, s choosing the
        // sample. Otherwise there is one pass, s stays 0 and c runs over the samples. Three
        // samples give 3 planes of 1, or 1 plane of 3.
        int planes = p.planar == PLANARCONFIG_SEPARATE ? p.samples : 1;
        int in_pixel = planes > 1 ? 1 : p.samples;
        if (p.tile == 0) {
            std::vector<unsigned char> row(static_cast<size_t>(TIFFScanlineSize64(tif)) + 8);
            for (int s = 0; s < planes; s++) {
                for (int y = 0; y < p.height; y++) {
                    // put only adds bits at small depths, so those of the previous row must go
                    // first.
                    std::fill(row.begin(), row.end(), 0);
                    for (int x = 0; x < p.width; x++) {
                        for (int c = 0; c < in_pixel; c++) {
                            put(row.data(), p.bits, static_cast<size_t>(x * in_pixel + c),
                                samples[static_cast<size_t>(y) * per_row + static_cast<size_t>(x * p.samples + c + s)]);
                        }
                    }
                    // Rows go in ascending order, one plane finished before the next, because
                    // libtiff's codecs cannot jump back within a compressed strip.
                    if (TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(y), static_cast<uint16_t>(s)) < 0) {
                        throw std::runtime_error("libtiff could not write a fixture row");
                    }
                }
            }
        } else {
            std::vector<unsigned char> tile(static_cast<size_t>(TIFFTileSize64(tif)));
            size_t tile_row = static_cast<size_t>(TIFFTileRowSize64(tif));
            for (int s = 0; s < planes; s++) {
                for (int ty = 0; ty < p.height; ty += p.tile) {
                    for (int tx = 0; tx < p.width; tx += p.tile) {
                        // Clears the previous tile's bits for put, and leaves zeros where a tile
                        // reaches past the right or bottom edge: libtiff takes a full tile even
                        // there.
                        std::fill(tile.begin(), tile.end(), 0);
                        for (int y = ty; y < ty + p.tile && y < p.height; y++) {
                            for (int x = tx; x < tx + p.tile && x < p.width; x++) {
                                for (int c = 0; c < in_pixel; c++) {
                                    // Rows within a tile are tile_row bytes apart, counted from
                                    // the tile's own top left corner, so both ty and tx are
                                    // subtracted.
                                    put(tile.data() + static_cast<size_t>(y - ty) * tile_row, p.bits,
                                        static_cast<size_t>((x - tx) * in_pixel + c),
                                        samples[static_cast<size_t>(y) * per_row + static_cast<size_t>(x * p.samples + c + s)]);
                                }
                            }
                        }
                        if (TIFFWriteTile(tif, tile.data(), static_cast<uint32_t>(tx), static_cast<uint32_t>(ty), 0,
                                          static_cast<uint16_t>(s)) < 0) {
                            throw std::runtime_error("libtiff could not write a fixture tile");
                        }
                    }
                }
            }
        }
        // Also starts an empty directory, which is why every page sets all its tags again.
        if (!TIFFWriteDirectory(tif)) {
            throw std::runtime_error("libtiff could not write a fixture directory");
        }
    }
    // Must come before contents, as closing writes out what libtiff still holds.
    TIFFClose(tif);
    std::string bytes = contents(f);
    std::fclose(f);
    return bytes;
}

namespace {

// Appends the directory libtiff currently has open, then its SubIFDs by recursion. parent and
// previous are indices into pages, or -1. On return libtiff may stand at another directory, so
// callers must select theirs again.
void decode_current(TIFF *tif, std::vector<decoded_page> &pages, int parent, int previous)
{
    {
        decoded_page d = {};
        d.parent = parent;
        d.previous = previous;
        const char *description = nullptr;
        if (TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &description) == 1 && description != nullptr) {
            d.description = description;
        }
        page &p = d.layout;
        uint32_t w = 0, h = 0, rps = 0, tile = 0;
        // TIFFGetField leaves its argument alone when a tag is absent and has no default, so these
        // values then stand.
        uint16_t bits = 1, samples = 1, photometric = 0, compression = 1, planar = 1, predictor = 0;
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
        TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
        TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
        TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
        TIFFGetField(tif, TIFFTAG_PLANARCONFIG, &planar);
        TIFFGetField(tif, TIFFTAG_PREDICTOR, &predictor);
        if (TIFFIsTiled(tif)) {
            // Only the width is read, and it serves as the height too, so tiles must be square.
            // For a page in strips tile stays 0, which later selects reading by rows.
            TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tile);
        } else {
            TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &rps);
        }
        p = {static_cast<int>(w), static_cast<int>(h), bits, samples, photometric, compression, predictor, planar,
             static_cast<int>(tile), static_cast<int>(rps)};
        d.big_endian = TIFFIsBigEndian(tif) != 0;
        d.big_tiff = TIFFIsBigTIFF(tif) != 0;
        uint32_t striles = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
        for (uint32_t s = 0; s < striles; s++) {
            std::string bytes(TIFFGetStrileByteCount(tif, s), '\0');
            tmsize_t n = static_cast<tmsize_t>(bytes.size());
            // Collects the data still compressed, before any decoding. An empty or incompletely
            // read strip or tile adds nothing to coded.
            if (n > 0 && (TIFFIsTiled(tif) ? TIFFReadRawTile(tif, s, bytes.data(), n)
                                            : TIFFReadRawStrip(tif, s, bytes.data(), n)) == n) {
                d.coded += bytes;
            }
        }
        if (photometric == PHOTOMETRIC_PALETTE) {
            uint16_t *r, *g, *b;
            // The three pointers lead into memory libtiff owns, so the entries are copied while
            // this directory is still current.
            TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b);
            size_t entries = size_t{1} << bits;
            d.colormap.insert(d.colormap.end(), r, r + entries);
            d.colormap.insert(d.colormap.end(), g, g + entries);
            d.colormap.insert(d.colormap.end(), b, b + entries);
        }
        if (compression == COMPRESSION_JPEG && photometric == PHOTOMETRIC_YCBCR) {
            // Must be set before the first row or tile is decoded, so that samples come back as
            // RGB, the form make supplied them in.
            TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        }
        size_t per_row = static_cast<size_t>(w) * samples;
        d.samples.assign(per_row * h, 0);
        int planes = planar == PLANARCONFIG_SEPARATE ? samples : 1;
        int in_pixel = planes > 1 ? 1 : samples;
        if (tile == 0) {
            std::vector<unsigned char> row(static_cast<size_t>(TIFFScanlineSize64(tif)) + 8);
            for (int s = 0; s < planes; s++) {
                for (uint32_t y = 0; y < h; y++) {
                    if (TIFFReadScanline(tif, row.data(), y, static_cast<uint16_t>(s)) < 0) {
                        throw std::runtime_error("libtiff could not read a row");
                    }
                    for (uint32_t x = 0; x < w; x++) {
                        for (int c = 0; c < in_pixel; c++) {
                            // Puts each plane's samples back beside those of the same pixel, so
                            // separate and contiguous pages give the same order. With 3 samples,
                            // plane 1 of pixel 2 goes to position 7 of its row.
                            d.samples[y * per_row + x * samples + static_cast<size_t>(c + s)] =
                                get(row.data(), bits, x * static_cast<size_t>(in_pixel) + static_cast<size_t>(c));
                        }
                    }
                }
            }
        } else {
            std::vector<unsigned char> buffer(static_cast<size_t>(TIFFTileSize64(tif)));
            size_t tile_row = static_cast<size_t>(TIFFTileRowSize64(tif));
            for (int s = 0; s < planes; s++) {
                for (uint32_t ty = 0; ty < h; ty += tile) {
                    for (uint32_t tx = 0; tx < w; tx += tile) {
                        if (TIFFReadTile(tif, buffer.data(), tx, ty, 0, static_cast<uint16_t>(s)) < 0) {
                            throw std::runtime_error("libtiff could not read a tile");
                        }
                        // Stops at the image edge, so the padding of the last tiles never enters
                        // samples.
                        for (uint32_t y = ty; y < ty + tile && y < h; y++) {
                            for (uint32_t x = tx; x < tx + tile && x < w; x++) {
                                for (int c = 0; c < in_pixel; c++) {
                                    d.samples[y * per_row + x * samples + static_cast<size_t>(c + s)] =
                                        get(buffer.data() + (y - ty) * tile_row, bits,
                                            (x - tx) * static_cast<size_t>(in_pixel) + static_cast<size_t>(c));
                                }
                            }
                        }
                    }
                }
            }
        }
        // The page joins the list before its SubIFDs are visited, which puts it ahead of them and
        // makes its index size() - 1 below.
        pages.push_back(d);
    }
    uint16_t count = 0;
    uint64_t *offsets = nullptr;
    if (TIFFGetField(tif, TIFFTAG_SUBIFD, &count, &offsets) == 1 && count > 0) {
        // A copy is needed because libtiff owns the array and releases it when another directory
        // is selected.
        std::vector<uint64_t> subs(offsets, offsets + count);
        int self = static_cast<int>(pages.size()) - 1;
        // Uses the index, not a reference, since the recursion grows pages and may move its
        // elements.
        pages[static_cast<size_t>(self)].subifds = count;
        for (uint64_t offset : subs) {
            // Each SubIFD, and those its next-directory field chains to.
            int before = -1;
            // Follows one chain of next-directory fields. The limit of 100 ends a chain that loops
            // back on itself.
            for (int link = 0; link < 100; link++) {
                if (!TIFFSetSubDirectory(tif, offset)) {
                    throw std::runtime_error("libtiff could not read a SubIFD");
                }
                // The index the next page will get, taken before the call because nested SubIFDs
                // may be appended after it.
                int here = static_cast<int>(pages.size());
                decode_current(tif, pages, self, before);
                before = here;
                // The recursion may have left libtiff in a nested SubIFD, so this one is selected
                // again before its next-directory field is consulted.
                if (!TIFFSetSubDirectory(tif, offset) || TIFFLastDirectory(tif)) {
                    break;
                }
                if (!TIFFReadDirectory(tif)) {
                    throw std::runtime_error("libtiff could not read a SubIFD's next directory");
                }
                offset = TIFFCurrentDirOffset(tif);
            }
        }
    }
}

}  // namespace

std::vector<decoded_page> decode(const std::string &tiff)
{
    FILE *f = std::tmpfile();
    std::fwrite(tiff.data(), 1, tiff.size(), f);
    std::fseek(f, 0, SEEK_SET);
    // The c turns off libtiff's strip chopping, which would otherwise present one large
    // uncompressed strip as several small ones and hide the stored layout.
    TIFF *tif = open(f, "rc");
    std::vector<decoded_page> pages;
    // Selects each main page by number, since decode_current may have wandered into SubIFDs. The
    // first number that cannot be selected ends the loop.
    for (tdir_t main = 0; TIFFSetDirectory(tif, main); main++) {
        decode_current(tif, pages, -1, -1);
    }
    TIFFClose(tif);
    std::fclose(f);
    return pages;
}

// Reads the entry count, then that many fixed-size entries. Classic TIFF has a 2-byte count and
// 12-byte entries; BigTIFF has an 8-byte count and 20-byte entries.
std::vector<entry> directory_at(const std::string &tiff, uint64_t offset)
{
    bool be = tiff[0] == 'M';
    // The version number after the byte order mark is 43 for BigTIFF and 42 for classic TIFF.
    bool big = number(tiff, 2, 2, be) == 43;
    size_t count_bytes = big ? 8 : 2;
    size_t entry_bytes = big ? 20 : 12;
    size_t inline_bytes = big ? 8 : 4;
    uint64_t count = number(tiff, offset, count_bytes, be);
    std::vector<entry> entries;
    for (uint64_t i = 0; i < count; i++) {
        size_t at = offset + count_bytes + i * entry_bytes;
        entry e;
        e.tag = static_cast<uint16_t>(number(tiff, at, 2, be));
        e.type = static_cast<uint16_t>(number(tiff, at + 2, 2, be));
        e.count = number(tiff, at + 4, big ? 8 : 4, be);
        size_t bytes = e.count * type_bytes(e.type);
        size_t value = at + (big ? 12 : 8);
        // Values that fit stand in the entry itself; longer ones are found at the offset stored
        // there. In classic TIFF two SHORTs take 4 bytes and are inline, while three take 6 and
        // are not.
        size_t from = bytes <= inline_bytes ? value : static_cast<size_t>(number(tiff, value, inline_bytes, be));
        if (from + bytes > tiff.size()) {
            throw std::runtime_error("a tag's values lie past the end of the file");
        }
        // The bytes keep the file's byte order, which is why value_of needs the file as well.
        e.values = tiff.substr(from, bytes);
        entries.push_back(e);
    }
    return entries;
}

std::vector<std::vector<entry>> directories(const std::string &tiff)
{
    bool be = tiff[0] == 'M';
    bool big = number(tiff, 2, 2, be) == 43;
    uint64_t next = number(tiff, big ? 8 : 4, big ? 8 : 4, be);
    std::vector<std::vector<entry>> all;
    // A zero offset ends the chain, and the limit of 100 stops one that runs in a circle. SubIFDs
    // are not followed.
    while (next != 0 && all.size() < 100) {
        all.push_back(directory_at(tiff, next));
        uint64_t count = number(tiff, next, big ? 8 : 2, be);
        // The next offset stands right after the last entry. A classic directory at 8 with 10
        // entries has it at 8 + 2 + 120 = 130.
        next = number(tiff, next + (big ? 8 : 2) + count * (big ? 20 : 12), big ? 8 : 4, be);
    }
    return all;
}

uint64_t value_of(const std::string &tiff, const entry &e)
{
    bool be = tiff[0] == 'M';
    return number(e.values, 0, e.values.size(), be);
}

namespace {

// The old LZW: a code goes out low bits first, and the codes widen once the
// next entry to be made would not fit, a code later than TIFF 6's.
std::string old_lzw_strip(const std::string &bytes)
{
    std::string out;
    // Holds bits not yet written, the oldest lowest. At most 7 remain between calls, so a 12-bit
    // code fits easily.
    uint64_t data = 0;
    int bits = 0;
    int width = 9;
    auto put = [&](int code) {
        // The opening 256 in 9 bits sends the byte 0 and leaves a single 1 bit. A following code
        // 65 goes above it, 130 + 1, and sends 131.
        data |= static_cast<uint64_t>(code) << bits;
        bits += width;
        while (bits >= 8) {
            out += static_cast<char>(data & 0xff);
            data >>= 8;
            bits -= 8;
        }
    };
    // Maps a known string's code and one further byte to the code of the longer string. Codes
    // below 256 are single bytes, 256 clears the table and 257 ends the strip, so new entries
    // start at 258.
    std::map<std::pair<int, int>, int> table;
    int next = 258;
    put(256);
    // Expects at least one byte, as there is always a current string to send at the end.
    int string = static_cast<unsigned char>(bytes[0]);
    for (size_t i = 1; i < bytes.size(); i++) {
        int c = static_cast<unsigned char>(bytes[i]);
        auto found = table.find({string, c});
        if (found != table.end()) {
            string = found->second;
            continue;
        }
        put(string);
        table[{string, c}] = next++;
        // Starts over before codes outgrow 12 bits. The clear code still goes out at the old
        // width; only then does the width return to 9.
        if (next == 4093) {
            put(256);
            table.clear();
            next = 258;
            width = 9;
        } else if (next > (1 << width) && width < 12) {
            width++;
        }
        string = c;
    }
    put(string);
    put(257);
    // The last partial byte is filled up with zero bits.
    if (bits > 0) {
        out += static_cast<char>(data & 0xff);
    }
    return out;
}

void le16(std::string &s, uint32_t v)
{
    // Shifts pick the bytes out of the value, so the result is little-endian on any machine.
    s += static_cast<char>(v);
    s += static_cast<char>(v >> 8);
}

void le32(std::string &s, uint32_t v)
{
    le16(s, v & 0xffff);
    le16(s, v >> 16);
}

}  // namespace

// Lays the file out as header, strips, arrays and directory, so each offset is known when it is
// written. pattern must hold width * height * samples values.
std::string old_lzw(int width, int height, int bits, int samples, int rows_per_strip,
                    const std::vector<uint32_t> &pattern)
{
    size_t bytes = static_cast<size_t>(bits / 8);
    size_t row = static_cast<size_t>(width) * static_cast<size_t>(samples) * bytes;
    std::vector<std::string> strips;
    for (int top = 0; top < height; top += rows_per_strip) {
        // The last strip may be shorter: 10 rows in strips of 4 give 4, 4 and 2.
        int rows = std::min(rows_per_strip, height - top);
        std::string raw;
        // Turns byte positions back into sample positions. For 10 pixels of 3 samples at 16 bits a
        // row is 60 bytes, so row 4 starts at sample 4 * 60 / 2 = 120.
        for (size_t i = static_cast<size_t>(top) * row / bytes; i < static_cast<size_t>(top + rows) * row / bytes; i++) {
            raw += static_cast<char>(pattern[i] & 0xff);
            if (bytes == 2) {
                raw += static_cast<char>(pattern[i] >> 8);
            }
        }
        strips.push_back(old_lzw_strip(raw));
    }
    std::string file = "II";
    le16(file, 42);
    le32(file, 0);  // the directory's place, once the strips are in
    std::vector<uint32_t> offsets;
    for (const std::string &s : strips) {
        offsets.push_back(static_cast<uint32_t>(file.size()));
        file += s;
        // Keeps the next strip or array at an even offset. The padding byte is not part of the
        // strip's recorded size.
        if (file.size() % 2 != 0) {
            file += '\0';
        }
    }
    // Arrays the directory points to.
    uint32_t offsets_at = static_cast<uint32_t>(file.size());
    for (uint32_t o : offsets) {
        le32(file, o);
    }
    uint32_t counts_at = static_cast<uint32_t>(file.size());
    for (const std::string &s : strips) {
        le32(file, static_cast<uint32_t>(s.size()));
    }
    uint32_t bits_at = static_cast<uint32_t>(file.size());
    for (int i = 0; i < samples; i++) {
        le16(file, static_cast<uint32_t>(bits));
    }
    uint32_t directory = static_cast<uint32_t>(file.size());
    // Fills in the header's placeholder. It replaces 4 bytes with 4, so the offsets already
    // recorded stay right.
    file.replace(4, 4, std::string{static_cast<char>(directory), static_cast<char>(directory >> 8),
                                   static_cast<char>(directory >> 16), static_cast<char>(directory >> 24)});
    struct field {
        uint16_t tag;
        uint16_t type;
        uint32_t count;
        uint32_t value;
    };
    uint32_t n = static_cast<uint32_t>(strips.size());
    // Entries stand in ascending tag order, as TIFF requires. A single strip's offset and size go
    // into the entry itself, while several are reached through their arrays. A SHORT written with
    // le32 is still correct, since its two bytes come first in little-endian order.
    const field fields[] = {
        {256, 4, 1, static_cast<uint32_t>(width)},
        {257, 4, 1, static_cast<uint32_t>(height)},
        {258, 3, static_cast<uint32_t>(samples), samples == 1 ? static_cast<uint32_t>(bits) : bits_at},
        {259, 3, 1, 5},
        {262, 3, 1, samples == 1 ? 1u : 2u},
        {273, 4, n, n == 1 ? offsets[0] : offsets_at},
        {277, 3, 1, static_cast<uint32_t>(samples)},
        {278, 4, 1, static_cast<uint32_t>(rows_per_strip)},
        {279, 4, n, n == 1 ? static_cast<uint32_t>(strips[0].size()) : counts_at},
    };
    le16(file, sizeof fields / sizeof fields[0]);
    for (const field &f : fields) {
        le16(file, f.tag);
        le16(file, f.type);
        le32(file, f.count);
        le32(file, f.value);
    }
    // A next-directory offset of 0 marks this as the only page.
    le32(file, 0);
    return file;
}

}  // namespace tiff_fixture
