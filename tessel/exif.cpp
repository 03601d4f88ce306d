// The JPEG thumbnail of an Exif block: found through IFD1's
// JPEGInterchangeFormat and JPEGInterchangeFormatLength, and replaced with
// those two made true; and, for the formats other than JPEG, read and
// written as rows of the image that carries it, through the JPEG codec.
// Every format that carries an Exif block shares it.
#include "tessel/internal.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

using namespace tessel_internal;

namespace {

constexpr uint16_t tag_thumbnail_offset = 0x0201;
constexpr uint16_t tag_thumbnail_length = 0x0202;
constexpr uint16_t type_long = 4;

// The offset of the IFD that the 4 bytes at link name; 0 where there is
// none whole within the block. Writers leave such blocks short (an IFD0
// without its link), which lose nothing but a thumbnail there is not.
uint32_t ifd_at(const unsigned char *tiff, size_t size, size_t link, bool big_endian)
{
    if (link > size || size - link < 4) {
        return 0;
    }
    uint32_t at = get_ordered(tiff + link, 4, big_endian);
    if (at < 8 || at > size || size - at < 2 ||
        size - at - 2 < static_cast<size_t>(get_ordered(tiff + at, 2, big_endian)) * 12 + 4) {
        return 0;
    }
    return at;
}

// Whether a thumbnail's frame header says the JPEG codec reads it: 8-bit
// baseline or progressive, gray or color. Any other is kept as it is,
// rather than make the image that carries it fail.
bool readable_jpeg(const unsigned char *jpeg, size_t size)
{
    for (size_t at = 2; at + 4 <= size && jpeg[at] == 0xff;) {
        int marker = jpeg[at + 1];
        size_t length = static_cast<size_t>(jpeg[at + 2]) << 8 | jpeg[at + 3];
        if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc) {
            return marker <= 0xc2 && at + 10 <= size && jpeg[at + 4] == 8 && (jpeg[at + 9] == 1 || jpeg[at + 9] == 3);
        }
        if (marker == 0xda || marker == 0xd9 || length < 2) {
            return false;
        }
        at += 2 + length;
    }
    return false;
}

// The thumbnail at jpeg within tiff opened through the JPEG codec, for an
// image of depth samples a pixel; false where it is not to be transformed.
bool open_thumbnail(exif_picture *p, const unsigned char *tiff, size_t size, const unsigned char *jpeg, size_t length,
                    uint32_t depth, const char *format)
{
    if (length < 2 || jpeg[0] != 0xff || jpeg[1] != 0xd8 || !readable_jpeg(jpeg, length)) {
        return false;
    }
    p->tiff = tiff;
    p->tiff_size = size;
    p->stream = fmemopen(const_cast<unsigned char *>(jpeg), length, "rb");
    if (p->stream == nullptr) {
        img_error("Out of memory for the %s image's thumbnail", format);
    }
    p->open = true;
    img_read_header(p->stream, &p->jpeg, sizeof p->jpeg);
    if (p->jpeg.depth == 3 && depth < 3) {
        exif_picture_close(p);  // a gray image cannot carry its colors: kept as it is
        return false;
    }
    p->row = img_alloc_row(&p->jpeg);
    p->width = static_cast<uint32_t>(p->jpeg.width);
    p->height = static_cast<uint32_t>(p->jpeg.height);
    return true;
}

