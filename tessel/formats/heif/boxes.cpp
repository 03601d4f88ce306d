// The boxes of a HEIF or AVIF file that libheif does not tell: the sizes of
// its mdat boxes, and what the primary item's properties (read by
// items.cpp) say of its orientation and chroma.
#include "tessel/formats/heif/codec.h"

#include <cstring>

using namespace tessel_internal;

namespace tessel_internal {

// Walks the size-and-type boxes of a HEIF or AVIF file held in memory. heif_next_box reads one
// header and moves a cursor past the box; the search, the brand list, the damage check and the
// mdat sum are loops or calls on it. The item facts come instead from an already parsed heif_meta,
// and heif_boxes_orientation folds their turn and mirror into one orientation. Boxes found point
// into the caller's bytes, which must outlive them. heif_be32 checks no bounds: its callers make
// sure of 4 readable bytes.
uint32_t heif_be32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

// On success *at stands at the next sibling. On false it has not moved, and b's body and size are
// not set; false means the end as well as a damaged box, so a caller that must tell them apart
// compares *at with end.
bool heif_next_box(const unsigned char **at, const unsigned char *end, heif_box *b)
{
    if (end - *at < 8) {
        return false;
    }
    uint64_t size = heif_be32(*at);
    size_t header = 8;
    std::memcpy(b->type, *at + 4, 4);
    b->type[4] = '\0';
    // A 32-bit size of 1 says that the real size is the 64-bit number after the type, which makes
    // the header 16 bytes.
    if (size == 1) {
        if (end - *at < 16) {
            return false;
        }
        size = static_cast<uint64_t>(heif_be32(*at + 8)) << 32 | heif_be32(*at + 12);
        header = 16;
    } else if (size == 0) {
        // Size 0 means that the box runs to the end.
        size = static_cast<uint64_t>(end - *at);
    }
    // Checked before any pointer moves: a size below the header would wrap in the subtraction
    // below, and one past end would carry the cursor out of the buffer.
    if (size < header || size > static_cast<uint64_t>(end - *at)) {
        return false;
    }
    b->body = *at + header;
    b->size = size - header;
    *at += size;
    return true;
}

// Searches one level only, without descending into bodies, and gives the first match. An
// unreadable box ahead of the match ends the search as false, with *found untouched.
bool heif_find_box(const unsigned char *from, const unsigned char *end, const char *type, heif_box *found)
{
    heif_box b;
    while (heif_next_box(&from, end, &b)) {
        if (std::memcmp(b.type, type, 4) == 0) {
            *found = b;
            return true;
        }
    }
    return false;
}

// Rebuilds the leading ftyp box with each compatible brand once, in first-seen order, and returns
// its new length, or 0 where there is no such box with an 8-byte header. The buffer at to needs
// room for the box as it was. A 28-byte box listing mif1, heic, mif1 comes out as 24 bytes.
size_t heif_boxes_brands_once(const unsigned char *file, size_t size, unsigned char *to)
{
    const unsigned char *at = file;
    heif_box b;
    if (!heif_next_box(&at, file + size, &b) || std::memcmp(b.type, "ftyp", 4) != 0 || b.body != file + 8 ||
        b.size < 8) {
        return 0;
    }
    size_t n = 16;  // the header, major brand and minor version
    std::memcpy(to, file, n);
    for (size_t i = 8; i + 4 <= b.size; i += 4) {
        bool seen = false;
        // Starts past the major brand, so a compatible brand equal to that one is still kept.
        for (size_t j = 16; j < n && !seen; j += 4) {
            seen = std::memcmp(to + j, b.body + i, 4) == 0;
        }
        if (!seen) {
            std::memcpy(to + n, b.body + i, 4);
            n += 4;
        }
    }
    to[0] = static_cast<unsigned char>(n >> 24);
    to[1] = static_cast<unsigned char>(n >> 16);
    to[2] = static_cast<unsigned char>(n >> 8);
    to[3] = static_cast<unsigned char>(n);
    return n;
}

bool heif_boxes_brands_repeat(const unsigned char *file, size_t size)
{
    unsigned char once[1024];
    uint32_t box = size >= 8 ? heif_be32(file) : 0;
    // The size is held to the buffer's before the call, since the rebuilt box can be as long as
    // the box itself.
    return box >= 16 && box <= sizeof once && heif_boxes_brands_once(file, size, once) != box;
}

void heif_boxes_check_top_level(const unsigned char *file, size_t size)
{
    const unsigned char *at = file;
    const unsigned char *end = file + size;
    heif_box b;
    while (at < end) {
        const unsigned char *was = at;
        // A failed read leaves at in place, so the loop relies on img_error not returning.
        if (!heif_next_box(&at, end, &b)) {
            char type[5] = "";
            if (end - was >= 8) {
                for (int i = 0; i < 4; i++) {
                    // Bytes outside printable ASCII become '?', so that a damaged type cannot
                    // garble the message.
                    type[i] = was[4 + i] >= 0x20 && was[4 + i] < 0x7f ? static_cast<char>(was[4 + i]) : '?';
                }
            }
            img_error("The HEIF input is damaged: its %s%sbox at byte %zu runs past the end of the file", type,
                      type[0] != '\0' ? " " : "", static_cast<size_t>(was - file));
        }
    }
}

}  // namespace tessel_internal

