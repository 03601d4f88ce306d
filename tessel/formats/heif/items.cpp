// The items of a HEIF file as its meta box lists them, and which of them
// tessel copies itself, as libheif 1.15 does not write them: auxiliary
// images (gain maps, depth, mattes) with their tiles, properties and
// metadata, and the primary's crop.
#include "tessel/formats/heif/codec.h"

#include <cstdlib>
#include <cstring>

using namespace tessel_internal;

namespace {

// Enough for a phone's grids of tiles and their auxiliary images; more
// would make the lookups slow on a made file.
constexpr int items_max = 4096;
// Extents, references and associations each lie in one array shared by all items, so these three
// limits hold for the whole file; passing one ends the read with the box named as unreadable.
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

// Reads bytes bytes as one number: 01 02 taken as 2 gives 0x0102, or 258. A width of 0 gives 0 and
// moves nothing, which iloc needs for the fields it declares empty. Past the end it gives 0 and
// leaves at where it was, so callers may take several fields and test ok once.
uint64_t take(fields *f, int bytes)
{
    // iloc states its widths in four bits, so 9 to 15 can arrive here; they would not fit in v and
    // count as a failed read.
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

// The reader covers the box's body only, so a count that is too large stops at the body's end and
// does not run into the box that follows.
fields fields_of(const heif_box &b)
{
    return {b.body, b.body + b.size, true};
}

// Room for entry count of an array that grows by doubling: it is full
// when count is a power of two (from 4), so the copies stay linear in all.
void *grow(void *array, int count, size_t each)
{
    // A count of 0 to 3 asks for 4 elements, 4 asks for 8, 5 to 7 keep the array, 8 asks for 16.
    // This holds only if the caller adds one element after each call and passes the count from
    // before it.
    if (count > 4 && (count & (count - 1)) != 0) {
        return array;
    }
    // The caller stores the new pointer only when this returns, so after a failure its field still
    // names the old block, which the free functions can release.
    void *more = std::realloc(array, static_cast<size_t>(count < 4 ? 4 : 2 * count) * each);
    if (more == nullptr) {
        img_error("Out of memory for the HEIF image's items");
    }
    return more;
}

// The pointer goes into meta->items and is good only until another item is added, as grow may move
// the array. Null where no item has the id.
heif_item *item_of(heif_meta *meta, uint32_t id)
{
    for (int i = 0; i < meta->item_count; i++) {
        if (meta->items[i].id == id) {
            return &meta->items[i];
        }
    }
    return nullptr;
}

[[noreturn]] void unreadable(const char *doing, const char *box)
{
    img_error("%s: its %s box cannot be read", doing, box);
}

// Adds one heif_item for each infe box. It has to run before read_iloc and read_iprp, which only
// fill in items that are already listed.
void read_iinf(heif_meta *meta, const heif_box &iinf, const char *doing)
{
    fields f = fields_of(iinf);
    int version = static_cast<int>(take(&f, 1));
    take(&f, 3);
    uint64_t count = take(&f, version == 0 ? 2 : 4);
    if (!f.ok) {
        unreadable(doing, "iinf");
    }
    // Tested before the loop, as each new item is compared with all those before it, work that
    // grows with the square of the count.
    if (count > static_cast<uint64_t>(items_max)) {
        img_error("The HEIF input has %llu items; at most %d are read", static_cast<unsigned long long>(count),
                  items_max);
    }
    const unsigned char *at = f.at;
    heif_box infe;
    for (uint64_t i = 0; i < count; i++) {
        // Kept from before the box's header, so that item.infe spans the whole box and write_iinf
        // can copy it as it stands.
        const unsigned char *start = at;
        if (!heif_next_box(&at, iinf.body + iinf.size, &infe) || std::memcmp(infe.type, "infe", 4) != 0 ||
            infe.size < 6) {
            unreadable(doing, "infe");
        }
        fields e = fields_of(infe);
        int v = static_cast<int>(take(&e, 1));
        take(&e, 3);
        heif_item item = {};
        item.id = static_cast<uint32_t>(take(&e, v == 3 ? 4 : 2));
        take(&e, 2);  // protection
        // The type is copied straight from e.at and not through take, so its four bytes need their
        // own test; entries before version 2 have no such type and get spaces.
        if (v >= 2 && e.end - e.at < 4) {
            unreadable(doing, "infe");
        }
        std::memcpy(item.type, v >= 2 ? reinterpret_cast<const char *>(e.at) : "    ", 4);
        item.infe = start;
        item.infe_size = static_cast<size_t>(at - start);
        // Marks an item without an entry in iloc. read_iloc replaces it, and write_iloc leaves out
        // the output's items that still have it.
        item.first_extent = -1;
        // An id listed twice is refused, so a lookup by id can mean one item only.
        if (!e.ok || item_of(meta, item.id) != nullptr) {
            unreadable(doing, "infe");
        }
        meta->items = static_cast<heif_item *>(grow(meta->items, meta->item_count, sizeof(heif_item)));
        meta->items[meta->item_count++] = item;
    }
}

// Stores the extents of all items in one array, where an item has the run of extent_count from
// first_extent. An entry whose id iinf does not list is still read field by field, as the next
// entry starts where it ends.
void read_iloc(heif_meta *meta, const heif_box &iloc, const char *doing)
{
    fields f = fields_of(iloc);
    int version = static_cast<int>(take(&f, 1));
    take(&f, 3);
    int sizes = static_cast<int>(take(&f, 1));
    // Two widths share a byte: 0x48 means offsets of 4 bytes and lengths of 8. The index width
    // exists from version 1 on; in version 0 those bits are ignored.
    int offset_size = sizes >> 4, length_size = sizes & 15;
    sizes = static_cast<int>(take(&f, 1));
    int base_size = sizes >> 4, index_size = version >= 1 ? sizes & 15 : 0;
    uint64_t count = take(&f, version < 2 ? 2 : 4);
    for (uint64_t i = 0; i < count && f.ok; i++) {
        uint32_t id = static_cast<uint32_t>(take(&f, version < 2 ? 2 : 4));
        // The low four bits say what the offsets count from: 0 the file, 1 the idat box. Greater
        // values are stored here and refused where the data are wanted.
        int construction = version >= 1 ? static_cast<int>(take(&f, 2) & 15) : 0;
        take(&f, 2);  // data reference
        uint64_t base = take(&f, base_size);
        int extents = static_cast<int>(take(&f, 2));
        heif_item *item = item_of(meta, id);
        if (item != nullptr) {
            item->construction = construction;
            // The run starts at the array's present end. If an id comes twice in iloc, the later
            // entry replaces the earlier one.
            item->first_extent = meta->extent_count;
            item->extent_count = 0;
        }
        for (int e = 0; e < extents && f.ok; e++) {
            take(&f, index_size);
            uint64_t offset = take(&f, offset_size);
            uint64_t length = take(&f, length_size);
            if (item == nullptr) {
                continue;
            }
            // The second test keeps base + offset from wrapping round 64 bits to a small offset
            // that would pass the later range checks.
            if (meta->extent_count >= extents_max || offset > UINT64_MAX - base) {
                unreadable(doing, "iloc");
            }
            meta->extents = static_cast<heif_extent *>(grow(meta->extents, meta->extent_count, sizeof(heif_extent)));
            // The base is added in here, so an extent's offset is complete and write_iloc can
            // declare a base width of 0.
            meta->extents[meta->extent_count++] = {base + offset, length};
            item->extent_count++;
        }
    }
    // A short box ends both loops early, perhaps after an extent of zeros was stored; the read
    // fails here before that extent can be used.
    if (!f.ok) {
        unreadable(doing, "iloc");
    }
}

// Turns each box into one entry for each of its targets, in their order: a dimg box from 5 to 1, 2
// and 3 becomes 5 to 1, 5 to 2, 5 to 3. write_references joins such runs again.
void read_iref(heif_meta *meta, const heif_box &iref, const char *doing)
{
    // The version byte and the step over version and flags below need these four bytes.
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
            // The fifth byte is the string's end, which the strcmp calls on the type rely on.
            std::memcpy(r->type, ref.type, 5);
            r->from = from;
            r->to = to;
        }
        if (!f.ok) {
            unreadable(doing, "iref");
        }
    }
}

