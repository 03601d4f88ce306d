// The one list of formats: how each is told from the input's first bytes,
// and its codec where the build has it. A new format is a folder in formats/
// and a line here; the build's choices are made here and nowhere else.
#include "tessel/internal.h"

#include <cstring>

using namespace tessel_internal;

namespace {

// A format's first bytes; '?' stands for any byte.
struct format_signature {
    const char *bytes;
    size_t length;
};

struct format_entry {
    const char *name;  // in messages
    format_signature signatures[10];
    const format_codec *codec;  // linked in; null where a module holds it or the build leaves the format out
    const char *module;         // the module that holds its codec, opened when the format is met
    img_format format;          // of that codec's descriptions
};

#if defined(TESSEL_WITH_PNG)
constexpr const format_codec *png_built = &png_codec;
#else
constexpr const format_codec *png_built = nullptr;
#endif
#if defined(TESSEL_WITH_JPEG)
constexpr const format_codec *jpeg_built = &jpeg_codec;
#else
constexpr const format_codec *jpeg_built = nullptr;
#endif
#if defined(TESSEL_WITH_GIF)
constexpr const format_codec *gif_built = &gif_codec;
#else
constexpr const format_codec *gif_built = nullptr;
#endif
#if defined(TESSEL_WITH_JP2)
constexpr const format_codec *jp2_built = &jp2_codec;
#else
constexpr const format_codec *jp2_built = nullptr;
#endif
// A format whose libraries cost at start-up may be a module instead.
#if defined(TESSEL_WITH_TIFF_MODULE)
constexpr const format_codec *tiff_built = nullptr;
constexpr const char *tiff_module = "tessel_tiff";
#elif defined(TESSEL_WITH_TIFF)
constexpr const format_codec *tiff_built = &tiff_codec;
constexpr const char *tiff_module = nullptr;
#else
constexpr const format_codec *tiff_built = nullptr;
constexpr const char *tiff_module = nullptr;
#endif
#if defined(TESSEL_WITH_WEBP_MODULE)
constexpr const format_codec *webp_built = nullptr;
constexpr const char *webp_module = "tessel_webp";
#elif defined(TESSEL_WITH_WEBP)
constexpr const format_codec *webp_built = &webp_codec;
constexpr const char *webp_module = nullptr;
#else
constexpr const format_codec *webp_built = nullptr;
constexpr const char *webp_module = nullptr;
#endif
#if defined(TESSEL_WITH_HEIF_MODULE)
constexpr const format_codec *heif_built = nullptr;
constexpr const char *heif_module = "tessel_heif";
#elif defined(TESSEL_WITH_HEIF)
constexpr const format_codec *heif_built = &heif_codec;
constexpr const char *heif_module = nullptr;
#else
constexpr const format_codec *heif_built = nullptr;
constexpr const char *heif_module = nullptr;
#endif
#if defined(TESSEL_WITH_JXL_MODULE)
constexpr const format_codec *jxl_built = nullptr;
constexpr const char *jxl_module = "tessel_jxl";
#elif defined(TESSEL_WITH_JXL)
constexpr const format_codec *jxl_built = &jxl_codec;
constexpr const char *jxl_module = nullptr;
#else
constexpr const format_codec *jxl_built = nullptr;
constexpr const char *jxl_module = nullptr;
#endif

// Told in this order; the first whose signature matches reads the input.
const format_entry format_list[] = {
    {"P1 to P7", {{"P", 1}}, &pnm_codec, nullptr, IMG_FORMAT_P1},
    {"PNG", {{"\x89PNG\r\n\x1a\n", 8}}, png_built, nullptr, IMG_FORMAT_PNG},
    {"JPEG", {{"\xff\xd8", 2}}, jpeg_built, nullptr, IMG_FORMAT_JPEG},
    {"TIFF", {{"II*\0", 4}, {"MM\0*", 4}, {"II+\0", 4}, {"MM\0+", 4}}, tiff_built, tiff_module, IMG_FORMAT_TIFF},
    {"WebP", {{"RIFF????WEBP", 12}}, webp_built, webp_module, IMG_FORMAT_WEBP},
    // An ftyp box first, told by its major brand; AVIF is HEIF's too.
    {"HEIF",
     {{"????ftypheic", 12}, {"????ftypheix", 12}, {"????ftypheim", 12}, {"????ftypheis", 12}, {"????ftyphevc", 12},
      {"????ftyphevx", 12}, {"????ftypmif1", 12}, {"????ftypmsf1", 12}, {"????ftypavif", 12}, {"????ftypavis", 12}},
     heif_built, heif_module, IMG_FORMAT_HEIF},
    {"GIF", {{"GIF87a", 6}, {"GIF89a", 6}}, gif_built, nullptr, IMG_FORMAT_GIF},
    // A bare codestream, or the container's signature box.
    {"JPEG XL", {{"\xff\x0a", 2}, {"\0\0\0\x0cJXL \r\n\x87\n", 12}}, jxl_built, jxl_module, IMG_FORMAT_JXL},
    // A JP2 file's signature box, or a bare codestream's SOC and SIZ.
    {"JPEG 2000", {{"\0\0\0\x0cjP  \r\n\x87\n", 12}, {"\xff\x4f\xff\x51", 4}}, jp2_built, nullptr, IMG_FORMAT_JP2},
    {"BMP", {{"BM", 2}}, &bmp_codec, nullptr, IMG_FORMAT_BMP},
    // Reserved 0, type 1 (icon) or 2 (cursor), and fewer than 256 entries:
    // a box's size that starts 00 00 01 00 is followed by its type, whose
    // 't' of "ftyp" (HEIF) is no count's high byte of 0.
    {"ICO", {{"\0\0\1\0?\0", 6}, {"\0\0\2\0?\0", 6}}, &ico_codec, nullptr, IMG_FORMAT_ICO},
};

constexpr size_t format_count = sizeof format_list / sizeof format_list[0];

// The codecs of modules opened so far, by their entry.
const format_codec *opened[format_count];

// An entry's codec: linked in, or its module's, opened the first time.
const format_codec *codec_of(const format_entry *entry)
{
    if (entry->codec != nullptr || entry->module == nullptr) {
        return entry->codec;
    }
    const format_codec **codec = &opened[entry - format_list];
    if (*codec == nullptr) {
        *codec = module_open(entry->module, entry->name);
    }
    return *codec;
}

bool matches(const format_signature *signature, const unsigned char *start, size_t got)
{
    if (signature->length != got) {
        return false;
    }
    for (size_t i = 0; i < got; i++) {
        if (signature->bytes[i] != '?' && static_cast<unsigned char>(signature->bytes[i]) != start[i]) {
            return false;
        }
    }
    return true;
}

// The entry whose signature start, got bytes long, is; null for none.
const format_entry *told_by(const unsigned char *start, size_t got)
{
    for (const format_entry &entry : format_list) {
        for (const format_signature &signature : entry.signatures) {
            if (signature.bytes != nullptr && matches(&signature, start, got)) {
                return &entry;
            }
        }
    }
    return nullptr;
}

// The built-in entry whose codec's descriptions carry format; null for none.
const format_entry *entry_for(img_format format)
{
    for (const format_entry &entry : format_list) {
        bool linked = entry.codec != nullptr && format >= entry.codec->first && format <= entry.codec->last;
        if (linked || (entry.module != nullptr && format == entry.format)) {
            return &entry;
        }
    }
    return nullptr;
}

size_t longest_signature(void)
{
    size_t longest = 2;  // the unknown-format message names two bytes
    for (const format_entry &entry : format_list) {
        for (const format_signature &signature : entry.signatures) {
            longest = signature.length > longest ? signature.length : longest;
        }
    }
    return longest;
}

}  // namespace

