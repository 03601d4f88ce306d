// TIFF test images made and read with libtiff itself, independently of the
// library under test.
#pragma once

#include <cstdint>
#include <string>
#include <tiffio.h>
#include <vector>

namespace tiff_fixture {

// One page as libtiff is to write it.
struct page {
    int width;
    int height;
    int bits;
    int samples;      // per pixel, extra samples included
    int photometric;  // PHOTOMETRIC_*
    int compression;  // COMPRESSION_*
    int predictor;    // 0 for none
    int planar;       // PLANARCONFIG_*
    int tile;         // edge of square tiles, a multiple of 16; 0 for strips
    int rows_per_strip;
};

// Pages of smooth samples with an edge and some noise; a palette page gets
// a color map. tags, where given, sets more tags on each page. With
// directory_first, each directory is written before its page's strips, as
// some writers do (libtiff puts it after them).
std::string make(const std::vector<page> &pages, bool big_endian, bool big_tiff, unsigned seed,
                 void (*tags)(TIFF *tif, int page) = nullptr, bool directory_first = false);

// A classic little-endian TIFF of one page, its strips in the old LZW of
// early writers (codes packed least significant bit first, widened a code
// later), which libtiff itself no longer reads; samples are bits of 8 or 16,
// as pattern gives them pixel by pixel.
std::string old_lzw(int width, int height, int bits, int samples, int rows_per_strip,
                    const std::vector<uint32_t> &pattern);

struct decoded_page {
    page layout;
    bool big_endian;
    bool big_tiff;
    std::vector<uint32_t> samples;  // width x height x samples, pixel by pixel, as stored
    std::vector<uint16_t> colormap;  // red, green, blue, 2^bits entries each
    std::string coded;  // every strip or tile as coded, in order
    int parent = -1;    // the page whose SubIFD this is, in this list
    int previous = -1;  // the SubIFD whose next-directory field names this one
    int subifds = 0;    // the offsets its SubIFD tag holds
    std::string description;  // ImageDescription, where it has one
};

// Every page, each page of the main chain followed by its SubIFDs (and
// theirs, and those each SubIFD chains to), depth first.
std::vector<decoded_page> decode(const std::string &tiff);

// One directory entry as it stands in the file, its values' bytes with it.
struct entry {
    uint16_t tag;
    uint16_t type;
    uint64_t count;
    std::string values;
};

// The entries of each page's directory, in file order.
std::vector<std::vector<entry>> directories(const std::string &tiff);
// The entries of the directory at offset (an EXIF or GPS directory).
std::vector<entry> directory_at(const std::string &tiff, uint64_t offset);
// The number an entry of one value holds (an offset, for a directory).
uint64_t value_of(const std::string &tiff, const entry &e);

}  // namespace tiff_fixture
