// ICO and CUR: every entry, in the directory's order, a page of RGBA rows
// as tall as the entry, as wide as the widest. A BMP entry (a DIB whose
// height counts its AND mask's rows too) keeps its header, palette rule and
// AND mask; a PNG entry goes through the PNG codec, with its rules. The
// output is the directory with each entry's width, height, colors, planes
// and bit count (a cursor's hotspot) kept and its size and offset made
// true, and the entries one after another. Icons are small: the input and
// the output are held in memory.
#include "tessel/formats/bmp/codec.h"

#include <cstdlib>
#include <cstring>

using namespace tessel_internal;

namespace {

// The cap handed to read_whole, 268,435,456 bytes. The whole file sits in memory, and so does each
// output entry until the last row.
constexpr uint64_t icon_max = uint64_t{256} << 20;
// One more than a uint32_t can hold, so no color can equal it. This is why learnt is an array of
// 64-bit values: black is 0 and could not double as the mark.
constexpr uint64_t unseen = uint64_t{1} << 32;

// dir points into the state's file buffer and lives as long as that does. l, pixels_at and and_row
// are filled for a BMP entry and stay zero for a PNG one.
struct ico_entry {
    const unsigned char *dir;  // its 16 bytes of the directory
    uint32_t offset;
    uint32_t bytes;
    bool png;
    bmp_layout l;
    size_t pixels_at;  // the XOR bitmap, from the entry's start
    // Bytes in a row of the AND mask, at one bit a pixel, padded to 4 bytes.
    uint64_t and_row;
    uint32_t width;
    uint32_t height;
};

// One struct serves both roles. A reader owns file, entries, indices and rgb. A writer owns out,
// out_size and out_bits, borrows entries from its input, and also uses the input's file, rgb and
// indices, so the input has to stay open until the last row is written.
struct ico_state {
    img_codec base;  // first, so that the registry's pointer is the state's
    bool cursor;
    unsigned char *file;
    size_t size;
    ico_entry *entries;
    uint32_t count;
    // Is -1 until the first row is asked for.
    int32_t page;  // being read or written
    // Rows of this page already done. It stays equal to the entry's height after the last one,
    // until next_page moves on.
    uint32_t page_row;
    char name[48];  // the page's entry, in messages
    // reader: a PNG entry's own reading
    FILE *png_stream;
    // Outlives the page's rows, since start_page copies it to describe the PNG it writes.
    img_desc png;
    img_row png_row;
    uint8_t *indices;
    img_sample *rgb;
    // writer
    ico_state *input;
    unsigned char **out;  // each entry's bytes as written
    size_t *out_size;
    uint8_t *out_bits;    // each entry's bit count, where the fallback made it 24
    // For each palette index of the current page, the color its pixels have been written with, or
    // unseen.
    uint64_t learnt[256];
    // Set once the page's colors no longer fit its palette; from then on rows go to fallback.
    bool mixed;
    unsigned char *fallback;  // a palette entry's 24-bit rows
    char *png_bytes;
    size_t png_size;
    FILE *png_out;
    img_desc png_desc;
    img_row png_out_row;
};

ico_state *state_of(img_codec *codec)
{
    return reinterpret_cast<ico_state *>(codec);
}

ico_state *new_state(img_stream stream, bool writer)
{
    // Zeroed memory is the starting state the rest counts on: null pointers can be freed, and a
    // null input marks a reader.
    ico_state *state = static_cast<ico_state *>(std::calloc(1, sizeof(ico_state)));
    if (state == nullptr) {
        img_error("Out of memory for the ICO image");
    }
    codec_start(&state->base, IMG_FORMAT_ICO, stream, writer);
    state->page = -1;
    return state;
}

void *allocate(size_t n)
{
    // Asks for at least one byte, as calloc may return null for zero and null is taken here to
    // mean failure. The memory comes zeroed, and callers use the result unchecked.
    void *p = std::calloc(n > 0 ? n : 1, 1);
    if (p == nullptr) {
        img_error("Out of memory for the ICO image");
    }
    return p;
}

const char *kind(const ico_state *state)
{
    return state->cursor ? "CUR" : "ICO";
}

// The DIB of a BMP entry, checked to hold its rows and AND mask.
void parse_entry(ico_state *state, ico_entry *e, uint32_t i)
{
    char name[48];
    std::snprintf(name, sizeof name, "%s image's entry %u", kind(state), i + 1);
    const unsigned char *dib = state->file + e->offset;
    // 24 bytes cover a PNG's signature (8), its first chunk's length and type (4 + 4) and its
    // width and height (4 + 4), so the signature test here and the size read in ico_read_header
    // stay inside the entry.
    if (e->bytes < 24) {
        img_error("The %s is %u bytes long, too short for a picture", name, e->bytes);
    }
    static const unsigned char png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // The contents decide the kind, not the directory. A PNG entry leaves here without a size;
    // ico_read_header fills it in.
    if (std::memcmp(dib, png_signature, 8) == 0) {
        e->png = true;
        return;
    }
    bmp_layout *l = &e->l;
    parse_dib(dib, e->bytes, l, name, true);
    // With run-length and bit-field coding ruled out, a row's place is its number times row_bytes,
    // which reading and writing both rely on.
    if (l->compression != BMP_RGB || l->bits == 16 || l->bits == 2) {
        img_error("The %s has %u bits a pixel with compression %u, which an icon does not have", name, l->bits,
                  l->compression);
    }
    // The count occupies bytes 32 to 35, so the header must be at least 36 long to have it.
    // Pictures above 8 bits may still carry a color table, and it has to be stepped over: a
    // palette at 40 with 16 entries of 4 bytes puts the pixels at 104.
    uint32_t used = !l->core && l->header_size >= 36 ? le32(dib + DIB_COLORS_USED) : 0;
    uint64_t table = l->bits <= 8 ? l->palette_entries : used;
    e->pixels_at = l->palette_at + static_cast<size_t>(table) * l->entry_bytes;
    // Rounds up to whole 32-bit words: 32 pixels take 4 bytes, 48 take 79 / 32 * 4 = 8.
    e->and_row = (uint64_t{l->width} + 31) / 32 * 4;
    // A 4-bit 32 by 32 entry with pixels at 104 needs 104 + (16 + 4) * 32 = 744 bytes. Later code
    // finds rows without checking again, and finish_bmp_page's subtraction for the bytes after the
    // rows cannot go below zero because of this test.
    uint64_t need = e->pixels_at + (l->row_bytes + e->and_row) * l->height;
    if (need > e->bytes) {
        img_error("The %s's rows and mask need %llu bytes; the entry has %u", name,
                  static_cast<unsigned long long>(need), e->bytes);
    }
    e->width = l->width;
    e->height = l->height;
}

void ico_read_header(img_stream stream, img_desc *desc, const unsigned char *start, size_t got)
{
    ico_state *state = new_state(stream, false);
    desc->codec = &state->base;
    desc->format = IMG_FORMAT_ICO;
    // Set before read_whole, as kind() picks the name in messages from it.
    state->cursor = start[2] == 2;
    state->file = read_whole(stream, start, got, icon_max, kind(state), &state->size);
    const unsigned char *f = state->file;
    state->count = le16(f + 4);
    if (state->count == 0) {
        img_error("The %s image's directory has no entries", kind(state));
    }
    // The count is a 16-bit number, so it is at most 65,535. Three entries make a directory of 6 +
    // 48 = 54 bytes.
    uint64_t directory = 6 + uint64_t{16} * state->count;
    if (directory > state->size) {
        img_error("The %s image's directory of %u entries runs past the end of the file", kind(state),
                  state->count);
    }
    state->entries = static_cast<ico_entry *>(allocate(state->count * sizeof(ico_entry)));
    uint64_t width = 0;
    uint64_t height = 0;
    for (uint32_t i = 0; i < state->count; i++) {
        ico_entry *e = &state->entries[i];
        e->dir = f + 6 + 16 * i;
        e->bytes = le32(e->dir + 8);
        e->offset = le32(e->dir + 12);
        // The sum is made in 64 bits: in 32, an offset of 0xFFFFFFF0 and a length of 0x20 would
        // wrap to 0x10 and pass. An entry may not begin inside the directory either.
        if (e->offset < directory || uint64_t{e->offset} + e->bytes > state->size) {
            img_error("The %s image's entry %u lies outside the file (%u bytes at %u)", kind(state), i + 1, e->bytes,
                      e->offset);
        }
        // Each entry is compared with those before it as a half-open range, so 62 bytes at 38 and
        // an entry at 100 only touch and are accepted. Two directory entries naming the same bytes
        // are refused.
        for (uint32_t j = 0; j < i; j++) {
            const ico_entry *o = &state->entries[j];
            if (e->offset < uint64_t{o->offset} + o->bytes && o->offset < uint64_t{e->offset} + e->bytes) {
                img_error("The %s image's entries %u and %u overlap", kind(state), j + 1, i + 1);
            }
        }
        parse_entry(state, e, i);
    }
    // A PNG entry's size is its own header's: the PNG codec reads it when
    // its page comes, and it is checked here against nothing but itself.
    for (uint32_t i = 0; i < state->count; i++) {
        ico_entry *e = &state->entries[i];
        if (e->png) {
            const unsigned char *p = state->file + e->offset;
            // The first chunk's type follows the 8-byte signature and the 4-byte length.
            if (std::memcmp(p + 12, "IHDR", 4) != 0) {
                img_error("The %s image's entry %u is a damaged PNG: it has no IHDR first", kind(state), i + 1);
            }
            // PNG stores its numbers high byte first, unlike the directory: 00 00 01 00 is 256.
            e->width = static_cast<uint32_t>(p[16] << 24 | p[17] << 16 | p[18] << 8 | p[19]);
            e->height = static_cast<uint32_t>(p[20] << 24 | p[21] << 16 | p[22] << 8 | p[23]);
            if (e->width == 0 || e->height == 0 || e->width > INT32_MAX || e->height > INT32_MAX) {
                img_error("The %s image's entry %u is a damaged PNG: its size is not one", kind(state), i + 1);
            }
        }
        // Pages are stacked, so entries of 16, 32 and 48 pixels square give a picture 48 wide and
        // 96 high. The 64-bit sum cannot wrap with at most 65,535 entries.
        width = e->width > width ? e->width : width;
        height += e->height;
    }
    if (height > INT32_MAX) {
        img_error("The %s image's entries are %llu rows in all, more than an image may have", kind(state),
                  static_cast<unsigned long long>(height));
    }
    desc->width = static_cast<int32_t>(width);
    desc->height = static_cast<int32_t>(height);
    desc->depth = 4;
    desc->max_sample = 255;
    desc->bytes_per_sample = 1;
    check_row_size(desc);
    // Both buffers are sized for the widest entry, so they serve every page, and the writer
    // borrows them through its input.
    state->indices = static_cast<uint8_t *>(allocate(width));
    state->rgb = static_cast<img_sample *>(allocate(width * 3 * sizeof(img_sample)));
}

// Does nothing when no PNG is open, so it can be called before each PNG page and again at release.
// The stream reads from the state's file buffer and has to be closed before that is freed.
void close_png(ico_state *state)
{
    if (state->png_stream != nullptr) {
        img_free_row(state->png_row);
        state->png_row = nullptr;
        img_close(state->png_stream);
        state->png_stream = nullptr;
    }
}

// Moves to the next page where the last has been read.
void next_page(ico_state *state)
{
    // The move is made when the next row is asked for, not when a page's last row is done, so page
    // still names the finished entry in between. There is no check against count: callers must not
    // ask for more rows than the heights add up to.
    if (state->page >= 0 && state->page_row < state->entries[state->page].height) {
        return;
    }
    state->page++;
    state->page_row = 0;
    std::snprintf(state->name, sizeof state->name, "%s image's entry %d", kind(state), state->page + 1);
}

void ico_read_row(img_desc *desc, row_block *block, const char *)
{
    codec_check_role(desc->codec, false);
    ico_state *state = state_of(desc->codec);
    next_page(state);
    ico_entry *e = &state->entries[state->page];
    img_sample *out = block->samples;
    if (e->png) {
        // The entry's stream is opened at its first row and stays open after its last, until the
        // next PNG page or release.
        if (state->page_row == 0) {
            close_png(state);
            state->png_stream = fmemopen(state->file + e->offset, e->bytes, "rb");
            if (state->png_stream == nullptr) {
                img_error("Out of memory for the ICO image");
            }
            img_read_header(state->png_stream, &state->png, sizeof state->png);
            // The page is declared with a maximum of 255, so deeper samples cannot be passed on.
            if (state->png.max_sample != 255) {
                img_error("The %s is a PNG of 16 bits a sample, which an icon does not hold", state->name);
            }
            // The size the PNG codec reports must be the one the page was laid out with, as the
            // loop below takes e->width pixels from each row.
            if (static_cast<uint32_t>(state->png.width) != e->width ||
                static_cast<uint32_t>(state->png.height) != e->height) {
                img_error("The %s is an animated PNG, which an icon does not hold", state->name);
            }
            state->png_row = img_alloc_row(&state->png);
        }
        img_read_row(&state->png, state->png_row);
        const img_sample *p = state->png_row[0];
        uint32_t depth = state->png.depth;
        for (uint32_t x = 0; x < e->width; x++, p += depth, out += 4) {
            // Depths 1 and 2 are gray, the second with alpha: gray 90 with alpha 40 becomes 90,
            // 90, 90, 40. Depths 1 and 3 have no alpha and get 255.
            bool gray = depth <= 2;
            out[0] = p[0];
            out[1] = gray ? p[0] : p[1];
            out[2] = gray ? p[0] : p[2];
            out[3] = depth == 2 ? p[1] : depth == 4 ? p[3] : 255;
        }
    } else {
        const bmp_layout *l = &e->l;
        // Rows are handed out in the order they are stored; the layout's top_down is not looked
        // at. write_bmp_row uses the same order, so each row returns to its place.
        const unsigned char *raw = state->file + e->offset + e->pixels_at + state->page_row * l->row_bytes;
        // Stored as blue, green, red, alpha. The fourth byte is passed on as alpha whatever it
        // holds.
        if (l->bits == 32) {
            for (uint32_t x = 0; x < e->width; x++, out += 4) {
                out[0] = raw[4 * x + 2];
                out[1] = raw[4 * x + 1];
                out[2] = raw[4 * x];
                out[3] = raw[4 * x + 3];
            }
        } else {
            // The AND mask is copied as it is: alpha reads as opaque.
            expand_row(l, raw, state->rgb, state->indices);
            for (uint32_t x = 0; x < e->width; x++, out += 4) {
                out[0] = state->rgb[3 * x];
                out[1] = state->rgb[3 * x + 1];
                out[2] = state->rgb[3 * x + 2];
                out[3] = 255;
            }
        }
    }
    // Pads a narrower entry to the picture's width with transparent black: 16 pixels in a block of
    // 48 leave 32 * 4 = 128 samples to clear. The writer ignores these columns.
    std::memset(out, 0, (block->width - e->width) * 4 * sizeof(img_sample));
    state->page_row++;
}

// ---- Writing -----------------------------------------------------------------

void ico_write_header(img_desc *desc)
{
    // On entry the descriptor still carries the reader's codec; it is swapped for the writer's
    // below. Finding a writer there means a second call.
    ico_state *input = state_of(desc->codec);
    if (input->base.writer) {
        img_error("The header of this %s image has already been written", kind(input));
    }
    ico_state *state = new_state(desc->stream, true);
    desc->codec = &state->base;
    state->input = input;
    state->cursor = input->cursor;
    state->entries = input->entries;
    state->count = input->count;
    state->out = static_cast<unsigned char **>(allocate(input->count * sizeof(unsigned char *)));
    state->out_size = static_cast<size_t *>(allocate(input->count * sizeof(size_t)));
    // Zero means the entry keeps its bit count; finish_bmp_page sets 24 where it does not.
    state->out_bits = static_cast<uint8_t *>(allocate(input->count));
}

ico_state *input_of(const ico_state *state)
{
    // Asked before anything inside the input is read. The writer's entries belong to the input, so
    // ico_write_row calls this ahead of touching them.
    if (!codec_known(&state->input->base, IMG_FORMAT_ICO)) {
        img_error("The %s input was closed before its output was written", kind(state));
    }
    return state->input;
}

// The learnt colors of a palette entry, its own where no pixel showed one.
void learnt_palette(const ico_state *state, const bmp_layout *l, uint32_t *colors)
{
    // An index no pixel used keeps its old color even when the rest of the picture changed: after
    // an inversion, unused entries are not inverted.
    for (uint32_t i = 0; i < 256; i++) {
        colors[i] = state->learnt[i] != unseen ? static_cast<uint32_t>(state->learnt[i]) : l->colors[i];
    }
}

void start_page(ico_state *state)
{
    ico_state *input = input_of(state);
    ico_entry *e = &state->entries[state->page];
    if (e->png) {
        // The output's header is copied from the input's current PNG, which the next PNG page
        // overwrites, so the reader must be on this very page. BMP pages need no such rule, as
        // they are taken from the file in memory.
        if (input->page != state->page || input->png_stream == nullptr) {
            img_error("The %s's rows were written before they were read; an icon's PNG entries go in step",
                      state->name);
        }
        state->png_out = open_memstream(&state->png_bytes, &state->png_size);
        if (state->png_out == nullptr) {
            img_error("Out of memory for the %s", state->name);
        }
        state->png_desc = input->png;
        state->png_desc.stream = state->png_out;
        state->png_desc.rows_done = 0;
        img_write_header(&state->png_desc);
        state->png_out_row = img_alloc_row(&state->png_desc);
        return;
    }
    // Starts from a full copy of the entry, so header fields, the AND mask and trailing bytes
    // carry over untouched and later steps change just pixels and palette.
    state->out[state->page] = static_cast<unsigned char *>(allocate(e->bytes));
    std::memcpy(state->out[state->page], input->file + e->offset, e->bytes);
    state->out_size[state->page] = e->bytes;
    state->mixed = false;
    for (uint64_t &v : state->learnt) {
        v = unseen;
    }
}

// A palette entry as a 24-bit one: its rows so far again in their learnt colors.
void start_mixed(ico_state *state, const ico_entry *e)
{
    const bmp_layout *l = &e->l;
    // Three bytes a pixel, rounded up to a multiple of 4: 5 pixels give 18 / 4 * 4 = 16.
    uint64_t rgb_row = (uint64_t{l->width} * 3 + 3) / 4 * 4;
    state->fallback = static_cast<unsigned char *>(allocate(rgb_row * l->height));
    // A copy of the layout, so that replacing the colors leaves the input's palette as it was.
    bmp_layout learnt = *l;
    learnt_palette(state, l, learnt.colors);
    // Buffers of its own, because the input's rgb holds the row write_bmp_row is in the middle of
    // and still has to pack.
    uint8_t *indices = static_cast<uint8_t *>(allocate(l->width));
    img_sample *rgb = static_cast<img_sample *>(allocate(size_t{l->width} * 3 * sizeof(img_sample)));
    // Stops before the current row, which the caller packs itself. Each index in these rows had a
    // single color, or the page would have been mixed sooner, so the learnt palette reproduces
    // them exactly.
    for (uint32_t y = 0; y < state->page_row; y++) {
        const unsigned char *raw = state->input->file + e->offset + e->pixels_at + y * l->row_bytes;
        expand_row(l, raw, rgb, indices);
        colors_row(&learnt, indices, rgb);
        pack_rgb_row(rgb, state->fallback + y * rgb_row, l->width);
    }
    std::free(rgb);
    std::free(indices);
    state->mixed = true;
}

void finish_bmp_page(ico_state *state, const ico_entry *e)
{
    const bmp_layout *l = &e->l;
    unsigned char *out = state->out[state->page];
    uint32_t colors[256];
    learnt_palette(state, l, colors);
    // Done for a mixed page too, as its palette is copied along into the new entry. For an unmixed
    // palette page this is the whole change: the pixel indices stay as copied.
    put_palette(l, colors, out);
    if (!state->mixed) {
        return;
    }
    // Header and palette, the 24-bit rows, then the AND mask and anything after it as they were.
    uint64_t rgb_row = (uint64_t{l->width} * 3 + 3) / 4 * 4;
    // For the 744-byte entry of 4 bits, 32 by 32, with pixels at 104: 512 bytes of old rows become
    // 96 * 32 = 3072, the remaining 128 follow, and the new size is 3304.
    size_t old_rows = static_cast<size_t>(l->row_bytes * l->height);
    size_t new_rows = static_cast<size_t>(rgb_row * l->height);
    size_t rest = e->bytes - e->pixels_at - old_rows;
    size_t size = e->pixels_at + new_rows + rest;
    unsigned char *entry = static_cast<unsigned char *>(allocate(size));
    std::memcpy(entry, out, e->pixels_at);
    std::memcpy(entry + e->pixels_at, state->fallback, new_rows);
    std::memcpy(entry + e->pixels_at + new_rows, out + e->pixels_at + old_rows, rest);
    if (l->core) {
        put_le16(entry + CORE_BITS, 24);
    } else {
        put_le16(entry + DIB_BITS, 24);
        // A stored size counts the mask's rows as well, here 3072 + 128 = 3200; a zero is left as
        // zero.
        if (l->header_size >= 24 && le32(entry + DIB_SIZE_IMAGE) != 0) {
            put_le32(entry + DIB_SIZE_IMAGE, static_cast<uint32_t>(new_rows + e->and_row * l->height));
        }
        if (l->header_size >= 36) {
            // The old palette still lies before the pixels. At 24 bits parse_entry finds the rows
            // from this count, and a zero would have it start at 40 instead of 104.
            put_le32(entry + DIB_COLORS_USED, l->palette_entries);
        }
    }
    std::free(out);
    std::free(state->fallback);
    // Cleared so that ico_release does not free it again.
    state->fallback = nullptr;
    state->out[state->page] = entry;
    state->out_size[state->page] = size;
    state->out_bits[state->page] = 24;
}

void write_bmp_row(ico_state *state, const ico_entry *e, const img_sample *in)
{
    const bmp_layout *l = &e->l;
    unsigned char *raw = state->out[state->page] + e->pixels_at + state->page_row * l->row_bytes;
    if (l->bits == 32) {
        for (uint32_t x = 0; x < e->width; x++, in += 4) {
            raw[4 * x + 2] = static_cast<unsigned char>(in[0]);
            raw[4 * x + 1] = static_cast<unsigned char>(in[1]);
            raw[4 * x] = static_cast<unsigned char>(in[2]);
            raw[4 * x + 3] = static_cast<unsigned char>(in[3]);
        }
        return;
    }
    img_sample *rgb = state->input->rgb;
    // Alpha is dropped for entries below 32 bits; their transparency stays with the copied AND
    // mask.
    for (uint32_t x = 0; x < e->width; x++) {
        rgb[3 * x] = in[4 * x];
        rgb[3 * x + 1] = in[4 * x + 1];
        rgb[3 * x + 2] = in[4 * x + 2];
    }
    if (l->bits == 24) {
        pack_row(l, rgb, raw, nullptr);
        return;
    }
    if (!state->mixed) {
        // The entry's indices are the input's, in memory.
        uint8_t *indices = state->input->indices;
        img_sample *scratch = static_cast<img_sample *>(allocate(size_t{e->width} * 3 * sizeof(img_sample)));
        // Reads the row's indices again from the input's file, since the reader may have moved on.
        // The old colors go to scratch because rgb already holds the new ones.
        expand_row(l, state->input->file + e->offset + e->pixels_at + state->page_row * l->row_bytes, scratch,
                   indices);
        std::free(scratch);
        for (uint32_t x = 0; x < e->width && !state->mixed; x++) {
            uint8_t i = indices[x];
            // Red lowest, as in the layout's colors: 200, 10, 0 gives 200 + 2560 = 2760.
            uint64_t v = rgb[3 * x] | rgb[3 * x + 1] << 8 | rgb[3 * x + 2] << 16;
            if (state->learnt[i] == v) {
                continue;
            }
            // Two things end the palette: an index that already has another color, as when index 3
            // was 2760 and now shows 0, or an index past the palette's end with a color other than
            // black, which has no entry to be stored in.
            if (state->learnt[i] != unseen || (i >= l->palette_entries && v != 0)) {
                start_mixed(state, e);
                break;
            }
            state->learnt[i] = v;
        }
    }
    // Not an else of the block above: when the page turns mixed in this row, start_mixed has
    // redone just the rows before it.
    if (state->mixed) {
        uint64_t rgb_row = (uint64_t{l->width} * 3 + 3) / 4 * 4;
        pack_rgb_row(rgb, state->fallback + state->page_row * rgb_row, l->width);
    }
}

void write_png_row(ico_state *state, const ico_entry *e, const img_sample *in)
{
    img_sample *p = state->png_out_row[0];
    uint32_t depth = state->png_desc.depth;
    for (uint32_t x = 0; x < e->width; x++, in += 4, p += depth) {
        // The added 1 rounds to nearest: 10, 11, 11 gives 33 / 3 = 11, and three equal values come
        // back unchanged.
        if (depth <= 2) {
            // Gray from the three, which an operation on samples keeps equal.
            p[0] = (in[0] + in[1] + in[2] + 1) / 3;
        } else {
            p[0] = in[0];
            p[1] = in[1];
            p[2] = in[2];
        }
        // Alpha is the last sample of depths 2 and 4; for the others it is dropped.
        if (depth == 2 || depth == 4) {
            p[depth - 1] = in[3];
        }
    }
    img_write_row(&state->png_desc, state->png_out_row);
}

// The directory with true sizes and offsets, and the entries in its order.
void finish(ico_state *state, FILE *to)
{
    const ico_state *input = input_of(state);
    unsigned char head[6];
    std::memcpy(head, input->file, 6);
    if (std::fwrite(head, 1, 6, to) != 6) {
        fail_write();
    }
    // Offsets follow from the sizes alone: with two entries of 744 and 3304 bytes, the first lies
    // at 38 and the second at 782. The bodies must be written in this same order.
    uint64_t at = 6 + uint64_t{16} * state->count;
    for (uint32_t i = 0; i < state->count; i++) {
        unsigned char dir[16];
        std::memcpy(dir, state->entries[i].dir, 16);
        if (at + state->out_size[i] > UINT32_MAX) {
            img_error("The %s output would pass 4 GiB, which its directory cannot tell", kind(state));
        }
        // A 24-bit entry has no color count to give, so that byte becomes 0. In a cursor bytes 4
        // to 7 hold the hotspot, so the bit count is not written there.
        if (state->out_bits[i] != 0) {
            dir[2] = 0;
            if (!state->cursor) {
                put_le16(dir + 6, state->out_bits[i]);
            }
        }
        put_le32(dir + 8, static_cast<uint32_t>(state->out_size[i]));
        put_le32(dir + 12, static_cast<uint32_t>(at));
        at += state->out_size[i];
        if (std::fwrite(dir, 1, 16, to) != 16) {
            fail_write();
        }
    }
    for (uint32_t i = 0; i < state->count; i++) {
        if (std::fwrite(state->out[i], 1, state->out_size[i], to) != state->out_size[i]) {
            fail_write();
        }
    }
}

void ico_write_row(img_desc *desc, row_block *block)
{
    codec_check_role(desc->codec, true);
    ico_state *state = state_of(desc->codec);
    input_of(state);
    img_sample bits = 0;
    // Or-ing is enough to test the limit: 255 is all ones in its 8 bits, so any larger sample
    // leaves a higher bit set. It comes before the casts to bytes, which would cut such a sample
    // short.
    for (size_t i = 0; i < block->width * 4; i++) {
        bits |= block->samples[i];
    }
    check_samples(desc, block, bits);
    bool first = state->page < 0 || state->page_row == state->entries[state->page].height;
    next_page(state);
    const ico_entry *e = &state->entries[state->page];
    if (first) {
        start_page(state);
    }
    if (e->png) {
        write_png_row(state, e, block->samples);
    } else {
        write_bmp_row(state, e, block->samples);
    }
    state->page_row++;
    if (state->page_row == e->height) {
        if (e->png) {
            img_free_row(state->png_out_row);
            state->png_out_row = nullptr;
            // The memory stream settles its pointer and size when it is flushed or closed, so both
            // are taken after this.
            img_close(state->png_out);
            state->png_out = nullptr;
            state->out[state->page] = reinterpret_cast<unsigned char *>(state->png_bytes);
            state->out_size[state->page] = state->png_size;
            // The buffer now belongs to out; clearing the pointer keeps ico_release from freeing
            // it twice.
            state->png_bytes = nullptr;
        } else {
            finish_bmp_page(state, e);
        }
    }
    // This row is not yet in rows_done, hence the 1. The directory comes first in the file and
    // needs every entry's final size, so the output is written here in one go.
    if (desc->rows_done + 1 == desc->height) {
        finish(state, desc->stream);
    }
}

void ico_release(img_codec *codec)
{
    ico_state *state = state_of(codec);
    // Comes before the file buffer is freed, since the PNG stream reads from it.
    close_png(state);
    // Still open only if the picture is closed partway through a PNG page. The stream has to be
    // closed before its buffer is freed below.
    if (state->png_out != nullptr) {
        img_free_row(state->png_out_row);
        img_close(state->png_out);
    }
    std::free(state->png_bytes);
    std::free(state->fallback);
    // Tests the pointer without following it, so a writer can be released after its input. Pages
    // never reached have a null in out, which free accepts.
    if (state->input != nullptr) {
        for (uint32_t i = 0; i < state->count; i++) {
            std::free(state->out[i]);
        }
        std::free(state->out);
        std::free(state->out_size);
        std::free(state->out_bits);
    } else {
        std::free(state->entries);
        std::free(state->file);
        std::free(state->indices);
        std::free(state->rgb);
    }
    std::free(state);
}

// Rows can be written only with an ICO codec behind the descriptor, because the entries, masks and
// palettes come from the input.
bool ico_valid(const img_desc *desc)
{
    return desc->depth == 4 && desc->max_sample == 255 && desc->bytes_per_sample == 1 &&
           codec_known(desc->codec, IMG_FORMAT_ICO);
}

}  // namespace

namespace tessel_internal {

// Filled by position, so the order has to follow format_codec's members.
const format_codec ico_codec = {
    IMG_FORMAT_ICO, IMG_FORMAT_ICO, ico_read_header, ico_valid,   raw_io_bytes, ico_write_header,
    ico_read_row,   ico_write_row,  ico_release,     nullptr, nullptr,
};

}  // namespace tessel_internal
