/*
 * Paints a synthetic picture, has libheif encode it with the profiles, metadata, thumbnail and
 * repeats a recipe asks for, and reads such files back into plain numbers that can be compared.
 * Samples go from a formula into libheif's planes, through an encoder into a context, and from
 * there through a writer callback into a string. The way back decodes through an image handle, but
 * takes the brand and the chroma straight from the file's bytes. Checked libheif errors become
 * exceptions. Metadata and thumbnails hang on the handle of an encoded picture, so they come after
 * the encoding and before the write.
 */
#include "heif_fixture.h"

#include <cmath>
#include <cstring>
#include <libheif/heif.h>
#include <stdexcept>

namespace heif_fixture {

namespace {

// The name of the step goes before libheif's message, so that a failed test shows which call it
// was.
void check(heif_error e, const char *what)
{
    if (e.code != heif_error_Ok) {
        throw std::runtime_error(std::string(what) + ": " + e.message);
    }
}

// The sink for heif_context_write: userdata is the std::string to fill. Bytes are appended, so the
// string has to start empty and outlive the write.
heif_error collect(heif_context *, const void *data, size_t size, void *userdata)
{
    static_cast<std::string *>(userdata)->append(static_cast<const char *>(data), size);
    return {heif_error_Ok, heif_suberror_Unspecified, ""};
}

// Gives the first block of the type, or an empty string where there is none. A null content type
// takes any block; XMP needs one, as it shares the type "mime" with other items.
std::string metadata(heif_image_handle *h, const char *type, const char *content_type)
{
    int n = heif_image_handle_get_number_of_metadata_blocks(h, type);
    std::vector<heif_item_id> ids(static_cast<size_t>(n));
    heif_image_handle_get_list_of_metadata_block_IDs(h, type, ids.data(), n);
    for (heif_item_id id : ids) {
        if (content_type != nullptr &&
            std::strcmp(heif_image_handle_get_metadata_content_type(h, id), content_type) != 0) {
            continue;
        }
        // libheif copies into the caller's buffer, so the string gets its full size first.
        std::string bytes(heif_image_handle_get_metadata_size(h, id), '\0');
        check(heif_image_handle_get_metadata(h, id, bytes.data()), "metadata");
        return bytes;
    }
    return "";
}

}  // namespace

std::string make(const recipe &r)
{
    bool wide = r.bits > 8;
    bool gray = std::strcmp(r.chroma, "400") == 0;
    // Samples interleaved in one plane. A gray picture has one even with alpha, as its alpha lies
    // in a second plane.
    int channels = gray ? 1 : r.alpha ? 4 : 3;
    heif_image *image = nullptr;
    heif_chroma chroma = gray ? heif_chroma_monochrome
                         : wide ? (r.alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
                                : (r.alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
    check(heif_image_create(r.width, r.height, gray ? heif_colorspace_monochrome : heif_colorspace_RGB, chroma, &image),
          "image");
    // A gray picture's planes: Y, and alpha apart.
    std::vector<heif_channel> planes = {gray ? heif_channel_Y : heif_channel_interleaved};
    if (gray && r.alpha) {
        planes.push_back(heif_channel_Alpha);
    }
    // The largest sample value: 255 at 8 bits, 1023 at 10.
    double max = std::ldexp(1.0, r.bits) - 1;
    // A fixed seed, so that a recipe gives the same samples each time. It runs on across planes.
    unsigned noise = 7;
    for (size_t n = 0; n < planes.size(); n++) {
        check(heif_image_add_plane(image, planes[n], r.width, r.height, r.bits), "plane");
        int stride = 0;
        uint8_t *plane = heif_image_get_plane(image, planes[n], &stride);
        for (int y = 0; y < r.height; y++) {
            for (int x = 0; x < r.width; x++) {
                for (int c = 0; c < channels; c++) {
                    noise = noise * 1103515245u + 12345u;
                    // Waves of 0.3 about 0.45, a step of 0.12 right of the middle, and grain of 0
                    // to 0.14 from the top three bits of the noise. The sum can reach 1.01, which
                    // is why it is clamped below.
                    double v = 0.45 + 0.3 * std::sin(0.09 * x + c) * std::cos(0.07 * y) + (x > r.width / 2 ? 0.12 : 0) +
                               0.02 * static_cast<double>(noise >> 29);
                    if (r.sky && y < r.height / 2) {
                        // Replaces the value after the noise has advanced, so the lower half keeps
                        // the same grain with or without a sky.
                        v = 0.5 + 0.2 * std::sin(0.005 * x + c) * std::cos(0.005 * y);
                    }
                    if (r.screen) {
                        // Cells of 16 x 16, each one of four glyphs in a color of three.
                        unsigned cell = static_cast<unsigned>(x / 16 * 7 + y / 16 * 13);
                        // At x = 40, y = 20 the cell is 2 * 7 + 1 * 13 = 27, which gives glyph 3
                        // and ink 0.
                        unsigned glyph = cell % 4, ink = cell / 4 % 3;
                        // The glyph sets the width (2 to 5) and height (4 or 3) of a checker
                        // pattern; the first three columns of a cell stay ground, as a gap between
                        // letters.
                        bool on = ((x % 16) / (glyph + 2) + (y % 16) / (4 - glyph % 2)) % 2 == 0 && x % 16 > 2;
                        // Ink 0 gives red 0.2, green 0.5 and blue 0.8; the other inks rotate these
                        // among the channels.
                        v = on ? 0.2 + 0.3 * ((ink + static_cast<unsigned>(c)) % 3) : 0.92;
                    }
                    // Alpha, whether the fourth sample or the second plane, overrides the patterns
                    // above: the left quarter is fully transparent, the rest grows more opaque
                    // downwards and is full from y = 70.
                    if (c == 3 || n == 1) {
                        v = x < r.width / 4 ? 0 : 0.3 + 0.01 * y;
                    }
                    v = std::round((v < 0 ? 0 : v > 1 ? 1 : v) * max);
                    // Rows are stride bytes apart, which may be more than their samples take. In
                    // 10-bit RGB, x = 5 and c = 2 lie at byte (5 * 3 + 2) * 2 = 34 of the row.
                    size_t at = static_cast<size_t>(y) * stride + static_cast<size_t>(x * channels + c) * (wide ? 2 : 1);
                    plane[at] = static_cast<uint8_t>(static_cast<unsigned>(v));
                    if (wide) {
                        plane[at + 1] = static_cast<uint8_t>(static_cast<unsigned>(v) >> 8);
                    }
                }
            }
        }
    }
    heif_color_profile_nclx *nclx = nullptr;
    // The matrix alone decides whether there is a profile, so a recipe that sets it has to set
    // primaries and transfer as well.
    if (r.matrix >= 0) {
        nclx = heif_nclx_color_profile_alloc();
        nclx->matrix_coefficients = static_cast<heif_matrix_coefficients>(r.matrix);
        nclx->color_primaries = static_cast<heif_color_primaries>(r.primaries);
        nclx->transfer_characteristics = static_cast<heif_transfer_characteristics>(r.transfer);
        nclx->full_range_flag = r.full_range ? 1 : 0;
        check(heif_image_set_nclx_color_profile(image, nclx), "nclx");
    }
    if (!r.icc.empty()) {
        check(heif_image_set_raw_color_profile(image, "prof", r.icc.data(), r.icc.size()), "icc");
    }
    heif_context *context = heif_context_alloc();
    heif_encoder *encoder = nullptr;
    check(heif_context_get_encoder_for_format(context, r.avif ? heif_compression_AV1 : heif_compression_HEVC, &encoder),
          "encoder");
    heif_encoder_set_lossy_quality(encoder, r.quality);
    // A gray image has no chroma planes to subsample, so the parameter is for color alone.
    if (!gray) {
        check(heif_encoder_set_parameter(encoder, "chroma", r.chroma), "chroma");
    }
    // Set before the recipe's parameters, so that they can override it. The result is not checked:
    // an encoder without this parameter goes on.
    if (r.avif) {
        heif_encoder_set_parameter(encoder, "speed", "8");
    }
    for (const auto &p : r.parameters) {
        check(heif_encoder_set_parameter(encoder, p.first.c_str(), p.second.c_str()), "parameter");
    }
    heif_encoding_options *options = heif_encoding_options_alloc();
    // Together these let the nclx profile be written, and beside an ICC profile where the recipe
    // has both.
    options->macOS_compatibility_workaround_no_nclx_profile = 0;
    options->save_two_colr_boxes_when_ICC_and_nclx_available = 1;
    // The options hold a pointer to the profile, so it is freed after the last encoding.
    options->output_nclx_profile = nclx;
    options->image_orientation = static_cast<heif_orientation>(r.orientation);
    heif_image_handle *handle = nullptr;
    check(heif_context_encode_image(context, image, encoder, options, &handle), "encode");
    // The picture above counts as the first: images = 3 encodes it twice more. Metadata and
    // thumbnail go to the first one, whose handle is kept.
    for (int i = 1; i < r.images; i++) {
        check(heif_context_encode_image(context, image, encoder, options, nullptr), "encode again");
    }
    if (r.thumbnail > 0) {
        check(heif_context_encode_thumbnail(context, image, handle, encoder, options, r.thumbnail, nullptr), "thumbnail");
    }
    if (!r.exif.empty()) {
        check(heif_context_add_exif_metadata(context, handle, r.exif.data(), static_cast<int>(r.exif.size())), "exif");
    }
    if (!r.xmp.empty()) {
        check(heif_context_add_XMP_metadata(context, handle, r.xmp.data(), static_cast<int>(r.xmp.size())), "xmp");
    }
    std::string out;
    heif_writer writer = {1, collect};
    check(heif_context_write(context, &writer, &out), "write");
    heif_image_handle_release(handle);
    heif_encoding_options_free(options);
    heif_nclx_color_profile_free(nclx);
    heif_encoder_release(encoder);
    heif_context_free(context);
    heif_image_release(image);
    return out;
}

// The file's own codec is used again, so that sizes can be compared. The value is read only where
// name is not null.
std::string reencode(const std::string &file, int quality, const char *name, const char *value)
{
    heif_context *context = heif_context_alloc();
    // libheif reads from the caller's string without copying it, so the string must stay unchanged
    // until the context is freed.
    check(heif_context_read_from_memory_without_copy(context, file.data(), file.size(), nullptr), "read");
    heif_image_handle *h = nullptr;
    check(heif_context_get_primary_image_handle(context, &h), "primary");
    heif_image *image = nullptr;
    check(heif_decode_image(h, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr), "decode");
    // The major brand follows the ftyp box's size and type, 4 bytes each. Anything but "avif" is
    // coded as HEVC.
    bool avif = file.compare(8, 4, "avif") == 0;
    heif_context *out = heif_context_alloc();
    heif_encoder *encoder = nullptr;
    check(heif_context_get_encoder_for_format(out, avif ? heif_compression_AV1 : heif_compression_HEVC, &encoder),
          "encoder");
    heif_encoder_set_lossy_quality(encoder, quality);
    if (name != nullptr) {
        check(heif_encoder_set_parameter(encoder, name, value), "parameter");
    }
    check(heif_context_encode_image(out, image, encoder, nullptr, nullptr), "encode");
    std::string bytes;
    heif_writer writer = {1, collect};
    check(heif_context_write(out, &writer, &bytes), "write");
    heif_encoder_release(encoder);
    heif_context_free(out);
    heif_image_release(image);
    heif_image_handle_release(h);
    heif_context_free(context);
    return bytes;
}

// Decodes the primary twice, as coded and as shown, and the first thumbnail where there is one. A
// missing profile, metadata block or thumbnail leaves its fields at their defaults; a file that
// cannot be read throws.
decoded decode(const std::string &file)
{
    decoded d;
    if (file.size() >= 12) {
        d.brand = file.substr(8, 4);
    }
    heif_context *context = heif_context_alloc();
    check(heif_context_read_from_memory_without_copy(context, file.data(), file.size(), nullptr), "read");
    heif_image_handle *h = nullptr;
    check(heif_context_get_primary_image_handle(context, &h), "primary");
    d.width = heif_image_handle_get_width(h);
    d.height = heif_image_handle_get_height(h);
    d.bits = heif_image_handle_get_luma_bits_per_pixel(h);
    d.alpha = heif_image_handle_has_alpha_channel(h) != 0;
    heif_color_profile_nclx *nclx = nullptr;
    // Having no nclx profile is no failure here, so the result is tested instead of passed to
    // check.
    if (heif_image_handle_get_nclx_color_profile(h, &nclx).code == heif_error_Ok) {
        d.matrix = nclx->matrix_coefficients;
        d.primaries = nclx->color_primaries;
        d.transfer = nclx->transfer_characteristics;
        heif_nclx_color_profile_free(nclx);
    }
    d.icc.resize(heif_image_handle_get_raw_color_profile_size(h));
    if (!d.icc.empty()) {
        check(heif_image_handle_get_raw_color_profile(h, d.icc.data()), "icc");
    }
    d.exif = metadata(h, "Exif", nullptr);
    heif_item_id thumbnail;
    if (heif_image_handle_get_list_of_thumbnail_IDs(h, &thumbnail, 1) == 1) {
        heif_image_handle *t = nullptr;
        check(heif_image_handle_get_thumbnail(h, thumbnail, &t), "thumbnail");
        heif_image *small = nullptr;
        check(heif_decode_image(t, &small, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr), "thumbnail");
        d.thumbnail_width = heif_image_get_width(small, heif_channel_interleaved);
        d.thumbnail_height = heif_image_get_height(small, heif_channel_interleaved);
        int stride = 0;
        const uint8_t *plane = heif_image_get_plane_readonly(small, heif_channel_interleaved, &stride);
        double sum = 0;
        for (int y = 0; y < d.thumbnail_height; y++) {
            for (int i = 0; i < d.thumbnail_width * 3; i++) {
                // Counts samples rather than pixels, and leaves the padding at the end of a row
                // out of the mean.
                sum += plane[static_cast<size_t>(y) * stride + i];
            }
        }
        d.thumbnail_mean = sum / (3.0 * d.thumbnail_width * d.thumbnail_height);
        heif_image_release(small);
        heif_image_handle_release(t);
    }
    d.xmp = metadata(h, "mime", "application/rdf+xml");
    // As coded: the chroma, from the codec's configuration box, and the
    // size before orientation.
    // The color picture's is the one that is not monochrome, as an alpha
    // picture's is.
    d.chroma = "400";
    for (const char *config : {"hvcC", "av1C"}) {
        // A match too near the end of the file to hold the bytes read below ends the search.
        for (size_t at = file.find(config); at != std::string::npos && at + 21 < file.size();
             at = file.find(config, at + 4)) {
            std::string chroma;
            if (config[0] == 'h') {
                const char *names[] = {"400", "420", "422", "444"};
                // The configuration starts 4 bytes after the match, and the low two bits of its
                // byte 16 are the chroma format.
                chroma = names[file[at + 20] & 3];
            } else {
                int flags = static_cast<unsigned char>(file[at + 6]);
                bool x = (flags & 0x08) != 0, y = (flags & 0x04) != 0;
                // Bit 0x10 is monochrome, 0x08 and 0x04 are subsampling across and down: 0x0c
                // gives "420", 0x08 "422" and 0 "444".
                chroma = (flags & 0x10) != 0 ? "400" : x && y ? "420" : x ? "422" : "444";
            }
            d.chroma = chroma != "400" ? chroma : d.chroma;
        }
    }
    heif_decoding_options *raw = heif_decoding_options_alloc();
    // Without rotation, mirroring and cropping, the size is the one before orientation.
    raw->ignore_transformations = 1;
    heif_image *coded = nullptr;
    // In the coded colors: libheif 1.15 cannot convert a grid with alpha
    // unturned.
    check(heif_decode_image(h, &coded, heif_colorspace_undefined, heif_chroma_undefined, raw), "decode as coded");
    heif_decoding_options_free(raw);
    d.coded_width = heif_image_get_primary_width(coded);
    d.coded_height = heif_image_get_primary_height(coded);
    heif_image_release(coded);
    bool wide = d.bits > 8;
    heif_image *image = nullptr;
    heif_chroma want = wide ? (d.alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
                            : (d.alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
    check(heif_decode_image(h, &image, heif_colorspace_RGB, want, nullptr), "decode");
    int stride = 0;
    const uint8_t *plane = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
    int channels = d.alpha ? 4 : 3;
    for (int y = 0; y < d.height; y++) {
        for (int i = 0; i < d.width * channels; i++) {
            const uint8_t *p = plane + static_cast<size_t>(y) * stride + static_cast<size_t>(i) * (wide ? 2 : 1);
            // Wide samples come low byte first: 0xff, 0x03 is 1023. Padding is dropped, so shown
            // holds exactly width * height * channels values.
            d.shown.push_back(static_cast<uint16_t>(wide ? p[0] | p[1] << 8 : p[0]));
        }
    }
    heif_image_release(image);
    heif_image_handle_release(h);
    heif_context_free(context);
    return d;
}

}  // namespace heif_fixture
