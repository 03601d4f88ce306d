// The JPEG thumbnail among Photoshop's image resources (a JPEG's APP13, a
// TIFF's tag 34377): resource 0x040C, or 0x0409 of older files, whose
// colors are stored blue first; found, and replaced with its lengths made
// true. Every format that carries the resources shares it.
#include "tessel/internal.h"

#include <cstdlib>
#include <cstring>

using namespace tessel_internal;

namespace {

constexpr uint16_t resource_thumbnail = 0x040c;
constexpr uint16_t resource_thumbnail_bgr = 0x0409;
// Format, width, height, row bytes, total size, compressed size, bits
// per pixel and planes, before the JFIF data.
constexpr size_t thumbnail_header = 28;
constexpr uint32_t format_jpeg = 1;

uint32_t get_big(const unsigned char *p, size_t bytes)
{
    return get_ordered(p, bytes, true);
}

bool is_signature(const unsigned char *p)
{
    // Photoshop's own, and those other writers put in its place.
    static const char *const known[] = {"8BIM", "MeSa", "PHUT", "AgHg", "DCSR"};
    for (const char *s : known) {
        if (std::memcmp(p, s, 4) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

namespace tessel_internal {

bool psd_find_thumbnail(const unsigned char *block, size_t size, psd_thumbnail *found, const char *format)
{
    *found = psd_thumbnail{};
    bool seen = false;
    // Every resource is checked, not only up to the thumbnail: a length
    // that lies anywhere is damage. Bytes after the last one that do not
    // begin another (padding) are kept as they are.
    for (size_t at = 0; size - at >= 4 && is_signature(block + at);) {
        if (size - at < 4 + 2 + 1) {
            img_error("The %s input is damaged: a Photoshop image resource runs past the end of its block", format);
        }
        uint16_t id = static_cast<uint16_t>(get_big(block + at + 4, 2));
        size_t name = 1 + block[at + 6];
        name += name % 2;
        size_t length_at = at + 6 + name;
        if (length_at > size || size - length_at < 4) {
            img_error("The %s input is damaged: a Photoshop image resource runs past the end of its block", format);
        }
        size_t length = get_big(block + length_at, 4);
        size_t data = length_at + 4;
        if (length > size - data) {
            img_error("The %s input is damaged: a Photoshop image resource runs past the end of its block", format);
        }
        bool thumbnail = id == resource_thumbnail || id == resource_thumbnail_bgr;
        // The newer resource wins where a file has both.
        if (thumbnail && (!seen || id == resource_thumbnail) && length > thumbnail_header &&
            get_big(block + data, 4) == format_jpeg && block[data + thumbnail_header] == 0xff &&
            block[data + thumbnail_header + 1] == 0xd8) {
            seen = true;
            found->resource = at;
            found->length_field = length_at;
            found->data = data;
            found->length = length;
            found->jpeg = data + thumbnail_header;
            // The header's compressed size where it is shorter than the
            // resource: what follows it is no part of the JPEG.
            size_t compressed = get_big(block + data + 20, 4);
            found->jpeg_length = compressed > 0 && compressed < length - thumbnail_header ? compressed
                                                                                          : length - thumbnail_header;
            found->bgr = id == resource_thumbnail_bgr;
        }
        at = data + length + length % 2;
        if (at > size) {
            at = size;  // a last resource without its padding byte
        }
    }
    return seen;
}

unsigned char *psd_with_thumbnail(const unsigned char *block, size_t size, const psd_thumbnail *old,
                                  const unsigned char *jpeg, size_t bytes, size_t *new_size)
{
    size_t old_end = old->data + old->length + old->length % 2;
    size_t after = old_end < size ? old_end : size;
    size_t length = thumbnail_header + bytes;
    if (length > UINT32_MAX - 1) {
        img_error("The Photoshop thumbnail would pass 4 GiB");
    }
    size_t total = old->data + length + length % 2 + (size - after);
    unsigned char *out = static_cast<unsigned char *>(std::malloc(total > 0 ? total : 1));
    if (out == nullptr) {
        img_error("Out of memory for the Photoshop image resources");
    }
    std::memcpy(out, block, old->data + thumbnail_header);
    unsigned char *header = out + old->data;
    put_ordered32(out + old->length_field, static_cast<uint32_t>(length), true);
    put_ordered32(header + 20, static_cast<uint32_t>(bytes), true);
    std::memcpy(header + thumbnail_header, jpeg, bytes);
    size_t at = old->data + length;
    if (length % 2 != 0) {
        out[at++] = 0;
    }
    std::memcpy(out + at, block + after, size - after);
    *new_size = total;
    return out;
}

}  // namespace tessel_internal
