// For the benchmark: a P6 from standard input (make_photo's photograph) as
// a 24-bit BMP on standard output, streamed a row at a time, top-down (a
// negative height) so that it needs no seeking: a 40000 x 40000 BMP
// through a pipe without 4.8 GB on disk.
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

void put32(unsigned char *p, uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        p[i] = static_cast<unsigned char>(v >> (8 * i));
    }
}

}  // namespace

int main()
{
    unsigned width = 0, height = 0, maxval = 0;
    if (std::scanf("P6 %u %u %u", &width, &height, &maxval) != 3 || maxval != 255 || std::getchar() == EOF) {
        std::fprintf(stderr, "bmp_tool: standard input is not an 8-bit P6\n");
        return 1;
    }
    uint64_t row_bytes = (uint64_t{width} * 3 + 3) / 4 * 4;
    uint64_t pixels = row_bytes * height;
    unsigned char head[54] = {'B', 'M'};
    put32(head + 2, pixels + 54 <= UINT32_MAX ? static_cast<uint32_t>(pixels + 54) : 0);
    put32(head + 10, 54);
    put32(head + 14, 40);
    put32(head + 18, width);
    put32(head + 22, static_cast<uint32_t>(-static_cast<int64_t>(height)));
    head[26] = 1;
    head[28] = 24;
    put32(head + 34, pixels <= UINT32_MAX ? static_cast<uint32_t>(pixels) : 0);
    put32(head + 38, 2835);
    put32(head + 42, 2835);
    std::fwrite(head, 1, sizeof head, stdout);
    std::vector<unsigned char> in(width * 3), out(row_bytes, 0);
    for (unsigned y = 0; y < height; y++) {
        if (std::fread(in.data(), 1, in.size(), stdin) != in.size()) {
            std::fprintf(stderr, "bmp_tool: the P6 ends early\n");
            return 1;
        }
        for (unsigned x = 0; x < width; x++) {
            out[3 * x] = in[3 * x + 2];
            out[3 * x + 1] = in[3 * x + 1];
            out[3 * x + 2] = in[3 * x];
        }
        std::fwrite(out.data(), 1, out.size(), stdout);
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
