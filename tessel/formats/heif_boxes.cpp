// The boxes of a HEIF or AVIF file that libheif does not tell: the sizes of
// its mdat boxes, and what the primary item's properties say of its
// orientation, chroma and crop.
#include "tessel/formats/heif.h"

#include <cstring>

using namespace tessel_internal;

namespace tessel_internal {

// Walks the nested boxes of a HEIF or AVIF file held in memory and reports what they say, without
// decoding a picture. heif_next_box does the stepping, and the searches, the top-level check, the
// mdat sum and the property lookups are loops over it. heif_boxes_item_facts goes down from meta
// to the primary item, its properties and the item that carries its coding; heif_boxes_orientation
// then turns the facts it filled in into one libheif orientation. Nothing is copied: a heif_box's
// body points into the caller's buffer, which must outlive it.
uint32_t heif_be32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

// Reads the box header at *at and moves *at past the whole box; on failure *at stays put, so a
// caller can tell where reading stopped. For example a size field of 20 with type ispe gives a
// body 8 bytes on, a b->size of 12 and a cursor 20 bytes further.
bool heif_next_box(const unsigned char **at, const unsigned char *end, heif_box *b)
{
    if (end - *at < 8) {
        return false;
    }
    uint64_t size = heif_be32(*at);
    size_t header = 8;
    std::memcpy(b->type, *at + 4, 4);
    b->type[4] = '\0';
    // A size field of 1 means that the real size follows the type as 64 bits, which makes the
    // header 16 bytes long.
    if (size == 1) {
        if (end - *at < 16) {
            return false;
        }
        size = static_cast<uint64_t>(heif_be32(*at + 8)) << 32 | heif_be32(*at + 12);
        header = 16;
    } else if (size == 0) {
        // A size field of 0 means that the box runs to the end of the range, so nothing can follow
        // it.
        size = static_cast<uint64_t>(end - *at);
    }
    // A size below the header's would wrap b->size round, and one past end would take the cursor
    // out of the range. Comparing with the bytes left, not adding to the pointer, keeps a huge
    // 64-bit size from overflowing.
    if (size < header || size > static_cast<uint64_t>(end - *at)) {
        return false;
    }
    b->body = *at + header;
    b->size = size - header;
    *at += size;
    return true;
}

// Gives the first box of that type among the siblings in the range; it does not go into their
// children. False means either that there is none or that a damaged box stopped the walk before
// it, and *found is then untouched.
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

void heif_boxes_check_top_level(const unsigned char *file, size_t size)
{
    const unsigned char *at = file;
    const unsigned char *end = file + size;
    heif_box b;
    while (at < end) {
        const unsigned char *was = at;
        if (!heif_next_box(&at, end, &b)) {
            char type[5] = "";
            // With fewer than 8 bytes left there is no type to name, so type stays empty and the
            // message drops its extra space. Bytes outside printable ASCII are shown as question
            // marks.
            if (end - was >= 8) {
                for (int i = 0; i < 4; i++) {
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

// The property indices associated with item id, from ipma.
int properties_of(const heif_box &ipma, uint32_t id, int *indices, int max)
{
    if (ipma.size < 8) {
        return 0;
    }
    int version = ipma.body[0];
    // The lowest flag bit makes each association 2 bytes instead of 1. Either way the top bit says
    // whether the property is essential, and the rest is its index.
    bool wide = (ipma.body[3] & 1) != 0;
    uint32_t entries = heif_be32(ipma.body + 4);
    const unsigned char *p = ipma.body + 8;
    const unsigned char *end = ipma.body + ipma.size;
    for (uint32_t e = 0; e < entries; e++) {
        size_t id_bytes = version < 1 ? 2 : 4;
        // Room for the id and the count byte after it is checked before either is read.
        if (static_cast<size_t>(end - p) < id_bytes + 1) {
            return 0;
        }
        uint32_t item = version < 1 ? static_cast<uint32_t>(p[0] << 8 | p[1]) : heif_be32(p);
        p += id_bytes;
        int count = *p++;
        if (end - p < count * (wide ? 2 : 1)) {
            return 0;
        }
        // Another item's associations are stepped over by their length, so that the next entry is
        // read from its start.
        if (item != id) {
            p += count * (wide ? 2 : 1);
            continue;
        }
        int n = 0;
        for (int a = 0; a < count && n < max; a++) {
            // The mask drops the essential bit: a narrow 0x83 is property 3.
            indices[n++] = wide ? (p[0] << 8 | p[1]) & 0x7fff : p[0] & 0x7f;
            p += wide ? 2 : 1;
        }
        return n;
    }
    return 0;
}

// Property index (from 1) of ipco.
bool property(const heif_box &ipco, int index, heif_box *found)
{
    const unsigned char *at = ipco.body;
    heif_box b;
    // Counting from 1 matches ipma's numbering, so index 0, which stands for no property, finds
    // nothing.
    for (int i = 1; heif_next_box(&at, ipco.body + ipco.size, &b); i++) {
        if (i == index) {
            *found = b;
            return true;
        }
    }
    return false;
}

// Takes the chroma from the decoder configuration: the low two bits of byte 16 in hvcC, or the
// flags in byte 2 of av1C. There 0x10 is monochrome, and 0x08 and 0x04 say that chroma is halved
// across and down, so 0x0c is 4:2:0, 0x08 is 4:2:2 and neither is 4:4:4. A box too short to tell
// counts as 4:2:0.
heif_chroma chroma_of(const heif_box &config, bool avif)
{
    if (!avif && config.size > 16) {
        switch (config.body[16] & 3) {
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
    if (avif && config.size > 2) {
        int flags = config.body[2];
        if (flags & 0x10) {
            return heif_chroma_monochrome;
        }
        bool x = (flags & 0x08) != 0, y = (flags & 0x04) != 0;
        return x && y ? heif_chroma_420 : x ? heif_chroma_422 : heif_chroma_444;
    }
    return heif_chroma_420;
}

}  // namespace

namespace tessel_internal {

// Adds up the bodies of the top-level mdat boxes, headers left out. The walk ends quietly at a box
// that cannot be read, so the sum covers what came before it.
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

void heif_boxes_item_facts(const unsigned char *file, size_t size, bool avif, heif_item_facts *facts)
{
    // The defaults come first because each early return below leaves them standing: upright, not
    // mirrored (axis -1), 4:2:0 and not cropped.
    facts->rotation = 0;
    facts->mirrored_first = false;
    facts->mirror_axis = -1;
    facts->chroma = heif_chroma_420;
    facts->cropped = false;
    const unsigned char *end = file + size;
    heif_box meta, iprp, ipco, ipma;
    // meta is a full box, so 4 bytes of version and flags come before its children; iprp is a
    // plain box, whose children start at once.
    if (!heif_find_box(file, end, "meta", &meta) || meta.size < 4 ||
        !heif_find_box(meta.body + 4, meta.body + meta.size, "iprp", &iprp) ||
        !heif_find_box(iprp.body, iprp.body + iprp.size, "ipco", &ipco) ||
        !heif_find_box(iprp.body, iprp.body + iprp.size, "ipma", &ipma)) {
        return;
    }
    heif_box pitm;
    if (!heif_find_box(meta.body + 4, meta.body + meta.size, "pitm", &pitm) || pitm.size < 6) {
        return;
    }
    uint32_t primary = pitm.body[0] == 0 ? static_cast<uint32_t>(pitm.body[4] << 8 | pitm.body[5])
                       : pitm.size >= 8  ? heif_be32(pitm.body + 4)
                                         : 0;
    // A grid's coding is its first tile's: the first dimg reference.
    uint32_t coded = primary;
    heif_box iref;
    if (heif_find_box(meta.body + 4, meta.body + meta.size, "iref", &iref) && iref.size >= 4) {
        bool wide = iref.body[0] != 0;
        const unsigned char *at = iref.body + 4;
        heif_box ref;
        while (heif_next_box(&at, iref.body + iref.size, &ref)) {
            size_t id_bytes = wide ? 4 : 2;
            // The smallest usable dimg holds the source id, a 2-byte count and one target: 6 bytes
            // with narrow ids, 10 with wide ones.
            if (std::memcmp(ref.type, "dimg", 4) != 0 || ref.size < 2 * id_bytes + 2) {
                continue;
            }
            uint32_t from = wide ? heif_be32(ref.body) : static_cast<uint32_t>(ref.body[0] << 8 | ref.body[1]);
            const unsigned char *to = ref.body + id_bytes + 2;
            if (from == primary) {
                coded = wide ? heif_be32(to) : static_cast<uint32_t>(to[0] << 8 | to[1]);
                break;
            }
        }
    }
    int indices[64];
    // The coding is looked up on the coded item, but the turns and the crop below on the primary
    // itself, since a grid's transformations belong to the whole picture and not to a tile.
    int n = properties_of(ipma, coded, indices, 64);
    for (int i = 0; i < n; i++) {
        heif_box p;
        if (property(ipco, indices[i], &p) &&
            std::memcmp(p.type, avif ? "av1C" : "hvcC", 4) == 0) {
            facts->chroma = chroma_of(p, avif);
        }
    }
    n = properties_of(ipma, primary, indices, 64);
    for (int i = 0; i < n; i++) {
        heif_box p;
        if (!property(ipco, indices[i], &p) || p.size < 1) {
            continue;
        }
        if (std::memcmp(p.type, "irot", 4) == 0) {
            facts->rotation = p.body[0] & 3;
        } else if (std::memcmp(p.type, "imir", 4) == 0) {
            facts->mirror_axis = p.body[0] & 1;
            // Properties come in the order they apply, so a rotation still at 0 means that the
            // mirror acts before any turn. An earlier irot of 0 also gives true, which comes to
            // the same, as it moves nothing.
            facts->mirrored_first = facts->rotation == 0;
        } else if (std::memcmp(p.type, "clap", 4) == 0) {
            facts->cropped = true;
        }
    }
}

// The orientation libheif writes for what irot and imir ask, applied in
// their order: a turn anticlockwise, and a mirror about an axis. As 2 x 2
// matrices on (x, y), y down; libheif's orientations are EXIF's.
heif_orientation heif_boxes_orientation(const heif_item_facts *f)
{
    int m[4] = {1, 0, 0, 1};
    // Multiplies t on the left of m, so each call acts after the ones before it. The product is
    // built in r first because every entry needs the old m.
    auto apply = [&m](const int t[4]) {
        int r[4] = {t[0] * m[0] + t[1] * m[2], t[0] * m[1] + t[1] * m[3], t[2] * m[0] + t[3] * m[2],
                    t[2] * m[1] + t[3] * m[3]};
        std::memcpy(m, r, sizeof r);
    };
    const int turn[4] = {0, 1, -1, 0};  // a quarter turn anticlockwise, y down
    // libheif 1.15 writes axis 1 for a flip left to right, and reads it so.
    const int mirror[2][4] = {{1, 0, 0, -1}, {-1, 0, 0, 1}};
    // mirror_axis indexes a table of two, so it must be -1, 0 or 1, as heif_boxes_item_facts
    // leaves it.
    if (f->mirror_axis >= 0 && f->mirrored_first) {
        apply(mirror[f->mirror_axis]);
    }
    // The order matters: one turn and then axis 1 gives {0, -1, -1, 0}, a clockwise quarter turn
    // then a vertical flip, while axis 1 and then the turn gives {0, 1, 1, 0}, the same turn then
    // a horizontal flip.
    for (int i = 0; i < f->rotation; i++) {
        apply(turn);
    }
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
    // The table holds all eight results that quarter turns and mirrors can combine to, so one row
    // matches whatever was applied above.
    for (const auto &t : table) {
        if (std::memcmp(t.m, m, sizeof m) == 0) {
            return t.o;
        }
    }
    return heif_orientation_normal;
}

}  // namespace tessel_internal
