// Phone-like JPEG files for the benchmark, and a check of tonecalc's output
// on them (built with tests/jpeg_fixture.cpp, which makes and reads MPF):
//   phone_tool make PRIMARY.jpg OUT.jpg TRAILER_MB   an Ultra HDR-like file: PRIMARY with
//       an Exif thumbnail and an XMP container directory, a gray gain map of a quarter of
//       its size after it, listed in an MPF index, then TRAILER_MB of bytes (a video's place)
//   phone_tool primary IN OUT   the primary image alone without its MPF index, what
//       tonecalc read of such a file before it kept the rest
//   phone_tool check IN OUT FACTOR   prints the primary's and the thumbnail's PSNR against
//       the exact result, and whether every MPF offset is true and the gain map and the
//       trailer came out byte for byte; exits 1 where anything is off
//   phone_tool photoshop PRIMARY.jpg OUT.jpg   PRIMARY as Photoshop saves it: an APP13
//       with IPTC, a JPEG thumbnail (resource 0x040C) of an eighth of its size and a digest
//   phone_tool photoshop-check IN OUT FACTOR   prints the primary's PSNR, the thumbnail's sizes and PSNR
//       against the exact result, and whether the other resources came out byte for byte
//       and every length is true; exits 1 where anything is off
#include "bench_files.h"
#include "jpeg_fixture.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <jpeglib.h>
#include <string>
#include <vector>

using namespace jpeg_fixture;

namespace {

// jpeg decoded at 1/scale of its size, in gray or its own color, then
// encoded at quality.
std::string scaled(const std::string &jpeg, int scale, bool gray, int quality)
{
    jpeg_decompress_struct in;
    jpeg_error_mgr errors;
    in.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&in);
    jpeg_mem_src(&in, reinterpret_cast<const unsigned char *>(jpeg.data()), jpeg.size());
    jpeg_read_header(&in, TRUE);
    in.scale_num = 1;
    in.scale_denom = static_cast<unsigned>(scale);
    in.out_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&in);
    jpeg_compress_struct out;
    out.err = &errors;
    jpeg_create_compress(&out);
    unsigned char *bytes = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&out, &bytes, &size);
    out.image_width = in.output_width;
    out.image_height = in.output_height;
    out.input_components = in.output_components;
    out.in_color_space = in.out_color_space;
    jpeg_set_defaults(&out);
    jpeg_set_quality(&out, quality, TRUE);
    out.optimize_coding = TRUE;
    jpeg_start_compress(&out, TRUE);
    std::vector<JSAMPLE> row(static_cast<size_t>(in.output_width) * in.output_components);
    while (in.output_scanline < in.output_height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_read_scanlines(&in, rows, 1);
        jpeg_write_scanlines(&out, rows, 1);
    }
    jpeg_finish_compress(&out);
    jpeg_finish_decompress(&in);
    jpeg_destroy_compress(&out);
    jpeg_destroy_decompress(&in);
    std::string result(reinterpret_cast<char *>(bytes), size);
    std::free(bytes);
    return result;
}

double psnr_of(const std::string &in, const std::string &out, double factor)
{
    decoded a = decode(in);
    decoded b = decode(out);
    if (a.samples.size() != b.samples.size()) {
        return 0;
    }
    double squares = 0;
    for (size_t i = 0; i < a.samples.size(); i++) {
        double exact = std::min(255.0, std::floor(a.samples[i] * factor + 0.5));
        double e = exact - b.samples[i];
        squares += e * e;
    }
    return squares == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * static_cast<double>(a.samples.size()) / squares);
}

// The images of a file as its MPF index lists them; false where one does
// not start and end with its markers.
bool images_of(const std::string &file, std::vector<std::string> *images)
{
    size_t base = 0;
    std::vector<mpf_entry> entries = read_mpf(file, &base);
    for (size_t i = 0; i < entries.size(); i++) {
        size_t start = i == 0 ? 0 : base + entries[i].offset;
        if (entries[i].size < 4 || start + entries[i].size > file.size()) {
            return false;
        }
        std::string image = file.substr(start, entries[i].size);
        if (image.compare(0, 2, "\xff\xd8") != 0 || image.compare(image.size() - 2, 2, "\xff\xd9") != 0) {
            return false;
        }
        images->push_back(image);
    }
    return !entries.empty();
}

std::string exif_of(const std::string &jpeg)
{
    for (const marker &m : decode(jpeg).markers) {
        if (m.code == 0xe1 && m.data.rfind("Exif", 0) == 0) {
            return m.data;
        }
    }
    return "";
}

const std::string psd_name("Photoshop 3.0\0", 14);