// Collects the property boxes of ipco and the associations of ipma. Properties stay where they are
// in the file's bytes and only pointers to them are stored, with each whole box's size beside it.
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
                // Both arrays grow by the same count, which goes up only once both have the new
                // entry, so one index serves for the two.
                meta->property_sizes =
                    static_cast<size_t *>(grow(meta->property_sizes, meta->property_count, sizeof(size_t)));
                meta->properties[meta->property_count] = start;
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
        // The lowest flag bit says that associations take two bytes, with 15 bits of index,
        // instead of one with 7.
        bool wide = (take(&f, 3) & 1) != 0;
        uint64_t entries = take(&f, 4);
        for (uint64_t e = 0; e < entries && f.ok; e++) {
            uint32_t id = static_cast<uint32_t>(take(&f, version < 1 ? 2 : 4));
            int count = static_cast<int>(take(&f, 1));
            heif_item *item = item_of(meta, id);
            // An item's associations are a run of the shared array, which starts at the array's
            // end when its first entry is met.
            if (item != nullptr && item->property_count == 0) {
                item->first_property = meta->association_count;
            }
            for (int a = 0; a < count && f.ok; a++) {
                // Taken even where the association is then dropped, or the next entry would be
                // read from the wrong place.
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
                // The top bit says essential and the rest is the index, counted from 1: 0x83 in
                // one byte and 0x8003 in two both mean property 3, essential.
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

// Finds the meta box at the file's top level, which must be there, and reads its children by name
// in an order of its own: iinf first, since iloc and iprp attach to its items. A child that is
// absent leaves its fields zero.
void read_meta(heif_meta *meta, const char *doing)
{
    const unsigned char *at = meta->file;
    const unsigned char *end = meta->file + meta->size;
    heif_box box;
    bool found = false;
    while (!found) {
        const unsigned char *start = at;
        if (!heif_next_box(&at, end, &box)) {
            unreadable(doing, "meta");
        }
        if (std::memcmp(box.type, "meta", 4) == 0) {
            // Position and size take in the box's header, so heif_kept_add can cut the old box out
            // of the output and put the new one in its place.
            meta->meta_at = static_cast<size_t>(start - meta->file);
            meta->meta_size = static_cast<size_t>(at - start);
            found = true;
        }
    }
    if (box.size < 4) {
        unreadable(doing, "meta");
    }
    // meta starts with four bytes of version and flags, and its children come after them.
    const unsigned char *body = box.body + 4, *body_end = box.body + box.size;
    heif_box b;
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
        meta->idat = b.body;
        meta->idat_size = b.size;
    }
}

// The auxiliary type an item's auxC names, or "".
void aux_type(const heif_meta *meta, const heif_item *item, char *type, size_t size)
{
    // Set first, so that the early return leaves an empty string, which is_alpha takes as not
    // alpha.
    type[0] = '\0';
    size_t n = 0;
    const unsigned char *auxc = heif_meta_property(meta, item, "auxC", &n);
    if (auxc == nullptr || n < 4) {
        return;
    }
    // The text follows four bytes of version and flags and may lack its terminator; strnlen stops
    // at the box's end, and snprintf cuts what does not fit in type.
    size_t length = strnlen(reinterpret_cast<const char *>(auxc + 4), n - 4);
    std::snprintf(type, size, "%.*s", static_cast<int>(length), reinterpret_cast<const char *>(auxc + 4));
}

bool is_alpha(const char *type)
{
    return std::strcmp(type, "urn:mpeg:hevc:2015:auxid:1") == 0 ||
           std::strcmp(type, "urn:mpeg:mpegB:cicp:systems:auxiliary:alpha") == 0;
}

// Adds an id once only. That ends the search in heif_kept_find even where references form a
// circle, and the order of adding decides the new ids.
void keep(heif_kept *kept, uint32_t id)
{
    if (!heif_kept_has(kept, id)) {
        kept->ids = static_cast<uint32_t *>(grow(kept->ids, kept->count, sizeof(uint32_t)));
        kept->ids[kept->count++] = id;
    }
}

// The auxiliary image of the primary that reference r names, or null
// where it names none; whether it is alpha.
const heif_item *primary_auxiliary(const heif_meta *meta, const heif_reference &r, bool *alpha)
{
    // An auxl reference goes from the auxiliary image to the picture it belongs to, so the
    // auxiliary is r.from. alpha is set only when an item is returned.
    const heif_item *item = heif_meta_item(meta, r.from);
    if (std::strcmp(r.type, "auxl") != 0 || r.to != meta->primary || item == nullptr) {
        return nullptr;
    }
    char type[128];
    aux_type(meta, item, type, sizeof type);
    *alpha = is_alpha(type);
    return item;
}

}  // namespace

