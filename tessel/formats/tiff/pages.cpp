// What a TIFF page is: its layout, samples and coding learned from libtiff
// and checked, so that every page can be one image and be written again.
#include "tessel/formats/tiff/codec.h"

#include <cmath>
#include <cstring>
#include <zlib.h>

using namespace tessel_internal;

namespace {

// The libjpeg quality whose luminance table is nearest the first table of
// a JPEGTables segment (SOI, DQT, DHT, EOI), or 75 where there is none.
int jpeg_quality_of(const unsigned char *tables, uint32_t size)
{
    // Stored row by row, as the JPEG standard prints its example table, while a DQT segment lists
    // its values in zigzag order; the table below translates between the two.
    static const int luminance[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                      14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                      18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                      49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
    // Position in zigzag order to row-major index: the third value of a segment, k = 2, is
    // natural[2] = 8, the first column of the second row, where luminance holds 12.
    static const int natural[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
    int table[64];
    bool found = false;
    // Starts behind the two bytes of SOI. Each turn needs a marker and its length, four bytes, to
    // be present; a segment cut short ends the search and the default applies.
    for (uint32_t at = 2; at + 4 <= size && !found;) {
        if (tables[at] != 0xff) {
            break;
        }
        int marker = tables[at + 1];
        // Big-endian, and counting its own two bytes but not the marker's two, which is why 2 is
        // added wherever the segment's end is worked out.
        uint32_t length = static_cast<uint32_t>(tables[at + 2] << 8 | tables[at + 3]);
        // A DQT must hold its length, one byte of precision and table number, and 64 values, 67
        // bytes in all, and must end inside tables; the reads below rely on both tests.
        if (marker == 0xdb && length >= 2 + 1 + 64 && at + 2 + length <= size) {
            bool wide = (tables[at + 4] >> 4) != 0;
            // The high four bits of that byte give the precision. Nonzero means two bytes a value,
            // big-endian, so the segment must be at least 131 bytes long.
            if (!wide || length >= 2 + 1 + 128) {
                for (int k = 0; k < 64; k++) {
                    const unsigned char *v = tables + at + 5 + (wide ? 2 * k : k);
                    table[k] = wide ? (v[0] << 8 | v[1]) : v[0];
                }
                found = true;
            }
        }
        // Moves on by at least 2 even where the length is 0, so the loop ends on any input. From
        // 2, a segment of length 67 leads to 71.
        at += 2 + length;
    }
    if (!found) {
        return 75;
    }
    int best = 75;
    long least = -1;
    for (int quality = 1; quality <= 100; quality++) {
        // libjpeg's own scaling, in percent: quality 25 gives 200, 50 gives 100, 75 gives 50 and
        // 100 gives 0.
        long scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
        long distance = 0;
        for (int k = 0; k < 64; k++) {
            // Rounded as libjpeg does it: at quality 75 the first entry is (16 * 50 + 50) / 100 =
            // 8. The limits 1 to 255 matter at the ends; at quality 100 each value comes out as 0
            // and is raised to 1.
            long q = (luminance[natural[k]] * scale + 50) / 100;
            q = q < 1 ? 1 : q > 255 ? 255 : q;
            distance += q > table[k] ? q - table[k] : table[k] - q;
        }
        // A negative least means nothing has been measured yet. Only a strictly smaller distance
        // replaces the best, so between equals the lower quality stays.
        if (least < 0 || distance < least) {
            least = distance;
            best = quality;
        }
    }
    return best;
}

// Lists what the codec handles in principle. The caller also asks TIFFIsCODECConfigured, since a
// libtiff can be built without some of these.
bool supported_compression(uint16_t c)
{
    return c == COMPRESSION_NONE || c == COMPRESSION_LZW || c == COMPRESSION_ADOBE_DEFLATE ||
           c == COMPRESSION_DEFLATE || c == COMPRESSION_PACKBITS || c == COMPRESSION_JPEG ||
           c == COMPRESSION_LZMA || c == COMPRESSION_ZSTD || c == COMPRESSION_WEBP || c == COMPRESSION_CCITTRLE ||
           c == COMPRESSION_CCITTFAX3 || c == COMPRESSION_CCITTFAX4 || c == COMPRESSION_LERC;
}

// Only for tags libtiff returns as one uint16_t: TIFFGetField is variadic and writes through the
// pointer unchecked, so a tag of another type would overwrite the wrong number of bytes.
uint16_t field16(TIFF *tif, uint32_t tag, uint16_t otherwise)
{
    uint16_t v = otherwise;
    return TIFFGetField(tif, tag, &v) == 1 ? v : otherwise;
}

}  // namespace

namespace tessel_internal {

// The pages' layout and samples, checked so that all of them make one image.
void tiff_learn_page(tiff_state *state, int index, tiff_page *page)
{
    // Everything is asked of libtiff's current directory, so the caller must have made this page
    // current first; index serves only the messages, which count from 1.
    TIFF *tif = state->tif;
    uint32_t width = 0;
    uint32_t height = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    page->width = width;
    page->height = height;
    page->bits = field16(tif, TIFFTAG_BITSPERSAMPLE, 1);
    page->samples = field16(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    // 0xffff stands for a missing tag. It matches no case of the switch below, so a page without
    // the tag is refused there, unless it is a mask.
    page->photometric = field16(tif, TIFFTAG_PHOTOMETRIC, 0xffff);
    page->compression = field16(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    page->planar = field16(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    page->predictor = TIFFGetField(tif, TIFFTAG_PREDICTOR, &page->predictor) == 1 ? page->predictor : 0;
    uint16_t value = 0;
    page->fill_order = TIFFGetField(tif, TIFFTAG_FILLORDER, &value) == 1 ? value : 0;
    page->sample_format = TIFFGetField(tif, TIFFTAG_SAMPLEFORMAT, &value) == 1 ? value : 0;
    page->has_subfile_type = TIFFGetField(tif, TIFFTAG_SUBFILETYPE, &page->subfile_type) == 1;
    page->tiled = TIFFIsTiled(tif) != 0;
    page->directory_offset = TIFFCurrentDirOffset(tif);
    // The array stays libtiff's and lasts only as long as the current directory, so its values are
    // copied into the page.
    uint16_t *extra = nullptr;
    if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &page->extra_count, &extra) != 1 || extra == nullptr) {
        page->extra_count = 0;
    }
    // Must come before the copy, as page->extra has room for 16.
    if (page->extra_count > 16) {
        img_error("The TIFF input's page %d has %u extra samples a pixel; at most 16 are kept", index + 1,
                  page->extra_count);
    }
    if (page->extra_count > 0) {
        std::memcpy(page->extra, extra, page->extra_count * sizeof(uint16_t));
    }
    if (page->tiled) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &page->tile_width);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &page->tile_length);
    } else if (TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &page->rows_per_strip) != 1 ||
               page->rows_per_strip > height) {
        // A strip taller than the page, often written as 4294967295 for "all in one strip", is cut
        // to the height, so that later sums work with real row counts.
        page->rows_per_strip = height;
    }
    TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRSUBSAMPLING, &page->subsampling[0], &page->subsampling[1]);
    int n = index + 1;

    // A transparency mask says where the image has data, which the
    // operation does not change: it is copied as it is.
    page->mask = page->has_subfile_type && (page->subfile_type & FILETYPE_MASK) != 0;
    // Settled before the checks below because a mask would fail them: its own photometric value is
    // not among those the switch accepts.
    if (page->mask) {
        if (page->bits != 1 || page->samples != 1 || page->compression == COMPRESSION_JPEG) {
            img_error("The TIFF input's page %d is a transparency mask of %u samples of %u bits; only 1-bit masks "
                      "are copied",
                      n, page->samples, page->bits);
        }
        return;
    }
    // A sample format of 0, the tag being absent, passes as unsigned, which is TIFF's default.
    if (page->sample_format == SAMPLEFORMAT_IEEEFP || page->sample_format == SAMPLEFORMAT_INT ||
        page->sample_format == SAMPLEFORMAT_COMPLEXINT || page->sample_format == SAMPLEFORMAT_COMPLEXIEEEFP) {
        img_error("The TIFF input's page %d has %s samples; only unsigned integer samples can be read", n,
                  page->sample_format == SAMPLEFORMAT_INT ? "signed" : "floating-point");
    }
    if (page->sample_format > SAMPLEFORMAT_COMPLEXIEEEFP) {
        img_error("The TIFF input's page %d has samples of the unknown format %u", n, page->sample_format);
    }
    if (page->bits != 1 && page->bits != 2 && page->bits != 4 && page->bits != 8 && page->bits != 16 &&
        page->bits != 32) {
        img_error("The TIFF input's page %d has samples of %u bits; only 1, 2, 4, 8, 16 and 32 bits can be read", n,
                  page->bits);
    }
    if (page->samples < 1) {
        img_error("The TIFF input is damaged: page %d has no samples", n);
    }
    // img_error ends the run, so the cases that call it without a break do not run on into the
    // next.
    switch (page->photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE:
    case PHOTOMETRIC_SEPARATED:
        break;
    case PHOTOMETRIC_RGB:
        if (page->samples < 3) {
            img_error("The TIFF input is damaged: page %d is RGB with %u samples a pixel", n, page->samples);
        }
        break;
    // A pixel is a single index, and a TIFF color map has 2 to the power of bits entries a
    // channel, 65536 at 16 bits.
    case PHOTOMETRIC_PALETTE:
        if (page->samples != 1 || page->bits > 16) {
            img_error("The TIFF input's page %d is a palette image of %u samples of %u bits, which cannot be read",
                      n, page->samples, page->bits);
        }
        break;
    // Accepted only with JPEG because the decoder there turns YCbCr into RGB, as requested further
    // down.
    case PHOTOMETRIC_YCBCR:
        if (page->compression != COMPRESSION_JPEG) {
            img_error("The TIFF input's page %d is YCbCr without JPEG compression, which this library does not read",
                      n);
        }
        break;
    case PHOTOMETRIC_CIELAB:
    case PHOTOMETRIC_ICCLAB:
    case PHOTOMETRIC_ITULAB:
        img_error("The TIFF input's page %d is in a Lab color space, whose samples are signed", n);
    case PHOTOMETRIC_LOGL:
    case PHOTOMETRIC_LOGLUV:
        img_error("The TIFF input's page %d is LogLuv, whose samples are not linear integers", n);
    default:
        img_error("The TIFF input's page %d has the photometric interpretation %u, which this library does not read",
                  n, page->photometric);
    }
    // Refused by the next test as well, being absent from supported_compression; asked first for
    // the clearer message.
    if (page->compression == COMPRESSION_OJPEG) {
        img_error("The TIFF input's page %d is compressed as old-style JPEG, which cannot be written again", n);
    }
    if (!supported_compression(page->compression) || !TIFFIsCODECConfigured(page->compression)) {
        img_error("The TIFF input's page %d has the compression %u, which this libtiff cannot both read and write", n,
                  page->compression);
    }
    if (page->compression == COMPRESSION_JPEG) {
        if (page->bits != 8) {
            img_error("The TIFF input's page %d is JPEG of %u bits; only 8-bit JPEG can be read", n, page->bits);
        }
        // The quality whose tables are nearest the input's, so that
        // writing again loses no more than it must.
        uint32_t size = 0;
        // Points into libtiff's memory and is used at once, never kept. Without the tag the
        // quality is 75, the same as jpeg_quality_of gives when it finds no table.
        unsigned char *tables = nullptr;
        page->jpeg_quality = TIFFGetField(tif, TIFFTAG_JPEGTABLES, &size, &tables) == 1 && tables != nullptr
                                 ? jpeg_quality_of(tables, size)
                                 : 75;
        // JPEG's YCbCr is read, and written, as RGB.
        if (page->photometric == PHOTOMETRIC_YCBCR) {
            // A setting of libtiff's decoder on the open handle, not something stored in page.
            TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        }
    }
    // For an empty page the cut to the height has already made rows_per_strip 0, so a 0 there
    // counts as damage only where the page has rows.
    if ((page->tiled && (page->tile_width == 0 || page->tile_length == 0)) ||
        (!page->tiled && page->rows_per_strip == 0 && height > 0)) {
        img_error("The TIFF input is damaged: page %d has no strips or tiles of any size", n);
    }
}

