// Optimal Huffman tables for a baseline JPEG in flat memory. libjpeg can
// make them only by holding every coefficient of the image; here its
// Huffman coder is replaced by one that counts each block's symbols and
// keeps them, with their extra bits, in a temporary file as they come.
// Once the image is done, the scan is written from that file with tables
// made from the counts exactly as libjpeg makes them: the output is the
// one libjpeg's optimize_coding gives, in a few kilobytes, and each symbol
// is Huffman-coded once.
#include "tessel/formats/jpeg/codec.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// jpegint.h, which libjpeg installs beside jpeglib.h, has the entropy
// coder's interface.
#include <jpegint.h>

using namespace tessel_internal;

namespace {

constexpr size_t buffer_bytes = size_t{1} << 16;

[[noreturn]] void fail_tables()
{
    img_error("Cannot write the JPEG output: its own first pass could not be read back");
}

[[noreturn]] void fail_first_pass()
{
    img_error("Cannot write the JPEG output's first pass to a temporary file: %s", std::strerror(errno));
}

// The temporary file, read through a buffer of its own.
struct byte_input {
    FILE *file;
    unsigned char buffer[buffer_bytes];
    size_t next;
    size_t end;
};

int next_byte(byte_input *in)
{
    if (in->next == in->end) {
        in->end = std::fread(in->buffer, 1, sizeof in->buffer, in->file);
        in->next = 0;
        if (in->end == 0) {
            fail_tables();
        }
    }
    return in->buffer[in->next++];
}

struct byte_output {
    FILE *file;
    unsigned char buffer[buffer_bytes];
    size_t used;
};

// Writes out what the buffer holds; false if the file refused it.
bool drain(byte_output *out)
{
    bool written = std::fwrite(out->buffer, 1, out->used, out->file) == out->used;
    out->used = 0;
    return written;
}

void flush_output(byte_output *out)
{
    if (!drain(out)) {
        fail_write();
    }
}

inline void put_byte(byte_output *out, int byte)
{
    if (out->used == sizeof out->buffer) {
        flush_output(out);
    }
    out->buffer[out->used++] = static_cast<unsigned char>(byte);
}

// One table as a DHT segment gives it.
struct huffman_table {
    bool defined;
    uint8_t bits[17];  // codes of each length 1 to 16
    uint8_t values[256];
    int count;
};

// Encoding: each symbol's code and length.
struct encoder {
    uint16_t code[256];
    uint8_t length[256];
};

void make_encoder(const huffman_table *t, encoder *e)
{
    std::memset(e, 0, sizeof *e);
    uint32_t code = 0;
    int k = 0;
    for (int length = 1; length <= 16; length++) {
        for (int i = 0; i < t->bits[length]; i++, k++, code++) {
            e->code[t->values[k]] = static_cast<uint16_t>(code);
            e->length[t->values[k]] = static_cast<uint8_t>(length);
        }
        code <<= 1;
    }
}

// libjpeg's jpeg_gen_optimal_table, step for step, ties and all, so that
// the tables and so the output are the ones optimize_coding would make.
void optimal_table(const long counts[256], huffman_table *t)
{
    constexpr int max_length = 32;
    long freq[257];
    int codesize[257] = {};
    int others[257];
    std::memcpy(freq, counts, 256 * sizeof(long));
    freq[256] = 1;  // a code point kept free, so no code is all ones
    for (int i = 0; i < 257; i++) {
        others[i] = -1;
    }
    for (;;) {
        int c1 = -1;
        long v = 1000000000L;
        for (int i = 0; i <= 256; i++) {
            if (freq[i] != 0 && freq[i] <= v) {
                v = freq[i];
                c1 = i;
            }
        }
        int c2 = -1;
        v = 1000000000L;
        for (int i = 0; i <= 256; i++) {
            if (freq[i] != 0 && freq[i] <= v && i != c1) {
                v = freq[i];
                c2 = i;
            }
        }
        if (c2 < 0) {
            break;
        }
        freq[c1] += freq[c2];
        freq[c2] = 0;
        codesize[c1]++;
        while (others[c1] >= 0) {
            c1 = others[c1];
            codesize[c1]++;
        }
        others[c1] = c2;
        codesize[c2]++;
        while (others[c2] >= 0) {
            c2 = others[c2];
            codesize[c2]++;
        }
    }
    int bits[max_length + 1] = {};
    for (int i = 0; i <= 256; i++) {
        if (codesize[i] > max_length) {
            img_error("Cannot write the JPEG output: a Huffman code grew past %d bits", max_length);
        }
        if (codesize[i] > 0) {
            bits[codesize[i]]++;
        }
    }
    // No code may pass 16 bits: shorten the longest ones as JPEG's annex K does.
    for (int i = max_length; i > 16; i--) {
        while (bits[i] > 0) {
            int j = i - 2;
            while (bits[j] == 0) {
                j--;
            }
            bits[i] -= 2;
            bits[i - 1]++;
            bits[j + 1] += 2;
            bits[j]--;
        }
    }
    int last = 16;
    while (bits[last] == 0) {
        last--;
    }
    bits[last]--;  // the free code point's
    std::memset(t, 0, sizeof *t);
    t->defined = true;
    for (int i = 1; i <= 16; i++) {
        t->bits[i] = static_cast<uint8_t>(bits[i]);
        t->count += bits[i];
    }
    int p = 0;
    for (int length = 1; length <= max_length; length++) {
        for (int symbol = 0; symbol < 256; symbol++) {
            if (codesize[symbol] == length && p < t->count) {
                t->values[p++] = static_cast<uint8_t>(symbol);
            }
        }
    }
}

// True if any byte of word is 0xff.
inline bool has_ff_byte(uint64_t word)
{
    uint64_t x = ~word;
    return ((x - 0x0101010101010101u) & ~x & 0x8080808080808080u) != 0;
}

// Bits on their way out, most significant first, 64 at a time.
struct bit_writer {
    byte_output *out;
    uint64_t bits;
    int free;  // bits still free in bits, 1 to 64
};

// Eight bytes, each 0xff followed by a 0; at once where there is none.
void put_word(byte_output *out, uint64_t word)
{
    if (!has_ff_byte(word) && sizeof out->buffer - out->used >= 8) {
        uint64_t bytes = __builtin_bswap64(word);
        std::memcpy(out->buffer + out->used, &bytes, 8);
        out->used += 8;
        return;
    }
    for (int shift = 56; shift >= 0; shift -= 8) {
        int byte = static_cast<int>(word >> shift) & 0xff;
        put_byte(out, byte);
        if (byte == 0xff) {
            put_byte(out, 0);
        }
    }
}

// n from 1 to 32 bits of value, the rest of value zero.
inline void put_bits(bit_writer *w, uint32_t value, int n)
{
    if (n < w->free) {
        w->bits = w->bits << n | value;
        w->free -= n;
        return;
    }
    int rest = n - w->free;
    put_word(w->out, w->bits << w->free | static_cast<uint64_t>(value) >> rest);
    w->bits = value & ((uint64_t{1} << rest) - 1);
    w->free = 64 - rest;
}

// The bits held, the last byte padded with ones as libjpeg pads it.
void pad_bits(bit_writer *w)
{
    int held = 64 - w->free;
    int padding = (8 - held % 8) % 8;
    uint64_t bits = w->bits << padding | ((uint64_t{1} << padding) - 1);
    for (int shift = held + padding - 8; shift >= 0; shift -= 8) {
        int byte = static_cast<int>(bits >> shift) & 0xff;
        put_byte(w->out, byte);
        if (byte == 0xff) {
            put_byte(w->out, 0);
        }
    }
    w->bits = 0;
    w->free = 64;
}

struct segment {
    long start;  // of the marker
    int marker;
    size_t length;  // with its two length bytes
};

// The marker at the input's position and its segment's length.
segment read_segment(byte_input *in, long position)
{
    segment s = {position, 0, 0};
    if (next_byte(in) != 0xff) {
        fail_tables();
    }
    s.marker = next_byte(in);
    if (s.marker == 0xd8 || s.marker == 0xd9) {
        return s;
    }
    int high = next_byte(in);
    s.length = static_cast<size_t>(high << 8 | next_byte(in));
    if (s.length < 2) {
        fail_tables();
    }
    return s;
}

// Parses the one table of a DHT segment into tables[class * 4 + id], as
// libjpeg's writer puts one table in each.
void read_tables(byte_input *in, size_t length, huffman_table tables[8])
{
    size_t left = length - 2;
    for (int n = 0; left > 0; n++) {
        if (n == 1) {
            fail_tables();
        }
        if (left < 17) {
            fail_tables();
        }
        int which = next_byte(in);
        int table_class = which >> 4;
        int id = which & 15;
        if (table_class > 1 || id > 3) {
            fail_tables();
        }
        huffman_table *t = &tables[table_class * 4 + id];
        std::memset(t, 0, sizeof *t);
        t->defined = true;
        for (int i = 1; i <= 16; i++) {
            t->bits[i] = static_cast<uint8_t>(next_byte(in));
            t->count += t->bits[i];
        }
        if (t->count > 256 || left < 17 + static_cast<size_t>(t->count)) {
            fail_tables();
        }
        for (int i = 0; i < t->count; i++) {
            t->values[i] = static_cast<uint8_t>(next_byte(in));
        }
        left -= 17 + static_cast<size_t>(t->count);
    }
}

void write_dht(byte_output *out, int table_class, int id, const huffman_table *t)
{
    size_t length = 2 + 1 + 16 + static_cast<size_t>(t->count);
    put_byte(out, 0xff);
    put_byte(out, 0xc4);
    put_byte(out, static_cast<int>(length >> 8));
    put_byte(out, static_cast<int>(length & 0xff));
    put_byte(out, table_class << 4 | id);
    for (int i = 1; i <= 16; i++) {
        put_byte(out, t->bits[i]);
    }
    for (int i = 0; i < t->count; i++) {
        put_byte(out, t->values[i]);
    }
}


void seek(byte_input *in, long position)
{
    if (std::fseek(in->file, position, SEEK_SET) != 0) {
        fail_tables();
    }
    in->next = in->end = 0;
}


// The zigzag order of a block's coefficients, in the natural order's
// positions.
constexpr uint8_t natural_order[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                   12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                   35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                   58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// For each byte of a mask of nonzero coefficients in natural order, the
// same coefficients' bits in zigzag order: eight lookups reorder a block.
struct zigzag_table {
    uint64_t bits[8][256];
};

constexpr zigzag_table make_zigzag_table()
{
    int zigzag[64] = {};
    for (int k = 0; k < 64; k++) {
        zigzag[natural_order[k]] = k;
    }
    zigzag_table t = {};
    for (int byte = 0; byte < 8; byte++) {
        for (int v = 0; v < 256; v++) {
            for (int bit = 0; bit < 8; bit++) {
                if ((v >> bit & 1) != 0) {
                    t.bits[byte][v] |= uint64_t{1} << zigzag[8 * byte + bit];
                }
            }
        }
    }
    return t;
}

constexpr zigzag_table zigzag_bits = make_zigzag_table();

// The nonzero coefficients of a block, a bit each in natural order.
inline uint64_t nonzero_natural(const JCOEF *block)
{
#if defined(__SSE2__)
    // SSE2 is in every x86-64 processor: 16 coefficients a compare.
    const __m128i zero = _mm_setzero_si128();
    uint64_t zeros = 0;
    for (int i = 0; i < 64; i += 16) {
        __m128i low = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(block + i)), zero);
        __m128i high = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(block + i + 8)), zero);
        zeros |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(low, high)))) << i;
    }
    return ~zeros;
