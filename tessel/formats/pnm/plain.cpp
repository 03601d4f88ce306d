// The plain rasters of P1, P2 and P3: decimal numbers (P1: the characters
// 0 and 1) apart by white space, with comments, in lines of at most 70
// characters when written.
#include "tessel/internal.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// The plain codecs have AVX2 routines beside the portable ones, chosen
// when the processor runs; TESSEL_PORTABLE leaves them out, so that tests
// can check the portable ones on any machine.
#if defined(__x86_64__) && !defined(TESSEL_PORTABLE)
#define TESSEL_AVX2_ROUTINES 1
#include <immintrin.h>
#endif

using namespace tessel_internal;

namespace {

// The number reader and writer move bytes in and out of words in memory order.
static_assert(std::endian::native == std::endian::little, "plain.cpp reads words little-endian");

// A byte as a message shows it: itself when printable.
struct shown_byte {
    char text[8];
};

shown_byte show_byte(int c)
{
    shown_byte shown;
    if (c > ' ' && c < 0x7f) {
        std::snprintf(shown.text, sizeof shown.text, "'%c'", c);
    } else {
        std::snprintf(shown.text, sizeof shown.text, "0x%02x", c & 0xff);
    }
    return shown;
}

// Plain rasters are parsed from a buffer of their own rather than a byte at
// a time from the stream. It may read past the image, which is fine: the
// rest of a stream is never read. There is one buffer, so the rasters of two
// plain images cannot be read by turns: that fails instead of losing bytes.
struct plain_input {
    img_stream stream;
    bool busy;  // holds bytes of an image whose rows are not all read
    size_t next;
    size_t end;
    unsigned char bytes[stream_buffer_bytes];  // as large as the stream's, so fread fills it directly
};

plain_input plain;

// The AVX2 reader loads the five bytes in front of a block too, and masks
// them out; at the start of the buffer they are the fields before it.
static_assert(offsetof(plain_input, bytes) >= 5);

// Where read_plain stands in the buffer, kept in locals while it parses.
struct plain_cursor {
    const unsigned char *next;
    const unsigned char *end;
};

// The next byte of the raster after refilling the buffer, or EOF at the end
// of the input.
int refill(plain_cursor *cursor)
{
    size_t got = std::fread(plain.bytes, 1, sizeof plain.bytes, plain.stream);
    cursor->next = plain.bytes;
    cursor->end = plain.bytes + got;
    if (got == 0) {
        if (std::ferror(plain.stream)) {
            fail_read(plain.stream, "");
        }
        return EOF;
    }
    return *cursor->next++;
}

inline int next_byte(plain_cursor *cursor)
{
    return cursor->next < cursor->end ? *cursor->next++ : refill(cursor);
}

// The next byte that is neither white space nor in a comment, or EOF.
inline int next_token_byte(plain_cursor *cursor)
{
    int c = next_byte(cursor);
    for (;;) {
        while (is_space(c)) {
            c = next_byte(cursor);
        }
        if (c != '#') {
            return c;
        }
        while (c != '\n' && c != EOF) {
            c = next_byte(cursor);
        }
    }
}

// The plain fast path looks at 64 bytes at a time: which are digits and
// which are white space, one bit a byte.
struct byte_classes {
    uint64_t digits;
    uint64_t spaces;
};

using byte_vector = unsigned char __attribute__((vector_size(16)));

// Bit i is the top bit of byte i.
inline uint64_t top_bits(byte_vector v)
{
#if defined(__SSE2__)
    return static_cast<uint16_t>(_mm_movemask_epi8(reinterpret_cast<__m128i>(v)));
#else
    uint64_t halves[2];
    std::memcpy(halves, &v, sizeof halves);
    auto gather = [](uint64_t x) { return ((x >> 7 & 0x0101010101010101u) * 0x0102040810204080u) >> 56; };
    return gather(halves[0]) | gather(halves[1]) << 8;
#endif
}

inline byte_classes classify_64(const unsigned char *p)
{
    byte_classes classes = {0, 0};
    for (int part = 0; part < 4; part++) {
        byte_vector v;
        std::memcpy(&v, p + 16 * part, sizeof v);
        byte_vector digit = (v - '0') < 10;
        byte_vector space = (v == ' ') | ((v - '\t') < 5);
        classes.digits |= top_bits(digit) << (16 * part);
        classes.spaces |= top_bits(space) << (16 * part);
    }
    return classes;
}

// What the fast readers take from a classified block: its digits before
// the first byte that is neither a digit nor white space (only what comes
// before that byte counts), and the white space bytes that end a number.
struct block_numbers {
    uint64_t others;  // bytes that are neither digits nor white space
    uint64_t digits;
    uint64_t ends;
};

inline block_numbers numbers_of(byte_classes classes)
{
    uint64_t others = ~(classes.digits | classes.spaces);
    uint64_t usable = others == 0 ? ~uint64_t{0} : (uint64_t{1} << std::countr_zero(others)) - 1;
    uint64_t digits = classes.digits & usable;
    return {others, digits, classes.spaces & digits << 1};
}

// Bytes a fast reader may look at from where it starts a block: 64
// classified, and an 8-byte load at the start of a number among them.
constexpr ptrdiff_t fast_reach = 64 + 8;

// The common case of plain samples, without a branch per digit or a chain
// of loads from one number to the next: in the 64 bytes at *at, every
// number of one to eight digits that white space ends, up to want of them,
// consuming each one's ending white space byte. Stops at anything else
// (a comment, a longer number, a number running past the 64 bytes) and
// returns how many it read, leaving the rest to the careful path. *at must
// not be inside a number.
[[gnu::always_inline]] inline size_t read_numbers_each(const unsigned char **at, img_sample *out,
                                                       size_t want)
{
    const unsigned char *p = *at;
    block_numbers numbers = numbers_of(classify_64(p));
    uint64_t starts = numbers.digits & ~(numbers.digits << 1);
    uint64_t ends = numbers.ends;
    size_t got = 0;
    const unsigned char *next = p;
    while (ends != 0 && got < want) {
        // Every end has its start before it, so neither mask is 0 here.
        int first = __builtin_ctzll(starts);
        int after = __builtin_ctzll(ends);
        int length = after - first;
        if (length > 8) {
            break;
        }
        // The digits to the top bytes, then pairs, fours and eights
        // combined; four digits, as most samples have at most, take less.
        if (length <= 4) {
            uint32_t four;
            std::memcpy(&four, p + first, sizeof four);
            uint32_t v = (four ^ 0x30303030u) << (8 * (4 - length));
            v = ((v & 0x0f0f0f0fu) * 2561) >> 8;
            out[got++] = ((v & 0x00ff00ffu) * 6553601) >> 16;
        } else {
            uint64_t eight;
            std::memcpy(&eight, p + first, sizeof eight);
            uint64_t v = (eight ^ 0x3030303030303030u) << (8 * (8 - length));
            v = ((v & 0x0f0f0f0f0f0f0f0fu) * 2561) >> 8;
            v = ((v & 0x00ff00ff00ff00ffu) * 6553601) >> 16;
            out[got++] = static_cast<img_sample>(((v & 0x0000ffff0000ffffu) * 42949672960001u) >> 32);
        }
        next = p + after + 1;
        starts &= starts - 1;
        ends &= ends - 1;
    }
    *at = next;
    return got;
}

#if defined(TESSEL_AVX2_ROUTINES)

// The machines the AVX2 routines below run on: AVX2 and BMI2, as Intel's
// processors since 2013 and AMD's since 2015 have.
bool have_avx2()
{
    static const bool have = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
    return have;
}

#define TESSEL_AVX2 gnu::target("avx2,bmi,bmi2,popcnt,lzcnt")

// For each 8-bit mask, the positions of its set bits in order: the
// lanes that a left-packing permutation takes.
struct left_pack_table {
    uint64_t lanes[256];
};

constexpr left_pack_table make_left_pack_table()
{
    left_pack_table table = {};
    for (unsigned bits = 0; bits < 256; bits++) {
        unsigned used = 0;
        for (unsigned lane = 0; lane < 8; lane++) {
            if (bits >> lane & 1) {
                table.lanes[bits] |= uint64_t{lane} << (8 * used++);
            }
        }
    }
    return table;
}

constexpr left_pack_table left_pack = make_left_pack_table();

// Ten times each byte of d, each at most 25; shifting words does, as no
// bit crosses into the next byte.
[[TESSEL_AVX2]] inline __m256i times_ten(__m256i d)
{
    return _mm256_add_epi8(_mm256_slli_epi16(d, 3), _mm256_slli_epi16(d, 1));
}

// All ones in each byte of x that is at most limit, unsigned; AVX2 has no
// unsigned byte compare.
[[TESSEL_AVX2]] inline __m256i bytes_at_most(__m256i x, char limit)
{
    return _mm256_cmpeq_epi8(_mm256_min_epu8(x, _mm256_set1_epi8(limit)), x);
}

// classify_64 with AVX2: 32 bytes a compare.
[[TESSEL_AVX2]] inline byte_classes classify_64_avx2(const unsigned char *p)
{
    byte_classes classes = {0, 0};
    for (int half = 0; half < 2; half++) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32 * half));
        __m256i x = _mm256_sub_epi8(v, _mm256_set1_epi8('0'));
        __m256i digit = bytes_at_most(x, 9);
        __m256i t = _mm256_sub_epi8(v, _mm256_set1_epi8('\t'));  // \t \n \v \f \r: 0 to 4
        __m256i space = _mm256_or_si256(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(' ')), bytes_at_most(t, 4));
        classes.digits |= uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(digit))} << (32 * half);
        classes.spaces |= uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(space))} << (32 * half);
    }
    return classes;
}

