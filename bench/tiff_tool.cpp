// The TIFF benchmark's helpers.
//
// make IN.pnm OUT.tif COMPRESSION PREDICTOR LAYOUT: a P5 or P6 image (8 or
//   16 bits) as a TIFF: COMPRESSION none, lzw, deflate, zstd; PREDICTOR 1
//   or 2; LAYOUT rN for strips of N rows, tN for tiles of N x N.
// floor IN.tif OUT.tif FACTOR: the least a TIFF filter can do: read every
//   page with libtiff, strip by strip or tile by tile, multiply each sample
//   through a table (rounded, halves up, at most the maxval), and write it
//   with the same layout, compression and predictor, to a file. Nothing
//   else: no tags but the layout's.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tiffio.h>
#include <vector>

namespace {

// Builds test TIFFs from PNM images and rewrites TIFFs with every sample multiplied, as a lower
// bound for timing. Both jobs set the layout tags first, since libtiff sizes its strips and tiles
// from them, and then pass the pixels through in file order. Making a file reads the PNM strictly
// row by row and regroups the rows where tiles are wanted; the multiplying job keeps strips or
// tiles whole and repeats for each page. An error detected by either job ends the process at once
// with status 1, so no caller has a failure to handle.
[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "tiff_tool: %s\n", what);
    std::exit(1);
}