#else
    uint64_t mask = 0;
    for (int i = 0; i < 64; i++) {
        mask |= static_cast<uint64_t>(block[i] != 0) << i;
    }
    return mask;
#endif
}

inline uint64_t nonzero_zigzag(const JCOEF *block)
{
    uint64_t natural = nonzero_natural(block);
    uint64_t zigzag = 0;
    for (int byte = 0; byte < 8; byte++) {
        zigzag |= zigzag_bits.bits[byte][natural >> (8 * byte) & 0xff];
    }
    return zigzag;
}

// A block in the symbol file: its DC's size and two bytes of extra bits,
// then each AC symbol (run and size) with its extra bits, one byte of them
// for a size up to 8 and two for more, little-endian; 0x00 ends a block
// before its 63rd coefficient, and 0xf0 is a run of 16 zeros. Measured on
// photographs at quality 99, this is cheaper than a denser form that
// saves a third of the file but asks a branch the processor cannot guess.
// Symbols are written four bytes at a time, so a block may need a byte
// more than it holds.
constexpr size_t block_bytes_max = 3 + 63 * 3 + 3 + 1 + 1;

struct symbol_coder {
    jpeg_entropy_encoder pub;  // first: libjpeg calls through it
    FILE *file;
    long counts[8][256];       // DC tables 0 to 3, AC tables 4 to 7
    int last_dc[MAX_COMPS_IN_SCAN];
    unsigned long mcus_done;
    // The scan's shape, for the second pass.
    int blocks_in_mcu;
    int dc_table[C_MAX_BLOCKS_IN_MCU];
    int ac_table[C_MAX_BLOCKS_IN_MCU];
    int component[C_MAX_BLOCKS_IN_MCU];
    unsigned long mcus;
    unsigned restart_interval;
    byte_output out;
};

