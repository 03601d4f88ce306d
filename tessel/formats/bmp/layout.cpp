// A DIB header as read, and an uncompressed row's bytes to samples and back:
// palette indices of 1 to 8 bits, 24-bit BGR, 32-bit BGRX and bit fields.
#include "tessel/formats/bmp/codec.h"

#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) && !defined(TESSEL_PORTABLE)
// Compiles in the vector routines; whether they run is still decided at run time through
// have_avx2.
#define TESSEL_BMP_AVX2 1
#include <immintrin.h>
#endif

namespace tessel_internal {

namespace {

// A mask's lowest set bit and its width; false unless its bits are one run.
bool contiguous(uint32_t mask, uint32_t *shift, uint32_t *bits)
{
    *shift = 0;
    *bits = 0;
    // A mask of 0 passes here with a width of 0, so read_masks has to test for it separately.
    if (mask == 0) {
        return true;
    }
    *shift = static_cast<uint32_t>(__builtin_ctz(mask));
    uint32_t run = mask >> *shift;
    // A run of ones starting at bit 0 shares no bit with its successor: 0xf800 shifts down to
    // 0x1f, and 0x1f & 0x20 is 0. A mask with a gap, such as 5, leaves 5 & 6 = 4 and is refused.
    if ((run & (run + 1)) != 0) {
        return false;
    }
    *bits = static_cast<uint32_t>(__builtin_popcount(mask));
    return true;
}

// Checks each mask and fills in the layout's shifts, widths, field count, depth, largest sample
// and unclaimed bits. It needs l->bits set beforehand, and it overwrites the depth, fields and
// max_sample that parse_dib sets as defaults, so it must run after them.
void read_masks(bmp_layout *l, const unsigned char *dib, size_t available, const char *name, uint32_t count)
{
    static const char *const field_names[4] = {"red", "green", "blue", "alpha"};
    if (DIB_MASKS + 4 * count > available) {
        img_error("The %s has bit fields whose masks run past the offset to the pixels", name);
    }
    uint32_t all = 0;
    uint32_t widest = 0;
    uint32_t limit = l->bits == 16 ? 0xffffu : 0xffffffffu;
    for (uint32_t f = 0; f < count; f++) {
        uint32_t mask = le32(dib + DIB_MASKS + 4 * f);
        // A zero alpha mask means there is no alpha. Leaving the loop here keeps l->fields at 3,
        // whereas a zero red, green or blue mask is an error below.
        if (f == 3 && mask == 0) {
            break;
        }
        if (!contiguous(mask, &l->shift[f], &l->field_bits[f]) || mask == 0 || (mask & ~limit) != 0) {
            img_error("The %s's %s mask 0x%08x is not one run of bits within its %u-bit pixels", name,
                      field_names[f], mask, l->bits);
        }
        // With overlapping masks, pack_fields would OR two samples into the same bits and neither
        // could be read back.
        if ((mask & all) != 0) {
            img_error("The %s's %s mask 0x%08x overlaps another", name, field_names[f], mask);
        }
        // The limit also bounds the tables of scale_start, which have an entry for each value of a
        // field or sample, to 65536 entries.
        if (l->field_bits[f] > 16) {
            img_error("The %s's %s mask 0x%08x is wider than the 16 bits a sample may have", name,
                      field_names[f], mask);
        }
        l->masks[f] = mask;
        all |= mask;
        widest = l->field_bits[f] > widest ? l->field_bits[f] : widest;
        l->fields = f + 1;
    }
    // Bits that no mask claims are remembered so that pack_fields can carry them over from the
    // original row. Three 5-bit fields in the low 15 bits of a 16-bit pixel leave 0x8000.
    l->unused_bits = ~all & limit;
    l->depth = l->fields;
    // All channels share the range of the widest field. With fields of 5, 6 and 5 bits the largest
    // sample is 63, and the 5-bit fields are scaled to it through the tables of scale_start.
    l->max_sample = (img_sample{1} << widest) - 1;
}

}  // namespace

// Fills the layout from the header at dib, where available is the number of bytes from there to
// the pixels. At least 4 bytes must be readable, as the size field is read before it can be
// compared with available. Each unsupported or inconsistent value ends in img_error, so later code
// can rely on a nonzero width and height and a known pairing of depth and compression.
void parse_dib(const unsigned char *dib, size_t available, bmp_layout *l, const char *name, bool icon)
{
    *l = bmp_layout{};
    uint32_t size = le32(dib);
    l->header_size = size;
    // Besides the fixed sizes, any size from 16 to 64 is taken as an OS/2 header, which may be cut
    // short after any of its fields.
    if (size != 12 && size != 40 && size != 52 && size != 56 && size != 108 && size != 124 &&
        (size < 16 || size > 64)) {
        img_error("The %s has a header of %u bytes, which no BMP has", name, size);
    }
    if (size > available) {
        img_error("The %s's header of %u bytes runs past the offset to the pixels", name, size);
    }
    l->core = size == 12;
    l->os2 = size != 12 && size != 40 && size != 52 && size != 56 && size != 108 && size != 124;
    // Held in 64 bits so that the unsigned 16-bit and the signed 32-bit heights both fit and
    // negating one cannot overflow.
    int64_t height = 0;
    uint32_t planes = 0;
    // The 12-byte header has unsigned 16-bit sizes, so its rows are never top-down, and no
    // compression field, so that stays at its initial value. Its palette entries have 3 bytes, not
    // 4.
    if (l->core) {
        l->width = le16(dib + 4);
        height = le16(dib + 6);
        planes = le16(dib + 8);
        l->bits = le16(dib + CORE_BITS);
        l->entry_bytes = 3;
    } else {
        int32_t width = static_cast<int32_t>(le32(dib + 4));
        height = static_cast<int32_t>(le32(dib + 8));
        planes = le16(dib + 12);
        l->bits = le16(dib + DIB_BITS);
        // A short OS/2 header may end before these fields. They then count as 0, as the bytes at
        // those places would already belong to what follows the header.
        l->compression = size >= 20 ? le32(dib + DIB_COMPRESSION) : 0;
        l->size_image = size >= 24 ? le32(dib + DIB_SIZE_IMAGE) : 0;
        l->entry_bytes = 4;
        if (width <= 0) {
            img_error("The %s has a width of %d", name, width);
        }
        l->width = static_cast<uint32_t>(width);
    }
    if (l->width == 0) {
        img_error("The %s has a width of 0", name);
    }
    if (height == 0 || height == INT32_MIN) {
        img_error("The %s has a height of %lld", name, static_cast<long long>(height));
    }
    // A negative height marks rows stored from the top down; the sign is kept here and l->height
    // holds only the count.
    l->top_down = height < 0;
    l->height = static_cast<uint32_t>(height < 0 ? -height : height);
    // An icon's height counts the rows of the picture and of its one-bit mask together, so a
    // stored 64 means 32 rows of picture.
    if (icon) {
        if (l->top_down || l->height % 2 != 0) {
            img_error("The %s's height of %lld is not twice its rows, as an icon's is", name,
                      static_cast<long long>(height));
        }
        l->height /= 2;
    }
    if (planes != 1) {
        img_error("The %s has %u planes, not 1", name, planes);
    }
    // OS/2 gives compressions 3 and 4 other meanings than Windows does, where they are bit fields
    // and JPEG. These tests must come before the ones below, or such a file would be taken for, or
    // reported as, the wrong kind.
    if (l->os2 && l->compression == 3) {
        img_error("The %s is coded in OS/2's Huffman 1-D, which is not read", name);
    }
    if (l->os2 && l->compression == 4) {
        img_error("The %s is coded in OS/2's RLE24, which is not read", name);
    }
    if (l->compression == BMP_JPEG || l->compression == BMP_PNG) {
        img_error("The %s holds a %s picture, a printer's BMP, which is not read", name,
                  l->compression == BMP_JPEG ? "JPEG" : "PNG");
    }
    bool fields = l->compression == BMP_BITFIELDS || l->compression == BMP_ALPHABITFIELDS;
    // Depth and compression are accepted only as pairs: plain rows at seven depths, each
    // run-length code at its own depth, and bit fields at 16 or 32 bits.
    bool kinds = (l->compression == BMP_RGB && (l->bits == 1 || l->bits == 2 || l->bits == 4 || l->bits == 8 ||
                                                 l->bits == 16 || l->bits == 24 || l->bits == 32)) ||
                 (l->compression == BMP_RLE8 && l->bits == 8) || (l->compression == BMP_RLE4 && l->bits == 4) ||
                 (fields && (l->bits == 16 || l->bits == 32));
    if (!kinds || (l->core && l->bits > 24)) {
        img_error("The %s has %u bits a pixel with compression %u, which is not a kind BMP has", name, l->bits,
                  l->compression);
    }
    bool rle = l->compression == BMP_RLE8 || l->compression == BMP_RLE4;
    // The decoder in rle.cpp moves only forward through rows in the order they are stored.
    if (rle && l->top_down) {
        img_error("The %s is run-length coded and top-down, which BMP does not allow", name);
    }
    if (rle && icon) {
        img_error("The %s is run-length coded, which an icon's picture may not be", name);
    }
    // Rows are padded to 4 bytes; the width is at most 2^31 - 1.
    l->row_bytes = (uint64_t{l->width} * l->bits + 31) / 32 * 4;
    // The palette follows the header directly, unless masks after a 40-byte header push it further
    // on.
    l->palette_at = l->header_size;
    // These values hold for palette, 24-bit and plain 32-bit pictures. Where there are masks,
    // read_masks replaces them.
    l->depth = 3;
    l->max_sample = 255;
    l->fields = 3;
    if (fields) {
        // A 40-byte header is followed by the masks; the longer ones hold them.
        uint32_t count = l->compression == BMP_ALPHABITFIELDS || size >= 56 ? 4 : 3;
        // The masks take 12 or 16 bytes between the header and any palette. In longer headers they
        // lie at the same offset but inside the header, so read_masks needs no case for it.
        if (size == 40) {
            l->palette_at += 4 * count;
        }
        read_masks(l, dib, available, name, count);
    } else if (l->bits == 16) {
        static const unsigned char five[12] = {0x00, 0x7c, 0, 0, 0xe0, 0x03, 0, 0, 0x1f, 0, 0, 0};
        // A 16-bit picture without masks of its own gets fixed ones, laid out as if they followed
        // a header. Going through read_masks gives it the same layout fields as a bit-field
        // picture, so expand_fields and pack_fields handle both.
        unsigned char copy[DIB_MASKS + 12] = {};
        std::memcpy(copy + DIB_MASKS, five, sizeof five);
        l->bits = 16;
        read_masks(l, copy, sizeof copy, name, 3);
    } else if (l->bits == 32) {
        // The top byte of a plain 32-bit pixel holds no color.
        l->unused_bits = 0xff000000u;
    }
    uint32_t used = !l->core && size >= 36 ? le32(dib + DIB_COLORS_USED) : 0;
    if (l->bits <= 8) {
        uint32_t full = uint32_t{1} << l->bits;
        // A count of 0 or one too large for the depth means a full palette: at 4 bits, 10 gives 10
        // entries, while 0 and 300 both give 16.
        l->palette_entries = used != 0 && used < full ? used : full;
        uint64_t end = l->palette_at + uint64_t{l->palette_entries} * l->entry_bytes;
        if (end > available) {
            img_error("The %s's palette of %u entries runs past the offset to the pixels", name,
                      l->palette_entries);
        }
        for (uint32_t i = 0; i < l->palette_entries; i++) {
            const unsigned char *e = dib + l->palette_at + i * l->entry_bytes;
            // The file stores blue, green, red; a color is kept with red in the low byte. The
            // bytes 0x10 0x20 0x30 become 0x102030, with the top byte 0. A fourth byte in the
            // entry is not read.
            l->colors[i] = static_cast<uint32_t>(e[2] | e[1] << 8 | e[0] << 16);
        }
    }
}

// Writes colors back in the packing parse_dib made, into a header with the same layout. The fourth
// byte of a 4-byte entry is left as it is in dib.
void put_palette(const bmp_layout *l, const uint32_t *colors, unsigned char *dib)
{
    for (uint32_t i = 0; i < l->palette_entries; i++) {
        unsigned char *e = dib + l->palette_at + i * l->entry_bytes;
        e[2] = static_cast<unsigned char>(colors[i]);
        e[1] = static_cast<unsigned char>(colors[i] >> 8);
        e[0] = static_cast<unsigned char>(colors[i] >> 16);
    }
}

namespace {

// BGR to RGB and back, the loops every 24-bit row takes. The portable
// ones are plain; with AVX2, eight pixels at a time move through byte
// shuffles, as the compiler does not vectorize a stride of three that
// changes order (the 24-bit picture took 1.65 x the bare byte loop, P6 1.23).
void expand_bgr_plain(const unsigned char *raw, img_sample *out, size_t from, size_t width)
{
    for (size_t x = from; x < width; x++) {
        out[3 * x] = raw[3 * x + 2];
        out[3 * x + 1] = raw[3 * x + 1];
        out[3 * x + 2] = raw[3 * x];
    }
}

// Returns the OR of all samples instead of testing each one. A result above 255 means that at
// least one sample did not fit, since only such a sample can set a bit above the low eight; the
// bytes stored for it are cut off.
img_sample pack_bgr_plain(const img_sample *in, unsigned char *raw, size_t from, size_t width)
{
    img_sample bits = 0;
    for (size_t x = from; x < width; x++) {
        bits |= in[3 * x] | in[3 * x + 1] | in[3 * x + 2];
        raw[3 * x + 2] = static_cast<unsigned char>(in[3 * x]);
        raw[3 * x + 1] = static_cast<unsigned char>(in[3 * x + 1]);
        raw[3 * x] = static_cast<unsigned char>(in[3 * x + 2]);
    }
    return bits;
}

#if defined(TESSEL_BMP_AVX2)
// Asked once, while the program's static objects are set up. Code that runs earlier sees false and
// takes the plain loops, which give the same result.
const bool have_avx2 = __builtin_cpu_supports("avx2");

// Eight pixels' 24 samples from two lanes of four pixels each, the masks
// a, b, c making samples 0-3, 4-7 and 8-11 of a lane.
[[gnu::target("avx2")]] inline void store_samples(__m256i lanes, __m256i a, __m256i b, __m256i c, img_sample *out)
{
    // The shuffle works within each 128-bit lane, so each result holds four samples of the first
    // four pixels and the matching four of the last four, not eight in a row.
    __m256i sa = _mm256_shuffle_epi8(lanes, a);  // samples 0-3 | 12-15
    __m256i sb = _mm256_shuffle_epi8(lanes, b);  // 4-7 | 16-19
    __m256i sc = _mm256_shuffle_epi8(lanes, c);  // 8-11 | 20-23
    __m256i *o = reinterpret_cast<__m256i *>(out);
    // The permutes put the lanes in order: 0x20 joins both low lanes for samples 0-7, 0x30 a low
    // and a high one for 8-15, and 0x31 both high ones for 16-23.
    _mm256_storeu_si256(o, _mm256_permute2x128_si256(sa, sb, 0x20));
    _mm256_storeu_si256(o + 1, _mm256_permute2x128_si256(sc, sa, 0x30));
    _mm256_storeu_si256(o + 2, _mm256_permute2x128_si256(sb, sc, 0x31));
}

// Each 128-bit lane holds four pixels' 12 bytes; a shuffle makes four
// samples of them. Loads and stores stay within the row's 3 x width bytes.
[[gnu::target("avx2")]] size_t expand_bgr_avx2(const unsigned char *raw, img_sample *out, size_t width)
{
    // A control byte with its top bit set makes the shuffle write 0, which here widens each byte
    // to a 32-bit sample.
    const char z = -128;
    const __m256i a = _mm256_setr_epi8(2, z, z, z, 1, z, z, z, 0, z, z, z, 5, z, z, z,  //
                                       2, z, z, z, 1, z, z, z, 0, z, z, z, 5, z, z, z);
    const __m256i b = _mm256_setr_epi8(4, z, z, z, 3, z, z, z, 8, z, z, z, 7, z, z, z,  //
                                       4, z, z, z, 3, z, z, z, 8, z, z, z, 7, z, z, z);
    const __m256i c = _mm256_setr_epi8(6, z, z, z, 11, z, z, z, 10, z, z, z, 9, z, z, z,  //
                                       6, z, z, z, 11, z, z, z, 10, z, z, z, 9, z, z, z);
    size_t x = 0;
    // Each step uses 24 bytes but reads 28, as the second load starts at byte 12 and takes 16. At
    // a width of 9 the row has 27 bytes and no step runs; at 10 it has 30, so one step runs and
    // two pixels are left to the plain loop.
    for (; 3 * x + 28 <= 3 * width; x += 8) {
        const unsigned char *p = raw + 3 * x;
        __m256i lanes = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p))),
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 12)), 1);
        store_samples(lanes, a, b, c, out + 3 * x);
    }
    return x;
}

