// The JPEG thumbnail of an Exif block: found through IFD1's
// JPEGInterchangeFormat and JPEGInterchangeFormatLength, and replaced with
// those two made true. Every format that carries an Exif block shares it.
#include "tessel/internal.h"

#include <cstdlib>
#include <cstring>

using namespace tessel_internal;

namespace {

constexpr uint16_t tag_thumbnail_offset = 0x0201;
constexpr uint16_t tag_thumbnail_length = 0x0202;
constexpr uint16_t type_long = 4;

uint32_t get(const unsigned char *p, size_t bytes, bool big_endian)
{
    uint32_t v = 0;
    for (size_t i = 0; i < bytes; i++) {
        v |= static_cast<uint32_t>(p[big_endian ? i : bytes - 1 - i]) << (8 * (bytes - 1 - i));
    }
    return v;
}

void put32(unsigned char *p, uint32_t v, bool big_endian)
{
    for (size_t i = 0; i < 4; i++) {
        p[big_endian ? 3 - i : i] = static_cast<unsigned char>(v >> (8 * i));
    }
}

// The offset of the IFD that the 4 bytes at link name; 0 where there is
// none whole within the block. Writers leave such blocks short (an IFD0
// without its link), which lose nothing but a thumbnail there is not.
uint32_t ifd_at(const unsigned char *tiff, size_t size, size_t link, bool big_endian)
{
    if (link > size || size - link < 4) {
        return 0;
    }
    uint32_t at = get(tiff + link, 4, big_endian);
    if (at < 8 || at > size || size - at < 2 ||
        size - at - 2 < static_cast<size_t>(get(tiff + at, 2, big_endian)) * 12 + 4) {
        return 0;
    }
    return at;
}

}  // namespace

namespace tessel_internal {

bool exif_find_thumbnail(const unsigned char *tiff, size_t size, exif_thumbnail *found, const char *format)
{
    *found = exif_thumbnail{};
    if (size < 8 || !((tiff[0] == 'I' && tiff[1] == 'I') || (tiff[0] == 'M' && tiff[1] == 'M'))) {
        return false;
    }
    bool big = tiff[0] == 'M';
    if (get(tiff + 2, 2, big) != 42) {
        return false;
    }
    uint32_t ifd0 = ifd_at(tiff, size, 4, big);
    if (ifd0 == 0) {
        return false;
    }
    uint32_t ifd1 = ifd_at(tiff, size, ifd0 + 2 + get(tiff + ifd0, 2, big) * 12, big);
    if (ifd1 == 0) {
        return false;
    }
    if (ifd1 == ifd0) {
        img_error("The %s input is damaged: the IFDs of its Exif block run in a loop", format);
    }
    size_t count = get(tiff + ifd1, 2, big);
    size_t offset_field = 0;
    size_t length_field = 0;
    for (size_t i = 0; i < count; i++) {
        const unsigned char *e = tiff + ifd1 + 2 + 12 * i;
        uint16_t tag = static_cast<uint16_t>(get(e, 2, big));
        if ((tag == tag_thumbnail_offset || tag == tag_thumbnail_length) &&
            (get(e + 2, 2, big) != type_long || get(e + 4, 4, big) != 1)) {
            img_error("The %s input is damaged: its Exif thumbnail's offset or length is not one whole number",
                      format);
        }
        if (tag == tag_thumbnail_offset) {
            offset_field = ifd1 + 2 + 12 * i + 8;
        } else if (tag == tag_thumbnail_length) {
            length_field = ifd1 + 2 + 12 * i + 8;
        }
    }
    if (offset_field == 0 || length_field == 0) {
        return false;
    }
    uint32_t offset = get(tiff + offset_field, 4, big);
    uint32_t length = get(tiff + length_field, 4, big);
    if (offset > size || length > size - offset || length == 0) {
        img_error("The %s input is damaged: its Exif thumbnail lies outside its Exif block", format);
    }
    found->offset = offset;
    found->length = length;
    found->offset_field = offset_field;
    found->length_field = length_field;
    found->big_endian = big;
    return true;
}

unsigned char *exif_with_thumbnail(const unsigned char *tiff, size_t size, const exif_thumbnail *old,
                                   const unsigned char *thumbnail, size_t bytes, size_t *new_size)
{
    // The new thumbnail goes where the old one was where it fits there or
    // ends the block, else after the block's end (the old bytes stay,
    // unnamed): nothing else in the block moves, so no other offset changes.
    size_t at = old->offset;
    size_t end = size;
    if (old->offset + old->length == size) {
        end = old->offset + bytes;
    } else if (bytes > old->length) {
        at = size + size % 2;
        end = at + bytes;
    }
    if (end > UINT32_MAX) {
        img_error("The Exif block with its new thumbnail would pass 4 GiB");
    }
    unsigned char *out = static_cast<unsigned char *>(std::calloc(end > size ? end : size, 1));
    if (out == nullptr) {
        img_error("Out of memory for the Exif block");
    }
    std::memcpy(out, tiff, end < size ? end : size);
    std::memcpy(out + at, thumbnail, bytes);
    if (at == old->offset && bytes < old->length && end == size) {
        std::memset(out + at + bytes, 0, old->length - bytes);  // no trace of the old picture
    }
    put32(out + old->offset_field, static_cast<uint32_t>(at), old->big_endian);
    put32(out + old->length_field, static_cast<uint32_t>(bytes), old->big_endian);
    *new_size = end;
    return out;
}

}  // namespace tessel_internal