void flush_symbols(symbol_coder *coder)
{
    if (!drain(&coder->out)) {
        fail_first_pass();
    }
}

// For each AC coefficient from -1023 to 1023, its size and, from bit 8
// up, its extra bits.
struct ac_bits_table {
    uint32_t of[2048];
};

constexpr ac_bits_table make_ac_bits_table()
{
    ac_bits_table t = {};
    for (int v = -1023; v <= 1023; v++) {
        unsigned magnitude = static_cast<unsigned>(v < 0 ? -v : v);
        unsigned size = 0;
        while ((magnitude >> size) != 0) {
            size++;
        }
        unsigned extra = static_cast<unsigned>(v < 0 ? v - 1 : v) & ((1u << size) - 1);
        t.of[v + 1024] = size | extra << 8;
    }
    return t;
}

constexpr ac_bits_table ac_bits = make_ac_bits_table();

// The size of a coefficient and its extra bits: its magnitude's bits, one
// less where it is negative.
inline unsigned coefficient_bits(int v, int *size)
{
    unsigned magnitude = static_cast<unsigned>(v < 0 ? -v : v);
    *size = magnitude == 0 ? 0 : 32 - __builtin_clz(magnitude);
    return static_cast<unsigned>(v < 0 ? v - 1 : v) & ((1u << *size) - 1);
}