namespace tessel_internal {

const format_codec *tell_format(img_stream stream, unsigned char *start, size_t capacity, size_t *got)
{
    // A byte at a time, so that a format with a short signature is not
    // made to wait for the bytes of a longer one.
    size_t longest = longest_signature();
    *got = 0;
    for (int c; *got < longest && *got < capacity && (c = std::getc(stream)) != EOF;) {
        start[(*got)++] = static_cast<unsigned char>(c);
        const format_entry *entry = told_by(start, *got);
        if (entry == nullptr) {
            continue;
        }
        if (entry->codec == nullptr && entry->module == nullptr) {
            img_error("The input is a %s image, and %s support is not built in", entry->name, entry->name);
        }
        return codec_of(entry);
    }
    if (std::ferror(stream)) {
        fail_read(stream, "");
    }
    if (*got == 0) {
        img_error("The input is empty");
    }
    fail_unknown_format(start[0], *got > 1 ? start[1] : 0);
}

const format_codec *codec_for(img_format format)
{
    const format_entry *entry = entry_for(format);
    return entry != nullptr ? codec_of(entry) : nullptr;
}

const char *format_name(img_format format)
{
    const format_entry *entry = entry_for(format);
    return entry != nullptr ? entry->name : "unknown";
}

void fail_unknown_format(unsigned char first, unsigned char second)
{
    // "P1 to P7, PNG or JPEG": every format of the list, built in or not.
    char names[256] = "";
    for (size_t i = 0; i < format_count; i++) {
        const char *joint = i == 0 ? "" : i + 1 == format_count ? " or " : ", ";
        std::strncat(names, joint, sizeof names - std::strlen(names) - 1);
        std::strncat(names, format_list[i].name, sizeof names - std::strlen(names) - 1);
    }
    img_error("The input is not a %s image: it starts with the bytes 0x%02x 0x%02x", names, first, second);
}

void forget_stream(img_stream stream)
{
    // Modules not opened yet have read nothing to forget.
    for (size_t i = 0; i < format_count; i++) {
        const format_codec *codec = format_list[i].codec != nullptr ? format_list[i].codec : opened[i];
        if (codec != nullptr && codec->forget_stream != nullptr) {
            codec->forget_stream(stream);
        }
    }
}

}  // namespace tessel_internal