// The reverse of expand_bgr_avx2. It sets *bits to the OR of the samples it packed and returns the
// first pixel it did not.
[[gnu::target("avx2")]] size_t pack_bgr_avx2(const img_sample *in, unsigned char *raw, size_t width,
                                             img_sample *bits)
{
    const char z = -128;
    const __m256i a = _mm256_setr_epi8(8, 4, 0, z, z, 12, z, z, z, z, z, z, z, z, z, z,  //
                                       8, 4, 0, z, z, 12, z, z, z, z, z, z, z, z, z, z);
    const __m256i b = _mm256_setr_epi8(z, z, z, 4, 0, z, z, 12, 8, z, z, z, z, z, z, z,  //
                                       z, z, z, 4, 0, z, z, 12, 8, z, z, z, z, z, z, z);
    const __m256i c = _mm256_setr_epi8(z, z, z, z, z, z, 0, z, z, 12, 8, 4, z, z, z, z,  //
                                       z, z, z, z, z, z, 0, z, z, 12, 8, 4, z, z, z, z);
    __m256i all = _mm256_setzero_si256();
    size_t x = 0;
    for (; 3 * x + 28 <= 3 * width; x += 8) {
        const __m256i *p = reinterpret_cast<const __m256i *>(in + 3 * x);
        __m256i v0 = _mm256_loadu_si256(p);
        __m256i v1 = _mm256_loadu_si256(p + 1);
        __m256i v2 = _mm256_loadu_si256(p + 2);
        all = _mm256_or_si256(all, _mm256_or_si256(v0, _mm256_or_si256(v1, v2)));
        // Loaded in order, the vectors split pixels between lanes. Regrouping them puts four whole
        // pixels' samples at the same lane position across sa, sb and sc, as the shuffles need.
        __m256i sa = _mm256_permute2x128_si256(v0, v1, 0x30);  // samples 0-3 | 12-15
        __m256i sb = _mm256_permute2x128_si256(v0, v2, 0x21);  // 4-7 | 16-19
        __m256i sc = _mm256_permute2x128_si256(v1, v2, 0x30);  // 8-11 | 20-23
        // Only the low byte of each sample is kept. The three shuffles fill different places and
        // leave 0 elsewhere, so OR merges them.
        __m256i bytes = _mm256_or_si256(_mm256_shuffle_epi8(sa, a),
                                        _mm256_or_si256(_mm256_shuffle_epi8(sb, b), _mm256_shuffle_epi8(sc, c)));
        // Each store writes 12 useful bytes and 4 zeros. The second store covers the first one's
        // zeros, and the next step or the plain loop covers the second's, so the stores must go in
        // rising order. The loop's bound ensures that pixels are left to do that.
        _mm_storeu_si128(reinterpret_cast<__m128i *>(raw + 3 * x), _mm256_castsi256_si128(bytes));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(raw + 3 * x + 12), _mm256_extracti128_si256(bytes, 1));
    }
    // Folds the eight accumulated values into one by OR-ing the halves, then the 64-bit halves,
    // then neighbouring 32-bit values.
    __m128i half = _mm_or_si128(_mm256_castsi256_si128(all), _mm256_extracti128_si256(all, 1));
    half = _mm_or_si128(half, _mm_shuffle_epi32(half, 0x4e));
    half = _mm_or_si128(half, _mm_shuffle_epi32(half, 0xb1));
    *bits = static_cast<img_sample>(_mm_cvtsi128_si32(half));
    return x;
}
#endif