// For each of the 32 bytes at p + base, the value of the number of up to
// most_digits digits that ends just before it, made from the bytes in
// front; four vectors of eight, in order. Bytes before p never count.
template <int most_digits>
[[TESSEL_AVX2]] inline void values_before(const unsigned char *p, int base, __m256i values[4])
{
    static_assert(most_digits == 3 || most_digits == 5);
    const __m256i ascii_zero = _mm256_set1_epi8('0');
    const __m256i lane_index = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18,
                                                19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31);
    // digit[k] is the k-th byte in front when it and all the bytes between
    // are digits, else 0.
    __m256i position = _mm256_add_epi8(lane_index, _mm256_set1_epi8(static_cast<char>(base)));
    __m256i run = _mm256_set1_epi8(-1);
    __m256i digit[6];
    for (int k = 1; k <= most_digits; k++) {
        __m256i loaded = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + base - k));
        __m256i x = _mm256_sub_epi8(loaded, ascii_zero);
        __m256i is_digit = bytes_at_most(x, 9);
        __m256i inside = _mm256_cmpgt_epi8(position, _mm256_set1_epi8(static_cast<char>(k - 1)));
        run = _mm256_and_si256(run, _mm256_and_si256(is_digit, inside));
        digit[k] = _mm256_and_si256(x, run);
    }
    // Ones and tens, hundreds and thousands, as bytes below 100; then words
    // of ones to thousands. Lanes of 128 bits are interleaved apart: the
    // words of bytes 0-7 and 16-23 are in one vector, 8-15 and 24-31 in the other.
    const __m256i ones_hundreds = _mm256_set1_epi16(100 << 8 | 1);
    __m256i low = _mm256_add_epi8(digit[1], times_ten(digit[2]));
    __m256i high = most_digits == 3 ? digit[3] : _mm256_add_epi8(digit[3], times_ten(digit[4]));
    __m256i words_a = _mm256_maddubs_epi16(_mm256_unpacklo_epi8(low, high), ones_hundreds);
    __m256i words_b = _mm256_maddubs_epi16(_mm256_unpackhi_epi8(low, high), ones_hundreds);
    if constexpr (most_digits == 3) {
        values[0] = _mm256_cvtepu16_epi32(_mm256_castsi256_si128(words_a));
        values[1] = _mm256_cvtepu16_epi32(_mm256_castsi256_si128(words_b));
        values[2] = _mm256_cvtepu16_epi32(_mm256_extracti128_si256(words_a, 1));
        values[3] = _mm256_cvtepu16_epi32(_mm256_extracti128_si256(words_b, 1));
    } else {
        // With the ten thousands, double words.
        const __m256i ones_ten_thousands = _mm256_set1_epi32(10000 << 16 | 1);
        __m256i zero = _mm256_setzero_si256();
        __m256i top_a = _mm256_unpacklo_epi8(digit[5], zero);
        __m256i top_b = _mm256_unpackhi_epi8(digit[5], zero);
        __m256i v0 = _mm256_madd_epi16(_mm256_unpacklo_epi16(words_a, top_a), ones_ten_thousands);  // 0-3, 16-19
        __m256i v1 = _mm256_madd_epi16(_mm256_unpackhi_epi16(words_a, top_a), ones_ten_thousands);  // 4-7, 20-23
        __m256i v2 = _mm256_madd_epi16(_mm256_unpacklo_epi16(words_b, top_b), ones_ten_thousands);  // 8-11, 24-27
        __m256i v3 = _mm256_madd_epi16(_mm256_unpackhi_epi16(words_b, top_b), ones_ten_thousands);  // 12-15, 28-31
        values[0] = _mm256_permute2x128_si256(v0, v1, 0x20);
        values[1] = _mm256_permute2x128_si256(v2, v3, 0x20);
        values[2] = _mm256_permute2x128_si256(v0, v1, 0x31);
        values[3] = _mm256_permute2x128_si256(v2, v3, 0x31);
    }
}

