// A floor for the benchmark, not a filter: the cost of a process that reads
// 24,000-byte blocks, adds 10 to every byte with saturation and writes them
// back, with no header, rows, samples or checks.
#include <unistd.h>

int main()
{
    static unsigned char block[24000];
    ssize_t n;
    while ((n = read(0, block, sizeof block)) > 0) {
        for (ssize_t i = 0; i < n; i++) {
            block[i] = block[i] > 245 ? 255 : static_cast<unsigned char>(block[i] + 10);
        }
        if (write(1, block, static_cast<size_t>(n)) != n) {
            return 1;
        }
    }
    return n < 0 ? 1 : 0;
}
