// The bare OpenJPEG loop that bench/run times tonecalc's JPEG 2000 against,
// and its PSNR measure.
// usage: jp2_tool floor IN OUT FACTOR       decode whole, multiply, encode with IN's coding, every core
//        jp2_tool psnr IN OUT FACTOR [LAYERS]  OUT (its first LAYERS alone) against IN's samples
//                                              multiplied by FACTOR, in dB
#include <openjpeg.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// Swallows OpenJPEG's information and warning messages, so that they don't mix with the tool's own
// output.
void quiet(const char *, void *)
{
}

// The thread count for both decoding and encoding. sysconf gives -1 when it can't tell, which
// becomes 1.
int cores()
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n < 1 ? 1 : static_cast<int>(n);
}

// Tells a bare codestream, which opens with the SOC marker FF 4F, from a JP2 file, which opens
// with a box. OpenJPEG needs the right codec chosen before it reads anything.
bool is_j2k(const char *path)
{
    FILE *f = std::fopen(path, "rb");
    unsigned char b[2] = {0, 0};
    if (f == nullptr || std::fread(b, 1, 2, f) != 2) {
        std::fprintf(stderr, "cannot read %s\n", path);
        std::exit(1);
    }
    std::fclose(f);
    return b[0] == 0xff && b[1] == 0x4f;
}

long file_size(const char *path)
{
    FILE *f = std::fopen(path, "rb");
    std::fseek(f, 0, SEEK_END);
    long n = std::ftell(f);
    std::fclose(f);
    return n;
}

// Decodes the whole image with every core. The caller owns the returned image and, if it passed
// info, the codestream description too. Any failure ends the process with status 1.
opj_image_t *decode(const char *path, opj_codestream_info_v2_t **info, unsigned layers = 0)
{
    opj_codec_t *codec = opj_create_decompress(is_j2k(path) ? OPJ_CODEC_J2K : OPJ_CODEC_JP2);
    opj_set_info_handler(codec, quiet, nullptr);
    opj_set_warning_handler(codec, quiet, nullptr);
    opj_dparameters_t p;
    opj_set_default_decoder_parameters(&p);
    // 0 decodes all quality layers; a larger number stops after that many.
    p.cp_layer = layers;
    opj_setup_decoder(codec, &p);
    // OpenJPEG wants the threads set after the decoder's setup and before the header is read.
    opj_codec_set_threads(codec, cores());
    opj_stream_t *stream = opj_stream_create_default_file_stream(path, OPJ_TRUE);
    opj_image_t *image = nullptr;
    if (!opj_read_header(stream, codec, &image) || !opj_decode(codec, stream, image) ||
        !opj_end_decompress(codec, stream)) {
        std::fprintf(stderr, "cannot decode %s\n", path);
        std::exit(1);
    }
    // Has to come before the codec is destroyed, since the description is taken from it.
    if (info != nullptr) {
        *info = opj_get_cstr_info(codec);
    }
    opj_stream_destroy(stream);
    opj_destroy_codec(codec);
    return image;
}

// The exact result for one sample: multiplied, rounded with halves up, then held to 0..top. With
// top 255 and factor 1.5, 5 gives 8 and 200 gives 255. Both the floor and the PSNR use it, so they
// agree on what exact means.
uint32_t op(int32_t s, float factor, uint32_t top)
{
    double v = std::floor(static_cast<double>(s) * factor + 0.5);
    return v > top ? top : v < 0 ? 0 : static_cast<uint32_t>(v);
}