// The channel of the thumbnail's samples that holds color c of the image:
// the old Photoshop resource stores blue first.
uint32_t channel_of(const exif_picture *p, uint32_t c)
{
    return p->photoshop && p->psd.bgr && p->jpeg.depth == 3 ? 2 - c : c;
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
    if (get_ordered(tiff + 2, 2, big) != 42) {
        return false;
    }
    uint32_t ifd0 = ifd_at(tiff, size, 4, big);
    if (ifd0 == 0) {
        return false;
    }
    uint32_t ifd1 = ifd_at(tiff, size, ifd0 + 2 + get_ordered(tiff + ifd0, 2, big) * 12, big);
    if (ifd1 == 0) {
        return false;
    }
    if (ifd1 == ifd0) {
        img_error("The %s input is damaged: the IFDs of its Exif block run in a loop", format);
    }
    size_t count = get_ordered(tiff + ifd1, 2, big);
    size_t offset_field = 0;
    size_t length_field = 0;
    for (size_t i = 0; i < count; i++) {
        const unsigned char *e = tiff + ifd1 + 2 + 12 * i;
        uint16_t tag = static_cast<uint16_t>(get_ordered(e, 2, big));
        if ((tag == tag_thumbnail_offset || tag == tag_thumbnail_length) &&
            (get_ordered(e + 2, 2, big) != type_long || get_ordered(e + 4, 4, big) != 1)) {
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
    uint32_t offset = get_ordered(tiff + offset_field, 4, big);
    uint32_t length = get_ordered(tiff + length_field, 4, big);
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
    put_ordered32(out + old->offset_field, static_cast<uint32_t>(at), old->big_endian);
    put_ordered32(out + old->length_field, static_cast<uint32_t>(bytes), old->big_endian);
    *new_size = end;
    return out;
}

bool exif_picture_open(exif_picture *p, const unsigned char *tiff, size_t size, uint32_t depth, const char *format)
{
    *p = exif_picture{};
    return codec_for(IMG_FORMAT_JPEG) != nullptr && exif_find_thumbnail(tiff, size, &p->where, format) &&
           open_thumbnail(p, tiff, size, tiff + p->where.offset, p->where.length, depth, format);
}

bool psd_picture_open(exif_picture *p, const unsigned char *block, size_t size, uint32_t depth, const char *format)
{
    *p = exif_picture{};
    p->photoshop = true;
    return codec_for(IMG_FORMAT_JPEG) != nullptr && psd_find_thumbnail(block, size, &p->psd, format) &&
           open_thumbnail(p, block, size, block + p->psd.jpeg, p->psd.jpeg_length, depth, format);
}

void exif_picture_read_row(exif_picture *p, const img_desc *image, row_block *block)
{
    img_read_row(&p->jpeg, p->row);
    const img_sample *from = p->row[0];
    uint32_t depth = image->depth;
    bool alpha = depth == 2 || depth == 4;
    uint32_t colors = alpha ? depth - 1 : depth;
    img_sample max = image->max_sample;
    std::memset(block->samples, 0, block->width * depth * sizeof(img_sample));
    for (size_t x = 0; x < p->width; x++) {
        for (uint32_t c = 0; c < colors; c++) {
            img_sample v = from[x * p->jpeg.depth + (p->jpeg.depth == 1 ? 0 : channel_of(p, c))];
            block->samples[x * depth + c] =
                static_cast<img_sample>((static_cast<uint64_t>(v) * max * 2 + 255) / (2 * 255));
        }
        if (alpha) {
            block->samples[x * depth + colors] = max;
        }
    }
}

void exif_picture_start(exif_picture *out, exif_picture *in)
{
    *out = exif_picture{};
    out->open = true;
    out->stream = open_memstream(&out->bytes, &out->size);
    if (out->stream == nullptr) {
        img_error("Out of memory for the image's thumbnail");
    }
    out->photoshop = in->photoshop;
    out->psd = in->psd;
    out->jpeg = in->jpeg;
    out->jpeg.stream = out->stream;
    out->jpeg.rows_done = 0;  // the reader is a row ahead
    img_write_header(&out->jpeg);
    out->row = img_alloc_row(&out->jpeg);
    out->width = in->width;
    out->height = in->height;
}

void exif_picture_write_row(exif_picture *out, const img_desc *image, const row_block *block)
{
    img_sample *to = out->row[0];
    uint32_t depth = image->depth;
    img_sample max = image->max_sample;
    for (size_t x = 0; x < out->width; x++) {
        for (uint32_t c = 0; c < out->jpeg.depth; c++) {
            img_sample v = block->samples[x * depth + c];
            v = v > max ? max : v;
            to[x * out->jpeg.depth + channel_of(out, c)] =
                static_cast<img_sample>((static_cast<uint64_t>(v) * 255 * 2 + max) / (2 * max));
        }
    }
    img_write_row(&out->jpeg, out->row);
}

unsigned char *exif_picture_finish(exif_picture *out, const exif_picture *in, size_t *new_size)
{
    if (std::fflush(out->stream) != 0) {
        img_error("Out of memory for the image's thumbnail");
    }
    const unsigned char *bytes = reinterpret_cast<unsigned char *>(out->bytes);
    if (in->photoshop) {
        return psd_with_thumbnail(in->tiff, in->tiff_size, &in->psd, bytes, out->size, new_size);
    }
    return exif_with_thumbnail(in->tiff, in->tiff_size, &in->where, bytes, out->size, new_size);
}

void exif_picture_close(exif_picture *p)
{
    if (!p->open) {
        return;
    }
    img_free_row(p->row);
    img_close(p->stream);
    std::free(p->bytes);
    *p = exif_picture{};
}

}  // namespace tessel_internal