// With AVX2, all the numbers of 64 bytes at once, block after block: the
// value before every byte, from values_before, is taken at the white space
// bytes that end numbers, packed to the front eight lanes at a time. Blocks
// without a number of four digits or more, as in 8-bit images, take a
// shorter way. Numbers of six or more digits are left to the careful path;
// so is the end of a row, whose last 40 samples the packing could write past.
[[TESSEL_AVX2]] size_t read_numbers_avx2(const unsigned char **at, const unsigned char *end, img_sample *out,
                                         size_t want)
{
    constexpr size_t most_per_block = 32;  // each number needs a digit and its end
    const unsigned char *p = *at;
    size_t got = 0;
    // Block after block while nothing but numbers of up to five digits and
    // white space is seen.
    for (bool clean = true; clean && want - got >= most_per_block + 8 && end - p >= fast_reach;) {
        block_numbers numbers = numbers_of(classify_64_avx2(p));
        uint64_t digits = numbers.digits;
        uint64_t ends = numbers.ends;
        uint64_t four = digits & digits << 1 & digits << 2 & digits << 3;
        uint64_t six = four & digits << 4 & digits << 5;
        if (six != 0) {
            ends &= (uint64_t{1} << std::countr_zero(six)) - 1;
        }
        if (ends == 0) {
            break;
        }
        clean = numbers.others == 0 && six == 0;
        int last = 63 - std::countl_zero(ends);
        for (int base = 0; base <= last; base += 32) {
            __m256i values[4];
            if (four == 0) {
                values_before<3>(p, base, values);
            } else {
                values_before<5>(p, base, values);
            }
            for (int group = 0; group < 4; group++) {
                auto picked = static_cast<unsigned>(ends >> (base + 8 * group) & 0xff);
                __m256i lanes =
                    _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(left_pack.lanes[picked])));
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + got),
                                    _mm256_permutevar8x32_epi32(values[group], lanes));
                got += static_cast<size_t>(std::popcount(picked));
            }
        }
        p += last + 1;
    }
    *at = p;
    return got > 0 ? got : read_numbers_each(at, out, want);
}