// Decodes, multiplies the samples in place, then encodes with parameters copied from the input's
// main header. On the way it sums the uncompressed size in bits, which the layer rates need.
int floor_loop(const char *in, const char *out, float factor)
{
    opj_codestream_info_v2_t *info = nullptr;
    opj_image_t *image = decode(in, &info);
    uint64_t raw_bits = 0;
    for (uint32_t c = 0; c < image->numcomps; c++) {
        opj_image_comp_t *comp = &image->comps[c];
        uint32_t top = (uint32_t{1} << comp->prec) - 1;
        size_t n = static_cast<size_t>(comp->w) * comp->h;
        for (size_t i = 0; i < n; i++) {
            comp->data[i] = static_cast<int32_t>(op(comp->data[i], factor, top));
        }
        raw_bits += static_cast<uint64_t>(n) * comp->prec;
    }
    const opj_tile_info_v2_t *t = &info->m_default_tile_info;
    // The first component's coding settings are applied to the whole image. Both t and c point
    // into info, so it can't be destroyed until the last use of c below.
    const opj_tccp_info_t *c = &t->tccp_info[0];
    opj_cparameters_t p;
    opj_set_default_encoder_parameters(&p);
    p.tile_size_on = OPJ_TRUE;
    p.cp_tx0 = static_cast<int>(info->tx0);
    p.cp_ty0 = static_cast<int>(info->ty0);
    p.cp_tdx = static_cast<int>(info->tdx);
    p.cp_tdy = static_cast<int>(info->tdy);
    p.prog_order = t->prg;
    p.tcp_numlayers = static_cast<int>(t->numlayers);
    p.tcp_mct = static_cast<char>(t->mct);
    p.numresolution = static_cast<int>(c->numresolutions);
    // The description holds the code-block sizes as exponents, the encoder wants pixels: 6 becomes
    // 64.
    p.cblockw_init = 1 << c->cblkw;
    p.cblockh_init = 1 << c->cblkh;
    p.mode = static_cast<int>(c->cblksty);
    p.irreversible = c->qmfbid == 0;
    p.csty = static_cast<int>(t->csty);
    // The layers at the input's size, each half the next, as tonecalc does
    // where the packets' lengths are not marked.
    p.cp_disto_alloc = 1;
    double bytes = static_cast<double>(file_size(in));
    // Rates are compression ratios, raw bytes over target bytes, filled from the last layer back.
    // For 3,000,000 raw bytes, a 300,000-byte input and 3 layers they come out as 40, 20, 10,
    // falling from layer to layer as each adds data.
    for (int l = p.tcp_numlayers - 1; l >= 0; l--, bytes /= 2) {
        p.tcp_rates[l] = static_cast<float>(raw_bits / 8.0 / bytes);
    }
    // A qmfbid of 1 is the reversible 5-3 wavelet. Rate 0 puts no limit on the last layer, so all
    // the remaining data goes in and the coding stays lossless.
    if (c->qmfbid == 1) {
        p.tcp_rates[p.tcp_numlayers - 1] = 0;
    }
    opj_destroy_cstr_info(&info);
    opj_codec_t *codec = opj_create_compress(is_j2k(in) ? OPJ_CODEC_J2K : OPJ_CODEC_JP2);
    opj_set_info_handler(codec, quiet, nullptr);
    opj_set_warning_handler(codec, quiet, nullptr);
    opj_setup_encoder(codec, &p, image);
    opj_codec_set_threads(codec, cores());
    opj_stream_t *stream = opj_stream_create_default_file_stream(out, OPJ_FALSE);
    if (!opj_start_compress(codec, image, stream) || !opj_encode(codec, stream) || !opj_end_compress(codec, stream)) {
        std::fprintf(stderr, "cannot encode %s\n", out);
        return 1;
    }
    opj_stream_destroy(stream);
    opj_destroy_codec(codec);
    opj_image_destroy(image);
    return 0;
}

// Compares OUT's samples as they are with op() applied to IN's, component by component, with no
// color conversion. Differing component counts or sizes print n/a with status 0, and no error at
// all prints exact, which also avoids dividing by zero.
int psnr(const char *in, const char *out, float factor, unsigned layers)
{
    opj_image_t *a = decode(in, nullptr);
    opj_image_t *b = decode(out, nullptr, layers);
    if (a->numcomps != b->numcomps) {
        std::printf("n/a\n");
        return 0;
    }
    double squares = 0;
    double count = 0;
    double peak = 0;
    for (uint32_t c = 0; c < a->numcomps; c++) {
        size_t n = static_cast<size_t>(a->comps[c].w) * a->comps[c].h;
        if (n != static_cast<size_t>(b->comps[c].w) * b->comps[c].h) {
            std::printf("n/a\n");
            return 0;
        }
        uint32_t top = (uint32_t{1} << a->comps[c].prec) - 1;
        peak = top;
        for (size_t i = 0; i < n; i++) {
            double e = static_cast<double>(op(a->comps[c].data[i], factor, top)) - b->comps[c].data[i];
            squares += e * e;
        }
        count += static_cast<double>(n);
    }
    if (squares == 0) {
        std::printf("exact\n");
    } else {
        std::printf("%.2f\n", 10 * std::log10(peak * peak * count / squares));
    }
    opj_image_destroy(a);
    opj_image_destroy(b);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 5 && std::strcmp(argv[1], "floor") == 0) {
        return floor_loop(argv[2], argv[3], std::strtof(argv[4], nullptr));
    }
    if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "psnr") == 0) {
        // Without LAYERS the 0 asks decode() for all of them.
        return psnr(argv[2], argv[3], std::strtof(argv[4], nullptr),
                    argc == 6 ? static_cast<unsigned>(std::strtoul(argv[5], nullptr, 10)) : 0);
    }
    std::fprintf(stderr, "usage: jp2_tool floor|psnr IN OUT FACTOR [LAYERS]\n");
    return 2;
}
