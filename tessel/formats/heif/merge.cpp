// The items libheif 1.15 does not write, added to its output: the meta box
// rebuilt with them (iinf, iref, iprp and iloc), their data in an mdat box
// at the end, every offset made true.
#include "tessel/formats/heif/codec.h"

#include <cstdlib>
#include <cstring>

using namespace tessel_internal;

namespace {

constexpr int properties_max = 32767;  // ipma's widest index

// Appends n bytes. The buffer may move, so callers hold offsets into it and not pointers. With a
// null from it only makes room, whose content the caller must fill in. The extra byte keeps
// realloc from being asked for size 0, where a null result would look like a failure.
void put_bytes(heif_bytes *out, const void *from, size_t n)
{
    unsigned char *more = static_cast<unsigned char *>(std::realloc(out->bytes, out->size + n + 1));
    if (more == nullptr) {
        img_error("Out of memory for the HEIF output");
    }
    out->bytes = more;
    if (from != nullptr && n > 0) {
        std::memcpy(out->bytes + out->size, from, n);
    }
    out->size += n;
}

// Writes the low bytes of v, highest first: 300 in 2 bytes is 01 2C. Higher bits are dropped, so v
// must fit; bytes may be 8 at most.
void put(heif_bytes *out, uint64_t v, int bytes)
{
    unsigned char b[8];
    for (int i = 0; i < bytes; i++) {
        b[i] = static_cast<unsigned char>(v >> (8 * (bytes - 1 - i)));
    }
    put_bytes(out, b, static_cast<size_t>(bytes));
}

// Writes a size of 0 for now and returns the box's offset, which box_end needs to set the real
// one.
size_t box_start(heif_bytes *out, const char *type)
{
    size_t at = out->size;
    put(out, 0, 4);
    put_bytes(out, type, 4);
    return at;
}

// Counts from the box's start to the buffer's present end, so it must be called before anything
// that lies outside the box is added, and for inner boxes before outer ones.
void box_end(heif_bytes *out, size_t at)
{
    uint64_t size = out->size - at;
    // The header written by box_start has 32 bits for the size, and no larger form is used here.
    if (size > UINT32_MAX) {
        img_error("Cannot write the HEIF output: a box of it passes 4 GiB");
    }
    for (int i = 0; i < 4; i++) {
        out->bytes[at + static_cast<size_t>(i)] = static_cast<unsigned char>(size >> (8 * (3 - i)));
    }
}

// What the new meta box is made of: the output's items and the kept ones,
// their ids, properties and where their data go.
struct merge {
    const heif_kept *kept;
    const heif_meta *out;
    uint32_t first_id;   // of the kept items, in their order
    int *property_index;  // the input's ipco index to the output's, or 0
    // The crop's number in the new ipco, counted from 1; it is the last property there. 0 without
    // a crop.
    int crop_index;
    int property_count;  // in the output's ipco, at the end
    uint32_t width;  // of the primary as stored
    uint32_t height;
};

// The id in the output of an item of the input. With first_id 12 and kept ids 7, 8 and 10, item 8
// becomes 13. The input's primary becomes the output's, and 0 means that the item has no
// counterpart there.
uint32_t new_id(const merge *m, uint32_t input_id)
{
    if (input_id == m->kept->input->primary) {
        return m->out->primary;
    }
    for (int i = 0; i < m->kept->count; i++) {
        if (m->kept->ids[i] == input_id) {
            return m->first_id + static_cast<uint32_t>(i);
        }
    }
    return 0;
}

// The output's entries are copied unchanged. The kept ones follow, copied from the input and then
// given their new ids in place, so type, name and flags stay as they were.
void write_iinf(heif_bytes *out, const merge *m)
{
    size_t at = box_start(out, "iinf");
    put(out, 0, 4);
    put(out, static_cast<uint64_t>(m->out->item_count + m->kept->count), 2);  // as many as 16-bit ids
    for (int i = 0; i < m->out->item_count; i++) {
        put_bytes(out, m->out->items[i].infe, m->out->items[i].infe_size);
    }
    for (int i = 0; i < m->kept->count; i++) {
        const heif_item *item = heif_meta_item(m->kept->input, m->kept->ids[i]);
        // An offset, since put_bytes may move the buffer; the pointer is taken only after the
        // copy.
        size_t start = out->size;
        put_bytes(out, item->infe, item->infe_size);
        // The item id sits after the full box's header, 2 bytes but in version 3.
        unsigned char *infe = out->bytes + start;
        size_t header = heif_be32(infe) == 1 ? 16 : 8;
        uint32_t id = m->first_id + static_cast<uint32_t>(i);
        // The version is the first byte after the header, and the id starts four bytes on, past
        // version and flags. The entry keeps its version, so the id must fill the width it had:
        // 300 is 00 00 01 2C in version 3 and 01 2C otherwise.
        if (infe[header] == 3) {
            for (int b = 0; b < 4; b++) {
                infe[header + 4 + static_cast<size_t>(b)] = static_cast<unsigned char>(id >> (8 * (3 - b)));
            }
        } else {
            infe[header + 4] = static_cast<unsigned char>(id >> 8);
            infe[header + 5] = static_cast<unsigned char>(id);
        }
    }
    box_end(out, at);
}

// A kept item's metadata describe it, not the new primary: of the
// input's references to the primary, only an auxiliary image's is made
// again.
uint32_t target(const merge *m, const heif_reference &r, bool mapped)
{
    // The output's own references hold output ids already.
    if (!mapped) {
        return r.to;
    }
    // Metadata may describe both a kept image and the input's primary; a 0 here drops the second
    // target and leaves the first.
    if (r.to == m->kept->input->primary && std::strcmp(r.type, "auxl") != 0) {
        return 0;
    }
    return new_id(m, r.to);
}

// One box for each run of one type from one item, as the file had them:
// a grid's tiles are its references in their order.
void write_references(heif_bytes *out, const merge *m, const heif_reference *refs, int count, bool mapped)
{
    // Matches the version 0 that write_iref puts in the box, which has ids of 16 bits.
    int id_bytes = 2;
    for (int i = 0; i < count;) {
        int j = i;
        while (j < count && refs[j].from == refs[i].from && std::strcmp(refs[j].type, refs[i].type) == 0) {
            j++;
        }
        uint32_t from = mapped ? new_id(m, refs[i].from) : refs[i].from;
        int n = 0;
        // The number of targets stands before them in the box, so they are counted first. The loop
        // that writes them must leave out the same ones, or count and ids would disagree.
        for (int k = i; k < j; k++) {
            n += target(m, refs[k], mapped) != 0 ? 1 : 0;
        }
        // A run whose targets all dropped out gets no box, nor does one whose source has no new id
        // or whose count passes 16 bits.
        if (from != 0 && n > 0 && n <= 0xffff) {
            size_t at = box_start(out, refs[i].type);
            put(out, from, id_bytes);
            put(out, static_cast<uint64_t>(n), 2);
            for (int k = i; k < j; k++) {
                uint32_t t = target(m, refs[k], mapped);
                if (t != 0) {
                    put(out, t, id_bytes);
                }
            }
            box_end(out, at);
        }
        i = j;
    }
}

// Writes one iref with the output's references first and then those of the input that start at a
// kept item, turned into new ids. It also serves where the output had no iref, as the first part
// is then empty.
void write_iref(heif_bytes *out, const merge *m)
{
    size_t at = box_start(out, "iref");
    put(out, 0, 4);
    write_references(out, m, m->out->references, m->out->reference_count, false);
    const heif_meta *in = m->kept->input;
    for (int i = 0; i < in->reference_count;) {
        int j = i;
        while (j < in->reference_count && in->references[j].from == in->references[i].from &&
               std::strcmp(in->references[j].type, in->references[i].type) == 0) {
            j++;
        }
        // References that start at items not kept stay behind; the output's own list tells of its
        // primary.
        if (heif_kept_has(m->kept, in->references[i].from)) {
            write_references(out, m, &in->references[i], j - i, true);
        }
        i = j;
    }
    box_end(out, at);
}

// Index and essential flag share one number, the flag on top: property 5, essential, is 0x85 in
// one byte and 0x8005 in two. The index must fit in the 7 or 15 bits below it.
void write_associations(heif_bytes *out, const heif_association *a, int count, bool wide)
{
    for (int i = 0; i < count; i++) {
        put(out, static_cast<uint64_t>(a[i].index) | (a[i].essential ? (wide ? 0x8000u : 0x80u) : 0), wide ? 2 : 1);
    }
}

// Builds ipco and ipma anew. The output's properties come first, so their indexes stay true; then
// the input's properties that are in use, then the crop. heif_kept_add numbers them in the same
// order, and the two must change together.
void write_iprp(heif_bytes *out, const merge *m)
{
    const heif_meta *in = m->kept->input;
    size_t iprp = box_start(out, "iprp");
    size_t ipco = box_start(out, "ipco");
    // libheif 1.15 writes a turned picture's ispe turned, and irot before
    // it, so that it reads its own size back as shown; a crop applies to
    // the picture as stored, so the primary's ispe says that size, before
    // the transformations.
    const heif_item *primary = heif_meta_item(m->out, m->out->primary);
    for (int i = 0; i < m->out->property_count; i++) {
        // 20 bytes are the 8 of the header, 4 of version and flags, and 4 each for width and
        // height, the exact form rewritten below.
        bool ispe = std::memcmp(m->out->properties[i] + 4, "ispe", 4) == 0 && m->out->property_sizes[i] == 20;
        bool of_primary = false;
        for (int p = 0; primary != nullptr && p < primary->property_count; p++) {
            of_primary = of_primary || m->out->associations[primary->first_property + p].index == i + 1;
        }
        if (ispe && of_primary && m->kept->crop != nullptr) {
            // The new ispe takes the old one's place in ipco and is not added at the end, so the
            // indexes after it do not shift.
            put(out, 20, 4);
            put_bytes(out, "ispe", 4);
            put(out, 0, 4);
            put(out, m->width, 4);
            put(out, m->height, 4);
            continue;
        }
        put_bytes(out, m->out->properties[i], m->out->property_sizes[i]);
    }
    for (int i = 0; i < in->property_count; i++) {
        if (m->property_index[i] != 0) {
            put_bytes(out, in->properties[i], in->property_sizes[i]);
        }
    }
    if (m->kept->crop != nullptr) {
        put_bytes(out, m->kept->crop, m->kept->crop_size);
    }
    box_end(out, ipco);
    // 127 is the largest index that 7 bits hold. One property more makes all associations two
    // bytes wide, which flag 1 in ipma announces.
    bool wide = m->property_count > 127;
    size_t ipma = box_start(out, "ipma");
    put(out, wide ? 1u : 0, 4);
    int entries = 0;
    for (int i = 0; i < m->out->item_count; i++) {
        // This must count the same items as the loop below writes: those of the output without
        // properties are left out, while a kept item gets an entry even with none.
        entries += m->out->items[i].property_count > 0 ? 1 : 0;
    }
    put(out, static_cast<uint64_t>(entries + m->kept->count), 4);
    for (int i = 0; i < m->out->item_count; i++) {
        const heif_item *item = &m->out->items[i];
        if (item->property_count == 0) {
            continue;
        }
        const heif_association *a = m->out->associations + item->first_property;
        bool crop = item->id == m->out->primary && m->kept->crop != nullptr;
        put(out, item->id, 2);
        // The crop makes one association more than the output had for its primary.
        put(out, static_cast<uint64_t>(item->property_count + (crop ? 1 : 0)), 1);
        if (!crop) {
            write_associations(out, a, item->property_count, wide);
            continue;
        }
        // Descriptive properties first, as the format asks and libheif
        // reads (it writes irot before ispe), then the transformations
        // with the crop where the input had it among them.
        for (int pass = 0; pass < 2; pass++) {
            int turns = 0;
            for (int p = 0; p < item->property_count; p++) {
                const unsigned char *box = m->out->properties[a[p].index - 1];
                bool transform = std::memcmp(box + 4, "irot", 4) == 0 || std::memcmp(box + 4, "imir", 4) == 0;
                // The first pass writes what is neither irot nor imir, the second only these two;
                // both keep the order they had.
                if (transform != (pass == 1)) {
                    continue;
                }
                // turns counts the transformations met so far, so the crop goes in once crop_after
                // of them are written: with crop_after 1, irot and imir become irot, clap, imir.
                if (transform && turns++ == m->kept->crop_after) {
                    heif_association clap = {m->crop_index, true};
                    write_associations(out, &clap, 1, wide);
                }
                write_associations(out, a + p, 1, wide);
            }
            // With no more than crop_after transformations the loop did not reach the crop's
            // place, so it comes last: crop_after 1 and a lone irot give irot, clap.
            if (pass == 1 && turns <= m->kept->crop_after) {
                heif_association clap = {m->crop_index, true};
                write_associations(out, &clap, 1, wide);
            }
        }
    }
    for (int k = 0; k < m->kept->count; k++) {
        const heif_item *item = heif_meta_item(in, m->kept->ids[k]);
        put(out, m->first_id + static_cast<uint32_t>(k), 2);
        put(out, static_cast<uint64_t>(item->property_count), 1);
        for (int p = 0; p < item->property_count; p++) {
            heif_association a = in->associations[item->first_property + p];
            // Only the index changes and the essential flag stays. heif_kept_add has checked that
            // these indexes lie within the input's ipco, so this lookup needs no test.
            a.index = m->property_index[a.index - 1];
            write_associations(out, &a, 1, wide);
        }
    }
    box_end(out, ipma);
    box_end(out, iprp);
}

// An offset of iloc to set once the meta box's size is known.
struct pending_offset {
    // An offset and not a pointer, as the buffer still moves while the box grows.
    size_t at;        // in the new meta box
    uint64_t offset;  // the output's, or in the new mdat
    // Tells which start the offset counts from: the new mdat's data if true, the output file if
    // false.
    bool kept;
};

// Has to agree with what heif_meta_item_data copies, as iloc's lengths and the room in mdat both
// come from here. An extent of length 0 counts up to the end of its source, whose range
// heif_kept_find has checked.
uint64_t kept_data_size(const heif_meta *in, const heif_item *item)
{
    uint64_t all = 0;
    for (int e = 0; e < item->extent_count; e++) {
        const heif_extent &x = in->extents[item->first_extent + e];
        all += x.length != 0 ? x.length : (item->construction == 0 ? in->size : in->idat_size) - x.offset;
    }
    return all;
}

// Writes the output's entries with their old offsets and the kept items' with 0, and notes in
// pending where each offset stands. The real values depend on the size of the meta box, which is
// not known until this box and those after it are written.
void write_iloc(heif_bytes *out, const merge *m, int offset_bytes, pending_offset *pending, int *pending_count)
{
    const heif_meta *o = m->out;
    bool idat = false;
    int located = 0;
    for (int i = 0; i < o->item_count; i++) {
        // An entry can say that its data are in idat only from version 1 on, so one such item
        // decides the version for all.
        idat = idat || o->items[i].construction != 0;
        located += o->items[i].first_extent >= 0 ? 1 : 0;
    }
    int version = idat ? 1 : 0;
    size_t at = box_start(out, "iloc");
    put(out, static_cast<uint64_t>(version) << 24, 4);
    // Offsets and lengths have the same width, one in each half of the byte: 4 gives 0x44 and 8
    // gives 0x88. The next byte declares no base and no index, since the extents' offsets have
    // their base added in.
    put(out, static_cast<uint64_t>(offset_bytes << 4 | offset_bytes), 1);
    put(out, 0, 1);
    put(out, static_cast<uint64_t>(located + m->kept->count), 2);
    for (int i = 0; i < o->item_count; i++) {
        const heif_item *item = &o->items[i];
        if (item->first_extent < 0) {
            continue;
        }
        put(out, item->id, 2);
        if (version >= 1) {
            put(out, static_cast<uint64_t>(item->construction), 2);
        }
        put(out, 0, 2);
        put(out, static_cast<uint64_t>(item->extent_count), 2);
        for (int e = 0; e < item->extent_count; e++) {
            const heif_extent &x = o->extents[item->first_extent + e];
            // Noted before the offset is written, so out->size is its place. UINT64_MAX marks an
            // extent that is not in the file itself, whose offset must stay as it is.
            pending[(*pending_count)++] = {out->size, item->construction == 0 ? x.offset : UINT64_MAX, false};
            put(out, x.offset, offset_bytes);
            put(out, x.length, offset_bytes);
        }
    }
    uint64_t in_mdat = 0;
    for (int k = 0; k < m->kept->count; k++) {
        const heif_item *item = heif_meta_item(m->kept->input, m->kept->ids[k]);
        uint64_t size = kept_data_size(m->kept->input, item);
        put(out, m->first_id + static_cast<uint32_t>(k), 2);
        if (version >= 1) {
            put(out, 0, 2);
        }
        put(out, 0, 2);
        // However many extents an item had in the input, its data are joined in the new mdat, so
        // one is enough.
        put(out, 1, 2);
        // in_mdat adds up the sizes so far: items of 100, 250 and 40 bytes start at 0, 100 and
        // 350. The data must be appended in this same order of kept->ids.
        pending[(*pending_count)++] = {out->size, in_mdat, true};
        put(out, 0, offset_bytes);
        put(out, size, offset_bytes);
        in_mdat += size;
    }
    box_end(out, at);
}

// Overwrites a number in place; bytes must be the width it was written with, or its neighbours
// would change.
void patch(unsigned char *at, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; i++) {
        at[i] = static_cast<unsigned char>(v >> (8 * (bytes - 1 - i)));
    }
}

}  // namespace