// The vector loop takes the leading groups of eight pixels and the plain loop goes on from where
// it stopped, or from 0 without AVX2.
void expand_bgr(const unsigned char *raw, img_sample *out, size_t width)
{
    size_t x = 0;
#if defined(TESSEL_BMP_AVX2)
    if (have_avx2) {
        x = expand_bgr_avx2(raw, out, width);
    }
#endif
    expand_bgr_plain(raw, out, x, width);
}

img_sample pack_bgr(const img_sample *in, unsigned char *raw, size_t width)
{
    size_t x = 0;
    img_sample bits = 0;
#if defined(TESSEL_BMP_AVX2)
    if (have_avx2) {
        x = pack_bgr_avx2(in, raw, width, &bits);
    }
#endif
    return bits | pack_bgr_plain(in, raw, x, width);
}

// The attribute builds an AVX2 and a default version, with the choice made by processor at run
// time, so have_avx2 is not consulted. The fourth byte of each pixel is skipped.
[[gnu::target_clones("avx2", "default")]] void expand_bgrx(const unsigned char *raw, img_sample *out, size_t width)
{
    for (size_t x = 0; x < width; x++) {
        out[3 * x] = raw[4 * x + 2];
        out[3 * x + 1] = raw[4 * x + 1];
        out[3 * x + 2] = raw[4 * x];
    }
}

