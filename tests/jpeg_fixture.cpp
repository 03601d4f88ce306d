#include "jpeg_fixture.h"

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>
#include <stdexcept>

namespace jpeg_fixture {

namespace {

struct jump_errors {
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

[[noreturn]] void jump_out(j_common_ptr common)
{
    std::longjmp(reinterpret_cast<jump_errors *>(common->err)->jump, 1);
}

}  // namespace

std::string make(const recipe &s)
{
    unsigned char *bytes = nullptr;
    unsigned long size = 0;
    jpeg_compress_struct out;
    jump_errors errors;
    out.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = jump_out;
    if (setjmp(errors.jump)) {
        jpeg_destroy_compress(&out);
        throw std::runtime_error("libjpeg could not write the fixture");
    }
    jpeg_create_compress(&out);
    jpeg_mem_dest(&out, &bytes, &size);
    out.image_width = static_cast<JDIMENSION>(s.width);
    out.image_height = static_cast<JDIMENSION>(s.height);
    out.input_components = s.chroma == GRAY ? 1 : s.chroma == CMYK ? 4 : 3;
    out.in_color_space = s.chroma == GRAY ? JCS_GRAYSCALE : s.chroma == CMYK ? JCS_CMYK : JCS_RGB;
    jpeg_set_defaults(&out);
    jpeg_set_quality(&out, s.quality, TRUE);
    if (s.chroma != GRAY && s.chroma != CMYK) {
        out.comp_info[0].h_samp_factor = s.chroma == S444 ? 1 : 2;
        out.comp_info[0].v_samp_factor = s.chroma == S420 ? 2 : 1;
    }
    if (s.progressive) {
        jpeg_simple_progression(&out);
    }
    out.restart_interval = s.restart_interval;
    jpeg_start_compress(&out, TRUE);
    if (s.exif) {
        static const char exif[] = "Exif\0\0MM\0*\0\0\0\x08\0\0";
        jpeg_write_marker(&out, JPEG_APP0 + 1, reinterpret_cast<const JOCTET *>(exif), sizeof exif - 1);
        static const char comment[] = "made for a test";
        jpeg_write_marker(&out, JPEG_COM, reinterpret_cast<const JOCTET *>(comment), sizeof comment - 1);
    }
    std::vector<JSAMPLE> row(static_cast<size_t>(s.width) * out.input_components);
    unsigned noise = 12345;
    while (out.next_scanline < out.image_height) {
        int y = static_cast<int>(out.next_scanline);
        for (int x = 0; x < s.width; x++) {
            for (int c = 0; c < out.input_components; c++) {
                noise = noise * 1103515245u + 12345u;
                double v = 60 + 120 * std::sin(0.05 * x + 0.9 * c) * std::cos(0.07 * y) + (x > s.width / 2 ? 40 : 0) +
                           static_cast<double>(noise >> 28);
                // A thin bright line in wider pictures, whose coefficients
                // take 9 and 10 bits at the highest qualities.
                if (s.width >= 64 && x >= s.width / 4 && x < s.width / 4 + 2) {
                    v = 255;
                }
                row[static_cast<size_t>(x) * out.input_components + c] =
                    static_cast<JSAMPLE>(v < 0 ? 0 : v > 255 ? 255 : v);
            }
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&out, rows, 1);
    }
    jpeg_finish_compress(&out);
    jpeg_destroy_compress(&out);
    std::string result(reinterpret_cast<char *>(bytes), size);
    std::free(bytes);
    return result;
}

decoded decode(const std::string &jpeg)
{
    decoded d;
    jpeg_decompress_struct in;
    jump_errors errors;
    in.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = jump_out;
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&in);
        throw std::runtime_error("libjpeg could not read the image");
    }
    jpeg_create_decompress(&in);
    jpeg_mem_src(&in, reinterpret_cast<const unsigned char *>(jpeg.data()), jpeg.size());
    jpeg_save_markers(&in, JPEG_COM, 0xffff);
    for (int n = 0; n < 16; n++) {
        jpeg_save_markers(&in, JPEG_APP0 + n, 0xffff);
    }
    jpeg_read_header(&in, TRUE);
    d.width = static_cast<int>(in.image_width);
    d.height = static_cast<int>(in.image_height);
    d.components = in.num_components;
    d.progressive = in.progressive_mode != 0;
    d.restart_interval = in.restart_interval;
    for (int c = 0; c < in.num_components; c++) {
        d.sampling.push_back(in.comp_info[c].h_samp_factor);
        d.sampling.push_back(in.comp_info[c].v_samp_factor);
        const JQUANT_TBL *table = in.quant_tbl_ptrs[in.comp_info[c].quant_tbl_no];
        d.tables.emplace_back(table->quantval, table->quantval + 64);
    }
    for (jpeg_saved_marker_ptr m = in.marker_list; m != nullptr; m = m->next) {
        d.markers.push_back({m->marker, std::string(reinterpret_cast<char *>(m->data), m->data_length)});
    }
    in.out_color_space = in.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&in);
    std::vector<JSAMPLE> row(static_cast<size_t>(in.output_width) * in.output_components);
    while (in.output_scanline < in.output_height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_read_scanlines(&in, rows, 1);
        d.samples.insert(d.samples.end(), row.begin(), row.end());
    }
    jpeg_finish_decompress(&in);
    jpeg_destroy_decompress(&in);
    return d;
}

