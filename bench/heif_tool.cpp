// The HEIF benchmark's helper.
//
// psnr IN OUT FACTOR: the PSNR in dB of OUT's primary image against the
//   exact result: IN's decoded and each sample multiplied (rounded, halves
//   up, at most the maxval; FACTOR 1: IN itself), both as libheif shows
//   them, over RGB at IN's bit depth (OUT's samples scaled to it where its
//   depth differs, as a peer may write 8 bits for 10).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libheif/heif.h>
#include <vector>

namespace {

struct picture {
    int width = 0, height = 0, bits = 8;
    std::vector<double> rgb;
};

picture decode(const char *path)
{
    heif_context *context = heif_context_alloc();
    heif_image_handle *handle = nullptr;
    heif_image *image = nullptr;
    if (heif_context_read_from_file(context, path, nullptr).code != heif_error_Ok ||
        heif_context_get_primary_image_handle(context, &handle).code != heif_error_Ok) {
        std::fprintf(stderr, "heif_tool: libheif cannot read %s\n", path);
        std::exit(1);
    }
    picture p;
    p.bits = heif_image_handle_get_luma_bits_per_pixel(handle);
    bool wide = p.bits > 8;
    if (heif_decode_image(handle, &image, heif_colorspace_RGB,
                          wide ? heif_chroma_interleaved_RRGGBB_LE : heif_chroma_interleaved_RGB, nullptr)
            .code != heif_error_Ok) {
        std::fprintf(stderr, "heif_tool: libheif cannot decode %s\n", path);
        std::exit(1);
    }
    p.width = heif_image_get_width(image, heif_channel_interleaved);
    p.height = heif_image_get_height(image, heif_channel_interleaved);
    int stride = 0;
    const uint8_t *plane = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
    p.rgb.resize(static_cast<size_t>(p.width) * p.height * 3);
    for (int y = 0; y < p.height; y++) {
        const uint8_t *row = plane + static_cast<size_t>(stride) * y;
        for (int i = 0; i < p.width * 3; i++) {
            p.rgb[static_cast<size_t>(y) * p.width * 3 + i] = wide ? row[2 * i] | row[2 * i + 1] << 8 : row[i];
        }
    }
    heif_image_release(image);
    heif_image_handle_release(handle);
    heif_context_free(context);
    return p;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 5 || std::strcmp(argv[1], "psnr") != 0) {
        std::fprintf(stderr, "usage: heif_tool psnr IN OUT FACTOR\n");
        return 2;
    }
    double factor = std::atof(argv[4]);
    picture a = decode(argv[2]);
    picture b = decode(argv[3]);
    if (a.width != b.width || a.height != b.height) {
        std::printf("n/a\n");
        return 0;
    }
    double max = std::ldexp(1.0, a.bits) - 1;
    double scale = max / (std::ldexp(1.0, b.bits) - 1);
    double squares = 0;
    for (size_t i = 0; i < a.rgb.size(); i++) {
        double want = std::floor(a.rgb[i] * factor + 0.5);
        double e = (want > max ? max : want) - b.rgb[i] * scale;
        squares += e * e;
    }
    if (squares == 0) {
        std::printf("inf\n");
    } else {
        std::printf("%.2f\n", 10 * std::log10(max * max * static_cast<double>(a.rgb.size()) / squares));
    }
    return 0;
}
