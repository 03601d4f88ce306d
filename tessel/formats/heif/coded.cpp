// The quantizer a HEIF or AVIF picture was coded with, read from its coded
// data: HEVC's slice QP (the picture parameter set's initial QP and the
// first slice's delta), AV1's base_q_idx (the frame header's). The writer
// codes the picture again with the same, which keeps its quality and size
// whatever its metadata weigh.
#include "tessel/formats/heif/codec.h"

#include <cstdlib>
#include <cstring>

using namespace tessel_internal;

namespace {

// A slice header lies in its first bytes, after any parameter sets and
// SEI a file may repeat there.
constexpr size_t head_bytes_max = 256 * 1024;

// A reader over bytes, highest bit first. Nothing sets ok back to true, so a parser may read a run
// of fields without testing each and look at ok once at the end; values read after a failure mean
// nothing.
struct bits {
    const unsigned char *data;
    size_t size;  // bytes
    size_t at;    // bits read
    bool ok;
};

uint32_t bit(bits *b)
{
    // At the end the reader stays where it is and gives 0, so a loop that waits for a 1 must test
    // ok as well.
    if (b->at >= 8 * b->size) {
        b->ok = false;
        return 0;
    }
    // The upper part of at picks the byte and its low three bits the place in it: at 10 is byte 1,
    // shifted right by 5.
    uint32_t v = b->data[b->at >> 3] >> (7 - (b->at & 7)) & 1;
    b->at++;
    return v;
}

// The first bit read becomes the highest. An n of 0 reads nothing and gives 0, which ue and ns
// rely on; the result holds at most 32 bits.
uint32_t read(bits *b, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; i++) {
        v = v << 1 | bit(b);
    }
    return v;
}

void skip(bits *b, uint64_t n)
{
    // n is compared with the bits left instead of being added to at first, so a huge n cannot wrap
    // round. On failure at does not move.
    if (n > 8 * b->size - (b->at < 8 * b->size ? b->at : 8 * b->size)) {
        b->ok = false;
        return;
    }
    b->at += static_cast<size_t>(n);
}

// Exp-Golomb, as HEVC codes its headers' numbers.
uint32_t ue(bits *b)
{
    int zeros = 0;
    while (bit(b) == 0 && b->ok) {
        // With 31 zeros the largest value is 2^32 - 2, which still fits the result; one more zero
        // would not.
        if (++zeros > 31) {
            b->ok = false;
            return 0;
        }
    }
    // The loop has already taken the 1 that ends the zeros. For the bits 00101, zeros is 2 and the
    // two bits left read 1, so the value is 4 - 1 + 1 = 4.
    return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + read(b, zeros));
}

int se(bits *b)
{
    uint32_t v = ue(b);
    // Odd codes are positive and even ones negative or zero: 1, 2, 3, 4 become 1, -1, 2, -2.
    return v & 1 ? static_cast<int>((v + 1) / 2) : -static_cast<int>(v / 2);
}

// ---- HEVC ---------------------------------------------------------------------

