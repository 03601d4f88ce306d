// The items of a HEIF file as its meta box lists them, and the items that
// libheif 1.15 does not write, copied by tessel from the input into
// libheif's output: auxiliary images (gain maps, depth, mattes) with their
// tiles, properties and metadata, and the primary's crop.
#include "tessel/formats/heif.h"

#include <cstdlib>
#include <cstring>

using namespace tessel_internal;

namespace {

// Enough for a phone's grids of tiles and their auxiliary images; more
// would make the lookups slow on a made file.
constexpr int items_max = 4096;
// These caps count entries over the whole file, not for one item. Passing one ends the reading
// with an error instead of cutting the table short.
constexpr int extents_max = 65536;
constexpr int references_max = 65536;
constexpr int associations_max = 65536;
constexpr int properties_max = 32767;  // ipma's widest index

// Big-endian fields of [at, end); ok turns false, for good, at the end.
struct fields {
    const unsigned char *at;
    const unsigned char *end;
    bool ok;
};

// Reads a field of 0 to 8 bytes and moves on. A failed read returns 0 and leaves ok false, so
// callers can take several fields in a row and test ok once. A width of 0 gives 0 without moving,
// which is how iloc's absent fields are read.
uint64_t take(fields *f, int bytes)
{
    if (!f->ok || bytes < 0 || bytes > 8 || f->end - f->at < bytes) {
        f->ok = false;
        return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++) {
        v = v << 8 | *f->at++;
    }
    return v;
}

fields fields_of(const heif_box &b)
{
    return {b.body, b.body + b.size, true};
}

// Makes room for one entry after the count in use; the caller must store the result, as the block
// may have moved, and raise the count itself. The new slot is not initialised. If memory runs out
// the old block is still the owner's to free.
void *grow(void *array, int count, size_t each)
{
    void *more = std::realloc(array, static_cast<size_t>(count + 1) * each);
    if (more == nullptr) {
        img_error("Out of memory for the HEIF image's items");
    }
    return more;
}

// Looks through the items in turn and gives the first with this id. The pointer goes stale when
// meta->items grows, so it may be held only once read_iinf is done.
heif_item *item_of(heif_meta *meta, uint32_t id)
{
    for (int i = 0; i < meta->item_count; i++) {
        if (meta->items[i].id == id) {
            return &meta->items[i];
        }
    }
    return nullptr;
}

// The noreturn holds only because img_error does not come back; callers go on as if the data after
// this call were good.
[[noreturn]] void unreadable(const char *doing, const char *box)
{
    img_error("%s: its %s box cannot be read", doing, box);
}

// Fills meta->items from the infe boxes. It has to run before iloc and iprp are read, since those
// attach what they find to items looked up by id.
void read_iinf(heif_meta *meta, const heif_box &iinf, const char *doing)
{
    fields f = fields_of(iinf);
    int version = static_cast<int>(take(&f, 1));
    take(&f, 3);
    uint64_t count = take(&f, version == 0 ? 2 : 4);
    if (!f.ok) {
        unreadable(doing, "iinf");
    }
    if (count > static_cast<uint64_t>(items_max)) {
        img_error("The HEIF input has %llu items; at most %d are read", static_cast<unsigned long long>(count),
                  items_max);
    }
    const unsigned char *at = f.at;
    heif_box infe;
    // Exactly count entries must be there; whatever follows them in iinf is not looked at.
    for (uint64_t i = 0; i < count; i++) {
        const unsigned char *start = at;
        if (!heif_next_box(&at, iinf.body + iinf.size, &infe) || std::memcmp(infe.type, "infe", 4) != 0 ||
            infe.size < 6) {
            unreadable(doing, "infe");
        }
        fields e = fields_of(infe);
        int v = static_cast<int>(take(&e, 1));
        take(&e, 3);
        heif_item item = {};
        // Only version 3 of infe has 4-byte ids.
        item.id = static_cast<uint32_t>(take(&e, v == 3 ? 4 : 2));
        take(&e, 2);  // protection
        // The four-character type exists from version 2 on and is copied straight from the box, so
        // its room is checked here. Older entries get four spaces, which match no type compared
        // elsewhere.
        if (v >= 2 && e.end - e.at < 4) {
            unreadable(doing, "infe");
        }
        std::memcpy(item.type, v >= 2 ? reinterpret_cast<const char *>(e.at) : "    ", 4);
        // The whole box is remembered, header included, so that write_iinf can copy it and change
        // only the id.
        item.infe = start;
        item.infe_size = static_cast<size_t>(at - start);
        // -1 marks an item that iloc gives no place; read_iloc overwrites it, and write_iloc
        // leaves out the items that still have it.
        item.first_extent = -1;
        // A repeated id is refused because every lookup goes by id and would find only the first.
        if (!e.ok || item_of(meta, item.id) != nullptr) {
            unreadable(doing, "infe");
        }
        meta->items = static_cast<heif_item *>(grow(meta->items, meta->item_count, sizeof(heif_item)));
        meta->items[meta->item_count++] = item;
    }
}

// Turns iloc into runs in meta->extents: each item has extent_count entries from first_extent on.
// The entries of one item are read in one go, so its run is unbroken.
void read_iloc(heif_meta *meta, const heif_box &iloc, const char *doing)
{
    fields f = fields_of(iloc);
    int version = static_cast<int>(take(&f, 1));
    take(&f, 3);
    int sizes = static_cast<int>(take(&f, 1));
    // Each byte packs two field widths, so 0x44 means 4-byte offsets and 4-byte lengths. A nibble
    // can say up to 15, but take refuses more than 8 and the box then counts as unreadable.
    int offset_size = sizes >> 4, length_size = sizes & 15;
    sizes = static_cast<int>(take(&f, 1));
    int base_size = sizes >> 4, index_size = version >= 1 ? sizes & 15 : 0;
    uint64_t count = take(&f, version < 2 ? 2 : 4);
    for (uint64_t i = 0; i < count && f.ok; i++) {
        uint32_t id = static_cast<uint32_t>(take(&f, version < 2 ? 2 : 4));
        // The low 4 bits say where offsets count from: 0 is the file and 1 the idat box. Version 0
        // has no such field and means the file.
        int construction = version >= 1 ? static_cast<int>(take(&f, 2) & 15) : 0;
        take(&f, 2);  // data reference
        uint64_t base = take(&f, base_size);
        int extents = static_cast<int>(take(&f, 2));
        heif_item *item = item_of(meta, id);
        if (item != nullptr) {
            item->construction = construction;
            item->first_extent = meta->extent_count;
            item->extent_count = 0;
        }
        for (int e = 0; e < extents && f.ok; e++) {
            take(&f, index_size);
            uint64_t offset = take(&f, offset_size);
            uint64_t length = take(&f, length_size);
            // An item that iinf did not list is still read field by field, to keep the cursor in
            // step, but nothing is stored for it.
            if (item == nullptr) {
                continue;
            }
            // Only a wrap of base plus offset is caught here. Whether an extent lies inside the
            // file is checked later, by heif_kept_find and heif_meta_item_data.
            if (meta->extent_count >= extents_max || offset > UINT64_MAX - base) {
                unreadable(doing, "iloc");
            }
            meta->extents = static_cast<heif_extent *>(grow(meta->extents, meta->extent_count, sizeof(heif_extent)));
            meta->extents[meta->extent_count++] = {base + offset, length};
            item->extent_count++;
        }
    }
    if (!f.ok) {
        unreadable(doing, "iloc");
    }
}

// Flattens the boxes to one entry for each target: a dimg from item 5 to 1, 2 and 3 becomes three
// entries in that order. The order must be kept, as it is what places a grid's tiles and lets
// write_references gather the runs again.
void read_iref(heif_meta *meta, const heif_box &iref, const char *doing)
{
    if (iref.size < 4) {
        unreadable(doing, "iref");
    }
    int id_bytes = iref.body[0] == 0 ? 2 : 4;
    const unsigned char *at = iref.body + 4;
    heif_box ref;
    while (heif_next_box(&at, iref.body + iref.size, &ref)) {
        fields f = fields_of(ref);
        uint32_t from = static_cast<uint32_t>(take(&f, id_bytes));
        int count = static_cast<int>(take(&f, 2));
        for (int i = 0; i < count && f.ok; i++) {
            uint32_t to = static_cast<uint32_t>(take(&f, id_bytes));
            if (meta->reference_count >= references_max) {
                unreadable(doing, "iref");
            }
            meta->references =
                static_cast<heif_reference *>(grow(meta->references, meta->reference_count, sizeof(heif_reference)));
            heif_reference *r = &meta->references[meta->reference_count++];
            // Five bytes take the terminating zero along, so the type can be compared with strcmp.
            std::memcpy(r->type, ref.type, 5);
            r->from = from;
            r->to = to;
        }
        if (!f.ok) {
            unreadable(doing, "iref");
        }
    }
}

// Gathers the properties from ipco, where entry k of the arrays is property k + 1, and each item's
// associations from ipma. Properties are kept as pointers to whole boxes in the file, header
// included, so that they can be copied as they are.
void read_iprp(heif_meta *meta, const heif_box &iprp, const char *doing)
{
    heif_box b;
    const unsigned char *at = iprp.body;
    while (heif_next_box(&at, iprp.body + iprp.size, &b)) {
        if (std::memcmp(b.type, "ipco", 4) == 0) {
            const unsigned char *p = b.body;
            heif_box property;
            const unsigned char *start = p;
            while (heif_next_box(&p, b.body + b.size, &property)) {
                if (meta->property_count >= properties_max) {
                    unreadable(doing, "ipco");
                }
                meta->properties = static_cast<const unsigned char **>(
                    grow(meta->properties, meta->property_count, sizeof(const unsigned char *)));
                meta->property_sizes =
                    static_cast<size_t *>(grow(meta->property_sizes, meta->property_count, sizeof(size_t)));
                meta->properties[meta->property_count] = start;
                // The count goes up only after both arrays have grown, so the two always have room
                // for the same entry.
                meta->property_sizes[meta->property_count++] = static_cast<size_t>(p - start);
                start = p;
            }
            continue;
        }
        if (std::memcmp(b.type, "ipma", 4) != 0) {
            continue;
        }
        fields f = fields_of(b);
        int version = static_cast<int>(take(&f, 1));
        bool wide = (take(&f, 3) & 1) != 0;
        uint64_t entries = take(&f, 4);
        for (uint64_t e = 0; e < entries && f.ok; e++) {
            uint32_t id = static_cast<uint32_t>(take(&f, version < 1 ? 2 : 4));
            int count = static_cast<int>(take(&f, 1));
            heif_item *item = item_of(meta, id);
            // An item's associations are one unbroken run in meta->associations, starting here.
            // Entries that would not continue the run are dropped below.
            if (item != nullptr && item->property_count == 0) {
                item->first_property = meta->association_count;
            }
            for (int a = 0; a < count && f.ok; a++) {
                // The value is taken before it may be dropped, or the next one would be read from
                // the wrong place.
                int v = static_cast<int>(take(&f, wide ? 2 : 1));
                // Associations of one item in two ipma boxes are not read.
                if (item == nullptr || item->first_property + item->property_count != meta->association_count) {
                    continue;
                }
                if (meta->association_count >= associations_max) {
                    unreadable(doing, "ipma");
                }
                meta->associations = static_cast<heif_association *>(
                    grow(meta->associations, meta->association_count, sizeof(heif_association)));
                // The top bit is split from the index: a narrow 0x83 and a wide 0x8003 both give
                // property 3, essential.
                meta->associations[meta->association_count++] = {v & (wide ? 0x7fff : 0x7f),
                                                                  (v & (wide ? 0x8000 : 0x80)) != 0};
                item->property_count++;
            }
        }
        if (!f.ok) {
            unreadable(doing, "ipma");
        }
    }
}

// Finds the top-level meta box and reads its children by type, whatever their order in the file.
// The caller must have zeroed meta and set file and size, because the readers append to its counts
// and a missing child leaves its fields as they were.
void read_meta(heif_meta *meta, const char *doing)
{
    const unsigned char *at = meta->file;
    const unsigned char *end = meta->file + meta->size;
    heif_box box;
    bool found = false;
    while (!found) {
        const unsigned char *start = at;
        // Running out of boxes fails here too, so a file without a meta box gets the same message
        // as a damaged one.
        if (!heif_next_box(&at, end, &box)) {
            unreadable(doing, "meta");
        }
        if (std::memcmp(box.type, "meta", 4) == 0) {
            // Place and size include the header: heif_kept_add cuts the old box out by them.
            meta->meta_at = static_cast<size_t>(start - meta->file);
            meta->meta_size = static_cast<size_t>(at - start);
            found = true;
        }
    }
    if (box.size < 4) {
        unreadable(doing, "meta");
    }
    const unsigned char *body = box.body + 4, *body_end = box.body + box.size;
    heif_box b;
    // iinf is read first whatever its place in the file, because the entries of iloc and ipma are
    // tied to the items it lists.
    if (heif_find_box(body, body_end, "iinf", &b)) {
        read_iinf(meta, b, doing);
    }
    if (heif_find_box(body, body_end, "pitm", &b)) {
        fields f = fields_of(b);
        int version = static_cast<int>(take(&f, 1));
        take(&f, 3);
        meta->primary = static_cast<uint32_t>(take(&f, version == 0 ? 2 : 4));
    }
    if (heif_find_box(body, body_end, "iloc", &b)) {
        read_iloc(meta, b, doing);
    }
    if (heif_find_box(body, body_end, "iref", &b)) {
        read_iref(meta, b, doing);
    }
    if (heif_find_box(body, body_end, "iprp", &b)) {
        read_iprp(meta, b, doing);
    }
    if (heif_find_box(body, body_end, "idat", &b)) {
        // This points into the file and is not freed with the arrays.
        meta->idat = b.body;
        meta->idat_size = b.size;
    }
}

// The auxiliary type an item's auxC names, or "".
void aux_type(const heif_meta *meta, const heif_item *item, char *type, size_t size)
{
    type[0] = '\0';
    size_t n = 0;
    const unsigned char *auxc = heif_meta_property(meta, item, "auxC", &n);
    if (auxc == nullptr || n < 4) {
        return;
    }
    // The name follows 4 bytes of version and flags and may lack its terminating zero, so its
    // length is bounded by the box.
    size_t length = strnlen(reinterpret_cast<const char *>(auxc + 4), n - 4);
    std::snprintf(type, size, "%.*s", static_cast<int>(length), reinterpret_cast<const char *>(auxc + 4));
}

// Compares the whole name with the two alpha types. heif_meta_alpha looks for a match, while
// heif_kept_find passes matching images over.
bool is_alpha(const char *type)
{
    return std::strcmp(type, "urn:mpeg:hevc:2015:auxid:1") == 0 ||
           std::strcmp(type, "urn:mpeg:mpegB:cicp:systems:auxiliary:alpha") == 0;
}

bool kept_has(const heif_kept *kept, uint32_t id)
{
    for (int i = 0; i < kept->count; i++) {
        if (kept->ids[i] == id) {
            return true;
        }
    }
    return false;
}

// Adds an id at most once. That gives each kept item a single place, from which its new id
// follows, and it lets the growing loop in heif_kept_find end even when references run in a
// circle.
void keep(heif_kept *kept, uint32_t id)
{
    if (!kept_has(kept, id)) {
        kept->ids = static_cast<uint32_t *>(grow(kept->ids, kept->count, sizeof(uint32_t)));
        kept->ids[kept->count++] = id;
    }
}

// ---- Writing boxes ---------------------------------------------------------------

void put_bytes(heif_bytes *out, const void *from, size_t n)
{
    // The extra byte keeps the request above zero. The block may move, so callers hold offsets
    // into it across calls, not pointers.
    unsigned char *more = static_cast<unsigned char *>(std::realloc(out->bytes, out->size + n + 1));
    if (more == nullptr) {
        img_error("Out of memory for the HEIF output");
    }
    out->bytes = more;
    // A null source only reserves n bytes, which the caller must fill; the mdat at the end is made
    // that way.
    if (from != nullptr && n > 0) {
        std::memcpy(out->bytes + out->size, from, n);
    }
    out->size += n;
}

// Writes the low bytes of v, highest first, so 20 in 4 bytes is 00 00 00 14. At most 8 bytes fit
// the buffer, and higher bits of v are lost.
void put(heif_bytes *out, uint64_t v, int bytes)
{
    unsigned char b[8];
    for (int i = 0; i < bytes; i++) {
        b[i] = static_cast<unsigned char>(v >> (8 * (bytes - 1 - i)));
    }
    put_bytes(out, b, static_cast<size_t>(bytes));
}

// Opens a box with a size of 0 to be filled in and returns its offset for box_end. Boxes nest by
// opening the inner one after the outer and closing it first.
size_t box_start(heif_bytes *out, const char *type)
{
    size_t at = out->size;
    put(out, 0, 4);
    put_bytes(out, type, 4);
    return at;
}

void box_end(heif_bytes *out, size_t at)
{
    // The offset is that of the size field itself, so the 8 header bytes are counted, as the
    // format wants. Only the 32-bit form is written, hence the limit.
    uint64_t size = out->size - at;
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
    int crop_index;
    int property_count;  // in the output's ipco, at the end
    bool wide_ids;
    uint32_t width;  // of the primary as stored
    uint32_t height;
};

// Gives the output's id for an input item, or 0 when it has none there, which callers take as a
// sign to leave the reference out. With first_id 8 and kept ids 12 and 20, input item 20 becomes
// 9.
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

void write_iinf(heif_bytes *out, const merge *m)
{
    size_t at = box_start(out, "iinf");
    uint64_t count = static_cast<uint64_t>(m->out->item_count) + static_cast<uint64_t>(m->kept->count);
    // Version 1 of iinf has a 4-byte count and is used only when the items pass 65535.
    put(out, count > 0xffff ? 0x01000000 : 0, 4);
    put(out, count, count > 0xffff ? 4 : 2);
    for (int i = 0; i < m->out->item_count; i++) {
        put_bytes(out, m->out->items[i].infe, m->out->items[i].infe_size);
    }
    for (int i = 0; i < m->kept->count; i++) {
        const heif_item *item = heif_meta_item(m->kept->input, m->kept->ids[i]);
        size_t start = out->size;
        // The entry is copied whole and its id changed in place, so the name, type and flags stay
        // as the input had them.
        put_bytes(out, item->infe, item->infe_size);
        // The item id sits after the full box's header, 2 bytes but in version 3.
        unsigned char *infe = out->bytes + start;
        // A size field of 1 means the long header, which moves the id 8 bytes on.
        size_t header = heif_be32(infe) == 1 ? 16 : 8;
        uint32_t id = m->first_id + static_cast<uint32_t>(i);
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
    // The output's own references already use the output's ids.
    if (!mapped) {
        return r.to;
    }
    if (r.to == m->kept->input->primary && std::strcmp(r.type, "auxl") != 0) {
        return 0;
    }
    return new_id(m, r.to);
}

// One box for each run of one type from one item, as the file had them:
// a grid's tiles are its references in their order.
void write_references(heif_bytes *out, const merge *m, const heif_reference *refs, int count, bool mapped)
{
    int id_bytes = m->wide_ids ? 4 : 2;
    for (int i = 0; i < count;) {
        int j = i;
        while (j < count && refs[j].from == refs[i].from && std::strcmp(refs[j].type, refs[i].type) == 0) {
            j++;
        }
        uint32_t from = mapped ? new_id(m, refs[i].from) : refs[i].from;
        int n = 0;
        // Targets are counted before anything is written, because the count stands ahead of them
        // in the box and a run with no target left gets no box at all.
        for (int k = i; k < j; k++) {
            n += target(m, refs[k], mapped) != 0 ? 1 : 0;
        }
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
        // Goes to the next run whether or not this one was written.
        i = j;
    }
}

// Writes the output's own references and then those that start from kept items. The ids of the
// whole box share one width, so the output's are written afresh instead of being copied.
void write_iref(heif_bytes *out, const merge *m)
{
    size_t at = box_start(out, "iref");
    put(out, m->wide_ids ? 0x01000000 : 0, 4);
    write_references(out, m, m->out->references, m->out->reference_count, false);
    const heif_meta *in = m->kept->input;
    for (int i = 0; i < in->reference_count;) {
        int j = i;
        while (j < in->reference_count && in->references[j].from == in->references[i].from &&
               std::strcmp(in->references[j].type, in->references[i].type) == 0) {
            j++;
        }
        // Only runs from kept items are taken over. Each is handed on whole, so that one box comes
        // out for it.
        if (kept_has(m->kept, in->references[i].from)) {
            write_references(out, m, &in->references[i], j - i, true);
        }
        i = j;
    }
    box_end(out, at);
}

// Puts the essential flag back in the top bit: essential property 130 in the wide form is 0x8082.
void write_associations(heif_bytes *out, const heif_association *a, int count, bool wide)
{
    for (int i = 0; i < count; i++) {
        put(out, static_cast<uint64_t>(a[i].index) | (a[i].essential ? (wide ? 0x8000u : 0x80u) : 0), wide ? 2 : 1);
    }
}

// Writes the properties in three groups: the output's, the input's that kept items use, and the
// crop. ipma refers to them by position, so this order has to match the numbering heif_kept_add
// gave out.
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
        // 20 bytes is a plain ispe: 8 of header, 4 of version and flags, and 4 each for width and
        // height.
        bool ispe = std::memcmp(m->out->properties[i] + 4, "ispe", 4) == 0 && m->out->property_sizes[i] == 20;
        bool of_primary = false;
        for (int p = 0; primary != nullptr && p < primary->property_count; p++) {
            of_primary = of_primary || m->out->associations[primary->first_property + p].index == i + 1;
        }
        // The box put in its place is one for one, so the numbers of the properties after it do
        // not change.
        if (ispe && of_primary && m->kept->crop != nullptr) {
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
    // A 1-byte association has 7 bits for the index, so from 128 properties on all associations
    // take 2 bytes.
    bool wide = m->property_count > 127;
    size_t ipma = box_start(out, "ipma");
    put(out, (m->wide_ids ? 0x01000000u : 0) | (wide ? 1u : 0), 4);
    int entries = 0;
    for (int i = 0; i < m->out->item_count; i++) {
        entries += m->out->items[i].property_count > 0 ? 1 : 0;
    }
    // The output's items without properties are left out of the count and skipped below, while
    // each kept item gets an entry even if it has none.
    put(out, static_cast<uint64_t>(entries + m->kept->count), 4);
    for (int i = 0; i < m->out->item_count; i++) {
        const heif_item *item = &m->out->items[i];
        if (item->property_count == 0) {
            continue;
        }
        const heif_association *a = m->out->associations + item->first_property;
        bool crop = item->id == m->out->primary && m->kept->crop != nullptr;
        put(out, item->id, m->wide_ids ? 4 : 2);
        // The crop adds one association to the primary's, and the passes below must write exactly
        // that many.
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
                if (transform != (pass == 1)) {
                    continue;
                }
                // turns counts the transformations met so far. With irot and imir in the output
                // and crop_after 1, irot is written, then the crop, then imir.
                if (transform && turns++ == m->kept->crop_after) {
                    heif_association clap = {m->crop_index, true};
                    write_associations(out, &clap, 1, wide);
                }
                write_associations(out, a + p, 1, wide);
            }
            // If the output has no more transformations than came before the crop in the input,
            // the loop never reached its place, so it goes last. The two conditions exclude each
            // other, and the crop is written once.
            if (pass == 1 && turns <= m->kept->crop_after) {
                heif_association clap = {m->crop_index, true};
                write_associations(out, &clap, 1, wide);
            }
        }
    }
    for (int k = 0; k < m->kept->count; k++) {
        const heif_item *item = heif_meta_item(in, m->kept->ids[k]);
        put(out, m->first_id + static_cast<uint32_t>(k), m->wide_ids ? 4 : 2);
        put(out, static_cast<uint64_t>(item->property_count), 1);
        for (int p = 0; p < item->property_count; p++) {
            heif_association a = in->associations[item->first_property + p];
            // heif_kept_add has already refused indices outside the input's ipco, so the lookup
            // stays in the array; the essential flag carries over unchanged.
            a.index = m->property_index[a.index - 1];
            write_associations(out, &a, 1, wide);
        }
    }
    box_end(out, ipma);
    box_end(out, iprp);
}