namespace {

// The chroma a coding configuration's body (hvcC or av1C) names.
heif_chroma chroma_of(const unsigned char *config, size_t size, bool avif)
{
    if (!avif && size > 16) {
        // The low two bits are HEVC's chroma_format_idc; 1, which is 4:2:0, falls to the default.
        switch (config[16] & 3) {
        case 0:
            return heif_chroma_monochrome;
        case 2:
            return heif_chroma_422;
        case 3:
            return heif_chroma_444;
        default:
            return heif_chroma_420;
        }
    }
    if (avif && size > 2) {
        int flags = config[2];
        if (flags & 0x10) {
            return heif_chroma_monochrome;
        }
        // The two bits are AV1's horizontal and vertical subsampling: 0x0c gives 4:2:0, 0x08 gives
        // 4:2:2 and neither gives 4:4:4.
        bool x = (flags & 0x08) != 0, y = (flags & 0x04) != 0;
        return x && y ? heif_chroma_420 : x ? heif_chroma_422 : heif_chroma_444;
    }
    return heif_chroma_420;
}

}  // namespace

namespace tessel_internal {

// Counts bodies without their headers, at the top level. It stops silently at a box it cannot
// read; the reader has run heif_boxes_check_top_level by then.
size_t heif_boxes_media_bytes(const unsigned char *file, size_t size)
{
    size_t all = 0;
    const unsigned char *at = file;
    heif_box b;
    while (heif_next_box(&at, file + size, &b)) {
        if (std::memcmp(b.type, "mdat", 4) == 0) {
            all += b.size;
        }
    }
    return all;
}

void heif_boxes_item_facts(const heif_meta *meta, bool avif, heif_item_facts *facts)
{
    // These values stand where the properties are absent; an axis of -1 means no mirror.
    facts->rotation = 0;
    facts->mirrored_first = false;
    facts->mirror_axis = -1;
    facts->chroma = heif_chroma_420;
    const heif_item *coded = heif_meta_first_coded(meta, meta->primary);
    size_t n = 0;
    const unsigned char *config = coded != nullptr ? heif_meta_property(meta, coded, avif ? "av1C" : "hvcC", &n) : nullptr;
    if (config != nullptr) {
        facts->chroma = chroma_of(config, n, avif);
    }
    const heif_item *primary = heif_meta_item(meta, meta->primary);
    for (int i = 0; primary != nullptr && i < primary->property_count; i++) {
        int index = meta->associations[primary->first_property + i].index;
        // Associations count properties from 1, so 0 names none.
        if (index < 1 || index > meta->property_count) {
            continue;
        }
        const unsigned char *box = meta->properties[index - 1];
        size_t header = heif_be32(box) == 1 ? 16 : 8;
        // At least one body byte must exist, as body[0] is read below.
        if (meta->property_sizes[index - 1] <= header) {
            continue;
        }
        const unsigned char *body = box + header;
        if (std::memcmp(box + 4, "irot", 4) == 0) {
            facts->rotation = body[0] & 3;
        } else if (std::memcmp(box + 4, "imir", 4) == 0) {
            facts->mirror_axis = body[0] & 1;
            // Properties apply in the order listed: a mirror met before any nonzero turn comes
            // first. After a turn of 0 the order makes no difference.
            facts->mirrored_first = facts->rotation == 0;
        }
    }
}

// The orientation libheif writes for what irot and imir ask, applied in
// their order: a turn anticlockwise, and a mirror about an axis. As 2 x 2
// matrices on (x, y), y down; libheif's orientations are EXIF's.
heif_orientation heif_boxes_orientation(const heif_item_facts *f)
{
    int m[4] = {1, 0, 0, 1};
    auto apply = [&m](const int t[4]) {
        // The new step multiplies from the left, so it acts on the result of those before. The
        // product is built apart because every entry needs the old m.
        int r[4] = {t[0] * m[0] + t[1] * m[2], t[0] * m[1] + t[1] * m[3], t[2] * m[0] + t[3] * m[2],
                    t[2] * m[1] + t[3] * m[3]};
        std::memcpy(m, r, sizeof r);
    };
    const int turn[4] = {0, 1, -1, 0};  // a quarter turn anticlockwise, y down
    // libheif 1.15 writes axis 1 for a flip left to right, and reads it so.
    const int mirror[2][4] = {{1, 0, 0, -1}, {-1, 0, 0, 1}};
    if (f->mirror_axis >= 0 && f->mirrored_first) {
        apply(mirror[f->mirror_axis]);
    }
    for (int i = 0; i < f->rotation; i++) {
        apply(turn);
    }
    // Order matters: with one turn and axis 1, mirroring first gives {0, 1, 1, 0}, mirroring last
    // {0, -1, -1, 0}, two different orientations.
    if (f->mirror_axis >= 0 && !f->mirrored_first) {
        apply(mirror[f->mirror_axis]);
    }
    struct {
        int m[4];
        heif_orientation o;
    } const table[] = {
        {{1, 0, 0, 1}, heif_orientation_normal},
        {{-1, 0, 0, 1}, heif_orientation_flip_horizontally},
        {{-1, 0, 0, -1}, heif_orientation_rotate_180},
        {{1, 0, 0, -1}, heif_orientation_flip_vertically},
        {{0, 1, 1, 0}, heif_orientation_rotate_90_cw_then_flip_horizontally},
        {{0, -1, 1, 0}, heif_orientation_rotate_90_cw},
        {{0, -1, -1, 0}, heif_orientation_rotate_90_cw_then_flip_vertically},
        {{0, 1, -1, 0}, heif_orientation_rotate_270_cw},
    };
    // Quarter turns and these mirrors can only produce the eight matrices listed, and whole
    // numbers make the byte comparison exact.
    for (const auto &t : table) {
        if (std::memcmp(t.m, m, sizeof m) == 0) {
            return t.o;
        }
    }
    return heif_orientation_normal;
}

}  // namespace tessel_internal
