// The raw rasters of P5, P6 and P7: samples of one byte below maxval 256,
// else two, most significant first. PNG rows, once libpng has unpacked
// them, are the same bytes, so its codec uses these conversions too.
#include "tessel/internal.h"

namespace tessel_internal {

// The conversions between raster bytes and samples run over every sample
// of every row; they are kept simple enough to vectorize.
[[gnu::target_clones("avx2", "default")]] void expand_raw(const unsigned char *io, img_sample *out,
                                                         size_t n, uint32_t bytes_per_sample)
{
    if (bytes_per_sample == 1) {
        for (size_t i = 0; i < n; i++) {
            out[i] = io[i];
        }
    } else {
        for (size_t i = 0; i < n; i++) {
            out[i] = static_cast<img_sample>(io[2 * i] << 8 | io[2 * i + 1]);
        }
    }
}

// Stores the raw bytes of n samples and returns all their bits or-ed
// together: no larger than the maxval means no sample is larger.
[[gnu::target_clones("avx2", "default")]] img_sample narrow_raw(const img_sample *in, unsigned char *io,
                                                               size_t n, uint32_t bytes_per_sample)
{
    img_sample bits = 0;
    if (bytes_per_sample == 1) {
        for (size_t i = 0; i < n; i++) {
            bits |= in[i];
            io[i] = static_cast<unsigned char>(in[i]);
        }
    } else {
        for (size_t i = 0; i < n; i++) {
            bits |= in[i];
            io[2 * i] = static_cast<unsigned char>(in[i] >> 8);
            io[2 * i + 1] = static_cast<unsigned char>(in[i]);
        }
    }
    return bits;
}

// A raw or bitmap row's bytes, one call for the whole row.
void read_io(const img_desc *desc, row_block *block, const char *where)
{
    if (std::fread(block->io, 1, block->io_size, desc->stream) != block->io_size) {
        fail_read(desc->stream, where);
    }
}

void write_io(const img_desc *desc, const row_block *block, size_t bytes)
{
    if (std::fwrite(block->io, 1, bytes, desc->stream) != bytes) {
        fail_write();
    }
}

void raw_read_row(const img_desc *desc, row_block *block, const char *where)
{
    read_io(desc, block, where);
    expand_raw(block->io, block->samples, block->width * block->depth, desc->bytes_per_sample);
}

// Raw rows are encoded on the way, and written only after the check.
void raw_write_row(const img_desc *desc, row_block *block)
{
    size_t n = block->width * block->depth;
    check_samples(desc, block, narrow_raw(block->samples, block->io, n, desc->bytes_per_sample));
    write_io(desc, block, block->io_size);
}

}  // namespace tessel_internal
