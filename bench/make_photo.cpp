// Writes a photograph-like RGB image for the benchmark: a smooth sky of
// slow gradients, hard-edged shapes shaded across their area, a band of
// fine texture, and sensor-like noise everywhere; random bytes or a flat
// ramp would compress unlike any photo. Or, as "flat", an RGBA picture
// like a rendered illustration: a clean sky gradient, flat-colored shapes
// with smooth edges, one textured strip, on a rounded card whose outside
// is transparent. Streams row by row.
//
// usage: make_photo ppm|pgm16|ppm16|png|flat|rgba WIDTH HEIGHT   (16: 16 bits a sample;
//        rgba: the photograph as PNG on the card of flat)
//        make_photo jpeg WIDTH HEIGHT QUALITY 444|422|420 [progressive]
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <jpeglib.h>
#include <png.h>
#include <vector>

namespace {

struct shape {
    double cx, cy, rx, ry;
    double color[3];
    double shade[3];  // change of color across the shape
};

uint64_t rng_state = 0x9e3779b97f4a7c15u;

uint64_t next_random()
{
    rng_state ^= rng_state << 13;
    rng_state ^= rng_state >> 7;
    rng_state ^= rng_state << 17;
    return rng_state;
}

double uniform()
{
    return static_cast<double>(next_random() >> 11) / 9007199254740992.0;
}

// Roughly normal, as sensor noise is.
double noise()
{
    return uniform() + uniform() + uniform() - 1.5;
}

uint32_t hash(uint32_t x, uint32_t y)
{
    uint32_t h = x * 374761393u + y * 668265263u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return h ^ (h >> 16);
}

struct scene {
    int width, height;
    std::vector<shape> shapes;
};

scene make_scene(int width, int height)
{
    scene s{width, height, {}};
    for (int i = 0; i < 40; i++) {
        shape sh;
        sh.cx = uniform() * width;
        sh.cy = uniform() * height;
        sh.rx = (0.02 + 0.12 * uniform()) * width;
        sh.ry = (0.02 + 0.12 * uniform()) * height;
        for (int c = 0; c < 3; c++) {
            sh.color[c] = 30 + 190 * uniform();
            sh.shade[c] = 60 * (uniform() - 0.5);
        }
        s.shapes.push_back(sh);
    }
    return s;
}

void render_row(const scene &s, int y, unsigned char *row)
{
    double fy = static_cast<double>(y) / s.height;
    for (int x = 0; x < s.width; x++) {
        double fx = static_cast<double>(x) / s.width;
        double rgb[3] = {90 + 60 * fy + 20 * std::sin(3 * fx + 1), 120 + 50 * fy + 25 * std::sin(2 * fx + 4 * fy),
                         200 - 70 * fy + 15 * std::cos(5 * fx)};
        for (const shape &sh : s.shapes) {
            double dx = (x - sh.cx) / sh.rx;
            double dy = (y - sh.cy) / sh.ry;
            double d = dx * dx + dy * dy;
            if (d < 1) {
                for (int c = 0; c < 3; c++) {
                    rgb[c] = sh.color[c] + sh.shade[c] * (dx + d);
                }
            }
        }
        // A band of grass-like texture across the lower third.
        double texture = fy > 0.66 ? static_cast<double>(hash(static_cast<uint32_t>(x / 2), static_cast<uint32_t>(y / 3)) % 40) - 20 : 0;
        for (int c = 0; c < 3; c++) {
            double v = rgb[c] + texture * (c == 1 ? 1.0 : 0.6) + 4 * noise();
            row[3 * x + c] = static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v);
        }
    }
}

// A rounded card: transparent outside it, with a soft edge.
double card_alpha(const scene &s, int x, int y)
{
    double radius = 0.06 * s.height;
    double cx = std::fmin(x, s.width - 1 - x);
    double cy = std::fmin(y, s.height - 1 - y);
    double inside = cx >= radius || cy >= radius ? std::fmin(cx, cy) + 1
                                                 : radius - std::hypot(radius - cx, radius - cy) + 1;
    return inside >= 1 ? 255 : inside <= 0 ? 0 : 255 * inside;
}