// An offset of iloc to set once the meta box's size is known.
struct pending_offset {
    size_t at;        // in the new meta box
    uint64_t offset;  // the output's, or in the new mdat
    bool kept;
};

// Adds up an item's extents, where a length of 0 means the rest of the source: offset 900 in a
// file of 1000 bytes counts 100. heif_kept_find must have checked the offsets first, or the
// subtraction would wrap.
uint64_t kept_data_size(const heif_meta *in, const heif_item *item)
{
    uint64_t all = 0;
    for (int e = 0; e < item->extent_count; e++) {
        const heif_extent &x = in->extents[item->first_extent + e];
        all += x.length != 0 ? x.length : (item->construction == 0 ? in->size : in->idat_size) - x.offset;
    }
    return all;
}

// Writes the place of every item while the final offsets are still unknown, and notes in pending
// where each offset field sits. heif_kept_add sets them once the size of the meta box is fixed.
void write_iloc(heif_bytes *out, const merge *m, int offset_bytes, pending_offset *pending, int *pending_count)
{
    const heif_meta *o = m->out;
    bool idat = false;
    int located = 0;
    for (int i = 0; i < o->item_count; i++) {
        idat = idat || o->items[i].construction != 0;
        located += o->items[i].first_extent >= 0 ? 1 : 0;
    }
    // Takes the lowest version that will do: version 2 for 4-byte ids, version 1 when an item's
    // data are in idat, as version 0 cannot say so, and otherwise 0.
    int version = m->wide_ids ? 2 : idat ? 1 : 0;
    size_t at = box_start(out, "iloc");
    put(out, static_cast<uint64_t>(version) << 24, 4);
    // Offsets and lengths get the same width, one in each nibble: 4 gives 0x44 and 8 gives 0x88.
    // The zero byte after it says that there are no base offsets and no extent indices.
    put(out, static_cast<uint64_t>(offset_bytes << 4 | offset_bytes), 1);
    put(out, 0, 1);
    put(out, static_cast<uint64_t>(located + m->kept->count), version < 2 ? 2 : 4);
    for (int i = 0; i < o->item_count; i++) {
        const heif_item *item = &o->items[i];
        if (item->first_extent < 0) {
            continue;
        }
        put(out, item->id, version < 2 ? 2 : 4);
        if (version >= 1) {
            put(out, static_cast<uint64_t>(item->construction), 2);
        }
        put(out, 0, 2);
        put(out, static_cast<uint64_t>(item->extent_count), 2);
        for (int e = 0; e < item->extent_count; e++) {
            const heif_extent &x = o->extents[item->first_extent + e];
            // UINT64_MAX stands for an offset that counts from idat and must stay as written.
            pending[(*pending_count)++] = {out->size, item->construction == 0 ? x.offset : UINT64_MAX, false};
            put(out, x.offset, offset_bytes);
            put(out, x.length, offset_bytes);
        }
    }
    uint64_t in_mdat = 0;
    for (int k = 0; k < m->kept->count; k++) {
        const heif_item *item = heif_meta_item(m->kept->input, m->kept->ids[k]);
        uint64_t size = kept_data_size(m->kept->input, item);
        put(out, m->first_id + static_cast<uint32_t>(k), version < 2 ? 2 : 4);
        if (version >= 1) {
            put(out, 0, 2);
        }
        put(out, 0, 2);
        // However many extents an item had in the input, it gets a single one here, since its data
        // are joined in the new mdat. For the same reason its construction is 0 even if the data
        // came from idat.
        put(out, 1, 2);
        // The offset is counted from the start of the new mdat's data; the sizes added up so far
        // give it.
        pending[(*pending_count)++] = {out->size, in_mdat, true};
        put(out, 0, offset_bytes);
        put(out, size, offset_bytes);
        in_mdat += size;
    }
    box_end(out, at);
}