namespace tessel_internal {

bool heif_kept_has(const heif_kept *kept, uint32_t id)
{
    for (int i = 0; i < kept->count; i++) {
        if (kept->ids[i] == id) {
            return true;
        }
    }
    return false;
}

// Expects a meta that owns nothing, as its old pointers are cleared without being freed. The
// file's bytes are not copied and must outlive meta. If the read fails, what was gathered so far
// is still in meta for heif_meta_free.
void heif_meta_read(const unsigned char *file, size_t size, heif_meta *meta, const char *doing)
{
    std::memset(meta, 0, sizeof *meta);
    meta->file = file;
    meta->size = size;
    read_meta(meta, doing);
}

// Frees the arrays only: the infe boxes, the properties and idat are pointers into the file's
// bytes. Clearing the struct makes a second call do nothing.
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
    return item_of(const_cast<heif_meta *>(meta), id);
}

// Gives the body of the item's first property of this type, without its header, as a pointer into
// the file's bytes. Without one it gives null and leaves size as it was.
const unsigned char *heif_meta_property(const heif_meta *meta, const heif_item *item, const char *type, size_t *size)
{
    for (int p = 0; p < item->property_count; p++) {
        // Indexes count from 1, so index 3 is properties[2]; 0 and those past the end of ipco are
        // passed over.
        int index = meta->associations[item->first_property + p].index;
        if (index < 1 || index > meta->property_count) {
            continue;
        }
        const unsigned char *box = meta->properties[index - 1];
        // A size field of 1 means that a 64-bit size follows the type, which makes the header 16
        // bytes instead of 8.
        size_t header = heif_be32(box) == 1 ? 16 : 8;
        if (std::memcmp(box + 4, type, 4) == 0 && meta->property_sizes[index - 1] >= header) {
            *size = meta->property_sizes[index - 1] - header;
            return box + header;
        }
    }
    return nullptr;
}