// Leaves the fourth byte of each pixel unwritten; pack_row fills it in afterwards.
[[gnu::target_clones("avx2", "default")]] img_sample pack_bgrx(const img_sample *in, unsigned char *raw, size_t width)
{
    img_sample bits = 0;
    for (size_t x = 0; x < width; x++) {
        bits |= in[3 * x] | in[3 * x + 1] | in[3 * x + 2];
        raw[4 * x + 2] = static_cast<unsigned char>(in[3 * x]);
        raw[4 * x + 1] = static_cast<unsigned char>(in[3 * x + 1]);
        raw[4 * x] = static_cast<unsigned char>(in[3 * x + 2]);
    }
    return bits;
}

}  // namespace

namespace {

void colors_plain(const uint32_t *colors, const uint8_t *indices, img_sample *out, size_t from, size_t width)
{
    for (size_t x = from; x < width; x++) {
        uint32_t c = colors[indices[x]];
        out[3 * x] = c & 0xff;
        out[3 * x + 1] = c >> 8 & 0xff;
        // Needs no mask because parse_dib leaves the top byte of a color 0.
        out[3 * x + 2] = c >> 16;
    }
}

#if defined(TESSEL_BMP_AVX2)
// Eight pixels' colors gathered from the palette, their bytes shuffled
// into samples as in expand_bgr_avx2.
[[gnu::target("avx2")]] size_t colors_avx2(const uint32_t *colors, const uint8_t *indices, img_sample *out,
                                           size_t width)
{
    const char z = -128;
    const __m256i a = _mm256_setr_epi8(0, z, z, z, 1, z, z, z, 2, z, z, z, 4, z, z, z,  //
                                       0, z, z, z, 1, z, z, z, 2, z, z, z, 4, z, z, z);
    const __m256i b = _mm256_setr_epi8(5, z, z, z, 6, z, z, z, 8, z, z, z, 9, z, z, z,  //
                                       5, z, z, z, 6, z, z, z, 8, z, z, z, 9, z, z, z);
    const __m256i c = _mm256_setr_epi8(10, z, z, z, 12, z, z, z, 13, z, z, z, 14, z, z, z,  //
                                       10, z, z, z, 12, z, z, z, 13, z, z, z, 14, z, z, z);
    size_t x = 0;
    // Reads exactly 8 indices and writes exactly 24 samples a step, so unlike the 24-bit loops it
    // needs no slack at the end of the row.
    for (; x + 8 <= width; x += 8) {
        __m256i idx = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(indices + x)));
        __m256i rgb = _mm256_i32gather_epi32(reinterpret_cast<const int *>(colors), idx, 4);
        store_samples(rgb, a, b, c, out + 3 * x);
    }
    return x;
}