int run_make(const char *in_path, const char *out_path, const char *compression, int predictor, const char *layout)
{
    FILE *in = std::fopen(in_path, "rb");
    int kind = 0;
    unsigned width = 0, height = 0, maxval = 0;
    // The fgetc takes the one whitespace byte after the maxval, so the next read starts at the
    // first sample.
    if (in == nullptr || std::fscanf(in, "P%d %u %u %u", &kind, &width, &height, &maxval) != 4 ||
        std::fgetc(in) == EOF) {
        fail("cannot read the PNM input");
    }
    int samples = kind == 6 ? 3 : 1;
    // PNM uses two bytes a sample once the maxval passes 255, so a P6 of width 100 has rows of 300
    // bytes at maxval 255 and of 600 at 65535.
    int bits = maxval > 255 ? 16 : 8;
    TIFF *out = TIFFOpen(out_path, "w");
    if (out == nullptr) {
        fail("cannot write the TIFF");
    }
    // A name other than these three means no compression.
    int c = std::strcmp(compression, "lzw") == 0       ? COMPRESSION_LZW
            : std::strcmp(compression, "deflate") == 0 ? COMPRESSION_ADOBE_DEFLATE
            : std::strcmp(compression, "zstd") == 0    ? COMPRESSION_ZSTD
                                                       : COMPRESSION_NONE;
    TIFFSetField(out, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(out, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(out, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(out, TIFFTAG_COMPRESSION, c);
    // The predictor tag belongs to the LZW, Deflate and Zstandard codecs, and libtiff knows it
    // only once the compression is set, so this has to follow the compression tag.
    if (c != COMPRESSION_NONE && predictor == 2) {
        TIFFSetField(out, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    }
    size_t row_bytes = static_cast<size_t>(width) * samples * (bits / 8);
    std::vector<unsigned char> row(row_bytes);
    // Takes the next row from the file's current position, so it must run once for each row, from
    // top to bottom.
    auto next_row = [&]() {
        if (std::fread(row.data(), 1, row_bytes, in) != row_bytes) {
            fail("the PNM input ends early");
        }
        if (bits == 16) {
            // PNM samples are big-endian, while libtiff expects them in the machine's own order;
            // the memcpy stores the assembled value that way.
            for (size_t i = 0; i < row_bytes; i += 2) {
                uint16_t v = static_cast<uint16_t>(row[i] << 8 | row[i + 1]);
                std::memcpy(&row[i], &v, 2);
            }
        }
    };
    // Skips the layout's letter: "r16" gives 16, "t256" gives 256.
    int n = std::atoi(layout + 1);
    if (layout[0] == 't') {
        TIFFSetField(out, TIFFTAG_TILEWIDTH, n);
        TIFFSetField(out, TIFFTAG_TILELENGTH, n);
        size_t pixel = static_cast<size_t>(samples) * (bits / 8);
        // A tile needs pieces of n rows but the input comes in full rows, so a band of n rows is
        // gathered first and the tiles are cut from it.
        std::vector<unsigned char> band(row_bytes * n);
        std::vector<unsigned char> tile(static_cast<size_t>(TIFFTileSize(out)));
        for (unsigned top = 0; top < height; top += n) {
            // Clears what the previous band left. With 500 rows and n = 256, the second band fills
            // 244 rows and the other 12 stay zero.
            std::fill(band.begin(), band.end(), 0);
            for (unsigned y = top; y < top + n && y < height; y++) {
                next_row();
                std::memcpy(&band[(y - top) * row_bytes], row.data(), row_bytes);
            }
            for (unsigned left = 0; left < width; left += n) {
                std::fill(tile.begin(), tile.end(), 0);
                for (int y = 0; y < n; y++) {
                    // TIFF tiles have their full size even at the right edge. With width 600 and n
                    // = 256, the third tile starts at column 512 and gets 88 columns; the rest of
                    // each row stays zero.
                    size_t columns = std::min<size_t>(n, width - left);
                    std::memcpy(&tile[y * n * pixel], &band[y * row_bytes + left * pixel], columns * pixel);
                }
                TIFFWriteTile(out, tile.data(), left, top, 0, 0);
            }
        }
    } else {
        TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, n);
        // libtiff gathers these rows into strips itself, which needs them in rising order.
        for (unsigned y = 0; y < height; y++) {
            next_row();
            TIFFWriteScanline(out, row.data(), y, 0);
        }
    }
    TIFFClose(out);
    std::fclose(in);
    return 0;
}

int run_floor(const char *in_path, const char *out_path, double factor)
{
    // "c" stops libtiff from presenting one big uncompressed strip as many small ones, which would
    // change the layout being copied; "m" turns memory mapping off.
    TIFF *in = TIFFOpen(in_path, "rcm");
    TIFF *out = TIFFOpen(out_path, "w");
    if (in == nullptr || out == nullptr) {
        fail("cannot open the TIFFs");
    }
    do {
        uint32_t width = 0, height = 0, rows = 0, tile_width = 0, tile_length = 0;
        // TIFFGetField leaves a variable alone when its tag is absent, so these values stand in
        // for missing tags. For a codec without a predictor, the 1 remains and no predictor is
        // written.
        uint16_t bits = 8, samples = 1, photometric = 0, compression = 1, planar = 1, predictor = 1;
        TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(in, TIFFTAG_IMAGELENGTH, &height);
        TIFFGetField(in, TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetField(in, TIFFTAG_SAMPLESPERPIXEL, &samples);
        TIFFGetField(in, TIFFTAG_PHOTOMETRIC, &photometric);
        TIFFGetField(in, TIFFTAG_COMPRESSION, &compression);
        TIFFGetField(in, TIFFTAG_PLANARCONFIG, &planar);
        TIFFGetField(in, TIFFTAG_PREDICTOR, &predictor);
        if (bits != 8 && bits != 16) {
            fail("only 8- and 16-bit TIFFs");
        }
        TIFFSetField(out, TIFFTAG_IMAGEWIDTH, width);
        TIFFSetField(out, TIFFTAG_IMAGELENGTH, height);
        TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, bits);
        TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, samples);
        TIFFSetField(out, TIFFTAG_PHOTOMETRIC, photometric);
        TIFFSetField(out, TIFFTAG_COMPRESSION, compression);
        TIFFSetField(out, TIFFTAG_PLANARCONFIG, planar);
        if (compression != COMPRESSION_NONE && predictor != 1) {
            TIFFSetField(out, TIFFTAG_PREDICTOR, predictor);
        }
        // Built anew for each page, because pages of one file may differ in depth. The limit
        // follows the depth, 255 or 65535.
        size_t levels = bits == 16 ? 65536 : 256;
        std::vector<uint16_t> map(levels);
        for (size_t s = 0; s < levels; s++) {
            double v = std::floor(static_cast<double>(s) * factor + 0.5);
            map[s] = static_cast<uint16_t>(v > static_cast<double>(levels - 1) ? static_cast<double>(levels - 1) : v);
        }
        // libtiff hands over decoded samples in the machine's byte order, so 16-bit ones can index
        // the table directly, with no swap as for PNM.
        auto multiply = [&](unsigned char *data, size_t bytes) {
            if (bits == 16) {
                uint16_t *v = reinterpret_cast<uint16_t *>(data);
                for (size_t i = 0; i < bytes / 2; i++) {
                    v[i] = map[v[i]];
                }
            } else {
                for (size_t i = 0; i < bytes; i++) {
                    data[i] = static_cast<unsigned char>(map[data[i]]);
                }
            }
        };
        if (TIFFIsTiled(in)) {
            TIFFGetField(in, TIFFTAG_TILEWIDTH, &tile_width);
            TIFFGetField(in, TIFFTAG_TILELENGTH, &tile_length);
            TIFFSetField(out, TIFFTAG_TILEWIDTH, tile_width);
            TIFFSetField(out, TIFFTAG_TILELENGTH, tile_length);
            std::vector<unsigned char> tile(static_cast<size_t>(TIFFTileSize(in)));
            // The page has the same size, layout and plane arrangement on both sides, so tile t of
            // the input is tile t of the output.
            for (uint32_t t = 0; t < TIFFNumberOfTiles(in); t++) {
                tmsize_t got = TIFFReadEncodedTile(in, t, tile.data(), static_cast<tmsize_t>(tile.size()));
                multiply(tile.data(), static_cast<size_t>(got));
                TIFFWriteEncodedTile(out, t, tile.data(), got);
            }
        } else {
            TIFFGetField(in, TIFFTAG_ROWSPERSTRIP, &rows);
            TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, rows);
            // Whole strips, as a bare libtiff loop does: libtiff codes a
            // whole Deflate strip with libdeflate, a row with zlib.
            std::vector<unsigned char> strip(static_cast<size_t>(TIFFStripSize(in)));
            for (uint32_t s = 0; s < TIFFNumberOfStrips(in); s++) {
                // The last strip can be shorter than the buffer: 100 rows in strips of 16 end with
                // one of 4 rows. The byte count read is therefore also the count multiplied and
                // written.
                tmsize_t got = TIFFReadEncodedStrip(in, s, strip.data(), static_cast<tmsize_t>(strip.size()));
                multiply(strip.data(), static_cast<size_t>(got));
                TIFFWriteEncodedStrip(out, s, strip.data(), got);
            }
        }
        // Finishes this page and leaves the output with an empty directory, so the next round has
        // to set every tag again. TIFFOpen has already read the first page's tags, hence the test
        // at the loop's end.
        TIFFWriteDirectory(out);
    } while (TIFFReadDirectory(in));
    TIFFClose(out);
    TIFFClose(in);
    return 0;
}

}  // namespace

// Wrong arguments print the usage and exit with 2, apart from the 1 of a failed run.
int main(int argc, char **argv)
{
    if (argc == 7 && std::strcmp(argv[1], "make") == 0) {
        return run_make(argv[2], argv[3], argv[4], std::atoi(argv[5]), argv[6]);
    }
    if (argc == 5 && std::strcmp(argv[1], "floor") == 0) {
        return run_floor(argv[2], argv[3], std::atof(argv[4]));
    }
    std::fprintf(stderr, "usage: tiff_tool make IN.pnm OUT.tif none|lzw|deflate|zstd 1|2 rN|tN\n"
                         "       tiff_tool floor IN.tif OUT.tif FACTOR\n");
    return 2;
}
