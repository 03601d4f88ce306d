// The HEIF benchmark's helper.
//
// psnr IN OUT FACTOR: the PSNR in dB of OUT's primary image against the
//   exact result: IN's decoded and each sample multiplied (rounded, halves
//   up, at most the maxval; FACTOR 1: IN itself), both as libheif shows
//   them, over RGB at IN's bit depth (OUT's samples scaled to it where its
//   depth differs, as a peer may write 8 bits for 10).
// encode IN.ppm|pgm OUT QUALITY BITS CHROMA ICC_BYTES hevc|av1: IN (8 or
//   16 bits a sample, scaled to BITS) coded by libheif at its defaults but
//   the quality, the chroma (400: gray, from a PGM) and an ICC profile of
//   ICC_BYTES bytes, as heif-enc would write it.
// reencode IN OUT QUALITY FACTOR [PRESET]: IN's primary decoded, each
//   sample multiplied (rounded, halves up, at most the maxval), and coded
//   again by libheif at QUALITY, at its defaults but x265's PRESET:
//   libheif's own re-encode of the exact result.
// coded FILE: the bytes of FILE's mdat boxes, its coded pictures.
// grid IN.ppm OUT TILE QUALITY [NAME=VALUE...]: IN (8 bits, cut to whole
//   tiles) as a phone writes it, a grid of TILE x TILE tiles, each coded by
//   libheif at QUALITY with the x265 parameters given (x265:aq-mode=1...).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "heif_fixture.h"
#include <libheif/heif.h>
#include <vector>

namespace {

// A decoded image in plain form: rows packed without padding, three values a pixel in R, G, B
// order. The values stay integers on the scale 0 to 2^bits - 1 (0 to 1023 for 10 bits) and are not
// normalized, so two pictures of different bits can't be compared without scaling.
struct picture {
    int width = 0, height = 0, bits = 8;
    std::vector<double> rgb;
};

// Reads the primary image and copies it out of libheif's buffers, so the result outlives the
// context, which is freed here. A file that can't be read or decoded ends the process with status
// 1, so callers need no check.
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
    // The depth comes from the handle, before decoding, because it picks the layout asked for: one
    // byte a sample up to 8 bits, two bytes with the low one first above that. The copy below has
    // to read the same layout.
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
        // Rows are found by libheif's stride, which may exceed the bytes of pixels in a row. Only
        // the copy is packed.
        const uint8_t *row = plane + static_cast<size_t>(stride) * y;
        for (int i = 0; i < p.width * 3; i++) {
            // The shift binds before the or, so the second byte is the high one: bytes 0xff, 0x03
            // give 255 + 768 = 1023.
            p.rgb[static_cast<size_t>(y) * p.width * 3 + i] = wide ? row[2 * i] | row[2 * i + 1] << 8 : row[i];
        }
    }
    heif_image_release(image);
    heif_image_handle_release(handle);
    heif_context_free(context);
    return p;
}

// The write callback libheif calls with the finished file's bytes. The userdata is the vector that
// write() passes in; appending, not assigning, keeps the result right if the data comes in more
// than one piece.
heif_error collect(heif_context *, const void *data, size_t size, void *userdata)
{
    std::vector<unsigned char> *to = static_cast<std::vector<unsigned char> *>(userdata);
    to->insert(to->end(), static_cast<const unsigned char *>(data), static_cast<const unsigned char *>(data) + size);
    return {heif_error_Ok, heif_suberror_Unspecified, ""};
}

// Takes the whole file into memory, for the verbs that look at bytes themselves instead of leaving
// the reading to libheif. Exits with status 1 if the file can't be opened; an empty file gives an
// empty vector.
std::vector<unsigned char> read_all(const char *path)
{
    std::vector<unsigned char> all;
    FILE *f = std::fopen(path, "rb");
    if (f == nullptr) {
        std::fprintf(stderr, "heif_tool: cannot open %s\n", path);
        std::exit(1);
    }
    unsigned char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
        all.insert(all.end(), buffer, buffer + n);
    }
    std::fclose(f);
    return all;
}

