// The AV1 encoder for large pictures: libaom set up for a still picture,
// as a libheif encoder of tessel's own. libheif 1.15's own sets libaom up
// for video and cannot be told otherwise, and on a photograph libaom then
// spends nine tenths of its time building hash tables for intra block
// copy, a tool for screen content that a photograph gives nothing to (its
// size within 0.2%), on one thread: here intra block copy is off, libaom
// codes in its all-intra mode, in tiles, its rows on every core. Asked,
// it codes in its good-quality mode instead (the mode a picture coded with
// intra block copy was made in, whose blocks that mode finds again), or
// with its blocks at most a size.
#include "tessel/formats/heif/codec.h"

#include <aom/aom_encoder.h>
#include <aom/aomcx.h>
#include <libheif/heif_plugin.h>

#include <cstdlib>
#include <cstring>

using namespace tessel_internal;

namespace {

struct aom_settings {
    int quality;                   // 0 to 100, as libheif's: where min-q and max-q leave room
    int good;                      // libaom's good-quality mode rather than its all-intra one
    int intra_copy;                // intra block copy on, for a screen's repeating blocks
    int speed;
    int max_partition;             // the largest block libaom may choose, 0 for its own choice
    int threads;
    int min_q, max_q;              // libaom's scale, 0 to 63
    int alpha_min_q, alpha_max_q;
    heif_chroma chroma;
    unsigned char *data;           // the coded picture, until it is handed over
    size_t size;
    bool handed;
};

heif_error ok()
{
    return {heif_error_Ok, heif_suberror_Unspecified, ""};
}

heif_error failed(const char *message)
{
    return {heif_error_Encoder_plugin_error, heif_suberror_Unspecified, message};
}

const char *plugin_name()
{
    return "tessel's libaom for still pictures";
}

heif_error new_encoder(void **encoder)
{
    aom_settings *s = static_cast<aom_settings *>(std::calloc(1, sizeof(aom_settings)));
    if (s == nullptr) {
        return {heif_error_Memory_allocation_error, heif_suberror_Unspecified, "out of memory"};
    }
    *s = {50, 0, 0, 6, 0, 1, 0, 63, 0, 63, heif_chroma_420, nullptr, 0, false};
    *encoder = s;
    return ok();
}

void free_encoder(void *encoder)
{
    aom_settings *s = static_cast<aom_settings *>(encoder);
    std::free(s->data);
    std::free(s);
}

heif_error set_quality(void *encoder, int quality)
{
    if (quality < 0 || quality > 100) {
        return {heif_error_Usage_error, heif_suberror_Invalid_parameter_value, "quality out of range"};
    }
    static_cast<aom_settings *>(encoder)->quality = quality;
    return ok();
}

heif_error get_quality(void *encoder, int *quality)
{
    *quality = static_cast<aom_settings *>(encoder)->quality;
    return ok();
}

heif_error set_lossless(void *, int lossless)
{
    return lossless ? failed("lossless coding is not offered") : ok();
}

heif_error get_zero(void *, int *value)
{
    *value = 0;
    return ok();
}

heif_error set_logging(void *, int)
{
    return ok();
}

heif_encoder_parameter integer_parameter(const char *name, int low, int high, int fallback)
{
    heif_encoder_parameter p = {};
    p.version = 2;
    p.name = name;
    p.type = heif_encoder_parameter_type_integer;
    p.integer.default_value = fallback;
    p.integer.have_minimum_maximum = 1;
    p.integer.minimum = low;
    p.integer.maximum = high;
    p.has_default = 1;
    return p;
}

const char *const chroma_names[] = {"420", "422", "444", nullptr};

const heif_encoder_parameter **list_parameters(void *)
{
    static heif_encoder_parameter good = integer_parameter("good-quality", 0, 1, 0);
    static heif_encoder_parameter copy = integer_parameter("intra-copy", 0, 1, 0);
    static heif_encoder_parameter speed = integer_parameter("speed", 0, 9, 6);
    static heif_encoder_parameter partition = integer_parameter("max-partition", 0, 128, 0);
    static heif_encoder_parameter threads = integer_parameter("threads", 1, 64, 1);
    static heif_encoder_parameter min_q = integer_parameter("min-q", 0, 63, 0);
    static heif_encoder_parameter max_q = integer_parameter("max-q", 0, 63, 63);
    static heif_encoder_parameter alpha_min_q = integer_parameter("alpha-min-q", 0, 63, 0);
    static heif_encoder_parameter alpha_max_q = integer_parameter("alpha-max-q", 0, 63, 63);
    static heif_encoder_parameter chroma = [] {
        heif_encoder_parameter p = {};
        p.version = 2;
        p.name = "chroma";
        p.type = heif_encoder_parameter_type_string;
        p.string.default_value = "420";
        p.string.valid_values = chroma_names;
        p.has_default = 1;
        return p;
    }();
    static const heif_encoder_parameter *all[] = {&good,  &copy,  &speed,       &partition,   &threads,
                                                  &min_q, &max_q, &alpha_min_q, &alpha_max_q, &chroma, nullptr};
    return all;
}

int *integer_of(aom_settings *s, const char *name)
{
    return std::strcmp(name, "good-quality") == 0  ? &s->good
           : std::strcmp(name, "intra-copy") == 0  ? &s->intra_copy
           : std::strcmp(name, "speed") == 0       ? &s->speed
           : std::strcmp(name, "max-partition") == 0 ? &s->max_partition
           : std::strcmp(name, "threads") == 0     ? &s->threads
           : std::strcmp(name, "min-q") == 0       ? &s->min_q
           : std::strcmp(name, "max-q") == 0       ? &s->max_q
           : std::strcmp(name, "alpha-min-q") == 0 ? &s->alpha_min_q
           : std::strcmp(name, "alpha-max-q") == 0 ? &s->alpha_max_q
                                                   : nullptr;
}

heif_error set_integer(void *encoder, const char *name, int value)
{
    int *field = integer_of(static_cast<aom_settings *>(encoder), name);
    if (field == nullptr) {
        return {heif_error_Usage_error, heif_suberror_Unsupported_parameter, "no such parameter"};
    }
    bool q = std::strstr(name, "-q") != nullptr;
    bool partition = std::strcmp(name, "max-partition") == 0;
    int most = q ? 63 : std::strcmp(name, "speed") == 0 ? 9 : std::strcmp(name, "good-quality") == 0 || std::strcmp(name, "intra-copy") == 0 ? 1 : partition ? 128 : 64;
    // A block side libaom knows: 4 to 128, a power of two.
    bool side = !partition || value == 0 || (value >= 4 && (value & (value - 1)) == 0);
    if (value < 0 || value > most || !side) {
        return {heif_error_Usage_error, heif_suberror_Invalid_parameter_value, "value out of range"};
    }
    *field = value;
    return ok();
}

heif_error get_integer(void *encoder, const char *name, int *value)
{
    int *field = integer_of(static_cast<aom_settings *>(encoder), name);
    if (field == nullptr) {
        return {heif_error_Usage_error, heif_suberror_Unsupported_parameter, "no such parameter"};
    }
    *value = *field;
    return ok();
}

heif_error set_boolean(void *, const char *, int)
{
    return {heif_error_Usage_error, heif_suberror_Unsupported_parameter, "no such parameter"};
}

heif_error get_boolean(void *, const char *, int *)
{
    return {heif_error_Usage_error, heif_suberror_Unsupported_parameter, "no such parameter"};
}

heif_error set_string(void *encoder, const char *name, const char *value)
{
    aom_settings *s = static_cast<aom_settings *>(encoder);
    if (std::strcmp(name, "chroma") != 0) {
        return {heif_error_Usage_error, heif_suberror_Unsupported_parameter, "no such parameter"};
    }
    s->chroma = std::strcmp(value, "444") == 0   ? heif_chroma_444
                : std::strcmp(value, "422") == 0 ? heif_chroma_422
                                                 : heif_chroma_420;
    return ok();
}

heif_error get_string(void *encoder, const char *name, char *value, int size)
{
    aom_settings *s = static_cast<aom_settings *>(encoder);
    if (std::strcmp(name, "chroma") != 0 || size < 4) {
        return {heif_error_Usage_error, heif_suberror_Unsupported_parameter, "no such parameter"};
    }
    std::strcpy(value, s->chroma == heif_chroma_444 ? "444" : s->chroma == heif_chroma_422 ? "422" : "420");
    return ok();
}

void query_colorspace(heif_colorspace *colorspace, heif_chroma *chroma)
{
    *colorspace = heif_colorspace_YCbCr;
    *chroma = heif_chroma_420;
}

void query_colorspace2(void *encoder, heif_colorspace *colorspace, heif_chroma *chroma)
{
    if (*colorspace == heif_colorspace_monochrome) {
        *chroma = heif_chroma_monochrome;
        return;
    }
    *colorspace = heif_colorspace_YCbCr;
    *chroma = static_cast<aom_settings *>(encoder)->chroma;
}

// The OBUs of a temporal unit but its temporal delimiter, which an item's
// data do not hold.
bool keep_obus(aom_settings *s, const unsigned char *data, size_t size)
{
    unsigned char *more = static_cast<unsigned char *>(std::realloc(s->data, s->size + size));
    if (more == nullptr) {
        return false;
    }
    s->data = more;
    size_t at = 0;
    while (at < size) {
        size_t header = (data[at] & 4) != 0 ? 2 : 1;
        uint64_t length = 0;
        size_t used = 0;
        if ((data[at] & 2) == 0) {
            length = size - at - header;  // the last OBU, without a size
        } else {
            for (int i = 0; i < 8 && at + header + used < size; i++) {
                unsigned char b = data[at + header + used++];
                length |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
                if ((b & 0x80) == 0) {
                    break;
                }
            }
        }
        size_t whole = header + used;
        if (whole > size - at || length > size - at - whole) {
            return false;
        }
        whole += static_cast<size_t>(length);
        if ((data[at] >> 3 & 15) != 2) {
            std::memcpy(s->data + s->size, data + at, whole);
            s->size += whole;
        }
        at += whole;
    }
    return true;
}

// libaom's controls, each of which must take.
bool control_all(aom_codec_ctx_t *codec, const aom_settings *s, bool alpha, const heif_color_profile_nclx *nclx,
                 int columns_log2, int rows_log2)
{
    // The quality on libaom's scale of 63 steps, as libheif's own takes it,
    // within min-q and max-q.
    int low = alpha ? s->alpha_min_q : s->min_q, high = alpha ? s->alpha_max_q : s->max_q;
    int level = ((100 - s->quality) * 63 + 50) / 100;
    level = level < low ? low : level > high ? high : level;
    bool fine = aom_codec_control(codec, AOME_SET_CPUUSED, s->speed) == AOM_CODEC_OK &&
                aom_codec_control(codec, AOME_SET_CQ_LEVEL, level) == AOM_CODEC_OK &&
                aom_codec_control(codec, AV1E_SET_ENABLE_INTRABC, s->intra_copy) == AOM_CODEC_OK &&
                aom_codec_control(codec, AV1E_SET_ROW_MT, 1) == AOM_CODEC_OK &&
                aom_codec_control(codec, AV1E_SET_TILE_COLUMNS, columns_log2) == AOM_CODEC_OK &&
                aom_codec_control(codec, AV1E_SET_TILE_ROWS, rows_log2) == AOM_CODEC_OK &&
                (s->max_partition == 0 ||
                 aom_codec_control(codec, AV1E_SET_MAX_PARTITION_SIZE, s->max_partition) == AOM_CODEC_OK) &&
                // Blocks of at most 32 in superblocks of 64, which give the
                // row threads twice the rows.
                (s->max_partition == 0 || s->max_partition > 32 ||
                 aom_codec_control(codec, AV1E_SET_SUPERBLOCK_SIZE, AOM_SUPERBLOCK_SIZE_64X64) == AOM_CODEC_OK);
    if (fine && nclx != nullptr) {
        fine = aom_codec_control(codec, AV1E_SET_COLOR_PRIMARIES, static_cast<int>(nclx->color_primaries)) ==
                   AOM_CODEC_OK &&
               aom_codec_control(codec, AV1E_SET_TRANSFER_CHARACTERISTICS,
                                 static_cast<int>(nclx->transfer_characteristics)) == AOM_CODEC_OK &&
               aom_codec_control(codec, AV1E_SET_MATRIX_COEFFICIENTS, static_cast<int>(nclx->matrix_coefficients)) ==
                   AOM_CODEC_OK;
    }
    bool full = nclx == nullptr || nclx->full_range_flag != 0;
    return fine && aom_codec_control(codec, AV1E_SET_COLOR_RANGE, full ? AOM_CR_FULL_RANGE : AOM_CR_STUDIO_RANGE) ==
                       AOM_CODEC_OK;
}

heif_error encode_image(void *encoder, const heif_image *image, heif_image_input_class image_class)
{
    aom_settings *s = static_cast<aom_settings *>(encoder);
    bool alpha = image_class == heif_image_input_class_alpha;
    heif_chroma chroma = heif_image_get_chroma_format(image);
    bool mono = chroma == heif_chroma_monochrome;
    int width = heif_image_get_width(image, heif_channel_Y);
    int height = heif_image_get_height(image, heif_channel_Y);
    int bits = heif_image_get_bits_per_pixel_range(image, heif_channel_Y);
    if (width < 1 || height < 1 || (bits != 8 && bits != 10 && bits != 12)) {
        return failed("a picture libaom is not given");
    }
    aom_img_fmt_t format = chroma == heif_chroma_444 ? AOM_IMG_FMT_I444
                           : chroma == heif_chroma_422 ? AOM_IMG_FMT_I422
                                                       : AOM_IMG_FMT_I420;
    if (bits > 8) {
        format = static_cast<aom_img_fmt_t>(format | AOM_IMG_FMT_HIGHBITDEPTH);
    }
    aom_image_t picture;
    if (aom_img_alloc(&picture, format, static_cast<unsigned>(width), static_cast<unsigned>(height), 16) == nullptr) {
        return {heif_error_Memory_allocation_error, heif_suberror_Unspecified, "out of memory"};
    }
    picture.bit_depth = static_cast<unsigned>(bits);
    size_t sample = bits > 8 ? 2 : 1;
    // Gray: the chroma planes at the middle value, which libaom ignores.
    for (int p = 0; p < 3; p++) {
        heif_channel channel = p == 0 ? heif_channel_Y : p == 1 ? heif_channel_Cb : heif_channel_Cr;
        int plane_width = p == 0 || chroma == heif_chroma_444 ? width : (width + 1) / 2;
        int plane_height = p == 0 || chroma != heif_chroma_420 ? height : (height + 1) / 2;
        if (mono && p > 0) {
            plane_height = (height + 1) / 2;
            plane_width = (width + 1) / 2;
            for (int y = 0; y < plane_height; y++) {
                unsigned char *row = picture.planes[p] + static_cast<size_t>(picture.stride[p]) * static_cast<size_t>(y);
                for (int x = 0; x < plane_width; x++) {
                    if (sample == 1) {
                        row[x] = 128;
                    } else {
                        uint16_t middle = static_cast<uint16_t>(1u << (bits - 1));
                        std::memcpy(row + 2 * x, &middle, 2);
                    }
                }
            }
            continue;
        }
        int stride = 0;
        const uint8_t *from = heif_image_get_plane_readonly(image, channel, &stride);
        if (from == nullptr) {
            aom_img_free(&picture);
            return failed("a picture without its planes");
        }
        for (int y = 0; y < plane_height; y++) {
            std::memcpy(picture.planes[p] + static_cast<size_t>(picture.stride[p]) * static_cast<size_t>(y),
                        from + static_cast<size_t>(stride) * static_cast<size_t>(y),
                        sample * static_cast<size_t>(plane_width));
        }
    }
    aom_codec_iface_t *iface = aom_codec_av1_cx();
    aom_codec_enc_cfg_t config;
    if (aom_codec_enc_config_default(iface, &config, s->good != 0 ? AOM_USAGE_GOOD_QUALITY : AOM_USAGE_ALL_INTRA) !=
        AOM_CODEC_OK) {
        aom_img_free(&picture);
        return failed("libaom has no such mode");
    }
    config.g_w = static_cast<unsigned>(width);
    config.g_h = static_cast<unsigned>(height);
    config.g_threads = static_cast<unsigned>(s->threads);
    config.g_limit = 1;
    config.g_lag_in_frames = 0;
    config.g_bit_depth = static_cast<aom_bit_depth_t>(bits);
    config.g_input_bit_depth = static_cast<unsigned>(bits);
    config.monochrome = mono ? 1 : 0;
    // Profile 0 holds 4:2:0 and gray to 10 bits, 1 4:4:4 to 10 bits, 2 the rest.
    config.g_profile = bits == 12 || chroma == heif_chroma_422 ? 2 : chroma == heif_chroma_444 ? 1 : 0;
    config.rc_end_usage = AOM_Q;
    config.rc_min_quantizer = static_cast<unsigned>(alpha ? s->alpha_min_q : s->min_q);
    config.rc_max_quantizer = static_cast<unsigned>(alpha ? s->alpha_max_q : s->max_q);
    // Tiles of about a megapixel a thread can take; 2 x 2 at 4000 x 3000.
    // Two columns from 1536 wide: 1920 x 1200 in 0.86 of the time of one
    // tile, its bytes within 0.2%.
    int columns_log2 = width >= 1536 ? (width >= 4096 ? 2 : 1) : 0;
    int rows_log2 = height >= 2048 ? 1 : 0;
    // Speed 5 spends over twice speed 6's time a block: 4 columns from
    // 3072 wide (4000 x 3000 in the all-intra mode in 0.82 of the time of 2 x 2
    // tiles, with superblocks of 64 below, for 0.4 to 1.0 dB of the 2 to 3
    // it comes nearer an unchanged input than the peers; in the good-quality
    // mode in 0.55 of the time of speed 4 in 2 x 2).
    if (s->speed == 5 && width >= 3072 && columns_log2 < 2) {
        columns_log2++;
    }
    aom_codec_ctx_t codec;
    if (aom_codec_enc_init(&codec, iface, &config, bits > 8 ? AOM_CODEC_USE_HIGHBITDEPTH : 0) != AOM_CODEC_OK) {
        aom_img_free(&picture);
        return failed("libaom does not take this picture");
    }
    heif_color_profile_nclx *nclx = nullptr;
    if (heif_image_get_nclx_color_profile(image, &nclx).code != heif_error_Ok) {
        nclx = nullptr;
    }
    bool fine = control_all(&codec, s, alpha, nclx, columns_log2, rows_log2);
    heif_nclx_color_profile_free(nclx);
    s->size = 0;
    s->handed = false;
    for (int pass = 0; pass < 2 && fine; pass++) {
        fine = aom_codec_encode(&codec, pass == 0 ? &picture : nullptr, 0, 1, 0) == AOM_CODEC_OK;
        aom_codec_iter_t at = nullptr;
        for (const aom_codec_cx_pkt_t *p = aom_codec_get_cx_data(&codec, &at); p != nullptr && fine;
             p = aom_codec_get_cx_data(&codec, &at)) {
            if (p->kind == AOM_CODEC_CX_FRAME_PKT) {
                fine = keep_obus(s, static_cast<const unsigned char *>(p->data.frame.buf), p->data.frame.sz);
            }
        }
    }
    aom_codec_destroy(&codec);
    aom_img_free(&picture);
    return fine && s->size > 0 ? ok() : failed("libaom did not code the picture");
}

heif_error get_compressed_data(void *encoder, uint8_t **data, int *size, heif_encoded_data_type *)
{
    aom_settings *s = static_cast<aom_settings *>(encoder);
    if (s->handed || s->size > INT32_MAX) {
        *data = nullptr;
        *size = 0;
        return ok();
    }
    s->handed = true;
    *data = s->data;
    *size = static_cast<int>(s->size);
    return ok();
}

const heif_encoder_plugin plugin = {
    3,
    heif_compression_AV1,
    "tessel-aom",
    0,  // never chosen by its format: only when named
    1,
    0,
    plugin_name,
    nullptr,
    nullptr,
    new_encoder,
    free_encoder,
    set_quality,
    get_quality,
    set_lossless,
    get_zero,
    set_logging,
    get_zero,
    list_parameters,
    set_integer,
    get_integer,
    set_boolean,
    get_boolean,
    set_string,
    get_string,
    query_colorspace,
    encode_image,
    get_compressed_data,
    query_colorspace2,
    nullptr,
};

}  // namespace

namespace tessel_internal {

heif_encoder *heif_still_av1_encoder(heif_context *context)
{
    // Once a process, whichever thread comes first.
    static const bool registered = heif_register_encoder_plugin(&plugin).code == heif_error_Ok;
    if (!registered) {
        return nullptr;
    }
    const heif_encoder_descriptor *descriptor = nullptr;
    if (heif_get_encoder_descriptors(heif_compression_AV1, "tessel-aom", &descriptor, 1) != 1) {
        return nullptr;
    }
    heif_encoder *encoder = nullptr;
    return heif_context_get_encoder(context, descriptor, &encoder).code == heif_error_Ok ? encoder : nullptr;
}

}  // namespace tessel_internal