#endif

// The numbers at *at, at least the first block's as read_numbers_each
// reads them, up to want of them, looking at no byte from end on; end - *at
// must be at least fast_reach. Returns how many it read.
size_t read_numbers_fast(const unsigned char **at, [[maybe_unused]] const unsigned char *end, img_sample *out,
                         size_t want)
{
#if defined(TESSEL_AVX2_ROUTINES)
    if (have_avx2()) {
        return read_numbers_avx2(at, end, out, want);
    }
#endif
    return read_numbers_each(at, out, want);
}

void read_plain(const img_desc *desc, row_block *block, size_t n, const char *where)
{
    if (plain.stream != desc->stream) {
        if (plain.busy) {
            img_error("Only one plain image can be read at a time");
        }
        plain.stream = desc->stream;
        plain.next = plain.end = 0;
    }
    plain.busy = desc->rows_done + 1 < desc->height;
    plain_cursor cursor = {plain.bytes + plain.next, plain.bytes + plain.end};
    img_sample *out = block->samples;
    bool bitmap = desc->format == IMG_FORMAT_P1;
    for (size_t i = 0; i < n; i++) {
        if (!bitmap && cursor.end - cursor.next >= fast_reach) {
            size_t got = read_numbers_fast(&cursor.next, cursor.end, out + i, n - i);
            if (got > 0) {
                i += got - 1;
                continue;
            }
        }
        int c = next_token_byte(&cursor);
        if (c == EOF) {
            fail_read(desc->stream, where);
        }
        if (bitmap) {
            // Pixels need no white space between them: "0110" is four.
            if (c != '0' && c != '1') {
                img_error("The input has %s where a bitmap pixel (0 or 1) belongs, %s", show_byte(c).text,
                          where);
            }
            out[i] = c == '0' ? 1 : 0;
            continue;
        }
        if (!is_digit(c)) {
            img_error("The input has %s where a sample (a decimal number) belongs, %s", show_byte(c).text,
                      where);
        }
        uint64_t value = 0;
        for (; is_digit(c); c = next_byte(&cursor)) {
            value = value * 10 + static_cast<uint64_t>(c - '0');
            if (value > UINT32_MAX) {
                img_error("The input has a sample that does not fit in 32 bits, %s", where);
            }
        }
        if (c == '#') {
            cursor.next--;
        } else if (c != EOF && !is_space(c)) {
            img_error("The input has %s where a sample (a decimal number) belongs, %s", show_byte(c).text,
                      where);
        }
        out[i] = static_cast<img_sample>(value);
    }
    plain.next = static_cast<size_t>(cursor.next - plain.bytes);
    plain.end = static_cast<size_t>(cursor.end - plain.bytes);
}