// Pixels from x on whose color, packed, is the one known for their index,
// eight at a time; stops at the first eight that are not all so.
[[gnu::target("avx2")]] size_t match_avx2(const uint32_t *known, const uint8_t *indices, const img_sample *in,
                                          size_t x, size_t width, img_sample *bits)
{
    const char z = -128;
    const __m256i a = _mm256_setr_epi8(0, 4, 8, z, 12, z, z, z, z, z, z, z, z, z, z, z,  //
                                       0, 4, 8, z, 12, z, z, z, z, z, z, z, z, z, z, z);
    const __m256i b = _mm256_setr_epi8(z, z, z, z, z, 0, 4, z, 8, 12, z, z, z, z, z, z,  //
                                       z, z, z, z, z, 0, 4, z, 8, 12, z, z, z, z, z, z);
    const __m256i c = _mm256_setr_epi8(z, z, z, z, z, z, z, z, z, z, 0, z, 4, 8, 12, z,  //
                                       z, z, z, z, z, z, z, z, z, z, 0, z, 4, 8, 12, z);
    __m256i all = _mm256_setzero_si256();
    for (; x + 8 <= width; x += 8) {
        const __m256i *p = reinterpret_cast<const __m256i *>(in + 3 * x);
        __m256i v0 = _mm256_loadu_si256(p);
        __m256i v1 = _mm256_loadu_si256(p + 1);
        __m256i v2 = _mm256_loadu_si256(p + 2);
        __m256i sa = _mm256_permute2x128_si256(v0, v1, 0x30);
        __m256i sb = _mm256_permute2x128_si256(v0, v2, 0x21);
        __m256i sc = _mm256_permute2x128_si256(v1, v2, 0x30);
        // The packed color has 0 in its top byte, so an entry of known with a nonzero top byte can
        // never match. High bits of a sample are dropped here, so one above 255 may still match;
        // the caller learns of it from bits.
        __m256i got = _mm256_or_si256(_mm256_shuffle_epi8(sa, a),
                                      _mm256_or_si256(_mm256_shuffle_epi8(sb, b), _mm256_shuffle_epi8(sc, c)));
        __m256i idx = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(indices + x)));
        __m256i want = _mm256_i32gather_epi32(reinterpret_cast<const int *>(known), idx, 4);
        // All 32 mask bits are set, giving -1, only if all eight colors agree. A group that fails
        // is left out of the OR below, as the caller has yet to deal with it.
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(got, want)) != -1) {
            break;
        }
        all = _mm256_or_si256(all, _mm256_or_si256(v0, _mm256_or_si256(v1, v2)));
    }
    __m128i half = _mm_or_si128(_mm256_castsi256_si128(all), _mm256_extracti128_si256(all, 1));
    half = _mm_or_si128(half, _mm_shuffle_epi32(half, 0x4e));
    half = _mm_or_si128(half, _mm_shuffle_epi32(half, 0xb1));
    *bits |= static_cast<img_sample>(_mm_cvtsi128_si32(half));
    return x;
}
#endif

}  // namespace