// Serializes the context into memory first and opens the path after that, so a failure in libheif
// leaves an existing file at that path untouched.
void write(heif_context *context, const char *path)
{
    std::vector<unsigned char> out;
    heif_writer writer = {1, collect};
    if (heif_context_write(context, &writer, &out).code != heif_error_Ok) {
        std::fprintf(stderr, "heif_tool: libheif cannot write %s\n", path);
        std::exit(1);
    }
    FILE *f = std::fopen(path, "wb");
    // The close is part of the test because buffered bytes may reach the disk only there, so a
    // full disk can show up as late as fclose.
    if (f == nullptr || std::fwrite(out.data(), 1, out.size(), f) != out.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "heif_tool: cannot write %s\n", path);
        std::exit(1);
    }
}

// Codes one image as a new file holding just that image, for both the encode and the reencode
// verbs. The image stays the caller's to release. A null chroma or preset leaves that parameter at
// the encoder's default; gray images pass a null chroma, having no chroma planes to subsample.
void encode(heif_image *image, const char *path, bool avif, int quality, const char *chroma, const char *preset)
{
    heif_context *context = heif_context_alloc();
    heif_encoder *encoder = nullptr;
    heif_context_get_encoder_for_format(context, avif ? heif_compression_AV1 : heif_compression_HEVC, &encoder);
    heif_encoder_set_lossy_quality(encoder, quality);
    if (chroma != nullptr) {
        heif_encoder_set_parameter(encoder, "chroma", chroma);
    }
    if (preset != nullptr) {
        heif_encoder_set_parameter(encoder, "preset", preset);
    }
    if (heif_context_encode_image(context, image, encoder, nullptr, nullptr).code != heif_error_Ok) {
        std::fprintf(stderr, "heif_tool: libheif cannot encode %s\n", path);
        std::exit(1);
    }
    // The coded image belongs to the context, so the file has to be written before the context is
    // freed.
    write(context, path);
    heif_encoder_release(encoder);
    heif_context_free(context);
}

// A binary PPM or PGM, 8 or 16 bits a sample, as a picture for libheif at
// bits, RGB or gray.
heif_image *from_pnm(const char *path, int bits)
{
    std::vector<unsigned char> file = read_all(path);
    int width = 0, height = 0, max = 0, at = 0;
    char magic[3] = {};
    // %n stores how many characters were read and is not counted in sscanf's result, hence 4 and
    // not 5 for a good header.
    if (std::sscanf(reinterpret_cast<const char *>(file.data()), "%2s %d %d %d%n", magic, &width, &height, &max, &at) != 4) {
        std::fprintf(stderr, "heif_tool: %s is not a PPM or PGM\n", path);
        std::exit(1);
    }
    bool gray = std::strcmp(magic, "P5") == 0;
    int channels = gray ? 1 : 3, in_bytes = max > 255 ? 2 : 1;
    // One whitespace byte separates the maxval from the samples, so they begin at + 1. Skipping
    // more would eat samples that happen to have the value of a space or newline.
    const unsigned char *samples = file.data() + at + 1;
    heif_image *image = nullptr;
    heif_chroma chroma = gray ? heif_chroma_monochrome : bits > 8 ? heif_chroma_interleaved_RRGGBB_LE : heif_chroma_interleaved_RGB;
    heif_channel channel = gray ? heif_channel_Y : heif_channel_interleaved;
    heif_image_create(width, height, gray ? heif_colorspace_monochrome : heif_colorspace_RGB, chroma, &image);
    heif_image_add_plane(image, channel, width, height, bits);
    int stride = 0;
    uint8_t *plane = heif_image_get_plane(image, channel, &stride);
    // Maps the file's maxval onto the full range of bits, so white stays white. From 255 to 10
    // bits the scale is 1023 / 255 = 4.0118: 255 becomes 1023, and 128 becomes 513.5..., rounded
    // to 514.
    double scale = (std::ldexp(1.0, bits) - 1) / max;
    for (int y = 0; y < height; y++) {
        for (int i = 0; i < width * channels; i++) {
            size_t from = (static_cast<size_t>(y) * width * channels + i) * in_bytes;
            // PNM stores two-byte samples with the high byte first, while the picture for libheif
            // is filled with the low byte first, so the bytes swap places on the way.
            unsigned v = in_bytes == 2 ? samples[from] << 8 | samples[from + 1] : samples[from];
            unsigned out = static_cast<unsigned>(std::lround(v * scale));
            uint8_t *to = plane + static_cast<size_t>(stride) * y + static_cast<size_t>(i) * (bits > 8 ? 2 : 1);
            to[0] = static_cast<uint8_t>(out);
            if (bits > 8) {
                to[1] = static_cast<uint8_t>(out >> 8);
            }
        }
    }
    return image;
}

}  // namespace