// Decimal text of 0 to 999: the digits in memory order, and how many.
struct decimal_table {
    uint32_t shortest[1000];  // no leading zeros, the count in the top byte
    uint32_t three[1000];     // always three digits
};

constexpr decimal_table make_decimal_table()
{
    decimal_table table = {};
    for (uint32_t v = 0; v < 1000; v++) {
        uint32_t hundreds = '0' + v / 100, tens = '0' + v / 10 % 10, ones = '0' + v % 10;
        table.three[v] = hundreds | tens << 8 | ones << 16;
        uint32_t length = v >= 100 ? 3 : v >= 10 ? 2 : 1;
        table.shortest[v] = table.three[v] >> 8 * (3 - length) | length << 24;
    }
    return table;
}

constexpr decimal_table decimal = make_decimal_table();

// The digits of v, at most 65535, in memory order, and their count.
inline uint64_t decimal_text(img_sample v, size_t *length)
{
    if (v < 1000) {
        *length = decimal.shortest[v] >> 24;
        return decimal.shortest[v] & 0xffffff;
    }
    uint32_t high = decimal.shortest[v / 1000];
    size_t high_length = high >> 24;
    *length = high_length + 3;
    return (high & 0xffffff) | uint64_t{decimal.three[v % 1000]} << 8 * high_length;
}

// Where plain text is being made: each number is followed by its
// separator, a space until the next number shows a line end belongs there.
struct text_cursor {
    size_t used;     // bytes made, the last number's separator included
    ptrdiff_t line;  // length of the last line without that separator; -1 before the first number
};

// Adds v, at most 65535, breaking the line before it if it would pass 70
// characters. Stores 8 bytes at the end.
[[gnu::always_inline]] inline void put_number(char *io, text_cursor *at, img_sample v)
{
    size_t length = 0;
    uint64_t word = decimal_text(v, &length);
    auto grown = at->line + 1 + static_cast<ptrdiff_t>(length);
    if (grown > static_cast<ptrdiff_t>(plain_line_max)) {
        io[at->used - 1] = '\n';
        at->line = static_cast<ptrdiff_t>(length);
    } else {
        at->line = grown;
    }
    std::memcpy(io + at->used, &word, sizeof word);
    io[at->used + length] = ' ';
    at->used += length + 1;
}

#if defined(TESSEL_AVX2_ROUTINES)