// A NAL unit's payload without its emulation prevention bytes.
size_t unescape(const unsigned char *from, size_t n, unsigned char *to)
{
    size_t got = 0;
    int zeros = 0;
    for (size_t i = 0; i < n; i++) {
        // A 3 after two zeros was put in by the encoder and is dropped: 0 0 3 1 becomes 0 0 1. The
        // count starts again after it. The output is no longer than the input, so to needs room
        // for n bytes.
        if (zeros >= 2 && from[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = from[i] == 0 ? zeros + 1 : 0;
        to[got++] = from[i];
    }
    return got;
}

// What hevc_slice_qp must know to step over the optional fields of a slice header. read_sps and
// read_pps set their have flag last and only if every read succeeded; until then the other fields
// may be half filled.
struct hevc_sets {
    bool have_sps, have_pps;
    uint32_t chroma_format;
    bool separate_planes;
    bool sao;
    int init_qp;  // 26 + init_qp_minus26
    bool dependent_slices;
    bool output_flag;
    int extra_slice_bits;
};

// Steps over a structure whose length depends on the number of sub-layers. Nothing in it is kept,
// but one bit too few or too many would shift every field that read_sps reads after it.
void profile_tier_level(bits *b, uint32_t sub_layers)
{
    skip(b, 96);  // the general profile, tier, flags and level
    uint32_t present[8] = {};
    for (uint32_t i = 0; i < sub_layers; i++) {
        present[i] = read(b, 2);
    }
    // The presence flags are padded to eight pairs once there is any sub-layer: with 2 sub-layers,
    // 2 pairs are read above and 12 bits skipped here.
    if (sub_layers > 0) {
        skip(b, 2 * (8 - sub_layers));
    }
    for (uint32_t i = 0; i < sub_layers; i++) {
        // The first flag of a pair announces 88 bits of profile, the second 8 bits of level.
        skip(b, (present[i] & 2 ? 88 : 0) + (present[i] & 1 ? 8 : 0));
    }
}

// Goes through the set in coded order as far as the SAO flag, the last field a slice header
// depends on. Fields that are not kept must still be read, since their lengths are known only by
// decoding them.
void read_sps(hevc_sets *s, bits *b)
{
    skip(b, 4);  // video parameter set
    uint32_t sub_layers = read(b, 3);
    skip(b, 1);
    // Three bits can say 7, which HEVC does not allow here.
    if (sub_layers > 6) {
        b->ok = false;
        return;
    }
    profile_tier_level(b, sub_layers);
    ue(b);  // its id
    s->chroma_format = ue(b);
    // The flag is coded only for chroma format 3 (4:4:4), so the short circuit also decides
    // whether a bit is consumed.
    s->separate_planes = s->chroma_format == 3 && bit(b) != 0;
    ue(b);  // width
    ue(b);  // height
    if (bit(b)) {
        for (int i = 0; i < 4; i++) {
            ue(b);  // the conformance window
        }
    }
    ue(b);  // luma bits - 8
    ue(b);  // chroma bits - 8
    ue(b);  // log2 of the largest picture order count
    bool all_layers = bit(b) != 0;
    // Either each sub-layer has its three numbers or only the highest has: with sub_layers 2 the
    // loop runs three times or once.
    for (uint32_t i = all_layers ? 0 : sub_layers; i <= sub_layers; i++) {
        ue(b);
        ue(b);
        ue(b);
    }
    for (int i = 0; i < 6; i++) {
        ue(b);  // coding and transform block sizes and depths
    }
    // The second bit is there only if the first is set: lists may be enabled and yet be the
    // default ones, with nothing more to read.
    if (bit(b) && bit(b)) {  // scaling lists, their own in the set
        for (int size = 0; size < 4; size++) {
            // The largest size has only matrices 0 and 3, the others all six.
            for (int matrix = 0; matrix < 6; matrix += size == 3 ? 3 : 1) {
                if (!bit(b)) {
                    ue(b);  // predicted from another
                    continue;
                }
                // 16 coefficients for size 0 and 64 for the rest: size 1 gives 1 << 6 = 64, and
                // larger sizes are capped there, with a separate DC value read before them.
                int coefficients = 1 << (4 + (size << 1)) < 64 ? 1 << (4 + (size << 1)) : 64;
                if (size > 1) {
                    se(b);
                }
                for (int i = 0; i < coefficients && b->ok; i++) {
                    se(b);
                }
            }
        }
    }
    skip(b, 1);  // asymmetric motion partitions
    s->sao = bit(b) != 0;
    s->have_sps = b->ok;
}

// Stops at the initial QP; what follows in the set has no bearing on the slice fields read here.
void read_pps(hevc_sets *s, bits *b)
{
    ue(b);
    ue(b);
    s->dependent_slices = bit(b) != 0;
    s->output_flag = bit(b) != 0;
    s->extra_slice_bits = static_cast<int>(read(b, 3));
    skip(b, 2);  // sign hiding, CABAC initialisation
    ue(b);
    ue(b);
    s->init_qp = 26 + se(b);
    s->have_pps = b->ok;
}

// The first SPS and PPS among hvcC's arrays, or the data's.
void read_set(hevc_sets *s, const unsigned char *nal, size_t n, unsigned char *scratch)
{
    // scratch holds head_bytes_max bytes, and unescape may write as many as it is given. The two
    // bytes taken off are the NAL unit's header.
    if (n < 3 || n - 2 > head_bytes_max) {
        return;
    }
    int type = nal[0] >> 1 & 63;
    // Type 33 is an SPS and 34 a PPS. The first of each that reads whole wins; after one that
    // failed, the next is still tried.
    if ((type != 33 || s->have_sps) && (type != 34 || s->have_pps)) {
        return;
    }
    bits b = {scratch, unescape(nal + 2, n - 2, scratch), 0, true};
    if (type == 33) {
        read_sps(s, &b);
    } else {
        read_pps(s, &b);
    }
}

// Needs both sets read and n of at least 3, which hevc_quantizer checks. Each optional field is
// stepped over only where the sets say that it is coded, so that the reader stands on the QP delta
// at the end.
int hevc_slice_qp(const hevc_sets *s, const unsigned char *nal, size_t n, unsigned char *scratch)
{
    int type = nal[0] >> 1 & 63;
    bits b = {scratch, unescape(nal + 2, n - 2, scratch), 0, true};
    if (!bit(&b)) {
        return -1;  // not the picture's first slice
    }
    // Types 16 to 23 are the random access pictures, the only ones that carry this bit.
    if (type >= 16 && type <= 23) {
        bit(&b);  // no output of prior pictures
    }
    ue(&b);
    skip(&b, static_cast<uint64_t>(s->extra_slice_bits));
    uint32_t slice_type = ue(&b);
    if (s->output_flag) {
        bit(&b);
    }
    if (s->separate_planes) {
        read(&b, 2);
    }
    // A still picture is an IDR one; others name reference pictures,
    // which would take the whole sequence parameter set to follow.
    if (type != 19 && type != 20) {
        return -1;
    }
    // One flag for luma, and one for chroma unless the picture has none or its planes are coded
    // apart.
    if (s->sao) {
        bit(&b);
        if (s->chroma_format != 0 && !s->separate_planes) {
            bit(&b);
        }
    }
    if (slice_type != 2) {
        return -1;  // an intra slice has nothing more before its QP
    }
    // The delta adds to the PPS's value: an initial 32 and a delta of -2 give 30.
    int qp = s->init_qp + se(&b);
    return b.ok && qp >= -12 && qp <= 51 ? qp : -1;
}

// Takes the parameter sets from hvcC first, then walks the length-prefixed NAL units of the item's
// data to the first slice, picking up sets repeated on the way. Gives -1 as soon as a length does
// not fit.
int hevc_quantizer(const heif_meta *meta, const heif_item *item, unsigned char *head, size_t head_size,
                   unsigned char *scratch)
{
    size_t n = 0;
    const unsigned char *hvcc = heif_meta_property(meta, item, "hvcC", &n);
    if (hvcc == nullptr || n < 23) {
        return -1;
    }
    hevc_sets sets = {};
    // How many bytes each NAL unit's length takes in the item's data, 1 to 4; the lengths inside
    // hvcC take two whatever this says.
    int length_size = (hvcc[21] & 3) + 1;
    size_t at = 23;
    for (int array = 0; array < hvcc[22]; array++) {
        // at does not pass n, so the subtraction cannot wrap; the same holds for the checks below.
        if (n - at < 3) {
            return -1;
        }
        int count = hvcc[at + 1] << 8 | hvcc[at + 2];
        at += 3;
        for (int i = 0; i < count; i++) {
            if (n - at < 2) {
                return -1;
            }
            size_t size = static_cast<size_t>(hvcc[at] << 8 | hvcc[at + 1]);
            at += 2;
            if (n - at < size) {
                return -1;
            }
            read_set(&sets, hvcc + at, size, scratch);
            at += size;
        }
    }
    for (size_t p = 0; head_size - p > static_cast<size_t>(length_size);) {
        size_t size = 0;
        for (int i = 0; i < length_size; i++) {
            size = size << 8 | head[p + static_cast<size_t>(i)];
        }
        p += static_cast<size_t>(length_size);
        // A slice is read from its head, which is all that was copied.
        bool whole = size <= head_size - p;
        size = whole ? size : head_size - p;
        if (size < 3) {
            return -1;
        }
        const unsigned char *nal = head + p;
        int type = nal[0] >> 1 & 63;
        // Types under 32 are slices. Only the first one met is tried, and without both sets it
        // cannot be followed.
        if (type < 32) {
            return sets.have_sps && sets.have_pps ? hevc_slice_qp(&sets, nal, size, scratch) : -1;
        }
        // A unit cut off by the end of the copied head may still serve as a slice, but not as a
        // parameter set, and nothing can follow it.
        if (!whole) {
            return -1;
        }
        read_set(&sets, nal, size, scratch);
        p += size;
    }
    return -1;
}

// ---- AV1 ----------------------------------------------------------------------

struct av1_sequence {
    bool have;
    bool reduced;
    bool timing, equal_interval, decoder_model;
    int delay_bits, presentation_bits, removal_bits;
    int operating_points;
    // Which temporal (low 8 bits) and spatial (next 4) layers each operating point takes in; 32
    // entries, as a five-bit count plus one can ask for no more.
    uint32_t idc[32];
    bool model_for[32];
    int width_bits, height_bits;
    uint32_t max_width, max_height;
    bool frame_ids;
    int frame_id_bits;
    bool big_superblocks;
    int screen_tools;  // 2: chosen per frame
    // 2: chosen per frame, as for screen_tools.
    int integer_mv;
    int order_hint_bits;
    bool superres;
};

// Seven bits a byte, lowest first, the top bit saying that more follow: 0x85 0x01 is 5 + (1 << 7)
// = 133. Sets used to 0 where no last byte comes within 8 bytes or the data's end, which callers
// take as failure.
uint64_t leb128(const unsigned char *p, size_t n, size_t *used)
{
    uint64_t v = 0;
    for (size_t i = 0; i < 8 && i < n; i++) {
        v |= static_cast<uint64_t>(p[i] & 0x7f) << (7 * i);
        if (!(p[i] & 0x80)) {
            *used = i + 1;
            return v;
        }
    }
    *used = 0;
    return 0;
}

// Reads as far as the superres flag, the last one av1_base_q needs. It counts on a zeroed s:
// fields that a reduced header leaves out, such as timing and order hints, must stay 0 or false.
void read_sequence(av1_sequence *s, bits *b)
{
    skip(b, 4);  // profile, still picture
    s->reduced = bit(b) != 0;
    s->operating_points = 1;
    if (s->reduced) {
        skip(b, 5);
    } else {
        s->timing = bit(b) != 0;
        if (s->timing) {
            skip(b, 64);
            s->equal_interval = bit(b) != 0;
            if (s->equal_interval) {
                ue(b);  // uvlc, coded as Exp-Golomb is
            }
            s->decoder_model = bit(b) != 0;
            if (s->decoder_model) {
                s->delay_bits = static_cast<int>(read(b, 5)) + 1;
                skip(b, 32);
                s->removal_bits = static_cast<int>(read(b, 5)) + 1;
                s->presentation_bits = static_cast<int>(read(b, 5)) + 1;
            }
        }
        bool display_delay = bit(b) != 0;
        s->operating_points = static_cast<int>(read(b, 5)) + 1;
        for (int i = 0; i < s->operating_points; i++) {
            s->idc[i] = read(b, 12);
            // Only levels above 7 have a tier bit after them.
            if (read(b, 5) > 7) {
                bit(b);
            }
            s->model_for[i] = s->decoder_model && bit(b) != 0;
            if (s->model_for[i]) {
                // Two delays of delay_bits each and one flag.
                skip(b, static_cast<uint64_t>(2 * s->delay_bits + 1));
            }
            if (display_delay && bit(b)) {
                skip(b, 4);
            }
        }
    }
    s->width_bits = static_cast<int>(read(b, 4)) + 1;
    s->height_bits = static_cast<int>(read(b, 4)) + 1;
    s->max_width = read(b, s->width_bits) + 1;
    s->max_height = read(b, s->height_bits) + 1;
    s->frame_ids = !s->reduced && bit(b) != 0;
    if (s->frame_ids) {
        int delta = static_cast<int>(read(b, 4)) + 2;
        // The length is coded as an excess over that of the delta: coded values 3 and 2 give a
        // delta of 5 bits and an id of 2 + 1 + 5 = 8.
        s->frame_id_bits = static_cast<int>(read(b, 3)) + 1 + delta;
    }
    s->big_superblocks = bit(b) != 0;
    skip(b, 2);  // filter intra, intra edge
    s->screen_tools = 2;
    s->integer_mv = 2;
    if (!s->reduced) {
        skip(b, 4);  // compound, masked, warped, dual filter
        bool order_hint = bit(b) != 0;
        if (order_hint) {
            skip(b, 2);
        }
        // A first bit of 1 leaves the choice to each frame; otherwise a second bit fixes it as 0
        // or 1 for all of them.
        s->screen_tools = bit(b) ? 2 : static_cast<int>(bit(b));
        if (s->screen_tools > 0) {
            s->integer_mv = bit(b) ? 2 : static_cast<int>(bit(b));
        }
        if (order_hint) {
            s->order_hint_bits = static_cast<int>(read(b, 3)) + 1;
        }
    }
    s->superres = bit(b) != 0;
    s->have = b->ok;
}

// The smallest k for which block << k reaches target: 64 and 100 give 1. The 64-bit shift keeps a
// large block from overflowing before it gets there.
int tile_log2(uint32_t block, uint32_t target)
{
    int k = 0;
    while ((static_cast<uint64_t>(block) << k) < target) {
        k++;
    }
    return k;
}

// ns(n): a number below n in as few bits as it takes.
uint32_t ns(bits *b, uint32_t n)
{
    int w = 0;
    for (uint32_t x = n; x != 0; x >>= 1) {
        w++;
    }
    // The m lowest values take w - 1 bits, the others one more. For n = 5, w is 3 and m is 3: two
    // bits give 0, 1 or 2 outright, while 3 reads another bit and becomes 6 - 3 + bit, so 3 or 4.
    // n must be at least 1.
    uint32_t m = (uint32_t{1} << w) - n;
    uint32_t v = read(b, w - 1);
    return v < m ? v : (v << 1) - m + bit(b);
}

// Steps over the tile layout, which lies between the frame's size and base_q_idx. Nothing is
// returned, but the limits must be worked out exactly, as they decide how many bits are coded.
void tile_info(bits *b, const av1_sequence *s, uint32_t mi_cols, uint32_t mi_rows)
{
    int shift = s->big_superblocks ? 5 : 4;
    // Superblocks, rounded up, from units of 4 pixels: 1920 pixels are 480 units and, at a shift
    // of 4, (480 + 15) >> 4 = 30 superblocks.
    uint32_t sb_cols = (mi_cols + (1u << shift) - 1) >> shift;
    uint32_t sb_rows = (mi_rows + (1u << shift) - 1) >> shift;
    int sb_size = shift + 2;
    uint32_t max_width_sb = 4096u >> sb_size;
    uint32_t max_area_sb = (4096u * 2304u) >> (2 * sb_size);
    // A tile may be at most 4096 pixels wide, so a wide picture starts above one column: 128
    // superblocks of 64 pixels give at least 1 here.
    int min_cols_log2 = tile_log2(max_width_sb, sb_cols);
    int max_cols_log2 = tile_log2(1, sb_cols < 64 ? sb_cols : 64);
    int max_rows_log2 = tile_log2(1, sb_rows < 64 ? sb_rows : 64);
    int min_log2 = tile_log2(max_area_sb, sb_rows * sb_cols);
    min_log2 = min_log2 > min_cols_log2 ? min_log2 : min_cols_log2;
    int cols_log2 = 0, rows_log2 = 0;
    if (bit(b)) {
        cols_log2 = min_cols_log2;
        // Each 1 doubles the columns and a 0 ends the run, but at the maximum no ending 0 is
        // coded, so the limit is tested before a bit is read.
        while (cols_log2 < max_cols_log2 && bit(b) && b->ok) {
            cols_log2++;
        }
        rows_log2 = min_log2 - cols_log2 > 0 ? min_log2 - cols_log2 : 0;
        while (rows_log2 < max_rows_log2 && bit(b) && b->ok) {
            rows_log2++;
        }
    } else {
        uint32_t widest = 0, start = 0, cols = 0;
        // Tiles of uneven size: each width is coded within what is left, so start does not pass
        // sb_cols and ns gets at least 1.
        while (start < sb_cols && b->ok) {
            uint32_t most = sb_cols - start < max_width_sb ? sb_cols - start : max_width_sb;
            uint32_t size = ns(b, most) + 1;
            widest = size > widest ? size : widest;
            start += size;
            cols++;
        }
        cols_log2 = tile_log2(1, cols);
        uint32_t area = min_log2 > 0 ? (sb_rows * sb_cols) >> (min_log2 + 1) : sb_rows * sb_cols;
        // The widest column limits how tall a tile may be, so the columns have to be read before
        // the rows.
        uint32_t max_height_sb = widest > 0 && area / widest > 1 ? area / widest : 1;
        uint32_t rows = 0;
        for (start = 0; start < sb_rows && b->ok; rows++) {
            uint32_t most = sb_rows - start < max_height_sb ? sb_rows - start : max_height_sb;
            start += ns(b, most) + 1;
        }
        rows_log2 = tile_log2(1, rows);
    }
    if (cols_log2 > 0 || rows_log2 > 0) {
        // Which tile's contexts are kept, in as many bits as number the tiles, and two bits for
        // the size of the tile length fields. A single tile has neither.
        skip(b, static_cast<uint64_t>(cols_log2 + rows_log2 + 2));
    }
}

// The frame header of a key frame, to its base_q_idx; whether it allows
// intra block copy, into intra_copy.
int av1_base_q(const av1_sequence *s, bits *b, int temporal, int spatial, bool *intra_copy)
{
    // The values a reduced header implies; such a header codes none of the fields in the block
    // below.
    bool show = true, resilient = true;
    if (!s->reduced) {
        if (bit(b)) {
            return -1;  // shows an earlier frame
        }
        if (read(b, 2) != 0) {
            return -1;  // not a key frame
        }
        show = bit(b) != 0;
        if (show && s->decoder_model && !s->equal_interval) {
            skip(b, static_cast<uint64_t>(s->presentation_bits));
        }
        if (!show) {
            bit(b);  // showable
            resilient = bit(b) != 0;
        }
    }
    bool no_cdf_update = bit(b) != 0;
    bool screen = s->screen_tools == 2 ? bit(b) != 0 : s->screen_tools != 0;
    if (screen && s->integer_mv == 2) {
        bit(b);
    }
    if (s->frame_ids) {
        skip(b, static_cast<uint64_t>(s->frame_id_bits));
    }
    bool size_override = !s->reduced && bit(b) != 0;
    skip(b, static_cast<uint64_t>(s->order_hint_bits));
    if (s->decoder_model && bit(b)) {
        for (int i = 0; i < s->operating_points; i++) {
            uint32_t idc = s->idc[i];
            // The removal time is coded only for operating points that include this unit's layers;
            // an idc of 0 includes all of them.
            bool in = idc == 0 || ((idc >> temporal & 1) && (idc >> (spatial + 8) & 1));
            if (s->model_for[i] && in) {
                skip(b, static_cast<uint64_t>(s->removal_bits));
            }
        }
    }
    // The order of the tests matters: the 8 refresh bits are coded, and so consumed, only for a
    // frame that is not shown.
    if (!show && read(b, 8) != 0xff && resilient) {
        skip(b, 8 * static_cast<uint64_t>(s->order_hint_bits));  // the references' order hints
    }
    uint32_t width = s->max_width, height = s->max_height;
    if (size_override) {
        width = read(b, s->width_bits) + 1;
        height = read(b, s->height_bits) + 1;
    }
    uint32_t upscaled = width;
    if (s->superres && bit(b)) {
        uint32_t denominator = read(b, 3) + 9;
        // The coded width before upscaling, rounded to nearest: 1920 with a denominator of 16
        // gives (15360 + 8) / 16 = 960.
        width = (upscaled * 8 + denominator / 2) / denominator;
    }
    if (bit(b)) {
        skip(b, 32);  // render size
    }
    // The bit is coded only with screen content tools on and no superres in effect; elsewhere
    // copying is off and nothing is read.
    bool copy = screen && upscaled == width && bit(b) != 0;
    if (!s->reduced && !no_cdf_update) {
        bit(b);  // no CDF update at the frame's end
    }
    // Sizes in units of 4 pixels, rounded up to whole 8 pixel blocks: a height of 1080 gives 2 *
    // 135 = 270.
    tile_info(b, s, 2 * ((width + 7) >> 3), 2 * ((height + 7) >> 3));
    int q = static_cast<int>(read(b, 8));
    *intra_copy = b->ok && copy;
    return b->ok ? q : -1;
}

// Walks the units (OBUs) in data, filling s from the first sequence header that reads whole, and
// returns at the first frame header met after it. s outlives the call, so a sequence found in one
// buffer serves the next.
int av1_quantizer(const unsigned char *data, size_t size, av1_sequence *s, bool *intra_copy)
{
    size_t at = 0;
    while (size - at >= 2) {
        int header = data[at];
        // 1 is a sequence header, 3 a frame header and 6 a whole frame, which begins with its
        // frame header.
        int type = header >> 3 & 15;
        bool extension = (header & 4) != 0;
        int temporal = 0, spatial = 0;
        size_t p = at + 1;
        if (extension) {
            temporal = data[p] >> 5;
            spatial = data[p] >> 3 & 3;
            p++;
        }
        // A unit without a size field runs to the end of the data.
        uint64_t length = size - p;
        if (header & 2) {
            size_t used = 0;
            length = leb128(data + p, size - p, &used);
            if (used == 0) {
                return -1;
            }
            p += used;
        }
        // Clamping keeps the reader inside the buffer and still lets a frame that was cut off be
        // read from its start. It also brings the walk to its end, as at then becomes size.
        if (p > size || length > size - p) {
            length = size - p;  // the head of a longer unit
        }
        bits b = {data + p, static_cast<size_t>(length), 0, true};
        if (type == 1 && !s->have) {
            read_sequence(s, &b);
        } else if ((type == 3 || type == 6) && s->have) {
            return av1_base_q(s, &b, temporal, spatial, intra_copy);
        }
        at = p + static_cast<size_t>(length);
    }
    return -1;
}

}  // namespace

namespace tessel_internal {

int heif_coded_quantizer(const heif_meta *meta, const heif_item *item, bool avif)
{
    bool intra_copy = false;
    return heif_coded_av1_quantizer(meta, item, avif, &intra_copy);
}

int heif_coded_av1_quantizer(const heif_meta *meta, const heif_item *item, bool avif, bool *intra_copy)
{
    *intra_copy = false;
    if (item == nullptr) {
        return -1;
    }
    // One block of two halves: the first takes the start of the item's data, the second is the
    // scratch that unescape writes to.
    unsigned char *head = static_cast<unsigned char *>(std::malloc(2 * head_bytes_max));
    if (head == nullptr) {
        img_error("Out of memory for the HEIF image");
    }
    size_t got = heif_meta_item_data(meta, item, head, head_bytes_max);
    int q = -1;
    if (avif) {
        av1_sequence s = {};
        size_t n = 0;
        const unsigned char *av1c = heif_meta_property(meta, item, "av1C", &n);
        if (av1c != nullptr && n > 4) {
            // Called for the sequence header it may leave in s; the result is dropped, since the
            // quantizer wanted is that of the item's own data.
            av1_quantizer(av1c + 4, n - 4, &s, intra_copy);
        }
        q = av1_quantizer(head, got, &s, intra_copy);
    } else {
        q = hevc_quantizer(meta, item, head, got, head + head_bytes_max);
    }
    std::free(head);
    return q;
}

}  // namespace tessel_internal

namespace tessel_internal {

// Sums the lengths as the extents state them, without checking them against the file's size; a
// null item gives 0.
uint64_t heif_coded_bytes(const heif_meta *meta, const heif_item *item)
{
    uint64_t all = 0;
    for (int e = 0; item != nullptr && e < item->extent_count; e++) {
        all += meta->extents[item->first_extent + e].length;
    }
    return all;
}

// Reads the grid's layout from its item data and its tiles from the dimg references, whose order
// is row by row. A return of 0 may come after some parts were written, so only the count tells
// what is valid.
int heif_coded_tiles(const heif_meta *meta, heif_coded_part *parts, int most)
{
    const heif_item *grid = heif_meta_item(meta, meta->primary);
    unsigned char head[12];
    if (grid == nullptr || std::memcmp(grid->type, "grid", 4) != 0 || heif_meta_item_data(meta, grid, head, 12) < 8) {
        return 0;
    }
    // Both counts are stored less one, so a grid has 1 to 256 of each.
    int rows = head[2] + 1, columns = head[3] + 1;
    bool wide = (head[1] & 1) != 0;
    uint32_t width = wide ? heif_be32(head + 4) : static_cast<uint32_t>(head[4] << 8 | head[5]);
    uint32_t height = wide ? heif_be32(head + 8) : static_cast<uint32_t>(head[6] << 8 | head[7]);
    int count = 0;
    const heif_item *first = nullptr;
    for (int i = 0; i < meta->reference_count; i++) {
        const heif_reference &r = meta->references[i];
        if (r.from == grid->id && std::strcmp(r.type, "dimg") == 0) {
            // Counts the tiles and keeps the first, whose size stands for all of them below.
            first = count++ == 0 ? heif_meta_item(meta, r.to) : first;
        }
    }
    size_t n = 0;
    const unsigned char *ispe = first != nullptr ? heif_meta_property(meta, first, "ispe", &n) : nullptr;
    if (count != rows * columns || ispe == nullptr || n < 12) {
        return 0;
    }
    uint32_t tile_width = heif_be32(ispe + 4), tile_height = heif_be32(ispe + 8);
    // Tiles wholly inside the canvas, spread evenly over the grid.
    int whole_columns = tile_width == 0 ? 0 : static_cast<int>(width / tile_width);
    int whole_rows = tile_height == 0 ? 0 : static_cast<int>(height / tile_height);
    // The last row and column may reach past the canvas; a 1000 pixel width over 4 columns of 256
    // has 3 whole ones.
    whole_columns = whole_columns < columns ? whole_columns : columns;
    whole_rows = whole_rows < rows ? whole_rows : rows;
    int whole = whole_columns * whole_rows;
    int got = whole < most ? whole : most;
    for (int k = 0; k < got; k++) {
        // Takes the middle of each of got equal shares: 12 whole tiles and 4 wanted give 1, 4, 7
        // and 10. t numbers the whole tiles only, hence the division by whole_columns and not
        // columns.
        int t = (2 * k + 1) * whole / (2 * got);
        int row = t / whole_columns, column = t % whole_columns;
        const heif_item *tile = nullptr;
        for (int i = 0, seen = 0; i < meta->reference_count && tile == nullptr; i++) {
            const heif_reference &r = meta->references[i];
            // seen goes up only on the grid's own tile references, as it is tested last, so it
            // counts places in the full grid, partly covered tiles included.
            if (r.from == grid->id && std::strcmp(r.type, "dimg") == 0 && seen++ == row * columns + column) {
                tile = heif_meta_item(meta, r.to);
            }
        }
        // Only tiles stored directly in the file are reported. The limit on the sides keeps the
        // positions within int: at most 255 * 65536.
        if (tile == nullptr || tile->construction != 0 || tile_width > 65536 || tile_height > 65536) {
            return 0;
        }
        parts[k] = {static_cast<int>(static_cast<uint32_t>(column) * tile_width),
                    static_cast<int>(static_cast<uint32_t>(row) * tile_height), static_cast<int>(tile_width),
                    static_cast<int>(tile_height), heif_coded_bytes(meta, tile)};
    }
    return got;
}

}  // namespace tessel_internal