// Every strip or tile of the current page lies within the file, and none
// of an uncompressed page is shorter than its rows.
void tiff_check_striles(tiff_state *state, const tiff_page *page, int n)
{
    // Like tiff_learn_page, this works on libtiff's current directory, which must be the one page
    // describes.
    TIFF *tif = state->tif;
    uint64_t file_bytes = tiff_size_of(state->file);
    uint32_t count = page->tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    uint64_t full = page->tiled ? TIFFTileSize64(tif) : TIFFStripSize64(tif);
    for (uint32_t s = 0; s < count; s++) {
        int failed = 0;
        uint64_t offset = TIFFGetStrileOffsetWithErr(tif, s, &failed);
        uint64_t bytes = TIFFGetStrileByteCountWithErr(tif, s, &failed);
        // offset is compared first, so the subtraction cannot wrap, and the sum of two values from
        // the file is never formed. In a file of 1000 bytes, 200 bytes at 900 fail, as only 100
        // are left.
        if (failed != 0 || offset > file_bytes || bytes > file_bytes - offset) {
            img_error("The TIFF input is damaged: %s %u of page %d lies past the end of the file",
                      page->tiled ? "tile" : "strip", s + 1, n);
        }
        // Right as it is for tiles, which are padded to full size even at the page's edges; strips
        // are worked out below.
        uint64_t want = full;
        if (!page->tiled) {
            // The last strip of each plane may hold fewer rows.
            uint64_t per_plane = (uint64_t{page->height} + page->rows_per_strip - 1) / page->rows_per_strip;
            // Separate planes number their strips one plane after another, hence the remainder.
            // With 100 rows in strips of 30, per_plane is 4, and strips 3 and 7 are both the last
            // of their plane, with 100 - 90 = 10 rows.
            uint64_t strip = per_plane == 0 ? 0 : s % per_plane;
            uint64_t rows = page->height - strip * page->rows_per_strip;
            rows = rows < page->rows_per_strip ? rows : page->rows_per_strip;
            want = TIFFVStripSize64(tif, static_cast<uint32_t>(rows));
        }
        // Compressed data may be any length but empty, as its decoded size is not known here;
        // uncompressed data must cover its rows, and more than that is accepted.
        if ((page->compression == COMPRESSION_NONE && bytes < want) || (bytes == 0 && want > 0)) {
            img_error("The TIFF input is damaged: %s %u of page %d has %llu bytes, and its rows need %llu",
                      page->tiled ? "tile" : "strip", s + 1, n, static_cast<unsigned long long>(bytes),
                      static_cast<unsigned long long>(want));
        }
    }
}