// For four numbers below 1000 as three digits and a space in 4 bytes
// each: the byte shuffle that packs them together without their leading
// zeros, the length of each with its space, and the length of the four.
// Keyed by bits 2i and 2i + 1 of the count of number i's digits less one,
// negated (0, 3 or 2 for one, two or three digits).
struct pack_table {
    unsigned char shuffle[256][16];
    uint32_t ends[256];  // byte i: where number i ends, its space included
    // The fourth end again: a byte load takes fewer instructions in the
    // writer's loop than taking it out of ends (1.5% of a P3's in all).
    unsigned char length[256];
};

constexpr pack_table make_pack_table()
{
    pack_table table = {};
    for (unsigned key = 0; key < 256; key++) {
        unsigned used = 0;
        for (unsigned number = 0; number < 4; number++) {
            unsigned fewer = (4 - (key >> 2 * number & 3)) & 3;  // digits less one
            unsigned skip = fewer > 2 ? 0 : 2 - fewer;            // leading zeros; 1 is never a key
            for (unsigned b = skip; b < 4; b++) {
                table.shuffle[key][used++] = static_cast<unsigned char>(4 * number + b);
            }
            table.ends[key] |= used << 8 * number;
        }
        table.length[key] = static_cast<unsigned char>(used);
        for (; used < 16; used++) {
            table.shuffle[key][used] = 0x80;  // a zero byte
        }
    }
    return table;
}

constexpr pack_table pack = make_pack_table();

// The low two bits of each byte of x side by side, the first byte's lowest:
// each lands at bits 18 + 2i of one product, and nothing else there. (BMI2's
// pext would do it, but takes hundreds of cycles on AMD's first Zens.)
inline unsigned low_bits_together(uint32_t x)
{
    return ((x & 0x03030303u) * 0x41041u) >> 18 & 0xff;
}

// With AVX2, eight samples below 1000 at a time: three digits and a space
// in a word each, packed together four at a time, without the leading
// zeros, by a shuffle from the table. Where the eight would pass the end
// of the line, the first that does gets a line end before it; the rest fit
// on the new line. Other samples go one at a time.
[[TESSEL_AVX2]] size_t format_numbers_avx2(const img_sample *in, size_t n, char *io)
{
    const __m256i most = _mm256_set1_epi32(999);
    const __m256i digits_and_space = _mm256_set1_epi32(' ' << 24 | '0' << 16 | '0' << 8 | '0');
    const __m256i first_bytes = _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0,
                                                 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    text_cursor at = {0, -1};
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + i));
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(_mm256_min_epu32(v, most), v)) != -1) {
            for (size_t j = i; j < i + 8; j++) {
                put_number(io, &at, in[j]);
            }
            continue;
        }
        // Below 1000 every product fits in 16 bits, so word multiplies do;
        // v * 41 >> 12 is v / 100 and r * 103 >> 10 is r / 10 for these.
        __m256i hundreds = _mm256_srli_epi32(_mm256_mullo_epi16(v, _mm256_set1_epi32(41)), 12);
        __m256i rest = _mm256_sub_epi32(v, _mm256_mullo_epi16(hundreds, _mm256_set1_epi32(100)));
        __m256i tens = _mm256_srli_epi32(_mm256_mullo_epi16(rest, _mm256_set1_epi32(103)), 10);
        __m256i ones = _mm256_sub_epi32(rest, _mm256_mullo_epi16(tens, _mm256_set1_epi32(10)));
        __m256i text = _mm256_or_si256(_mm256_or_si256(hundreds, _mm256_slli_epi32(tens, 8)),
                                       _mm256_or_si256(_mm256_slli_epi32(ones, 16), digits_and_space));
        // Minus the digits less one, from two compares that give -1 each;
        // the low two bits of each make the keys.
        __m256i fewer = _mm256_add_epi32(_mm256_cmpgt_epi32(v, _mm256_set1_epi32(9)),
                                         _mm256_cmpgt_epi32(v, _mm256_set1_epi32(99)));
        __m256i codes = _mm256_shuffle_epi8(fewer, first_bytes);
        unsigned low_key = low_bits_together(static_cast<uint32_t>(_mm256_cvtsi256_si32(codes)));
        unsigned high_key = low_bits_together(static_cast<uint32_t>(_mm256_extract_epi32(codes, 4)));
        __m256i shuffle = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(pack.shuffle[low_key]))),
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(pack.shuffle[high_key])), 1);
        __m256i packed = _mm256_shuffle_epi8(text, shuffle);
        size_t low_length = pack.length[low_key];
        size_t length = low_length + pack.length[high_key];
        _mm_storeu_si128(reinterpret_cast<__m128i *>(io + at.used), _mm256_castsi256_si128(packed));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(io + at.used + low_length),
                         _mm256_extracti128_si256(packed, 1));
        // Where the eight end, a byte each (at most 32); those past the line's
        // room have the top bit of (end | 0x80) - (room + 1) set, room being
        // at most 71, so no byte borrows from the next.
        uint64_t ends = pack.ends[low_key] |
                        uint64_t{pack.ends[high_key] + static_cast<uint32_t>(low_length) * 0x01010101u} << 32;
        auto room = static_cast<uint64_t>(static_cast<ptrdiff_t>(plain_line_max) - at.line);
        uint64_t past = ((ends | 0x8080808080808080u) - (room + 1) * 0x0101010101010101u) & 0x8080808080808080u;
        // The first that does not fit gets a line end before it; without
        // one, the last space is stored again.
        int first = std::countr_zero(past) / 8;
        size_t before = past != 0 ? (ends << 8) >> (8 * first) & 0xff : length;
        io[at.used + before - 1] = past != 0 ? '\n' : ' ';
        at.line = past != 0 ? static_cast<ptrdiff_t>(length - before) - 1 : at.line + static_cast<ptrdiff_t>(length);
        at.used += length;
    }
    for (; i < n; i++) {
        put_number(io, &at, in[i]);
    }
    return at.used;
}