void colors_row(const bmp_layout *l, const uint8_t *indices, img_sample *out)
{
    size_t x = 0;
#if defined(TESSEL_BMP_AVX2)
    if (have_avx2) {
        x = colors_avx2(l->colors, indices, out, l->width);
    }
#endif
    colors_plain(l->colors, indices, out, x, l->width);
}

// Returns the first pixel not matched, and the caller must handle the row from there. That is x
// itself without AVX2, with fewer than eight pixels left, or when the first eight do not all
// match. Bits are OR-ed into *bits, so it must be initialized.
size_t match_known(const uint32_t *known, const uint8_t *indices, const img_sample *in, size_t x, size_t width,
                   img_sample *bits)
{
#if defined(TESSEL_BMP_AVX2)
    if (have_avx2) {
        return match_avx2(known, indices, in, x, width, bits);
    }
#endif
    (void)known;
    (void)indices;
    (void)in;
    (void)width;
    (void)bits;
    return x;
}

// Takes palette, 24-bit and plain 32-bit rows; 16-bit and bit-field rows belong to expand_fields,
// as masks are not looked at here. The indices are written only for palette pictures and need room
// for one byte a pixel.
void expand_row(const bmp_layout *l, const unsigned char *raw, img_sample *out, uint8_t *indices)
{
    size_t width = l->width;
    switch (l->bits) {
    case 24:
        expand_bgr(raw, out, width);
        return;
    case 32:
        expand_bgrx(raw, out, width);
        return;
    case 8:
        std::memcpy(indices, raw, width);
        break;
    default: {
        uint32_t bits = l->bits;
        uint32_t per_byte = 8 / bits;
        uint32_t mask = (1u << bits) - 1;
        for (size_t x = 0; x < width; x++) {
            // The leftmost pixel is in the highest bits. At 2 bits, pixel 5 is the second in byte
            // 1, so the shift is 8 - 2 * 2 = 4.
            uint32_t shift = 8 - bits * (static_cast<uint32_t>(x % per_byte) + 1);
            indices[x] = static_cast<uint8_t>(raw[x / per_byte] >> shift & mask);
        }
        break;
    }
    }
    colors_row(l, indices, out);
}