bool tiff_webp_lossless(tiff_state *state, const tiff_page *page)
{
    // A WebP bitstream of its own each: lossless ones are VP8L, after the
    // RIFF header or an extended header's chunks.
    unsigned char head[64] = {};
    // Raw reads return the coded bytes without decoding them, at most as many as head holds, and a
    // negative number on failure.
    tmsize_t got = page->tiled ? TIFFReadRawTile(state->tif, 0, head, sizeof head)
                               : TIFFReadRawStrip(state->tif, 0, head, sizeof head);
    // 12 skips "RIFF", the size and "WEBP". A plain lossless file matches at once; after an
    // extended header of 18 bytes the next chunk starts at 30. The scan goes byte by byte and sees
    // only the first 64 bytes.
    for (tmsize_t i = 12; got > 0 && i + 4 <= got; i++) {
        if (std::memcmp(head + i, "VP8L", 4) == 0) {
            return true;
        }
    }
    return false;
}

int tiff_deflate_level(tiff_state *state, const tiff_page *page)
{
    unsigned char head[2] = {};
    tmsize_t got = page->tiled ? TIFFReadRawTile(state->tif, 0, head, sizeof head)
                               : TIFFReadRawStrip(state->tif, 0, head, sizeof head);
    // A zlib header: deflate (8) in CMF's low bits, its check in FLG.
    if (got != 2 || (head[0] & 0x0f) != 8 || (head[0] << 8 | head[1]) % 31 != 0) {
        return 0;
    }
    // zlib records only a class of levels, so the exact one is lost, and the highest of each class
    // is taken: a page made at level 4 yields 5. The bytes 78 9c make 30876, a multiple of 31, and
    // 9c >> 6 is 2, so level 6.
    static const int levels[4] = {1, 5, 6, 9};
    return levels[head[1] >> 6];
}