#endif

// The text of n >= 1 samples, each at most 65535, each followed by a space
// or a line end, in lines of at most 70 characters; returns its length.
size_t format_numbers(const img_sample *in, size_t n, char *io)
{
#if defined(TESSEL_AVX2_ROUTINES)
    if (have_avx2()) {
        return format_numbers_avx2(in, n, io);
    }
#endif
    text_cursor at = {0, -1};
    for (size_t i = 0; i < n; i++) {
        put_number(io, &at, in[i]);
    }
    return at.used;
}

// Each row starts a line; a line is broken before it would pass 70
// characters. Relies on n >= 1 and every sample being at most 65535.
void write_plain(const img_desc *desc, row_block *block, size_t n)
{
    char *io = reinterpret_cast<char *>(block->io);
    const img_sample *in = block->samples;
    size_t used = 0;
    if (desc->format == IMG_FORMAT_P1) {
        for (size_t i = 0; i < n; i++) {
            if (i > 0 && i % plain_line_max == 0) {
                io[used++] = '\n';
            }
            io[used++] = in[i] == 0 ? '1' : '0';
        }
        io[used++] = '\n';
    } else {
        used = format_numbers(in, n, io);
        io[used - 1] = '\n';
    }
    write_io(desc, block, used);
}

[[gnu::target_clones("avx2", "default")]] img_sample or_of(const img_sample *in, size_t n)
{
    img_sample bits = 0;
    for (size_t i = 0; i < n; i++) {
        bits |= in[i];
    }
    return bits;
}

}  // namespace

namespace tessel_internal {

void forget_plain_input(img_stream stream)
{
    if (plain.stream == stream) {
        plain = plain_input{};
    }
}

size_t plain_io_bytes(const img_desc *desc, size_t samples)
{
    if (desc->format == IMG_FORMAT_P1) {
        // A character a pixel, a line end every 70 and one at the end.
        return samples + samples / plain_line_max + 1;
    }
    // At most five digits and one separator a sample, the last one a line
    // end, and room for the last sample's eight-byte store.
    size_t bytes = 0;
    return __builtin_mul_overflow(samples, size_t{6}, &bytes) ? 0 : bytes + 8;
}

void plain_read_row(const img_desc *desc, row_block *block, const char *where)
{
    read_plain(desc, block, block->width * block->depth, where);
}

void plain_write_row(const img_desc *desc, row_block *block)
{
    size_t n = block->width * block->depth;
    check_samples(desc, block, or_of(block->samples, n));
    write_plain(desc, block, n);
}

}  // namespace tessel_internal
