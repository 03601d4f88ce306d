// Optimal Huffman tables for a baseline JPEG in flat memory. libjpeg can
// make them only by holding every coefficient of the image; here the image
// is first written with the standard tables to a temporary file, whose
// symbols are then counted, and written again with tables made from those
// counts exactly as libjpeg makes them: the output is the one libjpeg's
// optimize_coding gives, in a few kilobytes.
#include "tessel/internal.h"

#include <cstring>

using namespace tessel_internal;

namespace {

constexpr size_t buffer_bytes = size_t{1} << 16;

[[noreturn]] void fail_tables()
{
    img_error("Cannot write the JPEG output: its own first pass could not be read back");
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

void flush_output(byte_output *out)
{
    if (std::fwrite(out->buffer, 1, out->used, out->file) != out->used) {
        fail_write();
    }
    out->used = 0;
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

// Decoding: the codes of up to fast_bits bits by lookup, longer ones by
// length; high-quality images have many long AC codes.
constexpr int fast_bits = 11;

struct decoder {
    uint8_t fast_symbol[1 << fast_bits];
    uint8_t fast_length[1 << fast_bits];  // 0: longer than fast_bits
    int32_t max_code[18];      // largest code of each length, -1 for none
    int32_t offset[17];        // values index minus first code, by length
    const huffman_table *table;
};

// Encoding: each symbol's code and length.
struct encoder {
    uint16_t code[256];
    uint8_t length[256];
};

void make_decoder(const huffman_table *t, decoder *d)
{
    std::memset(d, 0, sizeof *d);
    d->table = t;
    int32_t code = 0;
    int k = 0;
    for (int length = 1; length <= 16; length++) {
        d->offset[length] = k - code;
        for (int i = 0; i < t->bits[length]; i++, k++, code++) {
            if (length <= fast_bits) {
                int shift = fast_bits - length;
                for (int fill = 0; fill < (1 << shift); fill++) {
                    d->fast_symbol[(code << shift) | fill] = t->values[k];
                    d->fast_length[(code << shift) | fill] = static_cast<uint8_t>(length);
                }
            }
        }
        d->max_code[length] = t->bits[length] > 0 ? code - 1 : -1;
        code <<= 1;
    }
    d->max_code[17] = INT32_MAX;
}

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

// The entropy-coded data of the scan: bits, with 0xFF 0x00 for a 0xFF byte
// and a marker at each restart and at the end.
struct bit_reader {
    byte_input *in;
    uint64_t bits;
    int count;
    bool at_marker;  // a marker was met: no more data before it
    int marker;      // its code, once met
};

// True if any byte of word is 0xff.
inline bool has_ff_byte(uint64_t word)
{
    uint64_t x = ~word;
    return ((x - 0x0101010101010101u) & ~x & 0x8080808080808080u) != 0;
}

inline void fill(bit_reader *r)
{
    byte_input *in = r->in;
    while (r->count <= 56) {
        // Whole words where no 0xff byte asks for a closer look.
        if (!r->at_marker && in->end - in->next >= 8) {
            uint64_t word;
            std::memcpy(&word, in->buffer + in->next, sizeof word);
            if (!has_ff_byte(word)) {
                int take = (64 - r->count) / 8;
                uint64_t top = __builtin_bswap64(word) & (~uint64_t{0} << (64 - 8 * take));
                r->bits |= top >> r->count;
                r->count += 8 * take;
                in->next += static_cast<size_t>(take);
                continue;
            }
        }
        int byte = 0;
        if (!r->at_marker) {
            byte = next_byte(in);
            if (byte == 0xff) {
                int next = next_byte(in);
                if (next != 0) {
                    // Kept for the caller, who meets it at a boundary.
                    r->at_marker = true;
                    r->marker = next;
                    byte = 0;
                }
            }
        }
        r->bits |= static_cast<uint64_t>(byte) << (56 - r->count);
        r->count += 8;
    }
}

inline uint32_t take_bits(bit_reader *r, int n)
{
    if (r->count < n) {
        fill(r);
    }
    uint32_t v = static_cast<uint32_t>(r->bits >> (64 - n));
    r->bits <<= n;
    r->count -= n;
    return v;
}

inline int decode(bit_reader *r, const decoder *d)
{
    if (r->count < 16) {
        fill(r);
    }
    unsigned peek = static_cast<unsigned>(r->bits >> (64 - fast_bits));
    int length = d->fast_length[peek];
    if (length != 0) {
        r->bits <<= length;
        r->count -= length;
        return d->fast_symbol[peek];
    }
    for (length = fast_bits + 1; length <= 16; length++) {
        int32_t code = static_cast<int32_t>(r->bits >> (64 - length));
        if (code <= d->max_code[length]) {
            r->bits <<= length;
            r->count -= length;
            int index = code + d->offset[length];
            if (index < 0 || index >= d->table->count) {
                fail_tables();
            }
            return d->table->values[index];
        }
    }
    fail_tables();
}

// After a restart interval: the rest of the byte is padding, then RSTn.
void skip_restart(bit_reader *r)
{
    if (!r->at_marker) {
        fill(r);
    }
    if (!r->at_marker || (r->marker & 0xf8) != 0xd0) {
        fail_tables();
    }
    r->bits = 0;
    r->count = 0;
    r->at_marker = false;
}

struct bit_writer {
    byte_output *out;
    uint64_t bits;
    int count;
};

// The whole bytes of the bits held, each 0xff followed by a 0.
void put_whole_bytes(bit_writer *w)
{
    while (w->count >= 8) {
        int byte = static_cast<int>(w->bits >> (w->count - 8)) & 0xff;
        put_byte(w->out, byte);
        if (byte == 0xff) {
            put_byte(w->out, 0);
        }
        w->count -= 8;
    }
}

inline void put_bits(bit_writer *w, uint32_t value, int n)
{
    w->bits = w->bits << n | value;
    w->count += n;
    if (w->count < 32) {
        return;
    }
    // Four bytes at once where none is 0xff, which would need a 0 after it.
    uint32_t four = static_cast<uint32_t>(w->bits >> (w->count - 32));
    byte_output *out = w->out;
    if (!has_ff_byte(four) &&
        sizeof out->buffer - out->used >= 4) {
        four = __builtin_bswap32(four);
        std::memcpy(out->buffer + out->used, &four, 4);
        out->used += 4;
        w->count -= 32;
        return;
    }
    put_whole_bytes(w);
}

// Pads the last byte with ones, as libjpeg does.
void pad_bits(bit_writer *w)
{
    put_whole_bytes(w);
    if (w->count > 0) {
        put_bits(w, (1u << (8 - w->count)) - 1, 8 - w->count);
        put_whole_bytes(w);
    }
    w->bits = 0;
}

// What the frame and scan headers say the scan holds.
struct scan_layout {
    int width;
    int height;
    int components;
    int ids[4];
    int h[4];
    int v[4];
    int dc[4];  // table of each component of the scan
    int ac[4];
    unsigned restart_interval;
};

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

// Every block of the scan in order, counting symbols (writer null) or
// writing each again with the encoders.
void walk_scan(byte_input *in, const scan_layout *layout, const decoder dc[4], const decoder ac[4],
               long counts[8][256], bit_writer *writer, const encoder dc_codes[4], const encoder ac_codes[4])
{
    int h_max = 1;
    int v_max = 1;
    for (int c = 0; c < layout->components; c++) {
        h_max = layout->h[c] > h_max ? layout->h[c] : h_max;
        v_max = layout->v[c] > v_max ? layout->v[c] : v_max;
    }
    long mcus = 0;
    int blocks[4];
    if (layout->components == 1) {
        // A scan of one component has a block an MCU.
        long columns = (static_cast<long>(layout->width) * layout->h[0] + 8L * h_max - 1) / (8L * h_max);
        long rows = (static_cast<long>(layout->height) * layout->v[0] + 8L * v_max - 1) / (8L * v_max);
        mcus = columns * rows;
        blocks[0] = 1;
    } else {
        mcus = ((layout->width + 8L * h_max - 1) / (8L * h_max)) * ((layout->height + 8L * v_max - 1) / (8L * v_max));
        for (int c = 0; c < layout->components; c++) {
            blocks[c] = layout->h[c] * layout->v[c];
        }
    }
    bit_reader r = {in, 0, 0, false, 0};
    unsigned restarts = 0;
    for (long mcu = 0; mcu < mcus; mcu++) {
        if (layout->restart_interval != 0 && mcu > 0 && mcu % layout->restart_interval == 0) {
            skip_restart(&r);
            if (writer != nullptr) {
                pad_bits(writer);
                put_byte(writer->out, 0xff);
                put_byte(writer->out, 0xd0 + static_cast<int>(restarts % 8));
            }
            restarts++;
        }
        for (int c = 0; c < layout->components; c++) {
            const int dc_table = layout->dc[c];
            const int ac_table = layout->ac[c];
            for (int b = 0; b < blocks[c]; b++) {
                int size = decode(&r, &dc[dc_table]);
                if (size > 11) {
                    fail_tables();
                }
                uint32_t extra = size > 0 ? take_bits(&r, size) : 0;
                if (writer == nullptr) {
                    counts[dc_table][size]++;
                } else {
                    put_bits(writer, dc_codes[dc_table].code[size], dc_codes[dc_table].length[size]);
                    put_bits(writer, extra, size);
                }
                for (int k = 1; k < 64;) {
                    int rs = decode(&r, &ac[ac_table]);
                    int run = rs >> 4;
                    int bits = rs & 15;
                    uint32_t ac_extra = bits > 0 ? take_bits(&r, bits) : 0;
                    if (writer == nullptr) {
                        counts[4 + ac_table][rs]++;
                    } else {
                        put_bits(writer, ac_codes[ac_table].code[rs], ac_codes[ac_table].length[rs]);
                        put_bits(writer, ac_extra, bits);
                    }
                    if (bits == 0 && run != 15) {
                        break;  // end of block
                    }
                    k += run + 1;
                }
            }
        }
    }
    if (writer != nullptr) {
        pad_bits(writer);
    }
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

byte_input first_pass;
byte_output output;

void seek(byte_input *in, long position)
{
    if (std::fseek(in->file, position, SEEK_SET) != 0) {
        fail_tables();
    }
    in->next = in->end = 0;
}

long position_of(const byte_input *in)
{
    return std::ftell(in->file) - static_cast<long>(in->end - in->next);
}

}  // namespace

namespace tessel_internal {

void jpeg_rewrite_optimized(FILE *written, FILE *out)
{
    byte_input *in = &first_pass;
    in->file = written;
    seek(in, 0);
    // The headers: the frame, the tables, the restart interval and the scan.
    scan_layout layout = {};
    huffman_table tables[8] = {};
    long scan_data = -1;
    for (;;) {
        long at = position_of(in);
        segment s = read_segment(in, at);
        if (s.marker == 0xd8) {
            continue;
        }
        if (s.marker == 0xc0 || s.marker == 0xc1) {
            next_byte(in);  // precision
            int h1 = next_byte(in);
            layout.height = h1 << 8 | next_byte(in);
            int w1 = next_byte(in);
            layout.width = w1 << 8 | next_byte(in);
            int n = next_byte(in);
            if (n < 1 || n > 4) {
                fail_tables();
            }
            for (int c = 0; c < n; c++) {
                layout.ids[c] = next_byte(in);
                int hv = next_byte(in);
                layout.h[c] = hv >> 4;
                layout.v[c] = hv & 15;
                next_byte(in);  // quantization table
            }
            layout.components = n;
        } else if (s.marker == 0xc4) {
            read_tables(in, s.length, tables);
        } else if (s.marker == 0xdd) {
            int r1 = next_byte(in);
            layout.restart_interval = static_cast<unsigned>(r1 << 8 | next_byte(in));
        } else if (s.marker == 0xda) {
            int n = next_byte(in);
            if (n != layout.components) {
                fail_tables();
            }
            // Components of the scan in the frame's order, as libjpeg writes one scan.
            int ids[4], h[4], v[4];
            std::memcpy(ids, layout.ids, sizeof ids);
            std::memcpy(h, layout.h, sizeof h);
            std::memcpy(v, layout.v, sizeof v);
            for (int c = 0; c < n; c++) {
                int id = next_byte(in);
                int selectors = next_byte(in);
                if (id != ids[c]) {
                    fail_tables();
                }
                layout.dc[c] = selectors >> 4;
                layout.ac[c] = selectors & 15;
                if (layout.dc[c] > 3 || layout.ac[c] > 3 || !tables[layout.dc[c]].defined ||
                    !tables[4 + layout.ac[c]].defined) {
                    fail_tables();
                }
            }
            scan_data = at + 2 + static_cast<long>(s.length);
            break;
        } else if (s.marker != 0xdb && (s.marker < 0xe0 || s.marker > 0xef) && s.marker != 0xfe) {
            fail_tables();  // anything libjpeg's baseline writer would not write
        }
        seek(in, at + 2 + static_cast<long>(s.length));
    }

    // Count every symbol of the scan under the first pass's tables.
    decoder dc[4];
    decoder ac[4];
    for (int i = 0; i < 4; i++) {
        make_decoder(&tables[i], &dc[i]);
        make_decoder(&tables[4 + i], &ac[i]);
    }
    seek(in, scan_data);
    static long counts[8][256];
    std::memset(counts, 0, sizeof counts);
    walk_scan(in, &layout, dc, ac, counts, nullptr, nullptr, nullptr);
    huffman_table best[8] = {};
    encoder dc_codes[4];
    encoder ac_codes[4];
    for (int i = 0; i < 8; i++) {
        if (tables[i].defined) {
            optimal_table(counts[i], &best[i]);
        }
    }
    for (int i = 0; i < 4; i++) {
        make_encoder(&best[i], &dc_codes[i]);
        make_encoder(&best[4 + i], &ac_codes[i]);
    }

    // Everything again, each DHT segment holding its optimal table instead.
    byte_output *o = &output;
    o->file = out;
    o->used = 0;
    seek(in, 0);
    for (long at = 0; at < scan_data;) {
        segment s = read_segment(in, at);
        long end = s.marker == 0xd8 ? at + 2 : at + 2 + static_cast<long>(s.length);
        if (s.marker == 0xc4) {
            int which = next_byte(in);
            write_dht(o, which >> 4, which & 15, &best[(which >> 4) * 4 + (which & 15)]);
        } else {
            seek(in, at);
            for (long i = at; i < end; i++) {
                put_byte(o, next_byte(in));
            }
        }
        at = end;
        seek(in, at);
    }
    bit_writer writer = {o, 0, 0};
    walk_scan(in, &layout, dc, ac, nullptr, &writer, dc_codes, ac_codes);
    put_byte(o, 0xff);
    put_byte(o, 0xd9);
    flush_output(o);
}

}  // namespace tessel_internal