// Overwrites a field already written, in the same byte order as put. The width must be the one the
// field was written with, or its neighbours are damaged.
void patch(unsigned char *at, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; i++) {
        at[i] = static_cast<unsigned char>(v >> (8 * (bytes - 1 - i)));
    }
}

}  // namespace

namespace tessel_internal {

// Reads the meta box into tables. meta keeps pointers into file, so the file must outlive it, and
// the arrays are released with heif_meta_free. It clears meta without freeing, so one still in use
// must be freed first.
void heif_meta_read(const unsigned char *file, size_t size, heif_meta *meta)
{
    std::memset(meta, 0, sizeof *meta);
    meta->file = file;
    meta->size = size;
    read_meta(meta, "The HEIF input is damaged");
}

// Frees the tables only; item entries, property boxes and idat are parts of the file's buffer.
// Clearing the struct afterwards makes a second call do nothing.
void heif_meta_free(heif_meta *meta)
{
    std::free(meta->items);
    std::free(meta->extents);
    std::free(meta->references);
    std::free(meta->associations);
    std::free(meta->properties);
    std::free(meta->property_sizes);
    std::memset(meta, 0, sizeof *meta);
}

const heif_item *heif_meta_item(const heif_meta *meta, uint32_t id)
{
    // The cast only lets the lookup be shared; item_of changes nothing.
    return item_of(const_cast<heif_meta *>(meta), id);
}

// Gives the body of the item's first property of that type, with any version and flags still at
// its front. When there is none it returns null and leaves *size alone.
const unsigned char *heif_meta_property(const heif_meta *meta, const heif_item *item, const char *type, size_t *size)
{
    for (int p = 0; p < item->property_count; p++) {
        int index = meta->associations[item->first_property + p].index;
        // Index 0 means no property, and one past the end has no box to look at; both are passed
        // over.
        if (index < 1 || index > meta->property_count) {
            continue;
        }
        const unsigned char *box = meta->properties[index - 1];
        size_t header = heif_be32(box) == 1 ? 16 : 8;
        if (std::memcmp(box + 4, type, 4) == 0 && meta->property_sizes[index - 1] >= header) {
            *size = meta->property_sizes[index - 1] - header;
            return box + header;
        }
    }
    return nullptr;
}

// Copies the item's extents one after another into to, at most max bytes, and returns how many. A
// bad extent gives 0 even if earlier ones were already copied, so to counts only up to the
// returned size.
size_t heif_meta_item_data(const heif_meta *meta, const heif_item *item, unsigned char *to, size_t max)
{
    size_t got = 0;
    for (int e = 0; e < item->extent_count && got < max; e++) {
        const heif_extent &x = meta->extents[item->first_extent + e];
        const unsigned char *base = item->construction == 0 ? meta->file : meta->idat;
        size_t limit = item->construction == 0 ? meta->size : meta->idat_size;
        // A length of 0 means the rest of the source. The offset is held to the limit first, so
        // that one beyond the end gives 0 here and is refused by the next test.
        uint64_t length = x.length != 0 ? x.length : limit - (x.offset < limit ? x.offset : limit);
        // The length is compared with what is left after the offset, as adding the two could
        // overflow.
        if (item->construction > 1 || x.offset > limit || length > limit - x.offset) {
            return 0;
        }
        size_t n = length < max - got ? static_cast<size_t>(length) : max - got;
        std::memcpy(to + got, base + x.offset, n);
        got += n;
    }
    return got;
}

// Gives the item itself unless it is a grid, and then its first tile, which carries the decoder
// configuration. It goes down one level only, and returns null for a grid with no tile or one that
// is not listed.
const heif_item *heif_meta_first_coded(const heif_meta *meta, uint32_t id)
{
    const heif_item *item = heif_meta_item(meta, id);
    if (item == nullptr || std::memcmp(item->type, "grid", 4) != 0) {
        return item;
    }
    for (int i = 0; i < meta->reference_count; i++) {
        if (meta->references[i].from == id && std::strcmp(meta->references[i].type, "dimg") == 0) {
            return heif_meta_item(meta, meta->references[i].to);
        }
    }
    return nullptr;
}

// Finds the first auxiliary image of the primary whose auxC names an alpha type, or null.
const heif_item *heif_meta_alpha(const heif_meta *meta)
{
    for (int i = 0; i < meta->reference_count; i++) {
        const heif_reference &r = meta->references[i];
        const heif_item *item = heif_meta_item(meta, r.from);
        char type[128];
        if (std::strcmp(r.type, "auxl") != 0 || r.to != meta->primary || item == nullptr) {
            continue;
        }
        aux_type(meta, item, type, sizeof type);
        if (is_alpha(type)) {
            return item;
        }
    }
    return nullptr;
}

// Chooses what to carry over: the primary's auxiliary images other than alpha, then what hangs on
// them, and the primary's crop. kept points into in, which must outlive it. Its checks at the end
// are what let the writing code use the items and extents untested.
void heif_kept_find(const heif_meta *in, heif_kept *kept)
{
    std::memset(kept, 0, sizeof *kept);
    kept->input = in;
    for (int i = 0; i < in->reference_count; i++) {
        const heif_reference &r = in->references[i];
        const heif_item *item = heif_meta_item(in, r.from);
        char type[128];
        if (std::strcmp(r.type, "auxl") != 0 || r.to != in->primary || item == nullptr) {
            continue;
        }
        aux_type(in, item, type, sizeof type);
        if (!is_alpha(type)) {
            keep(kept, r.from);
        }
    }
    // Their tiles, tiles of tiles, and the metadata that describe them.
    for (int k = 0; k < kept->count; k++) {
        // The list grows while it is walked, so newly kept items get their turn. If grid 10 has
        // tiles 11 and 12 and metadata 13 describes it, 10 brings in the other three, and then
        // each of them is looked at.
        for (int i = 0; i < in->reference_count; i++) {
            const heif_reference &r = in->references[i];
            // The primary is left out because the output already has one; new_id maps references
            // to it.
            if (r.from == kept->ids[k] && std::strcmp(r.type, "dimg") == 0 && r.to != in->primary) {
                keep(kept, r.to);
            } else if (r.to == kept->ids[k] && std::strcmp(r.type, "cdsc") == 0 && r.from != in->primary) {
                keep(kept, r.from);
            }
        }
    }
    for (int k = 0; k < kept->count; k++) {
        const heif_item *item = heif_meta_item(in, kept->ids[k]);
        // References may name an item that iinf does not list, and such an item has no entry to
        // copy.
        if (item == nullptr) {
            img_error("The HEIF input is damaged: its item %u is named but not listed",
                      static_cast<unsigned>(kept->ids[k]));
        }
        if (item->construction > 1) {
            img_error("The HEIF input's item %u is made of another item's data, which tessel does not copy",
                      static_cast<unsigned>(item->id));
        }
        for (int e = 0; e < item->extent_count; e++) {
            const heif_extent &x = in->extents[item->first_extent + e];
            size_t limit = item->construction == 0 ? in->size : in->idat_size;
            // A length of 0 passes with any offset up to the limit, since it stands for the rest.
            if (x.offset > limit || (x.length != 0 ? x.length : 0) > limit - x.offset) {
                img_error("The HEIF input is damaged: the data of its item %u lie outside the file",
                          static_cast<unsigned>(item->id));
            }
        }
    }
    const heif_item *primary = heif_meta_item(in, in->primary);
    for (int p = 0; primary != nullptr && p < primary->property_count; p++) {
        int index = in->associations[primary->first_property + p].index;
        if (index < 1 || index > in->property_count) {
            continue;
        }
        const unsigned char *box = in->properties[index - 1];
        // Only the first clap counts. crop_after is the number of turns and mirrors before it: for
        // irot, clap, imir it is 1, and write_iprp puts the crop back after the first.
        if (std::memcmp(box + 4, "clap", 4) == 0 && kept->crop == nullptr) {
            kept->crop = box;
            kept->crop_size = in->property_sizes[index - 1];
        } else if ((std::memcmp(box + 4, "irot", 4) == 0 || std::memcmp(box + 4, "imir", 4) == 0) &&
                   kept->crop == nullptr) {
            kept->crop_after++;
        }
    }
}

void heif_kept_free(heif_kept *kept)
{
    // Only the list of ids is owned here; the crop points into the input.
    std::free(kept->ids);
    std::memset(kept, 0, sizeof *kept);
}

// Releases everything heif_kept_add allocates. All its buffers hang from added, so one that was
// only partly filled can be released too, as long as it started out zeroed.
void heif_added_free(heif_added *added)
{
    heif_meta_free(&added->output);
    std::free(added->meta.bytes);
    std::free(added->file.bytes);
    std::free(added->pending);
    std::free(added->property_index);
    std::memset(added, 0, sizeof *added);
}

// Builds a new file from libheif's output: the bytes before its meta box, a new meta box, the
// bytes after it, and an mdat with the kept items' data. kept must come from heif_kept_find, and
// added must be zeroed, as the reading of the output appends to its tables.
void heif_kept_add(const heif_kept *kept, const unsigned char *output, size_t size, uint32_t width, uint32_t height,
                   heif_added *added)
{
    const heif_meta *in = kept->input;
    heif_meta &o = added->output;
    o.file = output;
    o.size = size;
    read_meta(&o, "Cannot write the HEIF output");
    merge m = {};
    m.kept = kept;
    m.out = &o;
    m.width = width;
    m.height = height;
    uint32_t last = o.primary;
    for (int i = 0; i < o.item_count; i++) {
        last = o.items[i].id > last ? o.items[i].id : last;
    }
    m.first_id = last + 1;
    // The width is set by the highest id to be given: with a last id of 65530 and 10 kept items it
    // would be 65540, so ids take 4 bytes throughout.
    m.wide_ids = static_cast<uint64_t>(last) + static_cast<uint64_t>(kept->count) > 0xffff;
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
            // This only marks the property as used; the loop further down turns the marks into
            // numbers. Items that share a property thus share one copy.
            m.property_index[index - 1] = 1;
        }
        kept_bytes += kept_data_size(in, item);
    }
    // Numbered in the input's order, as they are written.
    for (int i = 0; i < in->property_count; i++) {
        // If the output has 5 properties and the input's second and fourth are used, they become 6
        // and 7, and a crop would be 8.
        m.property_index[i] = m.property_index[i] != 0 ? ++m.property_count : 0;
    }
    if (kept->crop != nullptr) {
        m.crop_index = ++m.property_count;
    }
    if (m.property_count > properties_max) {
        img_error("Cannot write the HEIF output: it would have more than %d properties", properties_max);
    }
    // The width of offsets has to be fixed before the meta box is written, since it changes that
    // box's size. The 64 MiB on top leaves room for the growth that is not yet known.
    int offset_bytes = size + kept_bytes + (uint64_t{64} << 20) > UINT32_MAX ? 8 : 4;
    // write_iloc notes one offset for each extent of the output and one for each kept item, so
    // this many always fit.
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
            // The search runs over the children after iinf, so an iref that is still to come is
            // written at its own place and not twice. Reusing b is fine, as the loop reads it
            // afresh.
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
            // Other children are copied byte for byte, pitm among them, so the primary keeps its
            // id, which new_id counts on.
            put_bytes(&meta, start, static_cast<size_t>(at - start));
        }
    }
    box_end(&meta, meta_box);

    // The output's data move by what the meta box grew; the kept items' go
    // in a new mdat at the end.
    size_t old_end = o.meta_at + o.meta_size;
    uint64_t grown = meta.size - o.meta_size;  // it only grows
    // The new mdat starts after the old file and the growth, and its data 8 bytes later. For 10000
    // bytes grown by 500 the data start at 10508, and an item 200 bytes into them is at 10708.
    uint64_t kept_at = size + grown + 8;
    for (int i = 0; i < pending_count; i++) {
        const pending_offset &p = pending[i];
        uint64_t v = p.kept ? kept_at + p.offset : p.offset == UINT64_MAX ? 0 : p.offset;
        if (p.offset == UINT64_MAX) {
            continue;  // in idat, where nothing moved
        }
        // Only data behind the old meta box move; data before it keep their offsets.
        if (!p.kept && p.offset >= old_end) {
            v += grown;
        }
        patch(meta.bytes + p.at, v, offset_bytes);
    }
    heif_bytes &file = added->file;
    put_bytes(&file, output, o.meta_at);
    put_bytes(&file, meta.bytes, meta.size);
    put_bytes(&file, output + old_end, size - old_end);
    if (kept->count > 0) {
        // The mdat must have the short 8-byte header, which kept_at already counts on, so its size
        // has to fit 32 bits.
        if (kept_bytes + 8 > UINT32_MAX) {
            img_error("Cannot write the HEIF output: its auxiliary images pass 4 GiB");
        }
        size_t mdat = box_start(&file, "mdat");
        // The items go in the same order as in write_iloc, or the offsets noted there would point
        // at the wrong data.
        for (int k = 0; k < kept->count; k++) {
            const heif_item *item = heif_meta_item(in, kept->ids[k]);
            size_t n = static_cast<size_t>(kept_data_size(in, item));
            size_t from = file.size;
            // The room is made first and file.bytes read only afterwards, because growing the
            // buffer may move it.
            put_bytes(&file, nullptr, n);
            heif_meta_item_data(in, item, file.bytes + from, n);
        }
        box_end(&file, mdat);
    }
}

}  // namespace tessel_internal
