// The codestream's main header and tile-parts, read by tessel before
// OpenJPEG sees them: the coding the writer repeats, and every size checked
// before anything is allocated for it.
#include "tessel/formats/jp2/codec.h"

#include <cstdlib>
#include <cstring>

using namespace tessel_internal;

namespace tessel_jp2 {

namespace {

// The codes are the two marker bytes as get16 joins them, so they compare directly with what it
// returns. A segment's length field follows its code and counts its own two bytes but not the
// code's, hence the steps of 2 + length further down.
enum : uint32_t {
    SOC = 0xff4f,
    CAP = 0xff50,
    SIZ = 0xff51,
    COD = 0xff52,
    COC = 0xff53,
    TLM = 0xff55,
    PLM = 0xff57,
    PLT = 0xff58,
    QCD = 0xff5c,
    QCC = 0xff5d,
    RGN = 0xff5e,
    POC = 0xff5f,
    PPM = 0xff60,
    PPT = 0xff61,
    CRG = 0xff63,
    COM = 0xff64,
    SOT = 0xff90,
    SOP = 0xff91,
    SOD = 0xff93,
    EOC = 0xffd9,
};

// Does not return, and the checks rely on that: none of them has an else, and the code after each
// one takes the checked condition as settled.
[[noreturn]] void damaged(const char *what)
{
    img_error("The JPEG 2000 input is damaged: %s", what);
}

// Rounds up: 1000 over 256 gives 1255 / 256 = 4. The sum is made in 64 bits because a + b - 1 can
// pass 32. b must not be 0; read_siz rejects empty tiles before it calls this.
uint32_t ceil_div(uint32_t a, uint32_t b)
{
    return static_cast<uint32_t>((static_cast<uint64_t>(a) + b - 1) / b);
}

// Takes the segment's whole length, its two length bytes included, while p points just past them.
// The checks build on one another: later subtractions, products and array writes count on the
// ranges set by earlier ones.
void read_siz(const unsigned char *p, uint32_t length, jp2_codestream *cs)
{
    // 41 is 38 + 3 * 1, a segment with one component, so every fixed field below lies within it.
    if (length < 41) {
        damaged("its SIZ marker is too short");
    }
    cs->rsiz = get16(p);
    cs->x1 = get32(p + 2);
    cs->y1 = get32(p + 6);
    cs->x0 = get32(p + 10);
    cs->y0 = get32(p + 14);
    cs->tile_width = get32(p + 18);
    cs->tile_height = get32(p + 22);
    cs->tile_x0 = get32(p + 26);
    cs->tile_y0 = get32(p + 30);
    uint32_t count = get16(p + 34);
    // Three bytes for each component after the fixed part: 3 components need a length of 47. The
    // loop over the components reads by count alone, so this keeps it within the segment.
    if (length != 38 + 3 * count || count == 0) {
        damaged("its SIZ marker's length does not match its components");
    }
    if ((cs->rsiz & 0x4000) != 0) {
        img_error("The JPEG 2000 input is a High-Throughput (HTJ2K) codestream, which OpenJPEG does not write");
    }
    // The first tile must contain the image's upper left corner. With each tile starting before
    // the image's end, as tiles_across and tiles_down are rounded, no tile's clipped area is
    // empty. The sums are widened because origin plus size can pass 32 bits.
    if (cs->x1 <= cs->x0 || cs->y1 <= cs->y0 || cs->tile_width == 0 || cs->tile_height == 0 ||
        cs->tile_x0 > cs->x0 || cs->tile_y0 > cs->y0 ||
        static_cast<uint64_t>(cs->tile_x0) + cs->tile_width <= cs->x0 ||
        static_cast<uint64_t>(cs->tile_y0) + cs->tile_height <= cs->y0) {
        damaged("its image or tile area is empty or out of place");
    }
    if (cs->x1 - cs->x0 > INT32_MAX || cs->y1 - cs->y0 > INT32_MAX) {
        img_error("The JPEG 2000 input is %u x %u; at most %d x %d are read", cs->x1 - cs->x0, cs->y1 - cs->y0,
                  INT32_MAX, INT32_MAX);
    }
    // OpenJPEG's encoder takes the grid in ints.
    if (cs->x1 > INT32_MAX || cs->y1 > INT32_MAX) {
        img_error("The JPEG 2000 input's image ends at %u, %u on its grid; at most %d, %d are written", cs->x1, cs->y1,
                  INT32_MAX, INT32_MAX);
    }
    // Must come before the loop that fills components, which has room for components_max entries,
    // and before the product of samples below.
    if (count > components_max) {
        img_error("The JPEG 2000 input has %u components; 1 to %u are read", count, components_max);
    }
    cs->component_count = count;
    // Neither subtraction can wrap: the tile origin is at most the image's origin, which is less
    // than its end.
    cs->tiles_across = ceil_div(cs->x1 - cs->tile_x0, cs->tile_width);
    cs->tiles_down = ceil_div(cs->y1 - cs->tile_y0, cs->tile_height);
    uint64_t tiles = static_cast<uint64_t>(cs->tiles_across) * cs->tiles_down;
    if (tiles > tiles_max) {
        img_error("The JPEG 2000 input has %llu tiles; at most %u are read", static_cast<unsigned long long>(tiles),
                  tiles_max);
    }
    // A tile larger than the image counts only as the image's size, so a 4096 x 4096 tile over a
    // 1000 x 800 image is taken as 1000 x 800. Both sides are at most INT32_MAX and count is at
    // most 4 by now, so the product below stays under 2^64.
    uint64_t tile_w = cs->tile_width < cs->x1 - cs->x0 ? cs->tile_width : cs->x1 - cs->x0;
    uint64_t tile_h = cs->tile_height < cs->y1 - cs->y0 ? cs->tile_height : cs->y1 - cs->y0;
    if (tile_w * tile_h * count > tile_samples_max) {
        img_error("The JPEG 2000 input's tiles are %llu x %llu samples of %u components; at most %llu samples a tile "
                  "are decoded",
                  static_cast<unsigned long long>(tile_w), static_cast<unsigned long long>(tile_h), count,
                  static_cast<unsigned long long>(tile_samples_max));
    }
    for (uint32_t c = 0; c < count; c++) {
        const unsigned char *s = p + 36 + 3 * c;
        jp2_component *comp = &cs->components[c];
        // The low seven bits hold the precision less one and the top bit the sign: 0x07 is 8 bits
        // unsigned, 0x87 is 8 bits signed.
        comp->precision = (s[0] & 0x7f) + 1u;
        comp->is_signed = (s[0] & 0x80) != 0;
        comp->dx = s[1];
        comp->dy = s[2];
        if (comp->dx == 0 || comp->dy == 0 || comp->precision > 38) {
            damaged("a component's precision or sampling in SIZ is out of range");
        }
    }
}

// SPcod or SPcoc, from levels on; false where the segment is too short.
bool read_style(const unsigned char *p, uint32_t length, bool precincts, jp2_style *style)
{
    if (length < 5) {
        return false;
    }
    *style = jp2_style{};
    style->levels = p[0];
    style->block_width = p[1];
    style->block_height = p[2];
    style->block_style = p[3];
    style->transform = p[4];
    style->precincts = precincts;
    // The exponents are 2 less than log2, so a sum of at most 8 limits a code-block to 2^12 = 4096
    // samples: 4 and 4 make 64 x 64. The limit of 32 levels also keeps the precinct copy below
    // within its 33 entries.
    if (style->levels > 32 || style->block_width > 8 || style->block_height > 8 ||
        style->block_width + style->block_height > 8 || style->transform > 1) {
        damaged("its coding style has levels, code-blocks or a transform out of range");
    }
    if ((style->block_style & 0x40) != 0) {
        img_error("The JPEG 2000 input is coded with High-Throughput (HTJ2K) code-blocks, which OpenJPEG does not write");
    }
    if (precincts) {
        // One byte for each resolution, which is one more than the levels: 5 levels need 5 + 6 =
        // 11 bytes.
        if (length < 5 + style->levels + 1) {
            return false;
        }
        std::memcpy(style->precinct, p + 5, style->levels + 1);
    }
    return true;
}

// Compares the whole precinct array, used or not. This works because read_style zeroes the style
// first, so entries past the last resolution are equal.
bool same_style(const jp2_style *a, const jp2_style *b)
{
    return a->levels == b->levels && a->block_width == b->block_width && a->block_height == b->block_height &&
           a->block_style == b->block_style && a->transform == b->transform && a->precincts == b->precincts &&
           std::memcmp(a->precinct, b->precinct, sizeof a->precinct) == 0;
}

// Packet lengths of a PLT segment (after Zplt), added to a tile's list.
using packet_list = jp2_packets;

// Packets' lengths kept for the layers' bytes, every tile's together; past
// this a file's layers are sized as where none are told.
constexpr size_t packets_max = size_t{1} << 24;

// Appends to a list that grows by doubling from 1024 entries. *kept counts across every list that
// shares the counter, and once it reaches packets_max further values are dropped silently;
// read_codestream looks at the counter afterwards to tell that lists may be cut.
void add_packet(packet_list *list, uint64_t value, size_t *kept)
{
    if (*kept == packets_max) {
        return;
    }
    ++*kept;
    if (list->count == list->capacity) {
        size_t more = list->capacity == 0 ? 1024 : 2 * list->capacity;
        // The old pointer stays in the list until realloc succeeds, so that after a failure
        // free_codestream can still free it.
        uint64_t *grown = static_cast<uint64_t *>(std::realloc(list->lengths, more * sizeof(uint64_t)));
        if (grown == nullptr) {
            img_error("Out of memory for the JPEG 2000 input's packet lengths");
        }
        list->lengths = grown;
        list->capacity = more;
    }
    list->lengths[list->count++] = value;
}

// Decodes lengths of seven bits a byte, high bits first, where a set top bit means that more
// follow: 0x81 0x00 is 1 << 7 | 0 = 128. It starts at 1 to pass over Zplt, so segments are taken
// in the order they lie in the file.
void add_plt(const unsigned char *p, uint32_t length, packet_list *list, size_t *kept)
{
    uint64_t value = 0;
    for (uint32_t i = 1; i < length; i++) {
        value = value << 7 | (p[i] & 0x7f);
        // Checked after every byte, so value is below 2^32 before each shift and cannot overflow
        // its 64 bits.
        if (value > UINT32_MAX) {
            damaged("a PLT marker gives a packet longer than 4 GiB");
        }
        if ((p[i] & 0x80) != 0) {
            continue;
        }
        add_packet(list, value, kept);
        value = 0;
    }
}

// Each packet's layer, by its place in the tile's sequence, where the
// progression makes that plain: layers first (LRCP), or last (RPCL, PCRL,
// CPRL), where each precinct's packets are its layers one after another.
// The precincts of resolution r in tile t, every component's: the
// resolution's area over the precinct grid, which starts at 0.
uint64_t precincts_of(const jp2_codestream *cs, size_t t, uint32_t r)
{
    jp2_area area = tile_area(cs, t);
    uint64_t tx0 = area.x0, ty0 = area.y0, tx1 = area.x1, ty1 = area.y1;
    // Each level below the full resolution halves the area, rounding up: with 5 levels, resolution
    // 0 turns an edge at 1000 into (1000 + 31) >> 5 = 32.
    uint32_t shift = cs->style.levels - r;
    auto up = [](uint64_t v, uint32_t s) { return (v + (uint64_t{1} << s) - 1) >> s; };
    uint64_t rx0 = up(tx0, shift), rx1 = up(tx1, shift), ry0 = up(ty0, shift), ry1 = up(ty1, shift);
    uint32_t ppx = cs->style.precincts ? cs->style.precinct[r] & 15u : 15;
    uint32_t ppy = cs->style.precincts ? cs->style.precinct[r] >> 4 : 15;
    // Counts the grid cells the resolution touches, partial ones too: from 100 to 300 with ppx 7
    // (128 wide) it is 3 - 0 = 3. An empty resolution has none, which the rounding alone would not
    // ensure.
    uint64_t across = rx1 > rx0 ? up(rx1, ppx) - (rx0 >> ppx) : 0;
    uint64_t down = ry1 > ry0 ? up(ry1, ppy) - (ry0 >> ppy) : 0;
    return across * down * cs->component_count;
}

// Each packet's layer, by its place k in tile t's sequence, where the
// progression makes that plain: layers first (LRCP); layers last (RPCL,
// PCRL, CPRL), where each precinct's packets are its layers one after
// another; or each resolution's layers in turn (RLCP). Components of a
// style of their own would have precincts of their own.
bool layer_of(const jp2_codestream *cs, size_t t, size_t k, size_t packets, uint32_t *layer)
{
    // Every precinct has one packet for each layer, so a count that layers does not divide cannot
    // be placed. Since k is below packets, passing this test also means packets / layers is at
    // least 1 and can be divided by.
    if (cs->poc || cs->coc_differs || cs->tile_cod || packets % cs->layers != 0) {
        return false;
    }
    // With 12 packets in 3 layers, each layer is a run of 4, so packet 5 is in layer 1.
    if (cs->progression == 0) {
        *layer = static_cast<uint32_t>(k / (packets / cs->layers));
        return true;
    }
    // With 3 layers, packet 5 is the last of its precinct's three: 5 % 3 = 2.
    if (cs->progression >= 2) {
        *layer = static_cast<uint32_t>(k % cs->layers);
        return true;
    }
    uint64_t start = 0;
    for (uint32_t r = 0; r <= cs->style.levels; r++) {
        uint64_t each = precincts_of(cs, t, r);
        // k is never below start here, so a resolution without precincts fails this test and the
        // division by each is not reached with 0. With 3 layers and resolutions of 1 and 4
        // precincts, packet 8 passes over the first 3 packets and falls in layer (8 - 3) / 4 = 1.
        if (k < start + each * cs->layers) {
            *layer = static_cast<uint32_t>((k - start) / each);
            return true;
        }
        start += each * cs->layers;
    }
    return false;
}

}  // namespace

// Tiles are numbered row by row. With 512-wide tiles from 0 and an image from 100 to 1000, tile 0
// spans 100 to 512 and tile 1 spans 512 to 1000. The 64-bit sums let a tile's unclipped end pass
// 32 bits.
jp2_area tile_area(const jp2_codestream *cs, size_t t)
{
    uint64_t p = t % cs->tiles_across;
    uint64_t q = t / cs->tiles_across;
    uint64_t x0 = cs->tile_x0 + p * cs->tile_width;
    uint64_t y0 = cs->tile_y0 + q * cs->tile_height;
    uint64_t x1 = x0 + cs->tile_width < cs->x1 ? x0 + cs->tile_width : cs->x1;
    uint64_t y1 = y0 + cs->tile_height < cs->y1 ? y0 + cs->tile_height : cs->y1;
    return {x0 > cs->x0 ? x0 : cs->x0, y0 > cs->y0 ? y0 : cs->y0, x1, y1};
}

// Works in three passes: the main header's markers, the tile-parts, then the layers' sums from
// what those gathered. Arrays are hung on cs as soon as they are allocated, so an error midway
// leaves them reachable for free_codestream. On return only tile_bytes is still allocated.
void read_codestream(const unsigned char *data, size_t size, jp2_codestream *cs)
{
    *cs = jp2_codestream{};
    // Requiring SIZ first means component_count and the tile counts are set before any other
    // marker is read; COC needs the former.
    if (size < 4 || get16(data) != SOC || get16(data + 2) != SIZ) {
        damaged("its codestream does not begin with SOC and SIZ");
    }
    bool have_cod = false;
    bool have_qcd = false;
    size_t at = 2;
    // The main header, up to the first tile-part.
    for (;;) {
        if (at + 4 > size) {
            damaged("its main header is cut short");
        }
        uint32_t marker = get16(data + at);
        if (marker == SOT) {
            break;
        }
        if (marker < 0xff30) {
            damaged("its main header holds something that is not a marker");
        }
        uint32_t length = get16(data + at + 2);
        // Proves the whole segment lies in the data, so the cases below need only compare body
        // with what they read. A length under 2 would also make body wrap.
        if (length < 2 || at + 2 + length > size) {
            damaged("a marker of its main header is longer than the codestream");
        }
        const unsigned char *p = data + at + 4;
        uint32_t body = length - 2;
        switch (marker) {
        case SIZ:
            if (at != 2) {
                damaged("its main header has a second SIZ");
            }
            read_siz(p, length, cs);
            break;
        case CAP:
            img_error("The JPEG 2000 input is a High-Throughput (HTJ2K) codestream, which OpenJPEG does not write");
        case COD:
            // The first five bytes are Scod, the progression, the layers in two bytes and the
            // component transform; the style begins at p + 5. The test of body must come first, or
            // body - 5 would wrap.
            if (body < 5 || !read_style(p + 5, body - 5, (p[0] & 1) != 0, &cs->style)) {
                damaged("its COD marker is too short");
            }
            cs->scod = p[0];
            cs->progression = p[1];
            cs->layers = get16(p + 2);
            cs->mct = p[4];
            // layers must not be 0, since layer_of divides by it.
            if (cs->progression > 4 || cs->layers == 0 || cs->mct > 1) {
                damaged("its COD marker's progression, layers or transform are out of range");
            }
            if (cs->layers > layers_max) {
                img_error("The JPEG 2000 input has %u quality layers; at most %u are written", cs->layers, layers_max);
            }
            have_cod = true;
            break;
        case COC: {
            uint32_t index_bytes = cs->component_count < 257 ? 1 : 2;
            jp2_style style;
            if (body < index_bytes + 1 ||
                !read_style(p + index_bytes + 1, body - index_bytes - 1, (p[index_bytes] & 1) != 0, &style)) {
                damaged("its COC marker is too short");
            }
            // A COC met before COD has nothing to be compared with, so it is taken as different.
            // That only rules out the ways of sizing layers that rely on a single style.
            if (!have_cod || !same_style(&style, &cs->style)) {
                cs->coc_differs = true;
            }
            break;
        }
        case QCD:
            if (body < 1) {
                damaged("its QCD marker is too short");
            }
            // The low five bits are the style and the top three the guard bits: 0x40 is no
            // quantization with 2 guard bits.
            cs->quantization = p[0] & 0x1f;
            cs->guard_bits = p[0] >> 5;
            cs->exponent_count = 0;
            if (cs->quantization == 0) {
                // Limited to the array's 97 entries, which are 3 * 32 + 1 bands, the most that 32
                // levels can have.
                cs->exponent_count = body - 1 < sizeof cs->exponents ? body - 1 : sizeof cs->exponents;
                for (uint32_t i = 0; i < cs->exponent_count; i++) {
                    cs->exponents[i] = static_cast<uint8_t>(p[1 + i] >> 3);
                }
            }
            have_qcd = true;
            break;
        case QCC:
            cs->qcc = true;
            break;
        case TLM:
            cs->tlm = true;
            break;
        case POC:
            cs->poc = true;
            break;
        case PPM:
            cs->ppm = true;
            break;
        case COM:
            // Both limits end the run: 32 comments, and comments_bytes_max for their segments
            // together. Each span starts at the marker itself, so its length is the length field
            // plus 2.
            if (cs->comment_count == sizeof cs->comment_spans / sizeof cs->comment_spans[0] ||
                cs->comments_size + length + 2 > comments_bytes_max) {
                img_error("The JPEG 2000 input has more comments than the %zu kept", sizeof cs->comment_spans /
                                                                                         sizeof cs->comment_spans[0]);
            }
            cs->comment_spans[cs->comment_count][0] = at;
            cs->comment_spans[cs->comment_count][1] = length + 2u;
            cs->comment_count++;
            cs->comments_size += length + 2u;
            break;
        case RGN:
        case CRG:
        case PLM:
        default:
            break;
        }
        at += 2 + length;
    }
    if (!have_cod || !have_qcd) {
        damaged("its main header has no COD or no QCD");
    }
    cs->main_header_end = at;
    size_t tiles = static_cast<size_t>(cs->tiles_across) * cs->tiles_down;
    cs->tile_bytes = static_cast<uint64_t *>(std::calloc(tiles, sizeof(uint64_t)));
    cs->parts = static_cast<uint32_t *>(std::calloc(tiles, sizeof(uint32_t)));
    cs->packets = static_cast<packet_list *>(std::calloc(tiles, sizeof(packet_list)));
    cs->bodies = static_cast<packet_list *>(std::calloc(tiles, sizeof(packet_list)));
    uint32_t *parts = cs->parts;
    packet_list *packets = cs->packets;
    if (cs->tile_bytes == nullptr || parts == nullptr || packets == nullptr || cs->bodies == nullptr) {
        img_error("Out of memory for the JPEG 2000 input's tiles");
    }
    // The tile-parts, each to its end as Psot says; SOP markers and PLT
    // give the packets' lengths.
    bool plt_everywhere = true;
    size_t kept = 0;
    uint64_t plt_bytes = 0;
    // With packed headers (PPM, or PPT below) the packets' headers lie outside the tile data, so
    // the distance between SOP markers would not be a packet's whole length.
    bool sop = (cs->scod & 2) != 0 && !cs->ppm;
    for (;;) {
        if (at + 2 > size) {
            damaged("its codestream ends before EOC");
        }
        uint32_t marker = get16(data + at);
        if (marker == EOC) {
            cs->coded_bytes = at + 2;
            break;
        }
        if (marker != SOT || at + 12 > size || get16(data + at + 2) != 10) {
            damaged("a tile-part does not begin with a whole SOT marker");
        }
        uint32_t tile = get16(data + at + 4);
        uint64_t part_bytes = get32(data + at + 6);
        if (tile >= tiles) {
            damaged("a tile-part names a tile the image does not have");
        }
        // Psot 0 is the last tile-part, to the codestream's end.
        if (part_bytes == 0) {
            // A final EOC is left out of the part so that the loop finds it next: with at 100 and
            // size 1000 the part is 898 bytes and EOC is read at 998.
            part_bytes = size - at >= 2 && get16(data + size - 2) == EOC ? size - 2 - at : size - at;
        }
        // 14 is the 12 bytes of SOT and the 2 of SOD. The upper limit keeps end within the data
        // for all the reads below.
        if (part_bytes < 14 || part_bytes > size - at) {
            damaged("a tile-part is longer than the codestream, or too short for its header");
        }
        if (++parts[tile] > tile_parts_max) {
            damaged("a tile has more than 255 tile-parts");
        }
        cs->tile_parts = parts[tile] > cs->tile_parts ? parts[tile] : cs->tile_parts;
        cs->tile_bytes[tile] += part_bytes;
        size_t end = at + part_bytes;
        size_t m = at + 12;
        bool part_plt = false;
        while (m + 2 <= end && get16(data + m) != SOD) {
            uint32_t mk = get16(data + m);
            if (m + 4 > end || mk < 0xff30) {
                damaged("a tile-part header holds something that is not a marker");
            }
            uint32_t length = get16(data + m + 2);
            if (length < 2 || m + 2 + length > end) {
                damaged("a marker of a tile-part header is longer than its tile-part");
            }
            if (mk == PLT) {
                part_plt = true;
                cs->plt = true;
                plt_bytes += 2 + length;
                add_plt(data + m + 4, length - 2, &packets[tile], &kept);
            } else if (mk == COD || mk == COC) {
                cs->tile_cod = true;
            } else if (mk == POC) {
                cs->poc = true;
            } else if (mk == PPT) {
                sop = false;
                cs->ppt = true;
            }
            m += 2 + length;
        }
        if (m + 2 > end) {
            damaged("a tile-part has no SOD marker");
        }
        m += 2;
        size_t no_limit = 0;
        // Offset and length go in as a pair. The counter is new for each tile-part, so the cap on
        // packets never drops half a pair.
        add_packet(&cs->bodies[tile], m, &no_limit);
        add_packet(&cs->bodies[tile], end - m, &no_limit);
        // SOP is used only where this part has no PLT; using both would count its packets twice.
        if (!part_plt && sop) {
            // Packets from one SOP to the next; stuffed data never holds FF91.
            size_t last = 0;
            for (size_t i = m; i + 1 < end; i++) {
                if (data[i] == 0xff && data[i + 1] == 0x91) {
                    // 0 can stand for no SOP yet, because m is past the SOT. A packet's length
                    // includes its own SOP segment.
                    if (last != 0) {
                        add_packet(&packets[tile], i - last, &kept);
                    }
                    last = i;
                }
            }
            if (last != 0) {
                add_packet(&packets[tile], end - last, &kept);
                part_plt = true;
            }
        }
        // One tile-part that gives no lengths is enough to give up on them, since a tile's packets
        // could then no longer be numbered.
        plt_everywhere = plt_everywhere && part_plt;
        at = end;
    }
    // Each layer's bytes, every tile's together, where each packet's layer is known.
    cs->layer_bytes_known = cs->layers == 1 || (plt_everywhere && kept < packets_max);
    for (size_t t = 0; t < tiles && cs->layer_bytes_known; t++) {
        uint64_t packet_total = 0;
        for (size_t k = 0; k < packets[t].count; k++) {
            uint32_t layer = 0;
            if (cs->layers > 1 && !layer_of(cs, t, k, packets[t].count, &layer)) {
                cs->layer_bytes_known = false;
                break;
            }
            cs->layer_bytes[layer] += packets[t].lengths[k];
            packet_total += packets[t].lengths[k];
        }
        // What is not packets (headers) counts to the first layer, and so
        // to every layer once they are summed.
        cs->layer_bytes[0] += cs->tile_bytes[t] > packet_total ? cs->tile_bytes[t] - packet_total : 0;
    }
    // Else the packets' headers, read, where one style codes every tile;
    // read too for whether reversible input holds every pass.
    bool readable = !cs->poc && !cs->ppm && !cs->ppt && !cs->coc_differs && !cs->tile_cod;
    // Without quantization there is one exponent for LL and three for each level, so 5 levels need
    // 16. A QCC may give a component other exponents, which this one list cannot show.
    bool reversible = cs->style.transform == 1 && cs->quantization == 0 && !cs->qcc &&
                      cs->exponent_count == 3 * cs->style.levels + 1;
    cs->complete = true;
    // Known layer sizes are not enough to skip this for reversible input, whose passes still have
    // to be checked.
    if (readable && (!cs->layer_bytes_known || reversible)) {
        // Kept apart from layer_bytes, so that a tile whose headers do not read leaves the earlier
        // figures as they were.
        uint64_t parsed[layers_max] = {};
        bool read = true;
        bool complete = reversible;
        unsigned char *joined = nullptr;
        for (size_t t = 0; t < tiles && read; t++) {
            const packet_list *b = &cs->bodies[t];
            uint64_t total = 0;
            for (size_t i = 1; i < b->count; i += 2) {
                total += b->lengths[i];
            }
            // The extra byte keeps the size from being 0, for which realloc may return null. The
            // buffer is reused from tile to tile and belongs to this block, not to cs, so it is
            // freed here before the error.
            unsigned char *grown = static_cast<unsigned char *>(std::realloc(joined, total + 1));
            if (grown == nullptr) {
                std::free(joined);
                img_error("Out of memory for the JPEG 2000 input's packets");
            }
            joined = grown;
            size_t at = 0;
            for (size_t i = 0; i + 1 < b->count; i += 2) {
                std::memcpy(joined + at, data + b->lengths[i], b->lengths[i + 1]);
                at += b->lengths[i + 1];
            }
            // tile_layer_bytes adds to running totals, so the sums before and after it show what
            // this tile's packets came to; the rest of the tile goes to the first layer, as above.
            uint64_t before = 0;
            for (uint32_t l = 0; l < cs->layers; l++) {
                before += parsed[l];
            }
            read = tile_layer_bytes(cs, t, joined, at, parsed, reversible ? &complete : nullptr);
            uint64_t after = 0;
            for (uint32_t l = 0; l < cs->layers; l++) {
                after += parsed[l];
            }
            parsed[0] += cs->tile_bytes[t] > after - before ? cs->tile_bytes[t] - (after - before) : 0;
        }
        std::free(joined);
        // Headers that do not read say nothing of the passes either.
        cs->complete = !reversible || !read || complete;
        // Sizes from PLT or SOP are kept where there are any; the parsed ones only fill the gap.
        if (!cs->layer_bytes_known && read) {
            std::memcpy(cs->layer_bytes, parsed, sizeof parsed);
            cs->layer_bytes_known = true;
        }
    }
    // With one layer the tiles' own sizes are exact, so they replace whatever was summed from
    // packets.
    if (cs->layers == 1) {
        cs->layer_bytes[0] = 0;
        for (size_t t = 0; t < tiles; t++) {
            cs->layer_bytes[0] += cs->tile_bytes[t];
        }
    }
    // OpenJPEG gives a layer's bytes to its packets and headers, and adds
    // the PLT markers after.
    cs->layer_bytes[0] -= plt_bytes < cs->layer_bytes[0] ? plt_bytes : cs->layer_bytes[0];
    // Turns each layer's own bytes into the bytes up to it: 400, 300, 200 become 400, 700, 900.
    for (uint32_t l = 1; l < cs->layers && cs->layer_bytes_known; l++) {
        cs->layer_bytes[l] += cs->layer_bytes[l - 1];
    }
    free_codestream(cs);
}

// Can be called on a cs that is zeroed, partly filled or already freed: the loops test their
// arrays for null, and the pointers are cleared at the end. The tile counts must still be those
// the arrays were allocated with. tile_bytes is not freed here.
void free_codestream(jp2_codestream *cs)
{
    size_t tiles = static_cast<size_t>(cs->tiles_across) * cs->tiles_down;
    for (size_t t = 0; cs->packets != nullptr && t < tiles; t++) {
        std::free(cs->packets[t].lengths);
    }
    for (size_t t = 0; cs->bodies != nullptr && t < tiles; t++) {
        std::free(cs->bodies[t].lengths);
    }
    std::free(cs->packets);
    std::free(cs->bodies);
    std::free(cs->parts);
    cs->packets = nullptr;
    cs->bodies = nullptr;
    cs->parts = nullptr;
}

}  // namespace tessel_jp2