std::vector<psd_resource> resources_of(const std::string &jpeg)
{
    for (const marker &m : decode(jpeg).markers) {
        if (m.code == 0xed && m.data.rfind(psd_name, 0) == 0) {
            return read_psd_resources(m.data.substr(14));
        }
    }
    return {};
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 5 && std::strcmp(argv[1], "make") == 0) {
        std::string primary = read_file(argv[2]);
        std::string gain_map = with_segments(scaled(primary, 4, true, 85), {{0xe1, xmp_block({}, true)}});
        std::string thumbnail = scaled(primary, 8, false, 80);
        std::string trailer;
        size_t trailer_bytes = static_cast<size_t>(std::atof(argv[4]) * 1e6);
        while (trailer.size() < trailer_bytes) {
            trailer += primary.substr(0, trailer_bytes - trailer.size());
        }
        std::vector<marker> segments = {
            {0xe1, exif_block(thumbnail, false)},
            {0xe1, xmp_block({{"Primary", 0}, {"GainMap", gain_map.size()}}, true)},
        };
        std::string file = mpf_file(primary, segments, {{gain_map, 0}}, trailer);
        write_file(argv[3], file);
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "primary") == 0) {
        std::vector<std::string> images;
        if (!images_of(read_file(argv[2]), &images)) {
            std::fprintf(stderr, "phone_tool: %s has no true MPF index\n", argv[2]);
            return 1;
        }
        std::string alone = images[0].substr(0, 2);
        for (size_t at = 2; at + 4 <= images[0].size();) {
            size_t length = static_cast<size_t>(static_cast<unsigned char>(images[0][at + 2]) << 8 |
                                                static_cast<unsigned char>(images[0][at + 3]));
            if (images[0][at + 1] == '\xda') {
                alone += images[0].substr(at);
                break;
            }
            if (images[0].compare(at + 1, 1, "\xe2") != 0 || images[0].compare(at + 4, 4, std::string("MPF\0", 4)) != 0) {
                alone += images[0].substr(at, 2 + length);
            }
            at += 2 + length;
        }
        write_file(argv[3], alone);
        return 0;
    }
    if (argc == 5 && std::strcmp(argv[1], "check") == 0) {
        std::string in = read_file(argv[2]);
        std::string out = read_file(argv[3]);
        double factor = std::atof(argv[4]);
        std::vector<std::string> in_images;
        std::vector<std::string> out_images;
        bool index = images_of(in, &in_images) && images_of(out, &out_images) && in_images.size() == out_images.size();
        bool gain_map = index && out_images.size() == 2 && out_images[1] == in_images[1];
        size_t in_end = 0;
        size_t out_end = 0;
        for (size_t i = 0; index && i < in_images.size(); i++) {
            in_end += in_images[i].size();
            out_end += out_images[i].size();
        }
        bool trailer = index && in.size() - in_end == out.size() - out_end &&
                       in.compare(in_end, std::string::npos, out, out_end, std::string::npos) == 0;
        double primary = index ? psnr_of(in_images[0], out_images[0], factor) : 0;
        double thumbnail = index ? psnr_of(thumbnail_of(exif_of(in_images[0])), thumbnail_of(exif_of(out_images[0])), factor) : 0;
        std::printf("index %s, gain map %s, trailer %s, primary %.2f dB, thumbnail %.2f dB\n", index ? "true" : "FALSE",
                    gain_map ? "kept" : "CHANGED", trailer ? "kept" : "CHANGED", primary, thumbnail);
        return index && gain_map && trailer ? 0 : 1;
    }
    if (argc == 4 && std::strcmp(argv[1], "photoshop") == 0) {
        std::string primary = read_file(argv[2]);
        std::string iptc("\x1c\x02\x00\x00\x02\x00\x04\x1c\x02\x78\x00\x0b" "a landscape", 23);
        std::vector<psd_resource> resources = {
            {0x0404, iptc}, {0x040c, psd_thumbnail(scaled(primary, 8, false, 80))}, {0x0425, std::string(16, '\x5c')}};
        write_file(argv[3], with_segments(primary, {{0xed, photoshop_block(resources)}}));
        return 0;
    }
    if (argc == 5 && std::strcmp(argv[1], "photoshop-check") == 0) {
        std::vector<psd_resource> in = resources_of(read_file(argv[2]));
        std::vector<psd_resource> out;
        try {
            out = resources_of(read_file(argv[3]));
        } catch (const std::exception &e) {
            std::printf("resources not true: %s\n", e.what());
            return 1;
        }
        bool same = in.size() == 3 && out.size() == 3 && in[0].data == out[0].data && in[2].data == out[2].data;
        if (!same || out[1].data.size() <= 28) {
            std::printf("resources CHANGED\n");
            return 1;
        }
        const std::string &h = out[1].data;
        size_t compressed = static_cast<size_t>(static_cast<unsigned char>(h[20])) << 24 |
                            static_cast<size_t>(static_cast<unsigned char>(h[21])) << 16 |
                            static_cast<size_t>(static_cast<unsigned char>(h[22])) << 8 |
                            static_cast<size_t>(static_cast<unsigned char>(h[23]));
        decoded d = decode(h.substr(28));
        double factor = std::atof(argv[4]);
        std::printf("primary %.2f dB, thumbnail %dx%d %zu -> %zu bytes, %.2f dB, lengths %s, other resources kept\n",
                    psnr_of(read_file(argv[2]), read_file(argv[3]), factor), d.width, d.height,
                    in[1].data.size() - 28, h.size() - 28,
                    psnr_of(in[1].data.substr(28), h.substr(28), factor),
                    compressed == h.size() - 28 ? "true" : "FALSE");
        return compressed == h.size() - 28 ? 0 : 1;
    }
    std::fprintf(stderr, "usage: phone_tool make PRIMARY OUT TRAILER_MB | primary IN OUT | check IN OUT FACTOR | "
                         "photoshop PRIMARY OUT | photoshop-check IN OUT FACTOR\n");
    return 2;
}