inline unsigned char *put_symbol(unsigned char *at, unsigned symbol, unsigned extra)
{
    uint32_t word = symbol | extra << 8;
    std::memcpy(at, &word, 4);
    return at + 3;
}

boolean code_mcu(j_compress_ptr cinfo, JBLOCKROW *blocks)
{
    symbol_coder *coder = reinterpret_cast<symbol_coder *>(cinfo->entropy);
    // A restart interval starts the DC predictions again.
    if (coder->restart_interval != 0 && coder->mcus_done > 0 && coder->mcus_done % coder->restart_interval == 0) {
        std::memset(coder->last_dc, 0, sizeof coder->last_dc);
    }
    for (int b = 0; b < coder->blocks_in_mcu; b++) {
        if (sizeof coder->out.buffer - coder->out.used < block_bytes_max) {
            flush_symbols(coder);
        }
        const JCOEF *block = blocks[b][0];
        long *ac_counts = coder->counts[4 + coder->ac_table[b]];
        unsigned char *at = coder->out.buffer + coder->out.used;
        int c = coder->component[b];
        int size = 0;
        unsigned extra = coefficient_bits(block[0] - coder->last_dc[c], &size);
        coder->last_dc[c] = block[0];
        if (size > 11) {
            img_error("Cannot write the JPEG output: a DC coefficient is out of range");
        }
        coder->counts[coder->dc_table[b]][size]++;
        at = put_symbol(at, static_cast<unsigned>(size), extra);
        uint64_t nonzero = nonzero_zigzag(block) & ~uint64_t{1};
        int last = 0;
        while (nonzero != 0) {
            int k = __builtin_ctzll(nonzero);
            nonzero &= nonzero - 1;
            int run = k - last - 1;
            for (; run > 15; run -= 16) {
                ac_counts[0xf0]++;
                *at++ = 0xf0;
            }
            int v = block[natural_order[k]];
            if (v < -1023 || v > 1023) {
                img_error("Cannot write the JPEG output: an AC coefficient is out of range");
            }
            uint32_t word = ac_bits.of[v + 1024] | static_cast<uint32_t>(run << 4);
            ac_counts[word & 0xff]++;
            std::memcpy(at, &word, 4);
            at += (word & 15) > 8 ? 3 : 2;
            last = k;
        }
        if (last < 63) {
            ac_counts[0]++;
            *at++ = 0;
        }
        coder->out.used = static_cast<size_t>(at - coder->out.buffer);
    }
    coder->mcus_done++;
    return TRUE;
}