// The illustration: what an 8-bit renderer gives, so the sky's gradient is
// dithered by a pixel's last bit and nothing else is noisy.
void render_flat_row(const scene &s, int y, unsigned char *row)
{
    double fy = static_cast<double>(y) / s.height;
    for (int x = 0; x < s.width; x++) {
        double dither = (hash(static_cast<uint32_t>(x), static_cast<uint32_t>(y)) & 1) * 0.9;
        double rgb[3] = {70 + 110 * fy + dither, 130 + 80 * fy + dither, 235 - 40 * fy + dither};
        if (fy > 0.55) {  // flat ground
            rgb[0] = 96;
            rgb[1] = 150;
            rgb[2] = 72;
        }
        for (size_t i = 0; i < s.shapes.size(); i += 2) {
            const shape &sh = s.shapes[i];
            double dx = (x - sh.cx) / sh.rx;
            double dy = (y - sh.cy) / sh.ry;
            // Edge coverage over about a pixel, as an anti-aliased renderer gives.
            double edge = (1 - std::sqrt(dx * dx + dy * dy)) * sh.rx;
            double cover = edge >= 1 ? 1 : edge <= 0 ? 0 : edge;
            for (int c = 0; c < 3; c++) {
                rgb[c] += cover * (std::round(sh.color[c]) - rgb[c]);
            }
        }
        if (fy > 0.8) {  // one strip of texture, as of a photograph placed in it
            double texture = static_cast<double>(hash(static_cast<uint32_t>(x / 2), static_cast<uint32_t>(y / 2)) % 50) - 25;
            for (int c = 0; c < 3; c++) {
                rgb[c] += texture + 3 * noise();
            }
        }
        double alpha = card_alpha(s, x, y);
        for (int c = 0; c < 3; c++) {
            double v = alpha == 0 ? 0 : rgb[c];
            row[4 * x + c] = static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v);
        }
        row[4 * x + 3] = static_cast<unsigned char>(alpha);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: make_photo ppm|png|jpeg WIDTH HEIGHT [QUALITY 444|422|420 [progressive]]\n");
        return 2;
    }
    const char *kind = argv[1];
    int width = std::atoi(argv[2]);
    int height = std::atoi(argv[3]);
    scene s = make_scene(width, height);
    std::vector<unsigned char> row(static_cast<size_t>(width) * 4);

    if (std::strcmp(kind, "pgm16") == 0 || std::strcmp(kind, "ppm16") == 0) {
        // The same scene in 16 bits, with finer noise than 8 bits carry.
        int channels = kind[1] == 'g' ? 1 : 3;
        std::printf("P%d\n%d %d\n65535\n", channels == 1 ? 5 : 6, width, height);
        std::vector<unsigned char> wide(static_cast<size_t>(width) * 2 * channels);
        for (int y = 0; y < height; y++) {
            render_row(s, y, row.data());
            for (int x = 0; x < width; x++) {
                for (int c = 0; c < channels; c++) {
                    double base = channels == 1 ? 0.299 * row[3 * x] + 0.587 * row[3 * x + 1] + 0.114 * row[3 * x + 2]
                                                : row[3 * x + c];
                    double v = base * 257 + 60 * noise();
                    unsigned g = static_cast<unsigned>(v < 0 ? 0 : v > 65535 ? 65535 : v);
                    wide[2 * (channels * x + c)] = static_cast<unsigned char>(g >> 8);
                    wide[2 * (channels * x + c) + 1] = static_cast<unsigned char>(g);
                }
            }
            std::fwrite(wide.data(), 1, wide.size(), stdout);
        }
    } else if (std::strcmp(kind, "ppm") == 0) {
        std::printf("P6\n%d %d\n255\n", width, height);
        for (int y = 0; y < height; y++) {
            render_row(s, y, row.data());
            std::fwrite(row.data(), 1, static_cast<size_t>(width) * 3, stdout);
        }
    } else if (std::strcmp(kind, "png") == 0 || std::strcmp(kind, "flat") == 0 || std::strcmp(kind, "rgba") == 0) {
        bool flat = std::strcmp(kind, "flat") == 0;
        bool card = std::strcmp(kind, "rgba") == 0;  // the photograph on the card
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        png_init_io(png, stdout);
        png_set_IHDR(png, info, width, height, 8, flat || card ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (int y = 0; y < height; y++) {
            if (flat) {
                render_flat_row(s, y, row.data());
            } else {
                render_row(s, y, row.data());
            }
            for (int x = card ? s.width - 1 : -1; x >= 0; x--) {
                row[4 * x + 3] = static_cast<unsigned char>(card_alpha(s, x, y));
                for (int c = 2; c >= 0; c--) {
                    row[4 * x + c] = row[3 * x + c];
                }
            }
            png_write_row(png, row.data());
        }
        png_write_end(png, nullptr);
        png_destroy_write_struct(&png, &info);
    } else {
        jpeg_compress_struct cinfo;
        jpeg_error_mgr jerr;
        cinfo.err = jpeg_std_error(&jerr);
        jpeg_create_compress(&cinfo);
        jpeg_stdio_dest(&cinfo, stdout);
        cinfo.image_width = width;
        cinfo.image_height = height;
        cinfo.input_components = 3;
        cinfo.in_color_space = JCS_RGB;
        jpeg_set_defaults(&cinfo);
        jpeg_set_quality(&cinfo, argc > 4 ? std::atoi(argv[4]) : 90, TRUE);
        int h = 2, v = 2;
        if (argc > 5 && std::strcmp(argv[5], "444") == 0) {
            h = v = 1;
        } else if (argc > 5 && std::strcmp(argv[5], "422") == 0) {
            v = 1;
        }
        cinfo.comp_info[0].h_samp_factor = h;
        cinfo.comp_info[0].v_samp_factor = v;
        if (argc > 6 && std::strcmp(argv[6], "progressive") == 0) {
            jpeg_simple_progression(&cinfo);
        }
        jpeg_start_compress(&cinfo, TRUE);
        while (cinfo.next_scanline < cinfo.image_height) {
            render_row(s, static_cast<int>(cinfo.next_scanline), row.data());
            JSAMPROW rows[1] = {row.data()};
            jpeg_write_scanlines(&cinfo, rows, 1);
        }
        jpeg_finish_compress(&cinfo);
        jpeg_destroy_compress(&cinfo);
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