std::string reencode(const std::string &jpeg, const uint8_t map[256])
{
    jpeg_decompress_struct in;
    jpeg_compress_struct out;
    jump_errors errors;
    in.err = jpeg_std_error(&errors.base);
    out.err = &errors.base;
    errors.base.error_exit = jump_out;
    unsigned char *bytes = nullptr;
    unsigned long size = 0;
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&in);
        jpeg_destroy_compress(&out);
        std::free(bytes);
        throw std::runtime_error("libjpeg could not re-encode the image");
    }
    jpeg_create_decompress(&in);
    jpeg_create_compress(&out);
    jpeg_mem_src(&in, reinterpret_cast<const unsigned char *>(jpeg.data()), jpeg.size());
    jpeg_save_markers(&in, JPEG_COM, 0xffff);
    for (int n = 0; n < 16; n++) {
        jpeg_save_markers(&in, JPEG_APP0 + n, 0xffff);
    }
    jpeg_read_header(&in, TRUE);
    in.out_color_space = in.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&in);
    jpeg_mem_dest(&out, &bytes, &size);
    jpeg_copy_critical_parameters(&in, &out);
    out.in_color_space = in.out_color_space;
    out.input_components = in.num_components;
    out.restart_interval = in.restart_interval;
    if (in.progressive_mode) {
        jpeg_simple_progression(&out);
    }
    out.optimize_coding = TRUE;
    out.write_JFIF_header = FALSE;
    out.write_Adobe_marker = FALSE;
    jpeg_start_compress(&out, TRUE);
    for (jpeg_saved_marker_ptr m = in.marker_list; m != nullptr; m = m->next) {
        jpeg_write_marker(&out, m->marker, m->data, m->data_length);
    }
    std::vector<JSAMPLE> row(static_cast<size_t>(in.output_width) * in.output_components);
    while (in.output_scanline < in.output_height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_read_scanlines(&in, rows, 1);
        for (JSAMPLE &s : row) {
            s = map[s];
        }
        jpeg_write_scanlines(&out, rows, 1);
    }
    jpeg_finish_compress(&out);
    jpeg_finish_decompress(&in);
    jpeg_destroy_decompress(&in);
    jpeg_destroy_compress(&out);
    std::string result(reinterpret_cast<char *>(bytes), size);
    std::free(bytes);
    return result;
}

}  // namespace jpeg_fixture
