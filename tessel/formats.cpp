// The one list of formats: how each is told from the input's first bytes,
// and its codec where the build has it. A new format is a file in formats/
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
    const format_codec *codec;  // null where the build leaves the format out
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
#if defined(TESSEL_WITH_TIFF)
constexpr const format_codec *tiff_built = &tiff_codec;
#else
constexpr const format_codec *tiff_built = nullptr;
#endif
#if defined(TESSEL_WITH_WEBP)
constexpr const format_codec *webp_built = &webp_codec;
#else
constexpr const format_codec *webp_built = nullptr;
#endif
#if defined(TESSEL_WITH_HEIF)
constexpr const format_codec *heif_built = &heif_codec;
#else
constexpr const format_codec *heif_built = nullptr;
#endif

// Told in this order; the first whose signature matches reads the input.
const format_entry format_list[] = {
    {"P1 to P7", {{"P", 1}}, &pnm_codec},
    {"PNG", {{"\x89PNG\r\n\x1a\n", 8}}, png_built},
    {"JPEG", {{"\xff\xd8", 2}}, jpeg_built},
    {"TIFF", {{"II*\0", 4}, {"MM\0*", 4}, {"II+\0", 4}, {"MM\0+", 4}}, tiff_built},
    {"WebP", {{"RIFF????WEBP", 12}}, webp_built},
    // An ftyp box first, told by its major brand; AVIF is HEIF's too.
    {"HEIF",
     {{"????ftypheic", 12}, {"????ftypheix", 12}, {"????ftypheim", 12}, {"????ftypheis", 12}, {"????ftyphevc", 12},
      {"????ftyphevx", 12}, {"????ftypmif1", 12}, {"????ftypmsf1", 12}, {"????ftypavif", 12}, {"????ftypavis", 12}},
     heif_built},
};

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
        if (entry.codec != nullptr && format >= entry.codec->first && format <= entry.codec->last) {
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
        if (entry->codec == nullptr) {
            img_error("The input is a %s image, and %s support is not built in", entry->name, entry->name);
        }
        return entry->codec;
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
    return entry != nullptr ? entry->codec : nullptr;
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
    size_t count = sizeof format_list / sizeof format_list[0];
    for (size_t i = 0; i < count; i++) {
        const char *joint = i == 0 ? "" : i + 1 == count ? " or " : ", ";
        std::strncat(names, joint, sizeof names - std::strlen(names) - 1);
        std::strncat(names, format_list[i].name, sizeof names - std::strlen(names) - 1);
    }
    img_error("The input is not a %s image: it starts with the bytes 0x%02x 0x%02x", names, first, second);
}

void forget_stream(img_stream stream)
{
    for (const format_entry &entry : format_list) {
        if (entry.codec != nullptr && entry.codec->forget_stream != nullptr) {
            entry.codec->forget_stream(stream);
        }
    }
}

}  // namespace tessel_internal
