// The PNG floor for the benchmark: a bare libpng loop that decodes a
// non-interlaced 8- or 16-bit PNG row by row, multiplies every sample
// through a table, and encodes it with the same row filters as tonecalc
// (tessel's choice, "choose") or libpng's own five-filter heuristic
// ("heuristic"), then run-length coding; or only decodes ("decode").
//
// usage: png_tool choose|heuristic|decode IN OUT FACTOR
#include "tessel/formats/png/filter.h"

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <png.h>
#include <vector>
#include <zlib.h>

// Streams one row at a time from reader to writer, changing each in place, so memory stays at two
// rows plus the table whatever the height. Both libpng structs must be set up before the loop,
// since the row sizes, the table and the output header all come from the input's header. Exits 2
// on wrong usage and 1 on a failure.
int main(int argc, char **argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: png_tool choose|heuristic|decode IN OUT FACTOR\n");
        return 2;
    }
    const char *mode = argv[1];
    bool encode = std::strcmp(mode, "decode") != 0;
    bool choose = std::strcmp(mode, "choose") == 0;
    FILE *in = std::fopen(argv[2], "rb");
    // Decoding alone opens no output, though OUT must still be given for the argument count.
    FILE *out = encode ? std::fopen(argv[3], "wb") : nullptr;
    if (in == nullptr || (encode && out == nullptr)) {
        std::perror("png_tool");
        return 1;
    }
    double factor = std::atof(argv[4]);

    png_structp reader = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop reader_info = png_create_info_struct(reader);
    png_structp writer = nullptr;
    png_infop writer_info = nullptr;
    // A libpng read error, even one in the middle of the rows, jumps back here.
    if (setjmp(png_jmpbuf(reader))) {
        return 1;
    }
    png_init_io(reader, in);
    png_read_info(reader, reader_info);
    png_uint_32 width = 0, height = 0;
    int bit_depth = 0, color_type = 0, interlace = 0;
    png_get_IHDR(reader, reader_info, &width, &height, &bit_depth, &color_type, &interlace, nullptr, nullptr);
    // Below 8 bits a byte packs several samples, a palette's samples are indices rather than
    // levels, and interlaced rows come in several passes, none of which the loop handles.
    if (bit_depth < 8 || interlace != PNG_INTERLACE_NONE || color_type == PNG_COLOR_TYPE_PALETTE) {
        std::fprintf(stderr, "png_tool: only non-interlaced 8- and 16-bit gray and color PNG\n");
        return 1;
    }
    size_t row_bytes = png_get_rowbytes(reader, reader_info);
    size_t pixel_bytes = png_get_channels(reader, reader_info) * static_cast<size_t>(bit_depth / 8);
    std::vector<png_byte> row(row_bytes), previous(row_bytes);
    size_t levels = bit_depth == 16 ? 65536 : 256;
    std::vector<uint16_t> map(levels);
    for (size_t s = 0; s < levels; s++) {
        // Rounds half up, then clamps to the top level: at 8 bits and factor 1.5, 3 gives 5 and
        // 200 gives 300, stored as 255.
        double v = std::floor(static_cast<double>(s) * factor + 0.5);
        map[s] = static_cast<uint16_t>(v > static_cast<double>(levels - 1) ? static_cast<double>(levels - 1) : v);
    }
    if (encode) {
        writer = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        writer_info = png_create_info_struct(writer);
        if (setjmp(png_jmpbuf(writer))) {
            return 1;
        }
        png_init_io(writer, out);
        png_set_IHDR(writer, writer_info, width, height, bit_depth, color_type, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        // Starting with all the filters makes libpng keep the previous row, which Up, Average and
        // Paeth need when a later call picks one of them.
        png_set_filter(writer, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
        png_set_compression_strategy(writer, Z_RLE);
        png_write_info(writer, writer_info);
    }
    // Indexed by the filter number that choose returns, which must be 0 to 4.
    static const int masks[5] = {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_AVG, PNG_FILTER_PAETH};
    for (png_uint_32 y = 0; y < height; y++) {
        png_read_row(reader, row.data(), nullptr);
        if (!encode) {
            continue;
        }
        if (bit_depth == 16) {
            for (size_t i = 0; i < row_bytes; i += 2) {
                // PNG stores 16-bit samples high byte first: 0x12 0x34 is level 0x1234.
                uint16_t v = map[static_cast<size_t>(row[i] << 8 | row[i + 1])];
                row[i] = static_cast<png_byte>(v >> 8);
                row[i + 1] = static_cast<png_byte>(v);
            }
        } else {
            for (size_t i = 0; i < row_bytes; i++) {
                row[i] = static_cast<png_byte>(map[row[i]]);
            }
        }
        // As tonecalc does: the first row, and rows one pixel wide, to libpng.
        if (choose && y > 0 && width > 1) {
            // Both rows are already mapped, as the filters predict from the samples written, not
            // those read.
            int filter = png_filter::choose(row.data(), previous.data(), row_bytes, pixel_bytes);
            png_set_filter(writer, PNG_FILTER_TYPE_BASE, masks[filter]);
        }
        png_write_row(writer, row.data());
        if (choose) {
            // Needed after the first row too, as the second is compared with it.
            std::memcpy(previous.data(), row.data(), row_bytes);
        }
    }
    png_read_end(reader, nullptr);
    png_destroy_read_struct(&reader, &reader_info, nullptr);
    if (encode) {
        png_write_end(writer, nullptr);
        png_destroy_write_struct(&writer, &writer_info);
        // Buffered bytes may reach the disk only now, so a failed write can first show here.
        if (std::fclose(out) != 0) {
            std::perror("png_tool");
            return 1;
        }
    }
    std::fclose(in);
    return 0;
}