double tiff_lerc_max_error(tiff_state *state, const tiff_page *page, int *added)
{
    // libtiff keeps LercParameters' second value, the compression that
    // follows LERC's own, as a codec setting.
    uint32_t add = LERC_ADD_COMPRESSION_NONE;
    // Written by libtiff as a uint32_t, so add must have that type; it keeps the value for no
    // added compression if the call fails.
    TIFFGetField(state->tif, TIFFTAG_LERC_ADD_COMPRESSION, &add);
    *added = static_cast<int>(add);
    unsigned char raw[512] = {};
    tmsize_t got = page->tiled ? TIFFReadRawTile(state->tif, 0, raw, sizeof raw)
                               : TIFFReadRawStrip(state->tif, 0, raw, sizeof raw);
    unsigned char head[128] = {};
    size_t n = 0;
    // If the read fails or neither branch applies, n stays 0 and the signature test below returns
    // 0.
    if (got > 0 && add == LERC_ADD_COMPRESSION_NONE) {
        n = static_cast<size_t>(got) < sizeof head ? static_cast<size_t>(got) : sizeof head;
        std::memcpy(head, raw, n);
    } else if (got > 0 && add == LERC_ADD_COMPRESSION_DEFLATE) {
        // The blob's head, inflated as far as what was read goes.
        z_stream z = {};
        if (inflateInit(&z) == Z_OK) {
            z.next_in = raw;
            z.avail_in = static_cast<uInt>(got);
            z.next_out = head;
            z.avail_out = sizeof head;
            // The result is not looked at, because a stream cut at 512 bytes is expected to be
            // incomplete; what counts is how much of head was filled.
            inflate(&z, Z_SYNC_FLUSH);
            n = sizeof head - z.avail_out;
            inflateEnd(&z);
        }
    }
    // A Lerc2 blob's header, little-endian: "Lerc2 ", its version, a
    // checksum from version 3, the rows, columns, depth (from version 4),
    // valid pixels, micro block size, blob size and data type, from
    // version 6 a count and four flags, then the maximum error. Where it
    // cannot be read (ZSTD after LERC), the page is written lossless.
    if (n < 10 || std::memcmp(head, "Lerc2 ", 6) != 0) {
        return 0;
    }
    int32_t version = static_cast<int32_t>(get_ordered(head + 6, 4, false));
    // The error's offset: 34 for version 2, 38 for version 3, 42 for versions 4 and 5, and 10 + 4
    // + 4 * 8 + 4 = 50 from version 6.
    size_t at = 10 + (version >= 3 ? 4 : 0) + 4 * (6 + (version >= 4 ? 1 : 0) + (version >= 6 ? 1 : 0)) +
                (version >= 6 ? 4 : 0);
    // All 8 bytes of the double must be among the n bytes obtained, or zeros left in head would be
    // taken for part of the value.
    if (version < 2 || version > 16 || at + 8 > n) {
        return 0;
    }
    // Put together as a number from two little-endian halves, so that the copy into the double is
    // right in either byte order of the machine.
    uint64_t bits = static_cast<uint64_t>(get_ordered(head + at + 4, 4, false)) << 32 | get_ordered(head + at, 4, false);
    double max_error = 0;
    std::memcpy(&max_error, &bits, sizeof max_error);
    // NaN, infinity, a negative or a huge value becomes 0, which means lossless, so a damaged
    // header cannot loosen the error allowed.
    return std::isfinite(max_error) && max_error >= 0 && max_error < 1e9 ? max_error : 0;
}

}  // namespace tessel_internal
