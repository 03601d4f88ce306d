// The JPEG XL benchmark's helpers, with libjxl and libjpeg alone:
//   jxl_tool psnr A B            PSNR of B's first frame against A's, over every sample, 8 bits
//   jxl_tool times A FACTOR B    A's samples times FACTOR, as the exact result to compare B with
//   jxl_tool floor IN OUT FACTOR a recompressed JPEG's bare loop: reconstruct the JPEG,
//                                decode it with libjpeg, multiply through a table, encode
//                                with its tables and sampling, recompress with libjxl
//   jxl_tool distance IN D OUT [FACTOR]
//                                IN decoded (its samples times FACTOR, rounded) and coded again
//                                at distance D, as cjxl would
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <jpeglib.h>
#include <jxl/decode.h>
#include <jxl/encode.h>
#include <jxl/thread_parallel_runner.h>
#include <string>
#include <vector>

namespace {

// Takes the whole file into memory in 64 KiB pieces, so that the codecs below can be handed one
// contiguous block. Failure to open ends the process with status 1.
std::string read_file(const char *path)
{
    FILE *f = std::fopen(path, "rb");
    if (f == nullptr) {
        std::perror(path);
        std::exit(1);
    }
    std::string s;
    char buf[1 << 16];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) {
        s.append(buf, n);
    }
    std::fclose(f);
    return s;
}

void write_file(const char *path, const std::string &s)
{
    FILE *f = std::fopen(path, "wb");
    // The three steps are chained so that fclose runs only after a full write; its result counts
    // too, because buffered bytes may reach the disk, and fail there, only on closing.
    if (f == nullptr || std::fwrite(s.data(), 1, s.size(), f) != s.size() || std::fclose(f) != 0) {
        std::perror(path);
        std::exit(1);
    }
}

// One thread pool for the process, made on the first call and handed to each decoder and encoder
// here. It lives until exit, so thread start-up is paid once even when a command both decodes and
// encodes.
void *runner(void)
{
    static void *r = JxlThreadParallelRunnerCreate(nullptr, JxlThreadParallelRunnerDefaultNumWorkerThreads());
    return r;
}

struct picture {
    JxlBasicInfo info;
    JxlColorEncoding color;
    // Interleaved and without row padding, one or three samples a pixel as info.num_color_channels
    // says.
    std::vector<uint8_t> rgb; // first frame, 8 bits, colors only
    // The reconstructed JPEG file; stays empty unless decode was asked for it and the input
    // carries one.
    std::string jpeg;
};

// Runs libjxl's event loop up to the first complete frame. Each status is answered by supplying
// what the decoder asks for, then processing resumes. Every status not handled, including the end
// of input before a frame, ends the process with status 1, so a returned picture is a decoded one.
picture decode(const std::string &file, bool want_jpeg)
{
    picture p = {};
    JxlDecoder *dec = JxlDecoderCreate(nullptr);
    JxlDecoderSubscribeEvents(dec, JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FULL_IMAGE |
                                       (want_jpeg ? JXL_DEC_JPEG_RECONSTRUCTION : 0));
    JxlDecoderSetParallelRunner(dec, JxlThreadParallelRunner, runner());
    // The decoder reads from this memory rather than a copy, so file has to stay unchanged until
    // the decoder is destroyed.
    JxlDecoderSetInput(dec, reinterpret_cast<const uint8_t *>(file.data()), file.size());
    JxlDecoderCloseInput(dec);
    std::string jpeg;
    for (;;) {
        JxlDecoderStatus s = JxlDecoderProcessInput(dec);
        if (s == JXL_DEC_BASIC_INFO) {
            JxlDecoderGetBasicInfo(dec, &p.info);
        } else if (s == JXL_DEC_COLOR_ENCODING) {
            JxlDecoderGetColorAsEncodedProfile(dec, nullptr, JXL_COLOR_PROFILE_TARGET_ORIGINAL, &p.color);
        } else if (s == JXL_DEC_JPEG_RECONSTRUCTION || s == JXL_DEC_JPEG_NEED_MORE_OUTPUT) {
            // Counts the bytes already written. On a request for more room, release returns how
            // much of the buffer was left unused: with 16777216 bytes given and 100 unused, used
            // is 16777116 and writing resumes there. The release has to come before the resize,
            // which may move the string's memory.
            size_t used = jpeg.size();
            if (s == JXL_DEC_JPEG_NEED_MORE_OUTPUT) {
                used -= JxlDecoderReleaseJPEGBuffer(dec);
            }
            jpeg.resize(used + (16 << 20));
            JxlDecoderSetJPEGBuffer(dec, reinterpret_cast<uint8_t *>(&jpeg[used]), 16 << 20);
            // Only marks that a JPEG buffer is attached; the full-image branch tests it and puts
            // the real bytes in its place.
            p.jpeg = "pending";
        } else if (s == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
            // Asking for the color channels alone leaves out alpha, and an alignment of 0 packs
            // the rows tightly. The count comes from the basic info, which the decoder reports
            // before it asks for this buffer.
            JxlPixelFormat format = {p.info.num_color_channels, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
            size_t size = 0;
            JxlDecoderImageOutBufferSize(dec, &format, &size);
            p.rgb.resize(size);
            JxlDecoderSetImageOutBuffer(dec, &format, p.rgb.data(), size);
        } else if (s == JXL_DEC_FULL_IMAGE) {
            if (!p.jpeg.empty()) {
                // The last buffer is rarely filled, so its unused tail is cut off.
                jpeg.resize(jpeg.size() - JxlDecoderReleaseJPEGBuffer(dec));
                p.jpeg = jpeg;
            }
            break;
        } else {
            std::fprintf(stderr, "jxl_tool: cannot decode\n");
            std::exit(1);
        }
    }
    JxlDecoderDestroy(dec);
    return p;
}

// Collects all the output of an encoder whose frames were added and whose input was closed; both
// callers do that first.
std::string drain(JxlEncoder *enc)
{
    std::string out(1 << 20, '\0');
    size_t used = 0;
    for (;;) {
        // Worked out anew each round, as the resize below may have moved the buffer.
        uint8_t *next = reinterpret_cast<uint8_t *>(&out[used]);
        size_t avail = out.size() - used;
        JxlEncoderStatus s = JxlEncoderProcessOutput(enc, &next, &avail);
        // The encoder lowers avail by what it wrote. A first round that fills the 1 MiB leaves
        // avail 0 and used 1048576; after doubling, the next round starts there with 1048576 bytes
        // free.
        used = out.size() - avail;
        if (s == JXL_ENC_SUCCESS) {
            out.resize(used);
            return out;
        }
        if (s != JXL_ENC_NEED_MORE_OUTPUT) {
            std::fprintf(stderr, "jxl_tool: cannot encode\n");
            std::exit(1);
        }
        out.resize(out.size() * 2);
    }
}

// Gives -1 when the sample counts differ and 99 for identical data, where the formula would divide
// by zero. If each sample is off by 1, sq equals the count and the result is 10 * log10(65025),
// about 48.13 dB.
double psnr(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
    if (a.size() != b.size()) {
        return -1;
    }
    double sq = 0;
    for (size_t i = 0; i < a.size(); i++) {
        double e = static_cast<double>(a[i]) - b[i];
        sq += e * e;
    }
    return sq == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * static_cast<double>(a.size()) / sq);
}