// Each verb is chosen by its name together with its argument count, so a known verb with the wrong
// number of arguments falls through to the usage message at the psnr test. Status 2 means wrong
// usage, 1 a failure.
int main(int argc, char **argv)
{
    if (argc == 9 && std::strcmp(argv[1], "encode") == 0) {
        heif_image *image = from_pnm(argv[2], std::atoi(argv[5]));
        // The profile is filler, every byte 5; only its size matters to the benchmark. With
        // ICC_BYTES 0 the vector is empty and no profile is attached.
        std::vector<unsigned char> icc(static_cast<size_t>(std::atoi(argv[7])), 5);
        if (!icc.empty()) {
            heif_image_set_raw_color_profile(image, "prof", icc.data(), icc.size());
        }
        bool gray = std::strcmp(argv[6], "400") == 0;
        encode(image, argv[3], std::strcmp(argv[8], "av1") == 0, std::atoi(argv[4]), gray ? nullptr : argv[6], nullptr);
        heif_image_release(image);
        return 0;
    }
    if ((argc == 6 || argc == 7) && std::strcmp(argv[1], "reencode") == 0) {
        double factor = std::atof(argv[5]);
        std::vector<unsigned char> file = read_all(argv[2]);
        heif_context *context = heif_context_alloc();
        heif_image_handle *handle = nullptr;
        heif_image *image = nullptr;
        // libheif keeps pointing into file here instead of copying it, so the vector must stay
        // alive and unchanged until the context is freed at the end of this branch.
        if (heif_context_read_from_memory_without_copy(context, file.data(), file.size(), nullptr).code != heif_error_Ok ||
            heif_context_get_primary_image_handle(context, &handle).code != heif_error_Ok) {
            std::fprintf(stderr, "heif_tool: libheif cannot read %s\n", argv[2]);
            return 1;
        }
        // The chroma as coded, from the first hvcC or av1C (libheif does
        // not tell it); the picture in RGB, as a converter hands it over (a
        // new picture, without the input's color boxes, as heif-enc reads
        // one from a PNG), but a gray one.
        bool avif = file.size() > 12 && std::memcmp(file.data() + 8, "avif", 4) == 0;
        // Indexed by hvcC's two-bit chroma format, where 0 is monochrome. A null name therefore
        // means gray from here on: it selects the gray decode, the Y channel, one sample a pixel
        // and no chroma parameter.
        const char *names[] = {nullptr, "420", "422", "444"};
        const char *chroma = "420";
        // A plain search for the box type, without walking the boxes. The bound of 24 keeps the
        // furthest read, at + 20, inside the file. If neither box turns up, 420 stands.
        for (size_t at = 0; at + 24 < file.size(); at++) {
            if (std::memcmp(file.data() + at, "hvcC", 4) == 0) {
                // The configuration record starts after the 4 type bytes, so at + 20 is its byte
                // 16, whose low two bits are the chroma format. A value of 1 gives 420.
                chroma = names[file[at + 20] & 3];
                break;
            }
            if (std::memcmp(file.data() + at, "av1C", 4) == 0) {
                int flags = file[at + 6];
                // In av1C's third byte 0x10 marks monochrome, and 0x08 and 0x04 mark chroma halved
                // across and down. Both set is 420, only 0x08 is 422, neither is 444.
                chroma = flags & 0x10 ? nullptr : (flags & 0x0c) == 0x0c ? "420" : flags & 0x08 ? "422" : "444";
                break;
            }
        }
        if (chroma == nullptr &&
            heif_decode_image(handle, &image, heif_colorspace_monochrome, heif_chroma_monochrome, nullptr).code !=
                heif_error_Ok) {
            std::fprintf(stderr, "heif_tool: libheif cannot decode %s\n", argv[2]);
            return 1;
        }
        if (chroma != nullptr) {
            int bits = heif_image_handle_get_luma_bits_per_pixel(handle);
            heif_chroma rgb = bits > 8 ? heif_chroma_interleaved_RRGGBB_LE : heif_chroma_interleaved_RGB;
            heif_image *decoded = nullptr;
            heif_decode_image(handle, &decoded, heif_colorspace_RGB, rgb, nullptr);
            int width = heif_image_get_width(decoded, heif_channel_interleaved);
            int height = heif_image_get_height(decoded, heif_channel_interleaved);
            heif_image_create(width, height, heif_colorspace_RGB, rgb, &image);
            heif_image_add_plane(image, heif_channel_interleaved, width, height, bits);
            int from_stride = 0, to_stride = 0;
            const uint8_t *from = heif_image_get_plane_readonly(decoded, heif_channel_interleaved, &from_stride);
            uint8_t *to = heif_image_get_plane(image, heif_channel_interleaved, &to_stride);
            for (int y = 0; y < height; y++) {
                // Copied a row at a time because the two images may have different strides. Only
                // the pixel bytes are taken: three samples, of two bytes each above 8 bits.
                std::memcpy(to + static_cast<size_t>(to_stride) * y, from + static_cast<size_t>(from_stride) * y,
                            static_cast<size_t>(width) * 3 * (bits > 8 ? 2 : 1));
            }
            heif_image_release(decoded);
        }
        heif_channel channel = chroma != nullptr ? heif_channel_interleaved : heif_channel_Y;
        int stride = 0, bits = heif_image_get_bits_per_pixel_range(image, channel);
        uint8_t *plane = heif_image_get_plane(image, channel, &stride);
        int samples = heif_image_get_width(image, channel) * (chroma != nullptr ? 3 : 1);
        double max = std::ldexp(1.0, bits) - 1;
        // Multiplies in place, in the image about to be encoded. A factor of 1 skips the whole
        // loop, leaving the decoded samples as they are.
        for (int y = 0; factor != 1 && y < heif_image_get_height(image, channel); y++) {
            for (int i = 0; i < samples; i++) {
                uint8_t *p = plane + static_cast<size_t>(stride) * y + static_cast<size_t>(i) * (bits > 8 ? 2 : 1);
                // Adding 0.5 before floor rounds halves up: 5 x 1.5 = 7.5 gives 8. The cap follows
                // the rounding, so at 8 bits 200 x 1.5 = 300 ends as 255.
                double v = std::floor((bits > 8 ? p[0] | p[1] << 8 : p[0]) * factor + 0.5);
                unsigned out = static_cast<unsigned>(v > max ? max : v);
                p[0] = static_cast<uint8_t>(out);
                if (bits > 8) {
                    p[1] = static_cast<uint8_t>(out >> 8);
                }
            }
        }
        encode(image, argv[3], avif, std::atoi(argv[4]), chroma, argc == 7 ? argv[6] : nullptr);
        heif_image_release(image);
        heif_image_handle_release(handle);
        heif_context_free(context);
        return 0;
    }
    if (argc >= 6 && std::strcmp(argv[1], "grid") == 0) {
        heif_image *image = from_pnm(argv[2], 8);
        heif_fixture::grid_recipe r;
        r.tile = std::atoi(argv[4]);
        r.quality = std::atoi(argv[5]);
        // Whole tiles only: a width of 4000 with tiles of 512 gives 7 columns, 3584 pixels, and
        // the last 416 are dropped. Rows work the same way.
        r.columns = heif_image_get_width(image, heif_channel_interleaved) / r.tile;
        r.rows = heif_image_get_height(image, heif_channel_interleaved) / r.tile;
        // A HEIF grid stores its rows and columns minus one in a byte each, hence at most 256 a
        // side.
        if (r.tile < 64 || r.columns < 1 || r.rows < 1 || r.columns > 256 || r.rows > 256) {
            std::fprintf(stderr, "heif_tool: %s holds no whole tile of %d, or more than 256 a side\n", argv[2], r.tile);
            return 1;
        }
        int stride = 0;
        const uint8_t *plane = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
        for (int y = 0; y < r.rows * r.tile; y++) {
            // Takes just the part the tiles cover and drops the stride, so the recipe's rgb is
            // packed at columns x tile x 3 bytes a row.
            r.rgb.insert(r.rgb.end(), plane + static_cast<size_t>(y) * stride,
                         plane + static_cast<size_t>(y) * stride + static_cast<size_t>(r.columns * r.tile) * 3);
        }
        for (int i = 6; i < argc; i++) {
            // Split at the first =, so x265:aq-mode=1 becomes the name x265:aq-mode and the value
            // 1. An argument without = is passed over.
            const char *eq = std::strchr(argv[i], '=');
            if (eq != nullptr) {
                r.parameters.push_back({std::string(argv[i], static_cast<size_t>(eq - argv[i])), std::string(eq + 1)});
            }
        }
        std::string file = heif_fixture::make_grid(r);
        FILE *out = std::fopen(argv[3], "wb");
        if (out == nullptr || std::fwrite(file.data(), 1, file.size(), out) != file.size() || std::fclose(out) != 0) {
            std::fprintf(stderr, "heif_tool: cannot write %s\n", argv[3]);
            return 1;
        }
        heif_image_release(image);
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "coded") == 0) {
        std::vector<unsigned char> file = read_all(argv[2]);
        size_t all = 0;
        // Steps through the top-level boxes by their big-endian sizes, which count the 8-byte
        // header too.
        for (size_t at = 0; at + 8 <= file.size();) {
            size_t size = static_cast<size_t>(file[at]) << 24 | file[at + 1] << 16 | file[at + 2] << 8 | file[at + 3];
            // A size of 0 means the box runs to the end of the file. A size under 8 couldn't cover
            // its own header and ends the walk, which also keeps at moving forward.
            size = size == 0 ? file.size() - at : size;
            if (size < 8) {
                break;
            }
            // Only the payload counts: an mdat of size 4104 adds 4096.
            all += std::memcmp(file.data() + at + 4, "mdat", 4) == 0 ? size - 8 : 0;
            at += size;
        }
        std::printf("%zu\n", all);
        return 0;
    }
    if (argc != 5 || std::strcmp(argv[1], "psnr") != 0) {
        std::fprintf(stderr, "usage: heif_tool psnr IN OUT FACTOR | encode IN OUT QUALITY BITS CHROMA ICC_BYTES hevc|av1 |"
                             " reencode IN OUT QUALITY FACTOR [PRESET] | coded FILE | grid IN.ppm OUT TILE QUALITY [NAME=VALUE...]\n");
        return 2;
    }
    double factor = std::atof(argv[4]);
    picture a = decode(argv[2]);
    picture b = decode(argv[3]);
    // Pictures of different dimensions have no sample-by-sample match, so the answer is n/a with
    // status 0: a result for the benchmark's table, not a failure.
    if (a.width != b.width || a.height != b.height) {
        std::printf("n/a\n");
        return 0;
    }
    double max = std::ldexp(1.0, a.bits) - 1;
    // Brings OUT's samples to IN's scale: for 10 bits against 8 it is 1023 / 255, so OUT's 255
    // compares equal to IN's 1023.
    double scale = max / (std::ldexp(1.0, b.bits) - 1);
    double squares = 0;
    for (size_t i = 0; i < a.rgb.size(); i++) {
        double want = std::floor(a.rgb[i] * factor + 0.5);
        double e = (want > max ? max : want) - b.rgb[i] * scale;
        squares += e * e;
    }
    // Identical pictures would divide by zero below.
    if (squares == 0) {
        std::printf("inf\n");
    } else {
        // Peak squared over the mean squared error, the mean taken over every R, G and B sample.
        // At 8 bits a mean error of 1 gives 10 x log10(65025) = 48.13.
        std::printf("%.2f\n", 10 * std::log10(max * max * static_cast<double>(a.rgb.size()) / squares));
    }
    return 0;
}