void finish_symbols(j_compress_ptr cinfo)
{
    symbol_coder *coder = reinterpret_cast<symbol_coder *>(cinfo->entropy);
    flush_symbols(coder);
    if (std::fflush(coder->file) != 0) {
        fail_first_pass();
    }

}

void start_symbols(j_compress_ptr, boolean) {}

// Reads the symbol file through a buffer that holds a whole block ahead,
// unless the file ends first, and a few bytes more that are read past the
// last symbol, never used.
struct symbol_input {
    FILE *file;
    unsigned char buffer[buffer_bytes + 8];
    size_t next;
    size_t end;
    bool at_end;
};

void refill_symbols(symbol_input *in)
{
    size_t left = in->end - in->next;
    std::memmove(in->buffer, in->buffer + in->next, left);
    in->next = 0;
    in->end = left;
    while (!in->at_end && in->end < buffer_bytes) {
        size_t got = std::fread(in->buffer + in->end, 1, buffer_bytes - in->end, in->file);
        in->end += got;
        in->at_end = got == 0;
    }
}

// Each symbol's code, shifted left by its size, and the length of both.
struct coded_symbols {
    uint32_t code[256];
    uint8_t length[256];
};

void code_symbols(const encoder *e, coded_symbols *c, bool ac)
{
    for (int symbol = 0; symbol < 256; symbol++) {
        int size = ac ? symbol & 15 : symbol <= 15 ? symbol : 0;
        c->code[symbol] = static_cast<uint32_t>(e->code[symbol]) << size;
        c->length[symbol] = static_cast<uint8_t>(e->length[symbol] + size);
    }
}

// The scan again, each symbol coded with its optimal table.
void write_scan(const symbol_coder *coder, symbol_input *in, const coded_symbols dc_codes[4],
                const coded_symbols ac_codes[4], bit_writer *writer)
{
    unsigned restarts = 0;
    for (unsigned long mcu = 0; mcu < coder->mcus; mcu++) {
        if (coder->restart_interval != 0 && mcu > 0 && mcu % coder->restart_interval == 0) {
            pad_bits(writer);
            put_byte(writer->out, 0xff);
            put_byte(writer->out, 0xd0 + static_cast<int>(restarts % 8));
            restarts++;
        }
        for (int b = 0; b < coder->blocks_in_mcu; b++) {
            if (in->end - in->next < block_bytes_max) {
                refill_symbols(in);
            }
            const unsigned char *at = in->buffer + in->next;
            const coded_symbols *dc = &dc_codes[coder->dc_table[b]];
            const coded_symbols *ac = &ac_codes[coder->ac_table[b]];
            // Every symbol was counted, so it has a code; a symbol file
            // made otherwise could give a wrong image, never a wrong access.
            int size = at[0];
            put_bits(writer, dc->code[size] | (at[1] | at[2] << 8), dc->length[size]);
            at += 3;
            for (int k = 1; k < 64;) {
                unsigned symbol = at[0];
                unsigned bits = symbol & 15;
                uint32_t extra = bits == 0 ? 0 : bits <= 8 ? at[1] : static_cast<uint32_t>(at[1] | at[2] << 8);
                at += bits == 0 ? 1 : bits <= 8 ? 2 : 3;
                put_bits(writer, ac->code[symbol] | extra, ac->length[symbol]);
                if (symbol == 0) {
                    break;  // end of block
                }
                k += static_cast<int>(symbol >> 4) + 1;
            }
            in->next = static_cast<size_t>(at - in->buffer);
            if (in->next > in->end) {
                fail_tables();
            }
        }
    }
    pad_bits(writer);
}

}  // namespace