// Joins the item's extents in to, at most max bytes, and returns how many were copied. An extent
// outside its source makes the result 0, even if earlier ones were copied already.
size_t heif_meta_item_data(const heif_meta *meta, const heif_item *item, unsigned char *to, size_t max)
{
    size_t got = 0;
    for (int e = 0; e < item->extent_count && got < max; e++) {
        const heif_extent &x = meta->extents[item->first_extent + e];
        const unsigned char *base = item->construction == 0 ? meta->file : meta->idat;
        size_t limit = item->construction == 0 ? meta->size : meta->idat_size;
        // A length of 0 means up to the end of the source: at offset 900 of 1000 bytes it becomes
        // 100. For an offset past the end it becomes 0 and the next test refuses the extent.
        uint64_t length = x.length != 0 ? x.length : limit - (x.offset < limit ? x.offset : limit);
        // The offset is tested before it is subtracted, or limit - x.offset could wrap to a huge
        // number.
        if (item->construction > 1 || x.offset > limit || length > limit - x.offset) {
            return 0;
        }
        size_t n = length < max - got ? static_cast<size_t>(length) : max - got;
        std::memcpy(to + got, base + x.offset, n);
        got += n;
    }
    return got;
}

// Goes one step only: if the first input is itself derived, that input is returned. Null where the
// item looked for is not listed.
const heif_item *heif_meta_first_coded(const heif_meta *meta, uint32_t id)
{
    // A derived picture (a grid) is coded as its first input is.
    for (int i = 0; i < meta->reference_count; i++) {
        if (meta->references[i].from == id && std::strcmp(meta->references[i].type, "dimg") == 0) {
            return heif_meta_item(meta, meta->references[i].to);
        }
    }
    return heif_meta_item(meta, id);
}