// Packs 24-bit rows, and treats any other depth as 4 bytes a pixel. The result is the OR of the
// samples, for the caller to compare with the largest allowed.
img_sample pack_row(const bmp_layout *l, const img_sample *in, unsigned char *raw, const unsigned char *unused)
{
    size_t width = l->width;
    img_sample bits = l->bits == 24 ? pack_bgr(in, raw, width) : pack_bgrx(in, raw, width);
    if (l->bits == 32) {
        for (size_t x = 0; x < width; x++) {
            // The fourth byte is copied from the original row if there is one, so that rewriting a
            // picture does not change it.
            raw[4 * x + 3] = unused != nullptr ? unused[4 * x + 3] : 0;
        }
    }
    // Padding is zeros.
    std::memset(raw + width * (l->bits / 8), 0, l->row_bytes - width * (l->bits / 8));
    return bits;
}

img_sample pack_rgb_row(const img_sample *in, unsigned char *raw, size_t width)
{
    img_sample bits = pack_bgr(in, raw, width);
    // Rounds up to 4 bytes: 5 pixels take 15 bytes and the row 16, so raw needs room for the
    // padding too.
    size_t row_bytes = (width * 3 + 3) / 4 * 4;
    std::memset(raw + width * 3, 0, row_bytes - width * 3);
    return bits;
}

