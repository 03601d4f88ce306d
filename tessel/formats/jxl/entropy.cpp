// A JPEG XL frame's patches passed: their entropy-coded stream, in ANS or
// prefix codes with clustered contexts and LZ77, decoded as far as skipping
// it needs, so that the frame's quantizer after it can be read.
#include "tessel/formats/jxl/bits.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tessel_internal {
namespace jxl_stream {

namespace {


// An entropy-coded stream, as far as skipping a frame's patches needs: ANS
// or prefix codes with their distributions, clustered contexts and LZ77.
constexpr uint32_t contexts_max = 11;      // the patches' 10, and LZ77's distances
// Far beyond what patches take; a symbol of a distribution of one takes no
// bits, so damage could otherwise ask for billions.
constexpr uint32_t symbols_max = 1u << 20;
// This equals symbols_max, and read_value refuses to go on once that many values are decoded, so a
// position never wraps past the end of the window while one stream is read.
constexpr uint32_t window_size = 1u << 20;

// Splits a value between an entropy-coded token and raw bits. A token below 2^split_exponent is
// the value itself. A larger one holds the msb bits that follow the value's leading one and its
// lsb lowest bits, and its height above the split tells how many raw bits lie between them.
struct hybrid_uint {
    uint32_t split_exponent;
    uint32_t msb;
    uint32_t lsb;
};

// An ANS distribution over 2^log_alpha symbols in buckets of equal share,
// each bucket its own symbol below cutoff and another (alias) above.
struct ans_table {
    // Shares out of 4096, which sum to 4096 once read_distribution succeeds. The arrays hold 256
    // entries because log_alpha is at most 8.
    uint16_t dist[256];
    uint16_t cutoff[256];
    uint16_t alias[256];
    uint16_t alias_offset[256];
    uint32_t log_bucket;
};

// A canonical prefix code: how many codes of each length, and the symbols
// in the order of their codes; or a single symbol that takes no bits.
struct prefix_code {
    uint16_t count[16];
    uint16_t *symbols; // malloc'd
    bool single;
    uint16_t symbol;
};

// The whole state of one stream, shared by the functions below. It must start zeroed: make_prefix
// and free_entropy free the pointers in it whether or not a code was ever built. The order of use
// is read_entropy, start_stream, the read_value calls, ended, free_entropy.
struct entropy {
    bool prefix;
    prefix_code code[contexts_max];
    bool lz77;
    // With LZ77 on, a token from this one up starts a copy, and what it exceeds this by codes the
    // length.
    uint32_t min_symbol;
    uint32_t min_length;
    hybrid_uint lz_length;
    // Includes the extra context of LZ77's distances, the last one, where LZ77 is on.
    uint32_t contexts;
    uint8_t cluster[contexts_max];
    uint32_t clusters;
    hybrid_uint config[contexts_max];
    ans_table table[contexts_max];
    uint32_t state;
    uint32_t *window; // LZ77's, malloc'd
    uint32_t to_copy;
    uint32_t copy_at;
    // Both the count that symbols_max limits and the next position written in the window.
    uint32_t decoded;
};

unsigned bits_for(uint32_t n) // bits to hold 0..n
{
    unsigned bits = 0;
    // The shift is done in 64 bits so that it can pass the largest n. An n of 8 gives 4 bits, 7
    // gives 3, and 0 gives none.
    while (bits < 32 && (uint64_t{1} << bits) <= n) {
        bits++;
    }
    return bits;
}

bool read_hybrid(bit_reader *b, uint32_t log_alpha, hybrid_uint *c)
{
    c->split_exponent = read_bits(b, bits_for(log_alpha));
    c->msb = 0;
    c->lsb = 0;
    if (c->split_exponent > log_alpha) {
        return false;
    }
    // With the split at the top of the alphabet, no token of that alphabet reaches it, so msb and
    // lsb are not in the stream and stay 0.
    if (c->split_exponent != log_alpha) {
        c->msb = read_bits(b, bits_for(c->split_exponent));
        if (c->msb > c->split_exponent) {
            return false;
        }
        c->lsb = read_bits(b, bits_for(c->split_exponent - c->msb));
    }
    // The field for lsb can hold more than is left: with 4 left it is 3 bits wide and reaches 7.
    // The sum must not exceed split_exponent, or the unsigned subtraction in read_uint would wrap.
    return c->msb + c->lsb <= c->split_exponent && !b->failed;
}

// For a split_exponent of 4, msb 2 and lsb 0, token 9 is the value 9. Token 17 gives n = 2 and
// high = 5, so two raw bits pick one of 20 to 23. Token 20 gives n = 3 and high = 4, for 32 to 39.
bool read_uint(bit_reader *b, const hybrid_uint *c, uint32_t token, uint32_t *value)
{
    uint32_t split = 1u << c->split_exponent;
    if (token < split) {
        *value = token;
        return true;
    }
    uint32_t in_token = c->msb + c->lsb;
    uint64_t n = c->split_exponent - in_token + (static_cast<uint64_t>(token - split) >> in_token);
    if (n > 32) {
        return false;
    }
    uint64_t high = ((token >> c->lsb) & ((1u << c->msb) - 1)) | (uint64_t{1} << c->msb);
    // With n at most 32 and msb + lsb at most 15, this takes no more than 48 bits, so nothing is
    // lost before the check against 32 bits.
    uint64_t v = (((high << n) | read_bits(b, static_cast<unsigned>(n))) << c->lsb) | (token & ((1u << c->lsb) - 1));
    if (v > UINT32_MAX) {
        return false;
    }
    *value = static_cast<uint32_t>(v);
    return !b->failed;
}

// Gives 0 to 255 in one to eleven bits: a clear bit is 0, otherwise three bits give n and n more
// are added to 2^n. An n of 3 followed by 5 is 13.
uint32_t read_u8(bit_reader *b)
{
    if (!read_bool(b)) {
        return 0;
    }
    unsigned n = read_bits(b, 3);
    return (1u << n) + read_bits(b, n);
}

// The prefix code of a distribution's log counts: three bits, and for two
// of their values more.
uint32_t read_log_count(bit_reader *b)
{
    // The zeros at 1, 3 and 7 are never returned, since those values read on below. The zero in
    // longer is a real result: a symbol without a share.
    static const uint32_t first[8] = {10, 0, 7, 0, 6, 8, 9, 0};
    uint32_t v = read_bits(b, 3);
    if (v == 1) {
        static const uint32_t longer[4] = {4, 0, 11, 13};
        for (uint32_t c : longer) {
            if (read_bool(b)) {
                return c;
            }
        }
        return 12;
    }
    if (v == 3) {
        return read_bool(b) ? 1 : 3;
    }
    if (v == 7) {
        return read_bool(b) ? 2 : 5;
    }
    return first[v];
}

// Reads the shares in one of four forms (one symbol, two, flat, or log counts), then turns them
// into the alias table that ans_symbol looks up. Both steps must match the encoder exactly, as the
// ANS state depends on every offset.
bool read_distribution(bit_reader *b, uint32_t log_alpha, ans_table *t)
{
    uint32_t size = 1u << log_alpha;
    uint32_t alphabet = 0;
    std::memset(t->dist, 0, sizeof t->dist);
    if (read_bool(b)) { // one or two symbols
        if (read_bool(b)) {
            uint32_t v0 = read_u8(b);
            uint32_t v1 = read_u8(b);
            if (v0 == v1 || v0 >= size || v1 >= size) {
                return false;
            }
            alphabet = (v0 > v1 ? v0 : v1) + 1;
            uint32_t p = read_bits(b, 12);
            t->dist[v0] = static_cast<uint16_t>(p);
            // As p is at most 4095, v1 gets at least 1. A p of 0 gives it all 4096, which the
            // single-symbol case below then handles.
            t->dist[v1] = static_cast<uint16_t>(4096 - p);
        } else {
            uint32_t v = read_u8(b);
            if (v >= size) {
                return false;
            }
            alphabet = v + 1;
            t->dist[v] = 4096;
        }
    } else if (read_bool(b)) { // flat
        alphabet = read_u8(b) + 1;
        if (alphabet > size) {
            return false;
        }
        for (uint32_t i = 0; i < alphabet; i++) {
            // The remainder goes to the first symbols, one each, so that the sum stays 4096: three
            // symbols get 1366, 1365 and 1365.
            t->dist[i] = static_cast<uint16_t>(4096 / alphabet + (i < 4096 % alphabet ? 1 : 0));
        }
    } else {
        unsigned len = 0;
        while (len < 3 && read_bool(b)) {
            len++;
        }
        // Up to three set bits give len, then len bits follow: len 2 covers 3 to 6, and len 3
        // covers 7 to 14, of which 14 is refused.
        int shift = static_cast<int>(read_bits(b, len) + (1u << len) - 1);
        if (shift > 13) {
            return false;
        }
        alphabet = read_u8(b) + 3;
        if (alphabet > size) {
            return false;
        }
        uint32_t logs[256] = {};
        bool repeated[256] = {};
        // The symbol with the largest log count, the first among equals. Its share is not coded
        // but is what the others leave of 4096.
        int omit = -1;
        for (uint32_t i = 0; i < alphabet && !b->failed;) {
            logs[i] = read_log_count(b);
            if (logs[i] == 13) {
                // A log count of 13 is no count but a run: the share before it is repeated for at
                // least four symbols. It cannot come first, with nothing to repeat.
                uint32_t count = read_u8(b) + 4;
                if (i + count > alphabet || i == 0) {
                    return false;
                }
                for (uint32_t k = i; k < i + count; k++) {
                    repeated[k] = true;
                }
                i += count;
                continue;
            }
            if (omit < 0 || logs[i] > logs[omit]) {
                omit = static_cast<int>(i);
            }
            i++;
        }
        // A run right after the omitted symbol would repeat a share that is known only once all
        // the others are summed.
        if (omit < 0 || (omit + 1 < static_cast<int>(alphabet) && repeated[omit + 1])) {
            return false;
        }
        uint32_t total = 0;
        uint32_t previous = 0;
        for (uint32_t i = 0; i < alphabet; i++) {
            uint32_t count;
            if (repeated[i]) {
                count = previous;
            } else if (logs[i] == 0 || static_cast<int>(i) == omit) {
                previous = 0;
                continue;
            } else {
                int zeros = static_cast<int>(logs[i]) - 1;
                // Larger counts get more precision, smaller ones are rounded. With zeros 5 and
                // shift 5, bitcount is 5 - 3 = 2, so the count is 32, 40, 48 or 56.
                int bitcount = std::min(std::max(shift - ((12 - zeros) >> 1), 0), zeros);
                count = (1u << zeros) + (read_bits(b, static_cast<unsigned>(bitcount)) << (zeros - bitcount));
            }
            t->dist[i] = static_cast<uint16_t>(count > 4096 ? 4096 : count);
            previous = count;
            total += count;
            if (total > 4096) {
                return false;
            }
        }
        t->dist[omit] = static_cast<uint16_t>(4096 - total);
    }
    if (b->failed) {
        return false;
    }
    // The alias table, built as the encoder builds it: overfull buckets give
    // their excess to underfull ones, the last of each first.
    t->log_bucket = 12 - log_alpha;
    uint32_t bucket = 1u << t->log_bucket;
    for (uint32_t i = 0; i < size; i++) {
        // One symbol owns every slot. A cutoff of 0 sends each position to the alias, and the
        // offset makes up the slot itself, so the ANS state comes out unchanged.
        if (t->dist[i] == 4096) {
            for (uint32_t k = 0; k < size; k++) {
                t->cutoff[k] = 0;
                t->alias[k] = static_cast<uint16_t>(i);
                t->alias_offset[k] = static_cast<uint16_t>(bucket * k);
            }
            return true;
        }
    }
    uint32_t cutoff[256];
    uint32_t alias[256];
    uint32_t offset[256] = {};
    uint32_t under[256];
    uint32_t over[256];
    size_t unders = 0;
    size_t overs = 0;
    for (uint32_t i = 0; i < size; i++) {
        cutoff[i] = t->dist[i];
        alias[i] = i < alphabet ? i : 0;
        if (cutoff[i] < bucket) {
            under[unders++] = i;
        } else if (cutoff[i] > bucket) {
            over[overs++] = i;
        }
    }
    // Each pass settles one underfull bucket for good. With 32 buckets of 128 and shares of 4000
    // and 96 for symbols 0 and 1, bucket 31 is filled first, from symbol 0, whose cutoff falls to
    // 3872. That becomes the bucket's offset. Taking the buckets in another order would give other
    // offsets and decode other symbols.
    while (unders > 0 && overs > 0) {
        uint32_t o = over[--overs];
        uint32_t u = under[--unders];
        cutoff[o] -= bucket - cutoff[u];
        alias[u] = o;
        offset[u] = cutoff[o];
        if (cutoff[o] < bucket) {
            under[unders++] = o;
        } else if (cutoff[o] > bucket) {
            over[overs++] = o;
        }
    }
    for (uint32_t i = 0; i < size; i++) {
        bool whole = cutoff[i] == bucket;
        t->cutoff[i] = static_cast<uint16_t>(whole ? bucket : cutoff[i]);
        t->alias[i] = static_cast<uint16_t>(whole ? i : alias[i]);
        // Less the cutoff, so that ans_symbol can add the position in the bucket directly. It
        // cannot go below zero: the giver held more than a full bucket, so after giving it still
        // holds more than the receiver's cutoff.
        t->alias_offset[i] = static_cast<uint16_t>(whole ? 0 : offset[i] - cutoff[i]);
    }
    return true;
}

// The canonical code of these lengths (0: no code), checked to fill the
// code space exactly.
bool make_prefix(const uint8_t *lengths, uint32_t n, prefix_code *c)
{
    std::memset(c->count, 0, sizeof c->count);
    uint32_t space = 0;
    for (uint32_t i = 0; i < n; i++) {
        if (lengths[i] > 15) {
            return false;
        }
        c->count[lengths[i]]++;
        // The space is counted in units of the longest code, 15 bits: a code of length 1 takes
        // 16384 of the 32768, one of length 15 takes 1.
        space += lengths[i] == 0 ? 0 : 32768u >> lengths[i];
    }
    c->count[0] = 0;
    if (space != 32768) {
        return false;
    }
    // A code already held is replaced, so symbols must be null or from malloc on entry.
    std::free(c->symbols);
    c->symbols = static_cast<uint16_t *>(std::malloc(sizeof(uint16_t) * (n > 0 ? n : 1)));
    if (c->symbols == nullptr) {
        return false;
    }
    uint32_t at = 0;
    for (uint32_t len = 1; len < 16; len++) {
        for (uint32_t i = 0; i < n; i++) {
            if (lengths[i] == len) {
                c->symbols[at++] = static_cast<uint16_t>(i);
            }
        }
    }
    return true;
}

// Codes are stored first bit first, the first bit the code's highest.
uint32_t prefix_symbol(bit_reader *b, const prefix_code *c)
{
    if (c->single) {
        return c->symbol;
    }
    uint32_t code = 0;
    uint32_t first = 0;
    uint32_t index = 0;
    for (uint32_t len = 1; len < 16 && !b->failed; len++) {
        code |= read_bits(b, 1);
        uint32_t count = c->count[len];
        // Here first is the lowest code of this length, and code is never below it. For lengths 1,
        // 2, 3, 3 the bits 1, 1, 0 pass lengths 1 and 2, reach first = 6 with code = 6 and index =
        // 2, and so give symbols[2].
        if (code - first < count) {
            return c->symbols[index + code - first];
        }
        index += count;
        first = (first + count) << 1;
        code <<= 1;
    }
    b->failed = true;
    return 0;
}

// Fills c from one of two forms: up to four symbols listed outright, or a length for each symbol,
// themselves prefix-coded. An alphabet of one takes no bits at all.
bool read_prefix_code(bit_reader *b, uint32_t alphabet, prefix_code *c)
{
    c->single = false;
    if (alphabet == 1) {
        c->single = true;
        c->symbol = 0;
        return true;
    }
    uint8_t *lengths = static_cast<uint8_t *>(std::calloc(alphabet, 1));
    if (lengths == nullptr) {
        return false;
    }
    bool ok = true;
    // A 1 selects the short form. Any other value is how many entries of the order table below are
    // passed over, their lengths staying 0.
    uint32_t skip = read_bits(b, 2);
    if (skip == 1) { // up to four symbols
        unsigned width = bits_for(alphabet - 1);
        uint32_t n = read_bits(b, 2) + 1;
        uint32_t symbols[4];
        for (uint32_t i = 0; i < n; i++) {
            symbols[i] = read_bits(b, width);
            // Symbols must lie in the alphabet, as they index lengths, and must differ, or one
            // would overwrite another's length.
            ok = ok && symbols[i] < alphabet;
            for (uint32_t k = 0; k < i; k++) {
                ok = ok && symbols[k] != symbols[i];
            }
        }
        static const uint8_t shapes[5][4] = {{0, 0, 0, 0}, {1, 1, 0, 0}, {1, 2, 2, 0}, {2, 2, 2, 2}, {1, 2, 3, 3}};
        int shape = n == 1 ? 0 : n == 2 ? 1 : n == 3 ? 2 : read_bool(b) ? 3 : 4;
        if (ok && n == 1) {
            c->single = true;
            c->symbol = static_cast<uint16_t>(symbols[0]);
        } else if (ok) {
            // Lengths go to the symbols in the order read, but make_prefix orders codes of equal
            // length by symbol.
            for (uint32_t i = 0; i < n; i++) {
                lengths[symbols[i]] = shapes[shape][i];
            }
            ok = make_prefix(lengths, alphabet, c);
        }
    } else {
        // The lengths of the code of code lengths, in their order, each
        // in a fixed code of two to four bits.
        static const uint8_t order[18] = {1, 2, 3, 4, 0, 5, 17, 6, 16, 7, 8, 9, 10, 11, 12, 13, 14, 15};
        uint8_t code_lengths[18] = {};
        uint32_t space = 0;
        uint32_t nonzero = 0;
        uint32_t last = 0;
        // Reading stops once the lengths fill the space of 32. An overshoot also ends the loop and
        // is refused below.
        for (uint32_t i = skip; i < 18 && space < 32; i++) {
            static const uint8_t two[4] = {0, 4, 3, 0};
            uint32_t v = read_bits(b, 2);
            uint8_t len = v < 3 ? two[v] : !read_bool(b) ? 2 : read_bool(b) ? 5 : 1;
            code_lengths[order[i]] = len;
            if (len != 0) {
                space += 32u >> len;
                nonzero++;
                last = order[i];
            }
        }
        prefix_code lengths_code = {};
        // A lone length leaves nothing to choose between, so its symbol is read without bits and
        // the space need not be full.
        if (nonzero == 1) {
            lengths_code.single = true;
            lengths_code.symbol = static_cast<uint16_t>(last);
        } else {
            ok = space == 32 && make_prefix(code_lengths, 18, &lengths_code);
        }
        // The code lengths, with 16 repeating the last length given and 17
        // zeros, each run extending the one before it.
        uint32_t filled = 0;
        // What a 16 repeats if it comes before any nonzero length.
        uint32_t previous = 8;
        uint32_t repeat = 0;
        uint32_t repeat_length = 0;
        // Once the code space is full the rest of the lengths are not in the stream, and stay 0
        // from calloc.
        for (uint32_t i = 0; ok && i < alphabet && filled < 32768 && !b->failed;) {
            uint32_t sym = prefix_symbol(b, &lengths_code);
            if (sym < 16) {
                repeat = 0;
                lengths[i++] = static_cast<uint8_t>(sym);
                if (sym != 0) {
                    previous = sym;
                    filled += 32768u >> sym;
                }
                continue;
            }
            unsigned extra = sym == 16 ? 2 : 3;
            uint32_t length = sym == 16 ? previous : 0;
            if (repeat_length != length) {
                repeat = 0;
                repeat_length = length;
            }
            uint32_t before = repeat;
            if (repeat > 0) {
                // A second run of the same length scales up the first instead of adding to it. A
                // 17 with extra bits 2 makes 5 zeros. Another with extra bits 1 makes the total (5
                // - 2) * 8 + 1 + 3 = 28, so 23 more are written.
                repeat = (repeat - 2) << extra;
            }
            repeat += read_bits(b, extra) + 3;
            uint32_t more = repeat - before;
            if (repeat > alphabet || more > alphabet - i) {
                ok = false;
                break;
            }
            for (uint32_t k = 0; k < more; k++) {
                lengths[i++] = static_cast<uint8_t>(repeat_length);
            }
            filled += repeat_length == 0 ? 0 : more << (15 - repeat_length);
        }
        std::free(lengths_code.symbols);
        ok = ok && filled == 32768 && !b->failed && make_prefix(lengths, alphabet, c);
    }
    std::free(lengths);
    return ok && !b->failed;
}

uint32_t ans_symbol(bit_reader *b, entropy *e, uint32_t cluster);

uint32_t read_symbol(bit_reader *b, entropy *e, uint32_t cluster)
{
    return e->prefix ? prefix_symbol(b, &e->code[cluster]) : ans_symbol(b, e, cluster);
}

// The low 12 bits of the state pick a slot, the slot a symbol and an offset within its share. In
// the example of 4000 and 96, state 1249157 has slot 3973, which is position 5 of bucket 31:
// symbol 0, offset 3877. The next state is 304 * 4000 + 3877 = 1219877.
uint32_t ans_symbol(bit_reader *b, entropy *e, uint32_t cluster)
{
    const ans_table *t = &e->table[cluster];
    uint32_t slot = e->state & 0xfff;
    uint32_t i = slot >> t->log_bucket;
    uint32_t pos = slot & ((1u << t->log_bucket) - 1);
    uint32_t symbol = i;
    uint32_t offset = pos;
    if (pos >= t->cutoff[i]) {
        symbol = t->alias[i];
        offset = t->alias_offset[i] + pos;
    }
    uint64_t next = static_cast<uint64_t>(e->state >> 12) * t->dist[symbol] + offset;
    // Below 2^16 the state takes in 16 more bits, so the order in which symbols are read fixes
    // where in the stream the bits come from.
    if (next < (1u << 16)) {
        next = (next << 16) | read_bits(b, 16);
    }
    e->state = static_cast<uint32_t>(next);
    return symbol;
}

// This and read_clustering call each other, but not without end: the inner stream has one context,
// or two with LZ77, and at two the next one down may not use LZ77, so its single context needs no
// clustering read.
bool read_entropy(bit_reader *b, uint32_t contexts, entropy *e, bool lz77_allowed);
bool read_value(bit_reader *b, entropy *e, uint32_t context, uint32_t *value);

// ANS streams start with their state and end at a fixed one.
void start_stream(bit_reader *b, entropy *e)
{
    e->state = e->prefix ? 0 : read_bits(b, 32);
}

bool ended(const entropy *e)
{
    return e->prefix || e->state == 0x130000;
}

void free_entropy(entropy *e)
{
    for (prefix_code &c : e->code) {
        std::free(c.symbols);
    }
    std::free(e->window);
    std::free(e);
}

// Which cluster each context codes with.
bool read_clustering(bit_reader *b, entropy *e)
{
    if (e->contexts == 1) {
        e->cluster[0] = 0;
        e->clusters = 1;
        return true;
    }
    if (read_bool(b)) { // simple
        unsigned bits = read_bits(b, 2);
        for (uint32_t i = 0; i < e->contexts; i++) {
            e->cluster[i] = static_cast<uint8_t>(read_bits(b, bits));
        }
    } else {
        bool mtf = read_bool(b);
        entropy *inner = static_cast<entropy *>(std::calloc(1, sizeof(entropy)));
        if (inner == nullptr) {
            return false;
        }
        bool ok = read_entropy(b, 1, inner, e->contexts > 2);
        start_stream(b, inner);
        for (uint32_t i = 0; ok && i < e->contexts; i++) {
            uint32_t v = 0;
            ok = read_value(b, inner, 0, &v) && v < 256;
            e->cluster[i] = static_cast<uint8_t>(v);
        }
        ok = ok && ended(inner);
        free_entropy(inner);
        if (!ok) {
            return false;
        }
        if (mtf) {
            uint8_t order[256];
            for (int k = 0; k < 256; k++) {
                order[k] = static_cast<uint8_t>(k);
            }
            // Each number is a place in a list whose entry then moves to the front: 1, 0, 1 become
            // clusters 1, 1, 0.
            for (uint32_t i = 0; i < e->contexts; i++) {
                uint8_t at = e->cluster[i];
                uint8_t v = order[at];
                std::memmove(order + 1, order, at);
                order[0] = v;
                e->cluster[i] = v;
            }
        }
    }
    e->clusters = 0;
    for (uint32_t i = 0; i < e->contexts; i++) {
        e->clusters = e->cluster[i] + 1u > e->clusters ? e->cluster[i] + 1u : e->clusters;
    }
    // The cluster numbers index arrays of contexts_max entries, so the count must not exceed the
    // contexts. A number that no context uses still counts if a higher one is used.
    return e->clusters <= e->contexts && !b->failed;
}

bool read_entropy(bit_reader *b, uint32_t contexts, entropy *e, bool lz77_allowed)
{
    e->lz77 = read_bool(b);
    if (e->lz77) {
        if (!lz77_allowed) {
            return false;
        }
        e->min_symbol = read_u32(b, val(224), val(512), val(4096), bits(15, 8));
        e->min_length = read_u32(b, val(3), val(4), bits(2, 5), bits(8, 9));
        if (!read_hybrid(b, 8, &e->lz_length)) {
            return false;
        }
        contexts++;
        e->window = static_cast<uint32_t *>(std::calloc(window_size, sizeof(uint32_t)));
        if (e->window == nullptr) {
            return false;
        }
    }
    // Checked after LZ77 has added its context and before read_clustering writes an entry for
    // each.
    if (contexts > contexts_max) {
        return false;
    }
    e->contexts = contexts;
    if (!read_clustering(b, e)) {
        return false;
    }
    e->prefix = read_bool(b);
    uint32_t log_alpha = e->prefix ? 15 : 5 + read_bits(b, 2);
    for (uint32_t i = 0; i < e->clusters; i++) {
        if (!read_hybrid(b, log_alpha, &e->config[i])) {
            return false;
        }
    }
    if (e->prefix) {
        uint32_t alphabet[contexts_max];
        // All the alphabet sizes come first in the stream, then all the codes, hence two loops.
        // With n = 3 and bits 5 the size is 1 + 8 + 5 = 14.
        for (uint32_t i = 0; i < e->clusters; i++) {
            alphabet[i] = 1;
            if (read_bool(b)) {
                unsigned n = read_bits(b, 4);
                alphabet[i] = 1 + (1u << n) + read_bits(b, n);
            }
            if (alphabet[i] > (1u << 15)) {
                return false;
            }
        }
        for (uint32_t i = 0; i < e->clusters; i++) {
            if (!read_prefix_code(b, alphabet[i], &e->code[i])) {
                return false;
            }
        }
        return !b->failed;
    }
    for (uint32_t i = 0; i < e->clusters; i++) {
        if (!read_distribution(b, log_alpha, &e->table[i])) {
            return false;
        }
    }
    return !b->failed;
}

// A value of the stream in that context, through LZ77 where it is on.
bool read_value(bit_reader *b, entropy *e, uint32_t context, uint32_t *value)
{
    // This limit also ends callers' loops over counts taken from the stream, however large those
    // are.
    if (e->decoded >= symbols_max || b->failed) {
        return false;
    }
    uint32_t cluster = e->cluster[context];
    if (!e->lz77) {
        e->decoded++;
        return read_uint(b, &e->config[cluster], read_symbol(b, e, cluster), value);
    }
    if (e->to_copy == 0) {
        uint32_t token = read_symbol(b, e, cluster);
        if (token < e->min_symbol) {
            if (!read_uint(b, &e->config[cluster], token, value)) {
                return false;
            }
            e->window[e->decoded++ % window_size] = *value;
            return true;
        }
        uint32_t length = 0;
        uint32_t distance = 0;
        uint32_t far = e->cluster[e->contexts - 1];
        if (!read_uint(b, &e->lz_length, token - e->min_symbol, &length) ||
            !read_uint(b, &e->config[far], read_symbol(b, e, far), &distance) || length > symbols_max) {
            return false;
        }
        e->to_copy = length + e->min_length;
        uint64_t back = static_cast<uint64_t>(distance) + 1;
        // A distance of 2 after ten values starts the copy at position 7. One reaching past the
        // beginning is cut to position 0, and with nothing decoded yet the copy yields the zeros
        // calloc left.
        back = std::min<uint64_t>(std::min<uint64_t>(back, window_size), e->decoded);
        e->copy_at = e->decoded - static_cast<uint32_t>(back);
    }
    *value = e->window[e->copy_at++ % window_size];
    e->to_copy--;
    // Stored again so that later copies can reach it, and so that a copy longer than its distance
    // feeds on itself: a distance of 0 repeats the last value.
    e->window[e->decoded++ % window_size] = *value;
    return true;
}

} // namespace

// A frame's patches read past: their count, reference, places and blending,
// in the ten contexts they are coded in. True where the stream ends as ANS
// streams end.
bool skip_patches(bit_reader *b, uint32_t extra_channels)
{
    entropy *e = static_cast<entropy *>(std::calloc(1, sizeof(entropy)));
    if (e == nullptr) {
        return false;
    }
    bool ok = read_entropy(b, 10, e, true);
    start_stream(b, e);
    uint32_t patches = 0;
    ok = ok && read_value(b, e, 0, &patches);
    for (uint32_t p = 0; ok && p < patches; p++) {
        uint32_t v = 0;
        uint32_t count = 0;
        // The values themselves are dropped, but each must be read in its own context and in this
        // order, as the ANS state and LZ77's window carry over from one to the next.
        ok = read_value(b, e, 1, &v) && read_value(b, e, 3, &v) && read_value(b, e, 3, &v) &&
             read_value(b, e, 2, &v) && read_value(b, e, 2, &v) && read_value(b, e, 7, &count);
        // The stream holds one less than the number of places, hence <=. In 64 bits k can pass
        // even the largest count.
        for (uint64_t k = 0; ok && k <= count; k++) {
            uint32_t where = k == 0 ? 4 : 6;
            ok = read_value(b, e, where, &v) && read_value(b, e, where, &v);
            // One mode for the color channels and one for each extra channel. Modes 0 to 2 bring
            // nothing more, 3 and up a value in context 9, and 4 and up one in context 8 before it
            // where there are several extra channels.
            for (uint32_t c = 0; ok && c <= extra_channels; c++) {
                uint32_t mode = 0;
                ok = read_value(b, e, 5, &mode) && mode < 8;
                if (ok && mode >= 4 && extra_channels > 1) {
                    ok = read_value(b, e, 8, &v);
                }
                if (ok && mode >= 3) {
                    ok = read_value(b, e, 9, &v);
                }
            }
        }
    }
    ok = ok && ended(e) && !b->failed;
    free_entropy(e);
    return ok;
}

} // namespace jxl_stream
} // namespace tessel_internal