namespace tessel_internal {

// Releases what heif_kept_add made, also after it stopped halfway, as each block is stored in
// added when it is allocated.
void heif_added_free(heif_added *added)
{
    heif_meta_free(&added->output);
    std::free(added->meta.bytes);
    std::free(added->file.bytes);
    std::free(added->pending);
    std::free(added->property_index);
    std::memset(added, 0, sizeof *added);
}

// Numbers the kept items and properties, builds the new meta box with its offsets open, then sets
// them and puts the file together in added->file: ftyp, what stood before meta, the new meta, the
// rest, and an mdat with the kept data. added must come in zeroed, as its buffers are appended to,
// and output must stay in place meanwhile.
void heif_kept_add(const heif_kept *kept, const unsigned char *output, size_t size, uint32_t width, uint32_t height,
                   heif_added *added)
{
    const heif_meta *in = kept->input;
    heif_meta &o = added->output;
    heif_meta_read(output, size, &o, "Cannot write the HEIF output");
    merge m = {};
    m.kept = kept;
    m.out = &o;
    m.width = width;
    m.height = height;
    uint32_t last = o.primary;
    for (int i = 0; i < o.item_count; i++) {
        // The highest id in the output, its primary included, so that the new ids cannot meet an
        // old one: with items 1 to 4, three kept items become 5, 6 and 7.
        last = o.items[i].id > last ? o.items[i].id : last;
    }
    m.first_id = last + 1;
    // Ids of 16 bits throughout: a copied infe of version 2 holds no more.
    if (static_cast<uint64_t>(last) + static_cast<uint64_t>(kept->count) > 0xffff) {
        img_error("Cannot write the HEIF output: its items would need ids past 65535");
    }
    // One more than needed, so that an input without properties does not ask for 0 bytes, for
    // which calloc may return null.
    added->property_index = static_cast<int *>(std::calloc(static_cast<size_t>(in->property_count) + 1, sizeof(int)));
    m.property_index = added->property_index;
    if (m.property_index == nullptr) {
        img_error("Out of memory for the HEIF output");
    }
    m.property_count = o.property_count;
    uint64_t kept_bytes = 0;
    for (int k = 0; k < kept->count; k++) {
        const heif_item *item = heif_meta_item(in, kept->ids[k]);
        for (int p = 0; p < item->property_count; p++) {
            int index = in->associations[item->first_property + p].index;
            if (index < 1 || index > in->property_count) {
                img_error("The HEIF input is damaged: its item %u has a property that is not there",
                          static_cast<unsigned>(item->id));
            }
            // Only a mark that the property is in use; the loop below turns it into a number. A
            // property shared by several kept items is marked once and so written once.
            m.property_index[index - 1] = 1;
        }
        kept_bytes += kept_data_size(in, item);
    }
    // Numbered in the input's order, as they are written.
    for (int i = 0; i < in->property_count; i++) {
        // With 6 properties in the output and the input's 2 and 5 in use, 2 becomes 7 and 5
        // becomes 8; a crop would then be 9.
        m.property_index[i] = m.property_index[i] != 0 ? ++m.property_count : 0;
    }
    if (kept->crop != nullptr) {
        m.crop_index = ++m.property_count;
    }
    if (m.property_count > properties_max) {
        img_error("Cannot write the HEIF output: it would have more than %d properties", properties_max);
    }
    // The width must be chosen before the meta box is built, because it changes that box's size.
    // The 64 MiB are room for the box's growth, which is not known yet.
    int offset_bytes = size + kept_bytes + (uint64_t{64} << 20) > UINT32_MAX ? 8 : 4;
    // write_iloc notes one offset for each extent of the output and one for each kept item, so
    // this many places are enough.
    int most = o.extent_count + kept->count;
    pending_offset *pending = static_cast<pending_offset *>(std::malloc(static_cast<size_t>(most + 1) * sizeof *pending));
    added->pending = pending;
    if (pending == nullptr) {
        img_error("Out of memory for the HEIF output");
    }
    int pending_count = 0;

    // The meta box, its children in the output's order, iref added where
    // libheif wrote none.
    heif_bytes &meta = added->meta;
    size_t meta_box = box_start(&meta, "meta");
    // The new box gets a header of its own, so the old one is stepped over, 16 bytes where its
    // size is a 64-bit one. The four bytes of version and flags are copied next.
    const unsigned char *body = output + o.meta_at + (heif_be32(output + o.meta_at) == 1 ? 16 : 8);
    const unsigned char *body_end = output + o.meta_at + o.meta_size;
    put_bytes(&meta, body, 4);
    const unsigned char *at = body + 4;
    bool iref = false;
    heif_box b;
    while (true) {
        const unsigned char *start = at;
        if (!heif_next_box(&at, body_end, &b)) {
            break;
        }
        if (std::memcmp(b.type, "iinf", 4) == 0) {
            write_iinf(&meta, &m);
            // at is already past iinf, so this looks at the boxes still to come. If iref is among
            // them it is written at its own place; if it came earlier, iref is true. In this way
            // one iref is written.
            if (!iref && !heif_find_box(at, body_end, "iref", &b)) {
                write_iref(&meta, &m);
                iref = true;
            }
        } else if (std::memcmp(b.type, "iref", 4) == 0) {
            write_iref(&meta, &m);
            iref = true;
        } else if (std::memcmp(b.type, "iprp", 4) == 0) {
            write_iprp(&meta, &m);
        } else if (std::memcmp(b.type, "iloc", 4) == 0) {
            write_iloc(&meta, &m, offset_bytes, pending, &pending_count);
        } else {
            // Other children, such as pitm and idat, are copied byte for byte, so the primary's id
            // and the offsets into idat stay true.
            put_bytes(&meta, start, static_cast<size_t>(at - start));
        }
    }
    box_end(&meta, meta_box);

    // The ftyp box first, each brand once: what follows it moves back by
    // what it lost.
    heif_bytes &file = added->file;
    // 0 where the output does not start with an ftyp box that ends before meta; then nothing is
    // shortened and the whole front is copied as it is.
    size_t ftyp_end =
        size >= 8 && std::memcmp(output + 4, "ftyp", 4) == 0 && heif_be32(output) <= o.meta_at ? heif_be32(output) : 0;
    put_bytes(&file, output, ftyp_end);
    size_t once = ftyp_end > 0 ? heif_boxes_brands_once(output, ftyp_end, file.bytes) : 0;
    // A result of 0 means that the ftyp box keeps the length it was copied with.
    file.size = once > 0 ? once : ftyp_end;
    uint64_t shrunk = ftyp_end - file.size;
    // The output's data move by what the meta box grew; the kept items' go
    // in a new mdat at the end.
    size_t old_end = o.meta_at + o.meta_size;
    uint64_t grown = meta.size - o.meta_size;  // it only grows
    // The file so far ends at size + grown - shrunk, and the 8 are the header of the new mdat.
    // With a size of 10000, grown 300 and shrunk 4, mdat starts at 10296 and its data at 10304.
    uint64_t kept_at = size + grown - shrunk + 8;
    for (int i = 0; i < pending_count; i++) {
        const pending_offset &p = pending[i];
        uint64_t v = p.kept ? kept_at + p.offset : p.offset == UINT64_MAX ? 0 : p.offset;
        if (p.offset == UINT64_MAX) {
            continue;  // in idat, where nothing moved
        }
        // Offsets inside ftyp stay. Those after it move back by shrunk, and those behind the old
        // meta box also move on by grown: with grown 300 and shrunk 4, 5000 behind meta becomes
        // 5296, and 100 ahead of it becomes 96.
        if (!p.kept && p.offset >= ftyp_end) {
            v = v + (p.offset >= old_end ? grown : 0) - shrunk;
        }
        // Has to be done before the meta box is copied into the file below, as only this buffer is
        // changed.
        patch(meta.bytes + p.at, v, offset_bytes);
    }
    put_bytes(&file, output + ftyp_end, o.meta_at - ftyp_end);
    put_bytes(&file, meta.bytes, meta.size);
    put_bytes(&file, output + old_end, size - old_end);
    // With only a crop to add there are no data, and no mdat is written.
    if (kept->count > 0) {
        // Tested before the data are copied, as box_end would refuse such a box only after that.
        if (kept_bytes + 8 > UINT32_MAX) {
            img_error("Cannot write the HEIF output: its auxiliary images pass 4 GiB");
        }
        size_t mdat = box_start(&file, "mdat");
        for (int k = 0; k < kept->count; k++) {
            const heif_item *item = heif_meta_item(in, kept->ids[k]);
            size_t n = static_cast<size_t>(kept_data_size(in, item));
            size_t from = file.size;
            // Makes room without filling it; the next call copies the item's extents there. The
            // address is worked out after this line, since the buffer may have moved.
            put_bytes(&file, nullptr, n);
            heif_meta_item_data(in, item, file.bytes + from, n);
        }
        box_end(&file, mdat);
    }
}

}  // namespace tessel_internal
