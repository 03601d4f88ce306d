// The quantizer of a lossy codestream's first frame: its global scale and LF
// quantizer, with the frame header's fields that libjxl's encoder sets from
// the distance. Read by walking the headers bit by bit to the frame's LF
// global section, and past the frame's patches, whose entropy-coded stream
// is decoded as far as skipping it needs; anything this reader does not
// follow (an ICC profile or a permuted table of contents, entropy-coded
// before the frame; splines) makes it give up, never guess.
#include "tessel/formats/jxl/bits.h"
#include "tessel/formats/jxl/codec.h"

#include <cstdlib>
#include <cstring>

namespace tessel_internal {

namespace {

using namespace jxl_stream;

uint64_t read_u64(bit_reader *b)
{
    switch (read_bits(b, 2)) {
    case 0:
        return 0;
    case 1:
        return 1 + read_bits(b, 4);
    case 2:
        return 17 + read_bits(b, 8);
    default:
        break;
    }
    uint64_t value = read_bits(b, 12);
    for (unsigned shift = 12; !b->failed && read_bool(b);) {
        if (shift == 60) {
            value |= static_cast<uint64_t>(read_bits(b, 4)) << 60;
            break;
        }
        value |= static_cast<uint64_t>(read_bits(b, 8)) << shift;
        shift += 8;
    }
    return value;
}

uint32_t read_enum(bit_reader *b)
{
    return read_u32(b, val(0), val(1), bits(4, 2), bits(6, 18));
}

// A bundle's extensions: which ones, each one's size in bits, then their
// bits, none of which this reader needs.
void skip_extensions(bit_reader *b)
{
    uint64_t which = read_u64(b);
    uint64_t total = 0;
    for (int i = 0; i < 64 && !b->failed; i++) {
        if ((which >> i) & 1) {
            uint64_t n = read_u64(b);
            if (n > bits_left(b) || total > bits_left(b) - n) {
                b->failed = true;
                return;
            }
            total += n;
        }
    }
    skip_bits(b, total);
}

uint32_t width_of_ratio(uint32_t ratio, uint32_t height)
{
    static const uint32_t num[8] = {0, 1, 12, 4, 3, 16, 5, 2};
    static const uint32_t den[8] = {1, 1, 10, 3, 2, 9, 4, 1};
    uint64_t w = static_cast<uint64_t>(height) * num[ratio & 7] / den[ratio & 7];
    return w > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(w);
}

void read_size(bit_reader *b, uint32_t *width, uint32_t *height)
{
    const u32_choice c0 = bits(9, 1), c1 = bits(13, 1), c2 = bits(18, 1), c3 = bits(30, 1);
    bool div8 = read_bool(b);
    *height = div8 ? (1 + read_bits(b, 5)) * 8 : read_u32(b, c0, c1, c2, c3);
    uint32_t ratio = read_bits(b, 3);
    if (ratio != 0) {
        *width = width_of_ratio(ratio, *height);
    } else {
        *width = div8 ? (1 + read_bits(b, 5)) * 8 : read_u32(b, c0, c1, c2, c3);
    }
}

void read_preview_size(bit_reader *b, uint32_t *width, uint32_t *height)
{
    const u32_choice d0 = val(16), d1 = val(32), d2 = bits(5, 1), d3 = bits(9, 33);
    const u32_choice c0 = bits(6, 1), c1 = bits(8, 65), c2 = bits(10, 321), c3 = bits(12, 1345);
    bool div8 = read_bool(b);
    *height = div8 ? read_u32(b, d0, d1, d2, d3) * 8 : read_u32(b, c0, c1, c2, c3);
    uint32_t ratio = read_bits(b, 3);
    if (ratio != 0) {
        *width = width_of_ratio(ratio, *height);
    } else {
        *width = div8 ? read_u32(b, d0, d1, d2, d3) * 8 : read_u32(b, c0, c1, c2, c3);
    }
}

void skip_bit_depth(bit_reader *b)
{
    if (read_bool(b)) { // floating point
        read_u32(b, val(32), val(16), val(24), bits(6, 1));
        read_bits(b, 4);
    } else {
        read_u32(b, val(8), val(10), val(12), bits(6, 1));
    }
}

void skip_extra_channel(bit_reader *b)
{
    if (read_bool(b)) { // a plain alpha
        return;
    }
    uint32_t type = read_enum(b);
    skip_bit_depth(b);
    read_u32(b, val(0), val(3), val(4), bits(3, 1)); // dimension shift
    uint32_t name = read_u32(b, val(0), bits(4), bits(5, 16), bits(10, 48));
    skip_bits(b, 8ull * name);
    if (type == 0) {
        read_bool(b); // alpha associated
    } else if (type == 2) {
        skip_f16(b, 4); // spot color and solidity
    } else if (type == 5) {
        read_u32(b, val(1), bits(2), bits(4, 3), bits(8, 19)); // color filter array channel
    }
}

void skip_custom_xy(bit_reader *b)
{
    for (int i = 0; i < 2; i++) {
        read_u32(b, bits(19), bits(19, 524288), bits(20, 1048576), bits(21, 2097152));
    }
}

// The color encoding; true where it says an ICC profile follows.
bool read_color_encoding(bit_reader *b)
{
    if (read_bool(b)) { // all default
        return false;
    }
    bool want_icc = read_bool(b);
    uint32_t space = read_enum(b);
    if (want_icc) {
        return true;
    }
    constexpr uint32_t gray = 1;
    constexpr uint32_t xyb = 2;
    constexpr uint32_t custom = 2;
    if (space != xyb && read_enum(b) == custom) { // white point
        skip_custom_xy(b);
    }
    if (space != xyb && space != gray && read_enum(b) == custom) { // primaries
        for (int i = 0; i < 3; i++) {
            skip_custom_xy(b);
        }
    }
    if (space != xyb) { // the transfer function, implied for XYB
        if (read_bool(b)) {
            read_bits(b, 24); // gamma
        } else {
            read_enum(b);
        }
    }
    read_enum(b); // rendering intent
    return false;
}

// What the frames' headers need from the image header.
struct image_header {
    uint32_t width;
    uint32_t height;
    uint32_t preview_width;
    uint32_t preview_height;
    bool have_preview;
    bool have_animation;
    bool have_timecodes;
    bool xyb;
    uint32_t extra_channels;
};

// The size, the image metadata and the custom transform data; false where
// an ICC profile follows (entropy-coded) or the bits run out.
bool read_image_header(bit_reader *b, image_header *h)
{
    if (read_bits(b, 8) != 0xff || read_bits(b, 8) != 0x0a) {
        return false;
    }
    read_size(b, &h->width, &h->height);
    h->xyb = true;
    bool want_icc = false;
    if (!read_bool(b)) { // not all default
        bool extra_fields = read_bool(b);
        if (extra_fields) {
            read_bits(b, 3); // orientation
            if (read_bool(b)) {
                uint32_t w;
                uint32_t hh;
                read_size(b, &w, &hh); // intrinsic size
            }
            h->have_preview = read_bool(b);
            if (h->have_preview) {
                read_preview_size(b, &h->preview_width, &h->preview_height);
            }
            h->have_animation = read_bool(b);
            if (h->have_animation) {
                read_u32(b, val(100), val(1000), bits(10, 1), bits(30, 1));
                read_u32(b, val(1), val(1001), bits(8, 1), bits(10, 1));
                read_u32(b, val(0), bits(3), bits(16), bits(32));
                h->have_timecodes = read_bool(b);
            }
        }
        skip_bit_depth(b);
        read_bool(b); // modular 16-bit buffers
        h->extra_channels = read_u32(b, val(0), val(1), bits(4, 2), bits(12, 1));
        for (uint32_t i = 0; i < h->extra_channels && !b->failed; i++) {
            skip_extra_channel(b);
        }
        h->xyb = read_bool(b);
        want_icc = read_color_encoding(b);
        if (extra_fields && !read_bool(b)) { // tone mapping, not all default
            skip_f16(b, 2);
            read_bool(b);
            skip_f16(b, 1);
        }
        skip_extensions(b);
    }
    if (!read_bool(b)) { // custom transform data, not all default
        if (h->xyb && !read_bool(b)) {
            skip_f16(b, 16); // opsin inverse matrix, biases
        }
        uint32_t weights = read_bits(b, 3);
        skip_f16(b, (weights & 1 ? 15 : 0) + (weights & 2 ? 55 : 0) + (weights & 4 ? 210 : 0));
    }
    return !want_icc && !b->failed;
}

// A frame's header, as far as finding its sections and the quantizer needs.
struct frame_header {
    uint32_t type; // 0 regular, 1 LF, 2 reference only, 3 skip progressive
    bool modular;
    uint64_t flags;
    uint32_t upsampling;
    uint32_t group_shift;
    uint32_t x_qm_scale;
    uint32_t b_qm_scale;
    uint32_t passes;
    uint32_t lf_level;
    bool gaborish;
    uint32_t epf_iters;
    uint64_t width; // in samples coded
    uint64_t height;
};

constexpr uint64_t flag_noise = 1;
constexpr uint64_t flag_patches = 2;
constexpr uint64_t flag_splines = 16;
constexpr uint64_t flag_lf_frame = 32;

// A blending info; its mode.
uint32_t read_blending(bit_reader *b, bool extra_channels, bool partial)
{
    uint32_t mode = read_u32(b, val(0), val(1), val(2), bits(2, 3));
    bool alpha = mode == 2 || mode == 3;
    if (extra_channels && alpha) {
        read_u32(b, val(0), val(1), val(2), bits(3, 3)); // alpha channel
    }
    if ((extra_channels && alpha) || mode == 4) {
        read_bool(b); // clamp
    }
    if (mode != 0 || partial) {
        read_bits(b, 2); // source
    }
    return mode;
}

void read_loop_filter(bit_reader *b, frame_header *f)
{
    f->gaborish = true;
    f->epf_iters = 2;
    if (read_bool(b)) { // all default
        return;
    }
    f->gaborish = read_bool(b);
    if (f->gaborish && read_bool(b)) {
        skip_f16(b, 6); // custom weights
    }
    f->epf_iters = read_bits(b, 2);
    if (f->epf_iters > 0) {
        if (!f->modular && read_bool(b)) {
            skip_f16(b, 8); // sharpness table
        }
        if (read_bool(b)) {
            skip_f16(b, 5); // channel scales, zero flushes
        }
        if (read_bool(b)) {
            skip_f16(b, f->modular ? 3 : 4); // sigmas
        }
        if (f->modular) {
            skip_f16(b, 1);
        }
    }
    skip_extensions(b);
}

void read_frame_header(bit_reader *b, const image_header *h, bool preview, frame_header *f)
{
    *f = {};
    f->upsampling = 1;
    f->group_shift = 1;
    f->x_qm_scale = 3;
    f->b_qm_scale = 2;
    f->passes = 1;
    f->gaborish = true;
    f->epf_iters = 2;
    uint64_t image_width = preview ? h->preview_width : h->width;
    uint64_t image_height = preview ? h->preview_height : h->height;
    f->width = image_width;
    f->height = image_height;
    if (read_bool(b)) { // all default
        return;
    }
    f->type = read_bits(b, 2);
    f->modular = read_bool(b);
    f->flags = read_u64(b);
    bool ycbcr = !h->xyb && read_bool(b);
    if ((f->flags & flag_lf_frame) == 0) {
        if (ycbcr) {
            read_bits(b, 6); // chroma subsampling
        }
        f->upsampling = 1u << read_bits(b, 2);
        for (uint32_t i = 0; i < h->extra_channels && !b->failed; i++) {
            read_bits(b, 2);
        }
    }
    if (f->modular) {
        f->group_shift = read_bits(b, 2);
    }
    if (h->xyb && !f->modular) {
        f->x_qm_scale = read_bits(b, 3);
        f->b_qm_scale = read_bits(b, 3);
    }
    if (f->type != 2) {
        f->passes = read_u32(b, val(1), val(2), val(3), bits(3, 4));
        if (f->passes != 1) {
            uint32_t downsamples = read_u32(b, val(0), val(1), val(2), bits(1, 3));
            skip_bits(b, 2ull * (f->passes - 1)); // shifts
            for (uint32_t i = 0; i < downsamples && !b->failed; i++) {
                read_bits(b, 2); // factor
            }
            for (uint32_t i = 0; i < downsamples && !b->failed; i++) {
                read_u32(b, val(0), val(1), val(2), bits(3)); // last pass
            }
        }
    }
    if (f->type == 1) {
        f->lf_level = 1 + read_bits(b, 2);
    }
    bool partial = false;
    if (f->type != 1 && read_bool(b)) { // a crop
        const u32_choice c0 = bits(8), c1 = bits(11, 256), c2 = bits(14, 2304), c3 = bits(30, 18688);
        int64_t x0 = 0;
        int64_t y0 = 0;
        if (f->type != 2) {
            uint32_t ux = read_u32(b, c0, c1, c2, c3);
            uint32_t uy = read_u32(b, c0, c1, c2, c3);
            x0 = ux & 1 ? -static_cast<int64_t>(ux / 2) - 1 : static_cast<int64_t>(ux / 2);
            y0 = uy & 1 ? -static_cast<int64_t>(uy / 2) - 1 : static_cast<int64_t>(uy / 2);
        }
        f->width = read_u32(b, c0, c1, c2, c3);
        f->height = read_u32(b, c0, c1, c2, c3);
        if (f->type == 0 || f->type == 3) {
            partial = x0 > 0 || y0 > 0 || x0 + static_cast<int64_t>(f->width) < static_cast<int64_t>(image_width) ||
                      y0 + static_cast<int64_t>(f->height) < static_cast<int64_t>(image_height);
        }
    }
    bool is_last = f->type == 0;
    uint32_t mode = 0;
    uint32_t duration = 0;
    if (f->type == 0 || f->type == 3) {
        mode = read_blending(b, h->extra_channels > 0, partial);
        for (uint32_t i = 0; i < h->extra_channels && !b->failed; i++) {
            read_blending(b, true, partial);
        }
        if (h->have_animation) {
            duration = read_u32(b, val(0), val(1), bits(8), bits(32));
            if (h->have_timecodes) {
                read_bits(b, 32);
            }
        }
        is_last = read_bool(b);
    }
    uint32_t save_as = 0;
    if (f->type != 1 && !is_last) {
        save_as = read_bits(b, 2);
    }
    if (f->type != 1) {
        bool referenced = !is_last && (duration == 0 || save_as != 0);
        if ((referenced && mode == 0 && !partial && (f->type == 0 || f->type == 3)) || f->type == 2) {
            read_bool(b); // saved before the color transform
        }
    }
    uint32_t name = read_u32(b, val(0), bits(4), bits(5, 16), bits(10, 48));
    skip_bits(b, 8ull * name);
    read_loop_filter(b, f);
    skip_extensions(b);
    if (f->lf_level > 0) {
        uint64_t div = uint64_t{1} << (3 * f->lf_level);
        f->width = (f->width + div - 1) / div;
        f->height = (f->height + div - 1) / div;
    }
}

void to_byte(bit_reader *b)
{
    skip_bits(b, (8 - b->at % 8) % 8);
}

// The table of contents: where the first section starts (in bytes), and
// the frame's size after it. False where it is permuted (entropy-coded).
bool read_toc(bit_reader *b, const frame_header *f, size_t *start, uint64_t *total)
{
    uint64_t group = uint64_t{128} << f->group_shift;
    uint64_t width = (f->width + f->upsampling - 1) / f->upsampling;
    uint64_t height = (f->height + f->upsampling - 1) / f->upsampling;
    uint64_t groups = ((width + group - 1) / group) * ((height + group - 1) / group);
    uint64_t lf_groups = ((width + 8 * group - 1) / (8 * group)) * ((height + 8 * group - 1) / (8 * group));
    // Each entry takes at least 12 bits: more than the rest could hold is damage.
    uint64_t most = bits_left(b) / 12;
    if (groups > most || f->passes > most || groups * f->passes > most) {
        return false;
    }
    uint64_t entries = groups == 1 && f->passes == 1 ? 1 : 2 + lf_groups + groups * f->passes;
    if (read_bool(b)) { // permuted
        return false;
    }
    to_byte(b);
    *total = 0;
    for (uint64_t i = 0; i < entries && !b->failed; i++) {
        *total += read_u32(b, bits(10), bits(14, 1024), bits(22, 17408), bits(30, 4211712));
    }
    to_byte(b);
    *start = static_cast<size_t>(b->at / 8);
    return !b->failed;
}

} // namespace

bool jxl_read_quantizer(const unsigned char *code, size_t size, jxl_quantizer *out)
{
    bit_reader b = {code, size, 0, false};
    image_header h = {};
    if (!read_image_header(&b, &h) || !h.xyb) {
        return false;
    }
    to_byte(&b);
    // The preview, frames of other kinds, and the parts of a progressive
    // frame before the first regular one, skipped by their sizes.
    constexpr int frames_max = 1024;
    for (int n = 0; n < frames_max && !b.failed; n++) {
        frame_header f;
        read_frame_header(&b, &h, n == 0 && h.have_preview, &f);
        size_t start = 0;
        uint64_t total = 0;
        if (b.failed || !read_toc(&b, &f, &start, &total) || total > size - start) {
            return false;
        }
        if (f.type == 0 && !(n == 0 && h.have_preview)) {
            if (f.modular) {
                return false;
            }
            *out = {};
            out->x_qm_scale = f.x_qm_scale;
            out->b_qm_scale = f.b_qm_scale;
            out->epf_iters = f.epf_iters;
            out->gaborish = f.gaborish;
            out->noise = (f.flags & flag_noise) != 0;
            out->patches = (f.flags & flag_patches) != 0;
            out->lf_frame = (f.flags & flag_lf_frame) != 0;
            out->passes = f.passes;
            b.at = static_cast<uint64_t>(start) * 8;
            if ((f.flags & flag_splines) != 0 || ((f.flags & flag_patches) != 0 && !skip_patches(&b, h.extra_channels))) {
                return true; // the quantizer lies beyond them
            }
            if (out->noise) {
                skip_bits(&b, 80);
            }
            if (!read_bool(&b)) {
                skip_f16(&b, 3); // LF channel dequantization
            }
            uint32_t scale = read_u32(&b, bits(11, 1), bits(11, 2049), bits(12, 4097), bits(16, 8193));
            uint32_t quant_lf = read_u32(&b, val(16), bits(5, 1), bits(8, 1), bits(16, 1));
            if (!b.failed) {
                out->has_scale = true;
                out->global_scale = scale;
                out->quant_lf = quant_lf;
            }
            return true;
        }
        b.at = (static_cast<uint64_t>(start) + total) * 8;
    }
    return false;
}

bool jxl_read_file_quantizer(const unsigned char *file, size_t size, const jxl_box *boxes, size_t count,
                             jxl_quantizer *out)
{
    if (boxes == nullptr) {
        return jxl_read_quantizer(file, size, out);
    }
    // One codestream box is read where it lies; parts are joined first.
    for (size_t i = 0; i < count; i++) {
        if (std::strcmp(boxes[i].type, "jxlc") == 0) {
            return jxl_read_quantizer(file + boxes[i].offset + boxes[i].header, boxes[i].size - boxes[i].header, out);
        }
    }
    size_t code_size = 0;
    unsigned char *code = jxl_codestream_of(file, size, boxes, count, &code_size);
    bool ok = jxl_read_quantizer(code, code_size, out);
    std::free(code);
    return ok;
}

} // namespace tessel_internal