// Makes tables for one direction, and only for fields narrower than the widest; a null table means
// the value passes unchanged. Whatever s held is overwritten without being freed, so scale_end
// must come before a second start.
void scale_start(bmp_scale *s, const bmp_layout *l, bool down)
{
    *s = bmp_scale{};
    uint64_t top = l->max_sample;
    for (uint32_t f = 0; f < l->fields; f++) {
        uint64_t field_top = (uint64_t{1} << l->field_bits[f]) - 1;
        if (field_top == top) {
            continue;
        }
        // Rounded to the nearest: a field of fewer bits goes up and comes
        // back down to the value it was.
        if (!down) {
            s->up[f] = static_cast<uint32_t *>(std::malloc((field_top + 1) * sizeof(uint32_t)));
            if (s->up[f] == nullptr) {
                img_error("Out of memory for the BMP image's bit fields");
            }
            for (uint64_t v = 0; v <= field_top; v++) {
                // Adding half the divisor rounds to nearest. From 5 bits to 6, 16 becomes (2 * 16
                // * 63 + 31) / 62 = 33, and the way down gives (2 * 33 * 31 + 63) / 126 = 16
                // again. The products can pass 32 bits, hence the 64-bit values.
                s->up[f][v] = static_cast<uint32_t>((2 * v * top + field_top) / (2 * field_top));
            }
        } else {
            s->down[f] = static_cast<uint32_t *>(std::malloc((top + 1) * sizeof(uint32_t)));
            if (s->down[f] == nullptr) {
                img_error("Out of memory for the BMP image's bit fields");
            }
            for (uint64_t v = 0; v <= top; v++) {
                s->down[f][v] = static_cast<uint32_t>((2 * v * field_top + top) / (2 * top));
            }
        }
    }
}

void scale_end(bmp_scale *s)
{
    // Fields without a table hold null, which free ignores, so all four can be passed whatever the
    // direction or field count.
    for (uint32_t f = 0; f < 4; f++) {
        std::free(s->up[f]);
        std::free(s->down[f]);
    }
    *s = bmp_scale{};
}

// Writes l->fields samples a pixel in the order red, green, blue, alpha, wherever the masks lie in
// the pixel. The scale must have been started with down false.
void expand_fields(const bmp_layout *l, const bmp_scale *s, const unsigned char *raw, img_sample *out)
{
    uint32_t fields = l->fields;
    for (uint32_t x = 0; x < l->width; x++) {
        uint32_t p = l->bits == 16 ? le16(raw + 2 * x) : le32(raw + 4 * x);
        for (uint32_t f = 0; f < fields; f++) {
            uint32_t v = (p & l->masks[f]) >> l->shift[f];
            *out++ = s->up[f] != nullptr ? s->up[f][v] : v;
        }
    }
}

// Packs samples by the masks, with a scale started with down true. All samples are checked before
// anything is written, so a row with one too large leaves raw untouched.
img_sample pack_fields(const bmp_layout *l, const bmp_scale *s, const img_sample *in, unsigned char *raw,
                       const unsigned char *unused)
{
    uint32_t fields = l->fields;
    size_t n = size_t{l->width} * fields;
    img_sample bits = 0;
    for (size_t i = 0; i < n; i++) {
        bits |= in[i];
    }
    // As max_sample is a power of two less 1, the OR exceeds it exactly when some sample does.
    if (bits > l->max_sample) {
        return bits;  // the caller names the sample; no table is indexed with it
    }
    for (uint32_t x = 0; x < l->width; x++) {
        uint32_t p = 0;
        if (unused != nullptr) {
            // Bits outside the masks come from the original row, or are 0 without one.
            p = (l->bits == 16 ? le16(unused + 2 * x) : le32(unused + 4 * x)) & l->unused_bits;
        }
        for (uint32_t f = 0; f < fields; f++) {
            uint32_t v = *in++;
            // The check above keeps v within the table, and a field without one is as wide as
            // max_sample, so the shifted value cannot spill into a neighbour.
            p |= (s->down[f] != nullptr ? s->down[f][v] : v) << l->shift[f];
        }
        if (l->bits == 16) {
            put_le16(raw + 2 * x, p);
        } else {
            put_le32(raw + 4 * x, p);
        }
    }
    // Three 16-bit pixels use 6 bytes of an 8-byte row, and the other 2 are cleared.
    size_t used = size_t{l->width} * (l->bits / 8);
    std::memset(raw + used, 0, l->row_bytes - used);
    return bits;
}

}  // namespace tessel_internal