// libjpeg: decode, every sample through map, encode with the input's
// tables, sampling and markers.
std::string jpeg_through(const std::string &jpeg, const uint8_t map[256])
{
    jpeg_decompress_struct in;
    jpeg_compress_struct out;
    jpeg_error_mgr err_in;
    jpeg_error_mgr err_out;
    in.err = jpeg_std_error(&err_in);
    out.err = jpeg_std_error(&err_out);
    jpeg_create_decompress(&in);
    jpeg_create_compress(&out);
    jpeg_mem_src(&in, reinterpret_cast<const unsigned char *>(jpeg.data()), jpeg.size());
    // Markers are kept only if asked for before the header is read.
    for (int m = 0; m < 16; m++) {
        jpeg_save_markers(&in, JPEG_APP0 + m, 0xffff);
    }
    jpeg_save_markers(&in, JPEG_COM, 0xffff);
    jpeg_read_header(&in, TRUE);
    jpeg_start_decompress(&in);
    // A null pointer and zero size make libjpeg allocate the output and grow it as needed; the
    // block is then ours to free.
    unsigned char *bytes = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&out, &bytes, &size);
    out.image_width = in.output_width;
    out.image_height = in.output_height;
    out.input_components = in.output_components;
    out.in_color_space = in.out_color_space;
    // Fills in default tables and sampling from the color space set above, so the input's own
    // values must be copied after it.
    jpeg_set_defaults(&out);
    for (int c = 0; c < out.num_components && c < in.num_components; c++) {
        out.comp_info[c].h_samp_factor = in.comp_info[c].h_samp_factor;
        out.comp_info[c].v_samp_factor = in.comp_info[c].v_samp_factor;
        out.comp_info[c].quant_tbl_no = in.comp_info[c].quant_tbl_no;
    }
    for (int t = 0; t < NUM_QUANT_TBLS; t++) {
        if (in.quant_tbl_ptrs[t] != nullptr) {
            unsigned int table[64];
            for (int i = 0; i < 64; i++) {
                table[i] = in.quant_tbl_ptrs[t]->quantval[i];
            }
            // A scale of 100 keeps the values as they are, and FALSE keeps entries above 255 from
            // being clamped to the baseline range.
            jpeg_add_quant_table(&out, t, table, 100, FALSE);
        }
    }
    out.optimize_coding = TRUE;
    jpeg_start_compress(&out, TRUE);
    // libjpeg accepts markers only between starting compression and the first scanline.
    for (jpeg_saved_marker_ptr m = in.marker_list; m != nullptr; m = m->next) {
        jpeg_write_marker(&out, m->marker, m->data, m->data_length);
    }
    std::vector<unsigned char> row(static_cast<size_t>(in.output_width) * in.output_components);
    while (in.output_scanline < in.output_height) {
        JSAMPROW r = row.data();
        jpeg_read_scanlines(&in, &r, 1);
        for (unsigned char &v : row) {
            v = map[v];
        }
        jpeg_write_scanlines(&out, &r, 1);
    }
    jpeg_finish_compress(&out);
    jpeg_finish_decompress(&in);
    jpeg_destroy_decompress(&in);
    jpeg_destroy_compress(&out);
    // Copied before the free, and after jpeg_finish_compress, which sets the final pointer and
    // size.
    std::string result(reinterpret_cast<char *>(bytes), size);
    std::free(bytes);
    return result;
}

