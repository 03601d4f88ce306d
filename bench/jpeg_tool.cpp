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
    d->in.out_color_space = d->in.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&d->in);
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
    out.in_color_space = d.in.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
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

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: jpeg_tool floor|single|psnr IN OUT FACTOR\n");
        return 2;
    }
    double factor = std::atof(argv[4]);
    if (std::strcmp(argv[1], "psnr") == 0) {
        return run_psnr(argv[2], argv[3], factor);
    }
    return run_floor(argv[2], argv[3], factor, std::strcmp(argv[1], "floor") == 0);
}
