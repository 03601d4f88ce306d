// The codestream's bits as the JPEG XL files' readers of headers take them
// (quantizer.cpp), and what passes a frame's entropy-coded patches for them
// (entropy.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessel_internal {
namespace jxl_stream {


// Bits least significant first, as the codestream packs them. Reading past
// the end marks the reader failed and gives zeros from then on.
struct bit_reader {
    const unsigned char *data;
    size_t size;
    uint64_t at; // in bits
    bool failed;
};

inline uint64_t bits_left(const bit_reader *b)
{
    return b->failed ? 0 : static_cast<uint64_t>(b->size) * 8 - b->at;
}

inline uint32_t read_bits(bit_reader *b, unsigned n)
{
    if (b->failed || n > bits_left(b)) {
        b->failed = true;
        return 0;
    }
    uint32_t value = 0;
    for (unsigned i = 0; i < n; i++) {
        uint64_t p = b->at + i;
        value |= static_cast<uint32_t>((b->data[p >> 3] >> (p & 7)) & 1) << i;
    }
    b->at += n;
    return value;
}

inline bool read_bool(bit_reader *b)
{
    return read_bits(b, 1) != 0;
}

inline void skip_bits(bit_reader *b, uint64_t n)
{
    if (b->failed || n > bits_left(b)) {
        b->failed = true;
        return;
    }
    b->at += n;
}

inline void skip_f16(bit_reader *b, unsigned count)
{
    skip_bits(b, 16u * count);
}

// One of four distributions chosen by two bits: a fixed value (bits 0) or
// offset plus that many bits.
struct u32_choice {
    uint32_t offset;
    unsigned bits;
};

inline uint32_t read_u32(bit_reader *b, u32_choice c0, u32_choice c1, u32_choice c2, u32_choice c3)
{
    const u32_choice choices[4] = {c0, c1, c2, c3};
    const u32_choice &c = choices[read_bits(b, 2)];
    // The distributions used here stay below 2^32 at their largest.
    return c.offset + read_bits(b, c.bits);
}

constexpr u32_choice val(uint32_t v)
{
    return {v, 0};
}

constexpr u32_choice bits(unsigned n, uint32_t offset = 0)
{
    return {offset, n};
}

// A frame's patches read past, from the start of its LF global section:
// false where their stream does not decode or ends otherwise than such
// streams end (entropy.cpp).
bool skip_patches(bit_reader *b, uint32_t extra_channels);

} // namespace jxl_stream
} // namespace tessel_internal
