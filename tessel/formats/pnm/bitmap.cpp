// The raw bitmap P4: eight pixels a byte, the first in the high bit, a set
// bit black; each row starts on a byte.
#include "tessel/internal.h"

#include <algorithm>
#include <cstring>

namespace tessel_internal {

namespace {

// The eight samples of every bitmap byte: a set bit is black, sample 0.
struct bit_samples {
    img_sample of[256][8];
};

constexpr bit_samples make_bit_samples()
{
    bit_samples table{};
    for (int byte = 0; byte < 256; byte++) {
        for (int k = 0; k < 8; k++) {
            table.of[byte][k] = ((byte >> (7 - k)) & 1) ^ 1;
        }
    }
    return table;
}

constexpr bit_samples bit_table = make_bit_samples();

[[gnu::target_clones("avx2", "default")]] void expand_bits(const unsigned char *io, img_sample *out,
                                                          size_t n)
{
    size_t whole = n / 8;
    for (size_t j = 0; j < whole; j++) {
        std::memcpy(out + 8 * j, bit_table.of[io[j]], sizeof bit_table.of[0]);
    }
    for (size_t i = whole * 8; i < n; i++) {
        out[i] = bit_table.of[io[whole]][i % 8];
    }
}

// Packs n bitmap samples, unused low bits 0; returns their bits or-ed.
// Each byte is made by one multiplication that gathers eight 0-or-1 bytes,
// the first into the high bit.
[[gnu::target_clones("avx2", "default")]] img_sample pack_bits(const img_sample *in, unsigned char *io,
                                                              size_t n)
{
    constexpr size_t chunk = 512;
    img_sample bits = 0;
    size_t whole = n / 8 * 8;
    for (size_t base = 0; base < whole; base += chunk) {
        size_t m = std::min(chunk, whole - base);
        unsigned char black[chunk];
        for (size_t i = 0; i < m; i++) {
            bits |= in[base + i];
            black[i] = in[base + i] == 0;
        }
        for (size_t j = 0; j < m / 8; j++) {
            uint64_t eight;
            std::memcpy(&eight, black + 8 * j, sizeof eight);
            io[base / 8 + j] = static_cast<unsigned char>((eight * 0x8040201008040201u) >> 56);
        }
    }
    if (whole < n) {
        unsigned byte = 0;
        for (size_t i = whole; i < n; i++) {
            bits |= in[i];
            byte |= (in[i] == 0 ? 0x80u : 0u) >> (i % 8);
        }
        io[whole / 8] = static_cast<unsigned char>(byte);
    }
    return bits;
}


}  // namespace

void bitmap_read_row(const img_desc *desc, row_block *block, const char *where)
{
    read_io(desc, block, where);
    expand_bits(block->io, block->samples, block->width * block->depth);
}

void bitmap_write_row(const img_desc *desc, row_block *block)
{
    check_samples(desc, block, pack_bits(block->samples, block->io, block->width * block->depth));
    write_io(desc, block, block->io_size);
}

}  // namespace tessel_internal