namespace tessel_internal {

jpeg_symbols *jpeg_symbols_start(jpeg_compress_struct *out, FILE *file)
{
    symbol_coder *coder = static_cast<symbol_coder *>(std::calloc(1, sizeof(symbol_coder)));
    if (coder == nullptr) {
        img_error("Out of memory for the JPEG image");
    }
    coder->pub.start_pass = start_symbols;
    coder->pub.encode_mcu = code_mcu;
    coder->pub.finish_pass = finish_symbols;
    coder->file = file;
    coder->out.file = file;
    if (out->comps_in_scan < 1 || out->comps_in_scan > MAX_COMPS_IN_SCAN || out->blocks_in_MCU < 1 ||
        out->blocks_in_MCU > C_MAX_BLOCKS_IN_MCU) {
        fail_tables();
    }
    coder->blocks_in_mcu = out->blocks_in_MCU;
    for (int b = 0; b < out->blocks_in_MCU; b++) {
        int c = out->MCU_membership[b];
        const jpeg_component_info *info = out->cur_comp_info[c];
        if (c < 0 || c >= out->comps_in_scan || info->dc_tbl_no < 0 || info->dc_tbl_no > 3 || info->ac_tbl_no < 0 ||
            info->ac_tbl_no > 3) {
            fail_tables();
        }
        coder->component[b] = c;
        coder->dc_table[b] = info->dc_tbl_no;
        coder->ac_table[b] = info->ac_tbl_no;
    }
    coder->mcus = static_cast<unsigned long>(out->MCUs_per_row) * out->MCU_rows_in_scan;
    coder->restart_interval = out->restart_interval;
    // libjpeg's own coder was set up by jpeg_start_compress and is never
    // called again; it stays in libjpeg's memory pool.
    out->entropy = &coder->pub;
    return reinterpret_cast<jpeg_symbols *>(coder);
}

void jpeg_symbols_free(jpeg_symbols *symbols)
{
    std::free(symbols);
}

void jpeg_write_optimized(FILE *headers, jpeg_symbols *symbols, FILE *out)
{
    const symbol_coder *coder = reinterpret_cast<const symbol_coder *>(symbols);
    static byte_input in;
    static byte_output output;
    in.file = headers;
    seek(&in, 0);
    // libjpeg's headers, with its standard tables: find them and the scan.
    huffman_table tables[8] = {};
    long scan_data = -1;
    for (long at = 0; scan_data < 0;) {
        segment s = read_segment(&in, at);
        if (s.marker == 0xc4) {
            read_tables(&in, s.length, tables);
        } else if (s.marker == 0xda) {
            scan_data = at + 2 + static_cast<long>(s.length);
        } else if (s.marker != 0xd8 && s.marker != 0xc0 && s.marker != 0xc1 && s.marker != 0xdb &&
                   s.marker != 0xdd && (s.marker < 0xe0 || s.marker > 0xef) && s.marker != 0xfe) {
            fail_tables();  // anything libjpeg's baseline writer would not write
        }
        at = s.marker == 0xd8 ? at + 2 : at + 2 + static_cast<long>(s.length);
        seek(&in, at);
    }
    huffman_table best[8] = {};
    coded_symbols dc_codes[4];
    coded_symbols ac_codes[4];
    for (int i = 0; i < 8; i++) {
        if (tables[i].defined) {
            optimal_table(coder->counts[i], &best[i]);
        }
    }
    for (int i = 0; i < 4; i++) {
        encoder e;
        make_encoder(&best[i], &e);
        code_symbols(&e, &dc_codes[i], false);
        make_encoder(&best[4 + i], &e);
        code_symbols(&e, &ac_codes[i], true);
    }
    for (int b = 0; b < coder->blocks_in_mcu; b++) {
        if (!tables[coder->dc_table[b]].defined || !tables[4 + coder->ac_table[b]].defined) {
            fail_tables();
        }
    }

    // The headers again, each DHT segment holding its optimal table instead.
    byte_output *o = &output;
    o->file = out;
    o->used = 0;
    seek(&in, 0);
    for (long at = 0; at < scan_data;) {
        segment s = read_segment(&in, at);
        long end = s.marker == 0xd8 ? at + 2 : at + 2 + static_cast<long>(s.length);
        if (s.marker == 0xc4) {
            int which = next_byte(&in);
            write_dht(o, which >> 4, which & 15, &best[(which >> 4) * 4 + (which & 15)]);
        } else {
            seek(&in, at);
            for (long i = at; i < end; i++) {
                put_byte(o, next_byte(&in));
            }
        }
        at = end;
        seek(&in, at);
    }
    static symbol_input symbols_in;
    symbols_in.file = coder->file;
    symbols_in.next = symbols_in.end = 0;
    symbols_in.at_end = false;
    if (std::fseek(coder->file, 0, SEEK_SET) != 0) {
        fail_tables();
    }
    bit_writer writer = {o, 0, 64};
    write_scan(coder, &symbols_in, dc_codes, ac_codes, &writer);
    put_byte(o, 0xff);
    put_byte(o, 0xd9);
    flush_output(o);
}

}  // namespace tessel_internal
