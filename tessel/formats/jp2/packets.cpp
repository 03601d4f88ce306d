// The packets' headers of a tile, read for their lengths alone: the bytes
// each quality layer takes where no PLT or SOP marker tells them.
#include "tessel/formats/jp2/codec.h"

#include <cstdlib>
#include <cstring>

namespace tessel_jp2 {

namespace {

// Code-blocks a tile may have for its headers to be read; past it, its
// layers are sized as where nothing tells them.
constexpr uint64_t blocks_max = uint64_t{1} << 20;

// Divides by 2^s rounding up, so 5 with s of 1 gives 3 and s of 0 gives v back. Tile edges are
// brought to a lower resolution this way, while precinct starts are rounded down with a plain
// shift.
uint64_t ceil_shift(uint64_t v, uint32_t s)
{
    return (v + (uint64_t{1} << s) - 1) >> s;
}

// Bits of a packet header: after a byte of 0xFF, seven.
struct bit_reader {
    // The next byte to load. Once a header is done, this is where its body or closing marker
    // begins.
    const unsigned char *at;
    const unsigned char *end;
    // The last two bytes loaded, the newer one low. The older is kept so that a 0xFF before the
    // current byte can be seen.
    uint32_t buffer;
    uint32_t left;
    bool past;  // read beyond the data
};

// Gives the next bit, highest first. Past the end it sets past and feeds zeros, so loops that wait
// for a 0 bit still stop and the caller can test the flag afterwards.
uint32_t bit(bit_reader *b)
{
    if (b->left == 0) {
        b->buffer = (b->buffer << 8) & 0xffff;
        // After the shift the previous byte sits high and the low byte is empty, so 0xff00 means
        // it was 0xFF. The new byte's top bit is then stuffing, and starting at seven bits skips
        // it.
        b->left = b->buffer == 0xff00 ? 7 : 8;
        if (b->at < b->end) {
            b->buffer |= *b->at++;
        } else {
            b->past = true;
        }
    }
    b->left--;
    return (b->buffer >> b->left) & 1;
}

// Reads n bits, the first read ending up highest; n of 0 reads nothing and gives 0.
uint32_t bits(bit_reader *b, uint32_t n)
{
    uint32_t v = 0;
    while (n-- > 0) {
        v = v << 1 | bit(b);
    }
    return v;
}

// A tag tree over w x h leaves, its levels one after another.
struct tag_node {
    // UINT32_MAX until the header has told it.
    uint32_t value;
    // What the value is known to be at least, kept from packet to packet so that no bit is asked
    // for twice.
    uint32_t low;
    uint32_t parent;  // index, or UINT32_MAX at the root
};

struct tag_tree {
    tag_node *nodes;
    uint32_t count;
};

// Lays out the leaves first, row by row, so a code-block's index is its leaf's index too, then
// each halved level up to a single root. For 3 x 2 leaves that is 6 + 2 + 1 = 9 nodes. On false
// there are no nodes to free.
bool make_tree(tag_tree *t, uint32_t w, uint32_t h)
{
    uint64_t total = 0;
    for (uint64_t lw = w, lh = h;; lw = (lw + 1) / 2, lh = (lh + 1) / 2) {
        total += lw * lh;
        if (lw <= 1 && lh <= 1) {
            break;
        }
    }
    t->nodes = static_cast<tag_node *>(std::malloc(total * sizeof(tag_node)));
    t->count = static_cast<uint32_t>(total);
    if (t->nodes == nullptr) {
        return false;
    }
    uint32_t start = 0;
    for (uint32_t lw = w, lh = h;; lw = (lw + 1) / 2, lh = (lh + 1) / 2) {
        uint32_t pw = (lw + 1) / 2;
        bool root = lw <= 1 && lh <= 1;
        uint32_t next = start + lw * lh;
        for (uint32_t j = 0; j < lh; j++) {
            for (uint32_t i = 0; i < lw; i++) {
                tag_node *n = &t->nodes[start + j * lw + i];
                n->value = UINT32_MAX;
                n->low = 0;
                // Four neighbours, fewer at the edges, share a parent at halved coordinates in the
                // next level. In a 3 x 2 tree, leaf 5 (i = 2, j = 1) has parent 6 + 0 + 1 = 7, and
                // node 7 has the root, 8.
                n->parent = root ? UINT32_MAX : next + (j / 2) * pw + i / 2;
            }
        }
        if (root) {
            break;
        }
        start = next;
    }
    return true;
}

// Whether leaf's value is below threshold, reading what the header says of it.
bool tag_below(bit_reader *b, tag_tree *t, uint32_t leaf, uint32_t threshold)
{
    // Filled from leaf to root and then walked backwards, as the header tells the root first. The
    // limit of 2^20 code-blocks keeps a tree to 21 levels, within these 40.
    uint32_t path[40];
    uint32_t depth = 0;
    for (uint32_t n = leaf; n != UINT32_MAX && depth < 40; n = t->nodes[n].parent) {
        path[depth++] = n;
    }
    uint32_t low = 0;
    while (depth-- > 0) {
        tag_node *n = &t->nodes[path[depth]];
        // A child's value is at least its parent's, so the bound found above is carried down. The
        // larger of the two bounds is taken, and bits are spent on what is left in doubt.
        if (low > n->low) {
            n->low = low;
        } else {
            low = n->low;
        }
        // A 1 bit fixes the value at the current bound and a 0 bit raises the bound by one.
        // Reading stops at threshold, so a value may stay unknown until a later call asks with a
        // higher one.
        while (low < threshold && low < n->value) {
            if (bit(b)) {
                n->value = low;
            } else {
                low++;
            }
        }
        n->low = low;
    }
    return t->nodes[leaf].value < threshold;
}

// What the headers have told of one code-block so far. It is carried from layer to layer, so a
// precinct's packets must be read in layer order, starting from zeroed memory.
struct block_state {
    bool included;
    uint32_t zeros;   // its zero bit-planes' tag, once included
    uint32_t passes;  // all told
    // Base count of bits in a length field: set to 3 on first inclusion, and it grows but doesn't
    // shrink.
    uint32_t lblock;
    uint32_t segment_passes;  // in its last segment
    uint32_t segment_max;     // that segment's most; 0 before the first
};

// A precinct's part of one band.
struct precinct_band {
    // Width in code-blocks; both counts stay 0 where the band has nothing in this precinct, and
    // blocks is then null.
    uint32_t across;
    uint32_t down;
    int32_t bit_planes;  // the band's, from its exponent and the guard bits; -1 unknown
    tag_tree inclusion;
    tag_tree zeros;
    block_state *blocks;
};

struct precinct {
    precinct_band bands[3];
    uint32_t band_count;
};

// One resolution of one component.
struct resolution {
    uint64_t x0, y0, x1, y1;  // on its own grid
    uint32_t ppx, ppy;
    uint64_t across, down;    // precincts
    precinct *precincts;
};

// Rounds down: 7 gives 2, 8 gives 3. Both 0 and 1 give 0.
uint32_t floor_log2(uint32_t v)
{
    uint32_t l = 0;
    while (v > 1) {
        v >>= 1;
        l++;
    }
    return l;
}

// Reads the number of new coding passes, a prefix code with longer words for larger counts: 0 is
// 1, 10 is 2, 11 and two bits give 3 to 5, 1111 and five bits give 6 to 36, and nine ones and
// seven bits give 37 to 164.
uint32_t passes_of(bit_reader *b)
{
    if (!bit(b)) {
        return 1;
    }
    if (!bit(b)) {
        return 2;
    }
    uint32_t n = bits(b, 2);
    // An all-ones field isn't a count but the sign that a longer field follows; the same goes for
    // 31 below.
    if (n != 3) {
        return 3 + n;
    }
    n = bits(b, 5);
    if (n != 31) {
        return 6 + n;
    }
    return 37 + bits(b, 7);
}

// The most passes the next segment of a code-block holds.
uint32_t next_segment_max(uint32_t style, uint32_t last_max)
{
    // Tested before bypass, so where both style bits are set each pass has its own segment.
    if ((style & 4) != 0) {
        return 1;  // termall: a segment a pass
    }
    if ((style & 1) != 0) {
        // bypass: ten passes, then two raw and one coded in turn
        return last_max == 0 ? 10 : last_max == 1 || last_max == 10 ? 2 : 1;
    }
    return 109;
}

struct tile_geometry {
    uint32_t levels;
    uint32_t components;
    resolution *res;  // components x (levels + 1)
};

// Also frees a geometry that make_geometry left half built. It relies on the zeroed allocations
// there: a precinct not yet reached has a band_count of 0, and pointers not yet set are null.
void free_geometry(tile_geometry *g)
{
    if (g->res == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < g->components * (g->levels + 1); i++) {
        resolution *r = &g->res[i];
        // A resolution's counts are set before its precincts are allocated, so the pointer has to
        // be tested as well as the counts.
        for (uint64_t p = 0; r->precincts != nullptr && p < r->across * r->down; p++) {
            for (uint32_t k = 0; k < r->precincts[p].band_count; k++) {
                precinct_band *pb = &r->precincts[p].bands[k];
                std::free(pb->inclusion.nodes);
                std::free(pb->zeros.nodes);
                std::free(pb->blocks);
            }
        }
        std::free(r->precincts);
    }
    std::free(g->res);
}

// Every resolution's precincts and each precinct's code-blocks, as the
// tile's area and the coding style make them; false past the limits.
bool make_geometry(const jp2_codestream *cs, uint64_t tx0, uint64_t ty0, uint64_t tx1, uint64_t ty1,
                   tile_geometry *g)
{
    // One style and one tile area serve all the components here, so their resolutions come out
    // with the same shape. The position progressions below depend on that.
    const jp2_style *s = &cs->style;
    g->levels = s->levels;
    g->components = cs->component_count;
    size_t count = static_cast<size_t>(g->components) * (g->levels + 1);
    g->res = static_cast<resolution *>(std::calloc(count, sizeof(resolution)));
    if (g->res == nullptr) {
        return false;
    }
    uint64_t blocks = 0;
    for (uint32_t c = 0; c < g->components; c++) {
        for (uint32_t rn = 0; rn <= g->levels; rn++) {
            resolution *r = &g->res[c * (g->levels + 1) + rn];
            uint32_t level = g->levels - rn;
            r->x0 = ceil_shift(tx0, level);
            r->y0 = ceil_shift(ty0, level);
            r->x1 = ceil_shift(tx1, level);
            r->y1 = ceil_shift(ty1, level);
            // Each byte holds two exponents, the width in the low four bits and the height in the
            // high four: 0x87 is 128 wide and 256 high. With no sizes given, both are 15.
            r->ppx = s->precincts ? s->precinct[rn] & 15u : 15;
            r->ppy = s->precincts ? s->precinct[rn] >> 4 : 15;
            // Above the lowest resolution a precinct is halved in its bands, so an exponent of 0
            // would wrap round in the subtraction below.
            if (rn > 0 && (r->ppx == 0 || r->ppy == 0)) {
                return false;
            }
            // Precincts are anchored at 0 and not at the tile's corner, so the first and last may
            // be cut. From 200 to 300 with ppx of 7, this is 3 - 1 = 2 precincts. An empty
            // resolution has none and so no packets.
            r->across = r->x1 > r->x0 ? ceil_shift(r->x1, r->ppx) - (r->x0 >> r->ppx) : 0;
            r->down = r->y1 > r->y0 ? ceil_shift(r->y1, r->ppy) - (r->y0 >> r->ppy) : 0;
            if (r->across * r->down > blocks_max) {
                return false;
            }
            // The one extra keeps the size above zero. An empty resolution might otherwise get a
            // null pointer and be taken for a failed allocation.
            r->precincts = static_cast<precinct *>(std::calloc(r->across * r->down + 1, sizeof(precinct)));
            if (r->precincts == nullptr) {
                return false;
            }
            // The precincts' grid, on the bands' own grid below the lowest resolution.
            uint32_t gx = rn == 0 ? r->ppx : r->ppx - 1;
            uint32_t gy = rn == 0 ? r->ppy : r->ppy - 1;
            // The first precinct's corner before the tile cuts it: x0 of 200 with ppx of 7 goes
            // down to 128, which is 64 on the bands' grid, where precincts are 64 wide.
            uint64_t grid_x0 = (r->x0 >> r->ppx) << r->ppx;
            uint64_t grid_y0 = (r->y0 >> r->ppy) << r->ppy;
            if (rn > 0) {
                grid_x0 = ceil_shift(grid_x0, 1);
                grid_y0 = ceil_shift(grid_y0, 1);
            }
            // A code-block can't be larger than its precinct's part of the band, so the smaller
            // exponent wins.
            uint32_t cbw = s->block_width + 2 < gx ? s->block_width + 2 : gx;
            uint32_t cbh = s->block_height + 2 < gy ? s->block_height + 2 : gy;
            uint32_t band_count = rn == 0 ? 1 : 3;
            for (uint64_t p = 0; p < r->across * r->down; p++) {
                precinct *pr = &r->precincts[p];
                pr->band_count = band_count;
                for (uint32_t k = 0; k < band_count; k++) {
                    // LL at the lowest resolution; HL, LH, HH above.
                    uint32_t band = rn == 0 ? 0 : k + 1;
                    // How many times the tile was halved to make this band. The three upper bands
                    // come from the same split as the resolution one below, hence one more than
                    // level.
                    uint32_t nb = rn == 0 ? level : level + 1;
                    uint64_t ox = band & 1, oy = band >> 1;
                    // High-pass bands are sampled half a step further on, so this offset is taken
                    // off before dividing. A tile from 0 to 5 split once gives 3 low samples and
                    // ceil(4 / 2) = 2 high ones. Edges before the offset are held at 0, as the
                    // subtraction is unsigned.
                    uint64_t half = nb == 0 ? 0 : uint64_t{1} << (nb - 1);
                    uint64_t bx0 = tx0 > ox * half ? ceil_shift(tx0 - ox * half, nb) : 0;
                    uint64_t by0 = ty0 > oy * half ? ceil_shift(ty0 - oy * half, nb) : 0;
                    uint64_t bx1 = tx1 > ox * half ? ceil_shift(tx1 - ox * half, nb) : 0;
                    uint64_t by1 = ty1 > oy * half ? ceil_shift(ty1 - oy * half, nb) : 0;
                    uint64_t cx0 = grid_x0 + (p % r->across) * (uint64_t{1} << gx);
                    uint64_t cy0 = grid_y0 + (p / r->across) * (uint64_t{1} << gy);
                    // The precinct's cell is cut to the band. Where nothing is left, the counts
                    // stay at calloc's zero and the band adds no code-blocks to the packet.
                    uint64_t px0 = cx0 > bx0 ? cx0 : bx0;
                    uint64_t py0 = cy0 > by0 ? cy0 : by0;
                    uint64_t px1 = cx0 + (uint64_t{1} << gx) < bx1 ? cx0 + (uint64_t{1} << gx) : bx1;
                    uint64_t py1 = cy0 + (uint64_t{1} << gy) < by1 ? cy0 + (uint64_t{1} << gy) : by1;
                    precinct_band *pb = &pr->bands[k];
                    // Exponents are listed with LL first, then three for each resolution: rn of 2
                    // and k of 1 is entry 5.
                    uint32_t e = rn == 0 ? 0 : 1 + 3 * (rn - 1) + k;
                    // An exponent of 8 with 2 guard bits makes 9 bit-planes. A band beyond the
                    // listed exponents gets -1, which all_passes takes as not complete.
                    pb->bit_planes = e < cs->exponent_count
                                         ? static_cast<int32_t>(cs->exponents[e] + cs->guard_bits) - 1
                                         : -1;
                    if (px1 > px0 && py1 > py0) {
                        // Code-blocks are anchored at 0 like the precincts, so blocks cut at
                        // either edge count as well.
                        pb->across = static_cast<uint32_t>(ceil_shift(px1, cbw) - (px0 >> cbw));
                        pb->down = static_cast<uint32_t>(ceil_shift(py1, cbh) - (py0 >> cbh));
                    }
                    uint64_t n = static_cast<uint64_t>(pb->across) * pb->down;
                    blocks += n;
                    // The sum runs over the whole tile, all components together, and is tested
                    // before the arrays and trees are allocated.
                    if (blocks > blocks_max) {
                        return false;
                    }
                    if (n > 0) {
                        pb->blocks = static_cast<block_state *>(std::calloc(n, sizeof(block_state)));
                        if (pb->blocks == nullptr || !make_tree(&pb->inclusion, pb->across, pb->down) ||
                            !make_tree(&pb->zeros, pb->across, pb->down)) {
                            return false;
                        }
                    }
                }
            }
        }
    }
    return true;
}

// One packet's header read and its body passed; false where it runs past the data.
bool read_packet(const jp2_codestream *cs, precinct *pr, uint32_t layer, const unsigned char **at,
                 const unsigned char *end)
{
    // A start-of-packet marker is optional even where the style allows it, so its bytes are looked
    // for and not assumed. They count towards the packet's layer.
    if ((cs->scod & 2) != 0 && end - *at >= 6 && (*at)[0] == 0xff && (*at)[1] == 0x91) {
        *at += 6;
    }
    bit_reader b = {*at, end, 0, 0, false};
    uint64_t body = 0;
    // A first bit of 0 marks an empty packet: no code-blocks and no body, but its header still
    // takes a byte.
    if (bit(&b)) {
        for (uint32_t k = 0; k < pr->band_count; k++) {
            precinct_band *pb = &pr->bands[k];
            uint32_t n = pb->across * pb->down;
            for (uint32_t i = 0; i < n && !b.past; i++) {
                block_state *blk = &pb->blocks[i];
                // Once a code-block has been included, a single bit tells whether it adds to this
                // layer. Before that, the tree holds the layer where it first appears, and layer +
                // 1 asks whether that is this layer or an earlier one.
                bool in = blk->included ? bit(&b) != 0 : tag_below(&b, &pb->inclusion, i, layer + 1);
                if (!in) {
                    continue;
                }
                if (!blk->included) {
                    uint32_t t = 0;
                    // The threshold is raised until the value lies below it, so it ends one above
                    // the value: for 2 zero bit-planes it stops at t = 3 and 2 is stored. The cap
                    // ends the loop where the header makes no sense.
                    while (!tag_below(&b, &pb->zeros, i, t) && !b.past && t < 64) {
                        t++;
                    }
                    blk->zeros = t > 0 ? t - 1 : 0;
                    blk->included = true;
                    blk->lblock = 3;
                }
                uint32_t passes = passes_of(&b);
                blk->passes += passes;
                // Each 1 bit widens the length fields by one, and a 0 ends the run. The wider
                // count holds for later layers too.
                while (bit(&b) && !b.past) {
                    blk->lblock++;
                }
                if (blk->lblock > 32) {
                    return false;
                }
                // Each segment touched has a length of its own, so the new passes are split where
                // segments end. A segment left unfilled by one layer goes on in the next, with a
                // further length there.
                while (passes > 0 && !b.past) {
                    if (blk->segment_max == 0 || blk->segment_passes == blk->segment_max) {
                        blk->segment_max = next_segment_max(cs->style.block_style, blk->segment_max);
                        blk->segment_passes = 0;
                    }
                    uint32_t take = blk->segment_max - blk->segment_passes;
                    take = take < passes ? take : passes;
                    // The field widens with the passes it covers. Under bypass, a new code-block
                    // with 12 passes and lblock of 3 reads 3 + 3 = 6 bits for its first 10 passes,
                    // then 3 + 1 = 4 bits for the other 2.
                    body += bits(&b, blk->lblock + floor_log2(take));
                    blk->segment_passes += take;
                    passes -= take;
                }
            }
        }
    }
    // The header ends on a byte; one of 0xFF is followed by a stuffed byte.
    if ((b.buffer & 0xff) == 0xff) {
        if (b.at < b.end) {
            b.at++;
        } else {
            b.past = true;
        }
    }
    if (b.past) {
        return false;
    }
    const unsigned char *p = b.at;
    // An end-of-packet-header marker, when there, lies between the header and the body and isn't
    // part of the body's length.
    if ((cs->scod & 4) != 0 && end - p >= 2 && p[0] == 0xff && p[1] == 0x92) {
        p += 2;
    }
    if (body > static_cast<uint64_t>(end - p)) {
        return false;
    }
    *at = p + body;
    return true;
}

}  // namespace

// Whether every code-block included holds all its passes: three a bit-plane
// but the first's one.
bool all_passes(const tile_geometry *g)
{
    for (uint32_t i = 0; i < g->components * (g->levels + 1); i++) {
        const resolution *r = &g->res[i];
        for (uint64_t p = 0; p < r->across * r->down; p++) {
            for (uint32_t k = 0; k < r->precincts[p].band_count; k++) {
                const precinct_band *pb = &r->precincts[p].bands[k];
                for (uint32_t n = 0; n < pb->across * pb->down; n++) {
                    const block_state *blk = &pb->blocks[n];
                    // Bit-planes actually coded, the empty top ones taken off. With 9 in the band
                    // and 2 zero ones, 7 are left and a full code-block has 3 x 7 - 2 = 19 passes.
                    int64_t planes = static_cast<int64_t>(pb->bit_planes) - blk->zeros;
                    // Code-blocks that no packet included don't count against the tile, but an
                    // unknown number of bit-planes does, even for a band whose blocks were all
                    // left out.
                    if (pb->bit_planes < 0 || (blk->included && planes > 0 && blk->passes != 3 * planes - 2)) {
                        return false;
                    }
                }
            }
        }
    }
    return true;
}

// Walks the tile's packets in the order of its progression and adds each one's bytes to its layer.
// The sums are added to what layer_bytes holds, so the caller must zero it first. complete is set
// to false or left alone, never set to true. On a false return, layer_bytes may hold part of the
// sums and shouldn't be used.
bool tile_layer_bytes(const jp2_codestream *cs, size_t tile, const unsigned char *data, size_t size,
                      uint64_t *layer_bytes, bool *complete)
{
    jp2_area area = tile_area(cs, tile);
    uint64_t tx0 = area.x0, ty0 = area.y0, tx1 = area.x1, ty1 = area.y1;
    // Zeroed so that free_geometry finds a null res if the first allocation fails.
    tile_geometry g = {};
    bool ok = make_geometry(cs, tx0, ty0, tx1, ty1, &g);
    const unsigned char *at = data;
    const unsigned char *end = data + size;
    uint32_t levels = cs->style.levels;
    uint32_t layers = cs->layers;
    uint32_t comps = cs->component_count;
    // Reads the next packet at the shared position and credits its layer. Where a packet starts is
    // known only from the one before, so after one failure ok stays false and further calls do
    // nothing.
    auto packet = [&](uint32_t l, uint32_t r, uint32_t c, uint64_t prec) {
        if (!ok) {
            return;
        }
        resolution *res = &g.res[c * (levels + 1) + r];
        const unsigned char *before = at;
        ok = prec < res->across * res->down && read_packet(cs, &res->precincts[prec], l, &at, end);
        if (ok) {
            layer_bytes[l] += static_cast<uint64_t>(at - before);
        }
    };
    // Positions on the tile's grid, for the progressions led by them: the
    // steps are the smallest precincts of any resolution.
    auto position_order = [&](uint32_t order) {
        // The smallest step is a power of two that divides the larger ones, so walking by it meets
        // every precinct's start.
        uint64_t dx = UINT64_MAX, dy = UINT64_MAX;
        for (uint32_t r = 0; r <= levels; r++) {
            // Component 0 stands for all of them, as make_geometry gives each the same
            // resolutions.
            const resolution *res = &g.res[r];
            uint32_t level = levels - r;
            dx = (uint64_t{1} << (res->ppx + level)) < dx ? uint64_t{1} << (res->ppx + level) : dx;
            dy = (uint64_t{1} << (res->ppy + level)) < dy ? uint64_t{1} << (res->ppy + level) : dy;
        }
        // The precinct at x, y of resolution r, where one starts there.
        auto at_position = [&](uint32_t r, uint64_t x, uint64_t y, uint64_t *prec) {
            const resolution *res = &g.res[r];
            uint32_t level = levels - r;
            uint32_t rpx = res->ppx + level, rpy = res->ppy + level;
            if (res->x0 == res->x1 || res->y0 == res->y1) {
                return false;
            }
            // A precinct starts on a multiple of its size on the tile's grid, or at the tile's
            // edge when that edge cuts it. With level 1, ppx of 7 and tx0 of 100, the size is 256:
            // precincts start at x = 100 and then at 256, and 128 starts none.
            bool ys = y % (uint64_t{1} << rpy) == 0 || (y == ty0 && ((res->y0 << level) % (uint64_t{1} << rpy)) != 0);
            bool xs = x % (uint64_t{1} << rpx) == 0 || (x == tx0 && ((res->x0 << level) % (uint64_t{1} << rpx)) != 0);
            if (!xs || !ys) {
                return false;
            }
            // Counted from the resolution's first precinct. In that example x = 256 gives 128 on
            // the resolution's grid, so (128 >> 7) - (50 >> 7) = 1.
            uint64_t i = (ceil_shift(x, level) >> res->ppx) - (res->x0 >> res->ppx);
            uint64_t j = (ceil_shift(y, level) >> res->ppy) - (res->y0 >> res->ppy);
            *prec = i + j * res->across;
            return true;
        };
        uint64_t prec = 0;
        // The outermost loop is over components for order 4 and over resolutions for order 2.
        // Otherwise position leads, and one round is enough.
        uint32_t outer = order == 4 ? comps : order == 2 ? levels + 1 : 1;
        for (uint32_t o = 0; o < outer && ok; o++) {
            // The step goes to the next multiple of dy, so only the first one may be short: from
            // 100 with steps of 64 come 128, then 192. The columns go the same way.
            for (uint64_t y = ty0; y < ty1 && ok; y += dy - (y % dy)) {
                for (uint64_t x = tx0; x < tx1 && ok; x += dx - (x % dx)) {
                    if (order == 2) {  // RPCL
                        for (uint32_t c = 0; c < comps; c++) {
                            if (at_position(o, x, y, &prec)) {
                                for (uint32_t l = 0; l < layers; l++) {
                                    packet(l, o, c, prec);
                                }
                            }
                        }
                        continue;
                    }
                    // With order 4 the component is fixed by the outer loop and this runs once;
                    // otherwise it goes through all of them at each position.
                    for (uint32_t c = order == 4 ? o : 0; c < (order == 4 ? o + 1 : comps); c++) {
                        for (uint32_t r = 0; r <= levels; r++) {
                            if (at_position(r, x, y, &prec)) {
                                for (uint32_t l = 0; l < layers; l++) {
                                    packet(l, r, c, prec);
                                }
                            }
                        }
                    }
                }
            }
        }
    };
    // Layer first, then resolution, component and precinct. The next branch swaps the first two.
    // In both, a precinct still meets its layers in rising order, as its code-blocks' state needs.
    if (ok && cs->progression == 0) {
        for (uint32_t l = 0; l < layers; l++) {
            for (uint32_t r = 0; r <= levels; r++) {
                for (uint32_t c = 0; c < comps; c++) {
                    const resolution *res = &g.res[c * (levels + 1) + r];
                    for (uint64_t k = 0; k < res->across * res->down; k++) {
                        packet(l, r, c, k);
                    }
                }
            }
        }
    } else if (ok && cs->progression == 1) {
        for (uint32_t r = 0; r <= levels; r++) {
            for (uint32_t l = 0; l < layers; l++) {
                for (uint32_t c = 0; c < comps; c++) {
                    const resolution *res = &g.res[c * (levels + 1) + r];
                    for (uint64_t k = 0; k < res->across * res->down; k++) {
                        packet(l, r, c, k);
                    }
                }
            }
        }
    } else if (ok) {
        position_order(cs->progression);
    }
    ok = ok && at == end;
    // Asked only after a full reading, as the pass counts mean nothing when the packets didn't end
    // where the data does.
    if (ok && complete != nullptr && !all_passes(&g)) {
        *complete = false;
    }
    // Reached on failure as well, so a half-built geometry is released here too.
    free_geometry(&g);
    // Read right, the packets end where the tile's data does.
    return ok;
}

}  // namespace tessel_jp2