const heif_item *heif_meta_alpha(const heif_meta *meta)
{
    for (int i = 0; i < meta->reference_count; i++) {
        bool alpha = false;
        const heif_item *item = primary_auxiliary(meta, meta->references[i], &alpha);
        if (item != nullptr && alpha) {
            return item;
        }
    }
    return nullptr;
}

// Gathers the primary's auxiliary images other than alpha, then what hangs on them, then checks
// their data, and last looks for the primary's crop. kept points into in and the file's bytes, so
// both must outlive it. heif_kept_add relies on the checks made here.
void heif_kept_find(const heif_meta *in, heif_kept *kept)
{
    std::memset(kept, 0, sizeof *kept);
    kept->input = in;
    for (int i = 0; i < in->reference_count; i++) {
        bool alpha = false;
        const heif_item *item = primary_auxiliary(in, in->references[i], &alpha);
        if (item != nullptr && !alpha) {
            keep(kept, item->id);
        }
    }
    // Their tiles, tiles of tiles, and the metadata that describe them.
    for (int k = 0; k < kept->count; k++) {
        // kept->count grows while the outer loop runs, so added items are searched in turn. If 7
        // is a grid of 8 and 9, and 10 describes 7, the list goes from 7 to 7, 8, 9, 10, in the
        // order of the references.
        for (int i = 0; i < in->reference_count; i++) {
            const heif_reference &r = in->references[i];
            if (r.from == kept->ids[k] && std::strcmp(r.type, "dimg") == 0 && r.to != in->primary) {
                keep(kept, r.to);
            } else if (r.to == kept->ids[k] && std::strcmp(r.type, "cdsc") == 0 && r.from != in->primary) {
                // cdsc goes from the metadata to the item they describe, so it is followed
                // backwards, unlike dimg.
                keep(kept, r.from);
            }
        }
    }
    for (int k = 0; k < kept->count; k++) {
        const heif_item *item = heif_meta_item(in, kept->ids[k]);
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
            // An extent that runs to the end has length 0 and needs only a start inside the
            // source. kept_data_size subtracts that start without a test of its own.
            if (x.offset > limit || (x.length != 0 ? x.length : 0) > limit - x.offset) {
                img_error("The HEIF input is damaged: the data of its item %u lie outside the file",
                          static_cast<unsigned>(item->id));
            }
        }
    }
    // Finds the first clap among the primary's properties and counts the irot and imir before it:
    // irot then clap gives crop_after 1, clap then irot gives 0. write_iprp uses the number to put
    // the crop back in its place.
    const heif_item *primary = heif_meta_item(in, in->primary);
    for (int p = 0; primary != nullptr && p < primary->property_count; p++) {
        int index = in->associations[primary->first_property + p].index;
        if (index < 1 || index > in->property_count) {
            continue;
        }
        const unsigned char *box = in->properties[index - 1];
        if (std::memcmp(box + 4, "clap", 4) == 0 && kept->crop == nullptr) {
            // Points at the whole box in the input's bytes, header included, ready to be copied
            // into the new ipco.
            kept->crop = box;
            kept->crop_size = in->property_sizes[index - 1];
        } else if ((std::memcmp(box + 4, "irot", 4) == 0 || std::memcmp(box + 4, "imir", 4) == 0) &&
                   kept->crop == nullptr) {
            kept->crop_after++;
        }
    }
}

// Only ids is owned; the crop and the input belong to others and are left alone.
void heif_kept_free(heif_kept *kept)
{
    std::free(kept->ids);
    std::memset(kept, 0, sizeof *kept);
}

}  // namespace tessel_internal