std::string recompress(const std::string &jpeg)
{
    JxlEncoder *enc = JxlEncoderCreate(nullptr);
    JxlEncoderSetParallelRunner(enc, JxlThreadParallelRunner, runner());
    // Stores what is needed to rebuild the JPEG file exactly; it has to be set before the frame is
    // added.
    JxlEncoderStoreJPEGMetadata(enc, JXL_TRUE);
    JxlEncoderFrameSettings *settings = JxlEncoderFrameSettingsCreate(enc, nullptr);
    if (JxlEncoderAddJPEGFrame(settings, reinterpret_cast<const uint8_t *>(jpeg.data()), jpeg.size()) !=
        JXL_ENC_SUCCESS) {
        std::fprintf(stderr, "jxl_tool: cannot recompress\n");
        std::exit(1);
    }
    JxlEncoderCloseInput(enc);
    std::string out = drain(enc);
    JxlEncoderDestroy(enc);
    return out;
}

std::string encode_at(const picture &p, float distance)
{
    JxlEncoder *enc = JxlEncoderCreate(nullptr);
    JxlEncoderSetParallelRunner(enc, JxlThreadParallelRunner, runner());
    JxlBasicInfo info;
    JxlEncoderInitBasicInfo(&info);
    info.xsize = p.info.xsize;
    info.ysize = p.info.ysize;
    info.bits_per_sample = 8;
    info.num_color_channels = p.info.num_color_channels;
    // Lets libjxl code in its own XYB color space instead of the picture's profile, which the
    // lossy distance setting relies on for its efficiency.
    info.uses_original_profile = JXL_FALSE;
    JxlEncoderSetBasicInfo(enc, &info);
    JxlEncoderSetColorEncoding(enc, &p.color);
    JxlEncoderFrameSettings *settings = JxlEncoderFrameSettingsCreate(enc, nullptr);
    JxlEncoderSetFrameDistance(settings, distance);
    // Must describe the samples just as decode laid them out.
    JxlPixelFormat format = {info.num_color_channels, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
    JxlEncoderAddImageFrame(settings, &format, p.rgb.data(), p.rgb.size());
    JxlEncoderCloseInput(enc);
    std::string out = drain(enc);
    JxlEncoderDestroy(enc);
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    std::string what = argc > 1 ? argv[1] : "";
    if (what == "psnr" && argc == 4) {
        std::printf("%.2f\n", psnr(decode(read_file(argv[2]), false).rgb, decode(read_file(argv[3]), false).rgb));
    } else if (what == "times" && argc == 5) {
        picture a = decode(read_file(argv[2]), false);
        double factor = std::atof(argv[3]);
        for (uint8_t &v : a.rgb) {
            // Rounds halves up and caps at 255: at factor 1.5, 101 gives 151.5 and becomes 152,
            // while 200 gives 300 and becomes 255.
            double x = std::floor(v * factor + 0.5);
            v = static_cast<uint8_t>(x > 255 ? 255 : x);
        }
        std::printf("%.2f\n", psnr(a.rgb, decode(read_file(argv[4]), false).rgb));
    } else if (what == "floor" && argc == 5) {
        picture p = decode(read_file(argv[2]), true);
        uint8_t map[256];
        double factor = std::atof(argv[4]);
        for (int v = 0; v < 256; v++) {
            double x = std::floor(v * factor + 0.5);
            map[v] = static_cast<uint8_t>(x > 255 ? 255 : x);
        }
        // The file is opened only once the whole chain has succeeded, so a codec failure leaves an
        // existing OUT untouched.
        write_file(argv[3], recompress(jpeg_through(p.jpeg, map)));
    } else if (what == "distance" && (argc == 5 || argc == 6)) {
        picture p = decode(read_file(argv[2]), false);
        // A factor of 1 maps each sample to itself.
        double factor = argc == 6 ? std::atof(argv[5]) : 1;
        for (uint8_t &v : p.rgb) {
            double x = std::floor(v * factor + 0.5);
            v = static_cast<uint8_t>(x > 255 ? 255 : x);
        }
        write_file(argv[4], encode_at(p, static_cast<float>(std::atof(argv[3]))));
    } else {
        std::fprintf(stderr, "usage: jxl_tool psnr A B | times A FACTOR B | floor IN OUT FACTOR | distance IN D OUT [FACTOR]\n");
        return 2;
    }
    return 0;
}
