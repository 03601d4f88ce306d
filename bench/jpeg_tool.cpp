// The JPEG benchmark's two helpers.
//
// floor IN OUT FACTOR: the least a JPEG filter can do: decode with libjpeg
//   row by row, multiply each sample (rounded, halves up, at most 255), and
//   encode with the input's tables, sampling, mode, restart interval and
//   markers, with optimal Huffman tables as tonecalc's. Nothing else.
// single IN OUT FACTOR: the same in one pass, with libjpeg's standard
//   Huffman tables instead of optimal ones: the least any JPEG re-encoder
//   can take, which holds nothing and writes each symbol once.
// psnr IN OUT FACTOR: the PSNR in dB of OUT against the exact result, IN
//   decoded and multiplied as above (FACTOR 1: against IN itself).
// cmyk|ycck|ycck420 IN OUT QUALITY: a color JPEG as a print file: ink by a
//   naive conversion, stored inverted with the Adobe marker as Photoshop
//   writes it, as CMYK, or YCCK at 4:4:4 or with Y and K at twice C's and
//   M's resolution.
// A CMYK file's samples are multiplied as ink amounts (0 = none).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <jpeglib.h>
#include <vector>

namespace {

unsigned char multiplied(unsigned char s, double factor)
{
    double v = s * factor + 0.5;
    return static_cast<unsigned char>(v >= 255 ? 255 : v);
}

struct decoder {
    jpeg_decompress_struct in;
    jpeg_error_mgr errors;
    FILE *file;
};

void open_decoder(decoder *d, const char *path, bool keep_markers)
{
    d->file = std::fopen(path, "rb");
    if (d->file == nullptr) {
        std::perror(path);
        std::exit(1);
    }
    d->in.err = jpeg_std_error(&d->errors);
    jpeg_create_decompress(&d->in);
    jpeg_stdio_src(&d->in, d->file);
    if (keep_markers) {
        jpeg_save_markers(&d->in, JPEG_COM, 0xffff);
        for (int n = 0; n < 16; n++) {
            jpeg_save_markers(&d->in, JPEG_APP0 + n, 0xffff);
        }
    }
    jpeg_read_header(&d->in, TRUE);
    d->in.out_color_space = d->in.num_components == 1 ? JCS_GRAYSCALE : d->in.num_components == 4 ? JCS_CMYK : JCS_RGB;
    jpeg_start_decompress(&d->in);
}

// Photoshop's CMYK is stored inverted; every reader takes the Adobe marker so.
bool inverted(const decoder *d)
{
    return d->in.num_components == 4 && d->in.saw_Adobe_marker;
}

void close_decoder(decoder *d)
{
    jpeg_finish_decompress(&d->in);
    jpeg_destroy_decompress(&d->in);
    std::fclose(d->file);
}

int run_floor(const char *in_path, const char *out_path, double factor, bool optimize)
{
    decoder d;
    open_decoder(&d, in_path, true);
    FILE *out_file = std::fopen(out_path, "wb");
    jpeg_compress_struct out;
    jpeg_error_mgr errors;
    out.err = jpeg_std_error(&errors);
    jpeg_create_compress(&out);
    jpeg_stdio_dest(&out, out_file);
    jpeg_copy_critical_parameters(&d.in, &out);
    out.in_color_space = d.in.out_color_space;
    out.input_components = d.in.num_components;
    out.restart_interval = d.in.restart_interval;
    if (d.in.progressive_mode) {
        jpeg_simple_progression(&out);
    }
    // Optimal Huffman tables, as tonecalc writes; libjpeg holds the image for them.
    out.optimize_coding = optimize ? TRUE : FALSE;
    out.write_JFIF_header = FALSE;
    out.write_Adobe_marker = FALSE;
    jpeg_start_compress(&out, TRUE);
    for (jpeg_saved_marker_ptr m = d.in.marker_list; m != nullptr; m = m->next) {
        jpeg_write_marker(&out, m->marker, m->data, m->data_length);
    }
    unsigned char table[256];
    for (int s = 0; s < 256; s++) {
        table[s] = multiplied(static_cast<unsigned char>(s), factor);
    }
    if (inverted(&d)) {
        unsigned char ink[256];
        for (int s = 0; s < 256; s++) {
            ink[s] = static_cast<unsigned char>(255 - table[255 - s]);
        }
        std::memcpy(table, ink, sizeof table);
    }
    std::vector<unsigned char> row(static_cast<size_t>(d.in.output_width) * d.in.output_components);
    while (d.in.output_scanline < d.in.output_height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_read_scanlines(&d.in, rows, 1);
        for (unsigned char &s : row) {
            s = table[s];
        }
        jpeg_write_scanlines(&out, rows, 1);
    }
    jpeg_finish_compress(&out);
    jpeg_destroy_compress(&out);
    std::fclose(out_file);
    close_decoder(&d);
    return 0;
}

int run_psnr(const char *in_path, const char *out_path, double factor)
{
    decoder a;
    decoder b;
    open_decoder(&a, in_path, false);
    open_decoder(&b, out_path, false);
    size_t n = static_cast<size_t>(a.in.output_width) * a.in.output_components;
    if (b.in.output_width * b.in.output_components != n || a.in.output_height != b.in.output_height) {
        std::fprintf(stderr, "the images differ in size\n");
        return 1;
    }
    std::vector<unsigned char> ra(n), rb(n);
    double squares = 0;
    double count = 0;
    while (a.in.output_scanline < a.in.output_height) {
        JSAMPROW pa[1] = {ra.data()};
        JSAMPROW pb[1] = {rb.data()};
        jpeg_read_scanlines(&a.in, pa, 1);
        jpeg_read_scanlines(&b.in, pb, 1);
        for (size_t i = 0; inverted(&a) && i < n; i++) {
            ra[i] = static_cast<unsigned char>(255 - ra[i]);
            rb[i] = static_cast<unsigned char>(255 - rb[i]);
        }
        for (size_t i = 0; i < n; i++) {
            double e = static_cast<double>(multiplied(ra[i], factor)) - rb[i];
            squares += e * e;
        }
        count += static_cast<double>(n);
    }
    close_decoder(&a);
    close_decoder(&b);
    double mse = squares / count;
    std::printf("%.2f\n", mse == 0 ? 99.99 : 10 * std::log10(255.0 * 255.0 / mse));
    return 0;
}

int run_print(const char *kind, const char *in_path, const char *out_path, int quality)
{
    decoder d;
    open_decoder(&d, in_path, false);
    FILE *out_file = std::fopen(out_path, "wb");
    jpeg_compress_struct out;
    jpeg_error_mgr errors;
    out.err = jpeg_std_error(&errors);
    jpeg_create_compress(&out);
    jpeg_stdio_dest(&out, out_file);
    out.image_width = d.in.output_width;
    out.image_height = d.in.output_height;
    out.input_components = 4;
    out.in_color_space = JCS_CMYK;
    jpeg_set_defaults(&out);
    jpeg_set_quality(&out, quality, TRUE);
    bool ycck = std::strcmp(kind, "cmyk") != 0;
    jpeg_set_colorspace(&out, ycck ? JCS_YCCK : JCS_CMYK);
    bool sub = std::strcmp(kind, "ycck420") == 0;
    for (int c = 0; c < 4; c++) {
        out.comp_info[c].h_samp_factor = out.comp_info[c].v_samp_factor = sub && (c == 0 || c == 3) ? 2 : 1;
    }
    out.optimize_coding = TRUE;
    jpeg_start_compress(&out, TRUE);
    std::vector<unsigned char> rgb(static_cast<size_t>(d.in.output_width) * 3);
    std::vector<unsigned char> ink(static_cast<size_t>(d.in.output_width) * 4);
    while (d.in.output_scanline < d.in.output_height) {
        JSAMPROW rows[1] = {rgb.data()};
        jpeg_read_scanlines(&d.in, rows, 1);
        for (size_t x = 0; x < d.in.output_width; x++) {
            const unsigned char *p = &rgb[x * 3];
            int k = 255 - (p[0] > p[1] ? (p[0] > p[2] ? p[0] : p[2]) : (p[1] > p[2] ? p[1] : p[2]));
            for (int c = 0; c < 4; c++) {
                ink[x * 4 + c] = static_cast<unsigned char>(255 - (c == 3 ? k : 255 - p[c] - k));
            }
        }
        JSAMPROW inks[1] = {ink.data()};
        jpeg_write_scanlines(&out, inks, 1);
    }
    jpeg_finish_compress(&out);
    jpeg_destroy_compress(&out);
    std::fclose(out_file);
    close_decoder(&d);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: jpeg_tool floor|single|psnr IN OUT FACTOR, or cmyk|ycck|ycck420 IN OUT QUALITY\n");
        return 2;
    }
    if (std::strncmp(argv[1], "cmyk", 4) == 0 || std::strncmp(argv[1], "ycck", 4) == 0) {
        return run_print(argv[1], argv[2], argv[3], std::atoi(argv[4]));
    }
    double factor = std::atof(argv[4]);
    if (std::strcmp(argv[1], "psnr") == 0) {
        return run_psnr(argv[2], argv[3], factor);
    }
    return run_floor(argv[2], argv[3], factor, std::strcmp(argv[1], "floor") == 0);
}
