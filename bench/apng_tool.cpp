// Animated PNG for the benchmark (built with tests/png_fixture.cpp, which
// makes and reads APNG):
//   apng_tool make PHOTO.png FRAMES OUT.png STILL.png   an animation of FRAMES frames of
//       320 x 240 panning across PHOTO (8 pixels a frame; every other frame cropped to
//       the middle half, as encoders crop to what changed), and a still PNG of the same
//       frames one above the other, for the time a pixel takes
//       A palette PHOTO (8 bits an index) makes both of its indices and its PLTE, as an
//       animation of 256 colors or fewer is
//   apng_tool check IN OUT FACTOR   whether every frame of OUT is IN's multiplied by
//       FACTOR exactly, and every fcTL and the acTL as IN's; exits 1 where not
//   apng_tool decode IN   every frame decoded by libpng as stored (a palette's indices
//       not made colors), and nothing else: the floor of reading the frames
#include "bench_files.h"
#include "png_fixture.h"

#include <algorithm>
#include <vector>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <png.h>
#include <string>

using namespace png_fixture;

namespace {

// A palette picture as stored: its indices, 8 bits each, and its PLTE.
struct indexed {
    int width = 0;
    int height = 0;
    std::vector<png_byte> indices;
    std::string plte;
};

bool read_indexed(const std::string &bytes, indexed *out)
{
    std::string plte = chunks_named(bytes, "PLTE");
    if (plte.size() < 12 || static_cast<unsigned char>(bytes[8 + 8 + 9]) != PNG_COLOR_TYPE_PALETTE ||
        bytes[8 + 8 + 8] != 8) {
        return false;
    }
    out->plte = plte;
    FILE *f = fmemopen(const_cast<char *>(bytes.data()), bytes.size(), "rb");
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_read_info(png, info);
    out->width = static_cast<int>(png_get_image_width(png, info));
    out->height = static_cast<int>(png_get_image_height(png, info));
    out->indices.resize(static_cast<size_t>(out->width) * out->height);
    for (int y = 0; y < out->height; y++) {
        png_read_row(png, out->indices.data() + static_cast<size_t>(y) * out->width, nullptr);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return true;
}

void append(png_structp png, png_bytep data, size_t length)
{
    static_cast<std::string *>(png_get_io_ptr(png))->append(reinterpret_cast<char *>(data), length);
}

void flush(png_structp) {}

// Indices of photo's rectangle as a palette PNG of its PLTE, coded as
// libpng codes palettes by default (no row filter, zlib's level 6).
std::string encode_indexed(const indexed &photo, int x, int y, int w, int h)
{
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, append, flush);
    png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_color> colors;
    for (size_t i = 8; i + 3 <= photo.plte.size() - 4; i += 3) {
        colors.push_back({static_cast<png_byte>(photo.plte[i]), static_cast<png_byte>(photo.plte[i + 1]),
                          static_cast<png_byte>(photo.plte[i + 2])});
    }
    png_set_PLTE(png, info, colors.data(), static_cast<int>(colors.size()));
    png_write_info(png, info);
    for (int r = 0; r < h; r++) {
        png_write_row(png, photo.indices.data() + static_cast<size_t>(y + r) * photo.width + x);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// One frame's data as its own PNG, read as stored; returns its rows' bytes.
size_t decode_frame(const std::string &head, const std::string &data)
{
    std::string bytes = head + chunk("IDAT", data) + chunk("IEND", "");
    FILE *f = fmemopen(const_cast<char *>(bytes.data()), bytes.size(), "rb");
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, f);
    png_read_info(png, info);
    std::vector<png_byte> row(png_get_rowbytes(png, info));
    size_t total = 0;
    for (png_uint_32 y = 0; y < png_get_image_height(png, info); y++) {
        png_read_row(png, row.data(), nullptr);
        total += row.size();
    }
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return total;
}

uint32_t be32_at(const std::string &s, size_t at)
{
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

decoded crop(const decoded &photo, int x, int y, int w, int h)
{
    decoded d = photo;
    d.width = w;
    d.height = h;
    d.samples.clear();
    for (int r = 0; r < h; r++) {
        auto from = photo.samples.begin() + (static_cast<long>(y + r) * photo.width + x) * photo.channels;
        d.samples.insert(d.samples.end(), from, from + static_cast<long>(w) * photo.channels);
    }
    return d;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 6 && std::strcmp(argv[1], "make") == 0) {
        std::string source = read_file(argv[2]);
        decoded photo = decode(source);
        indexed palette;
        bool indices = read_indexed(source, &palette);
        int count = std::atoi(argv[3]);
        std::vector<frame> frames;
        decoded still = crop(photo, 0, 0, 320, 240);
        still.samples.clear();
        still.height = 0;
        for (int i = 0; i < count; i++) {
            int x = (8 * i) % (photo.width - 320);
            bool cropped = i % 2 == 1;
            decoded d = cropped ? crop(photo, x + 80, 60, 160, 120) : crop(photo, x, 0, 320, 240);
            std::string coded = indices ? cropped ? encode_indexed(palette, x + 80, 60, 160, 120)
                                                  : encode_indexed(palette, x, 0, 320, 240)
                                        : encode(d, PNG_ALL_FILTERS);
            frames.push_back({coded, cropped ? 80u : 0u, cropped ? 60u : 0u, 1, 25,
                              static_cast<uint8_t>(i % 3), static_cast<uint8_t>(i % 2)});
            // The still holds the same pixels, 320 to a row: a cropped frame's
            // 160 x 120 make 60 rows.
            still.samples.insert(still.samples.end(), d.samples.begin(), d.samples.end());
            still.height += d.width * d.height / 320;
        }
        write_file(argv[4], make_apng(frames, "", 0));
        if (indices) {
            // The same indices, 320 to a row, as one palette PNG.
            indexed rows = palette;
            rows.width = 320;
            rows.indices.clear();
            for (int i = 0; i < count; i++) {
                int x = (8 * i) % (photo.width - 320);
                bool cropped = i % 2 == 1;
                for (int r = cropped ? 60 : 0; r < (cropped ? 180 : 240); r++) {
                    auto from = palette.indices.begin() + static_cast<long>(r) * palette.width + x + (cropped ? 80 : 0);
                    rows.indices.insert(rows.indices.end(), from, from + (cropped ? 160 : 320));
                }
            }
            rows.height = static_cast<int>(rows.indices.size() / 320);
            write_file(argv[5], encode_indexed(rows, 0, 0, 320, rows.height));
        } else {
            write_file(argv[5], encode(still, PNG_ALL_FILTERS));
        }
        return 0;
    }
    if (argc == 5 && std::strcmp(argv[1], "check") == 0) {
        animation in = read_apng(read_file(argv[2]));
        animation out = read_apng(read_file(argv[3]));
        double factor = std::atof(argv[4]);
        bool controls = in.actl == out.actl && in.controls.size() == out.controls.size();
        for (size_t i = 0; controls && i < in.controls.size(); i++) {
            controls = in.controls[i].substr(4) == out.controls[i].substr(4);
        }
        bool exact = in.frames.size() == out.frames.size();
        for (size_t i = 0; exact && i < in.frames.size(); i++) {
            exact = in.frames[i].samples.size() == out.frames[i].samples.size();
            uint32_t max = (1u << in.frames[i].bit_depth) - 1;
            for (size_t k = 0; exact && k < in.frames[i].samples.size(); k++) {
                double v = std::floor(in.frames[i].samples[k] * static_cast<double>(static_cast<float>(factor)) + 0.5);
                exact = out.frames[i].samples[k] == std::min<double>(v, max);
            }
        }
        std::printf("%zu frames %s, controls %s\n", out.frames.size(), exact ? "exact" : "NOT EXACT",
                    controls ? "as the input's" : "CHANGED");
        return exact && controls ? 0 : 1;
    }
    if (argc == 3 && std::strcmp(argv[1], "decode") == 0) {
        std::string in = read_file(argv[2]);
        // Each frame's data behind the signature, an IHDR of its size and
        // the palette chunks, as a still PNG.
        std::string ihdr;
        std::string palette_chunks;
        std::string data;
        uint32_t width = 0;
        uint32_t height = 0;
        size_t bytes = 0;
        size_t frames_read = 0;
        auto flush_frame = [&] {
            if (!data.empty()) {
                std::string header = ihdr;
                std::string size = std::string(8, '\0');
                for (int k = 0; k < 4; k++) {
                    size[k] = static_cast<char>(width >> (24 - 8 * k));
                    size[4 + k] = static_cast<char>(height >> (24 - 8 * k));
                }
                header.replace(0, 8, size);
                bytes += decode_frame(in.substr(0, 8) + chunk("IHDR", header) + palette_chunks, data);
                frames_read++;
                data.clear();
            }
        };
        for (size_t at = 8; at + 12 <= in.size();) {
            uint32_t length = be32_at(in, at);
            std::string name = in.substr(at + 4, 4);
            std::string body = in.substr(at + 8, length);
            if (name != "IDAT" && name != "fdAT") {
                flush_frame();
            }
            if (name == "IHDR") {
                ihdr = body;
                width = be32_at(body, 0);
                height = be32_at(body, 4);
            } else if (name == "PLTE" || name == "tRNS") {
                palette_chunks += chunk(name, body);
            } else if (name == "fcTL") {
                width = be32_at(body, 4);
                height = be32_at(body, 8);
            } else if (name == "IDAT") {
                data += body;
            } else if (name == "fdAT") {
                data += body.substr(4);
            }
            at += 12 + static_cast<size_t>(length);
        }
        std::printf("%zu frames, %zu bytes of rows\n", frames_read, bytes);
        return 0;
    }
    std::fprintf(stderr, "usage: apng_tool make PHOTO FRAMES OUT STILL | check IN OUT FACTOR | decode IN\n");
    return 2;
}
