// Opening and closing streams, and the messages of failed reads and writes.
#include "tessel/internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

using namespace tessel_internal;

namespace tessel_internal {

bool parse_decimal(const char *text, uint64_t limit, uint64_t *value)
{
    if (!is_digit(*text)) {
        return false;
    }
    uint64_t v = 0;
    for (; is_digit(*text); text++) {
        // Past the limit only the syntax is still of interest.
        v = v > limit ? v : v * 10 + static_cast<uint64_t>(*text - '0');
    }
    *value = v > limit ? limit + 1 : v;
    return *text == '\0';
}

void fail_read(img_stream stream, const char *where)
{
    if (std::ferror(stream)) {
        img_error("Cannot read the input%s%s: %s", *where != '\0' ? " " : "", where, std::strerror(errno));
    }
    img_error("The input ends early%s%s", *where != '\0' ? ", " : "", where);
}

void fail_write(void)
{
    img_error("Cannot write the output: %s", std::strerror(errno));
}

// The whole input, for libraries that decode a picture from memory: the
// got bytes at start already read, then the rest, at most max bytes.
unsigned char *read_whole(img_stream stream, const unsigned char *start, size_t got, uint64_t max,
                          const char *name, size_t *size)
{
    size_t capacity = size_t{1} << 17;
    unsigned char *file = static_cast<unsigned char *>(std::malloc(capacity));
    if (file == nullptr) {
        img_error("Out of memory for the %s image", name);
    }
    std::memcpy(file, start, got);
    *size = got;
    for (;;) {
        if (*size == capacity) {
            if (capacity >= max) {
                std::free(file);
                img_error("The %s input is larger than the %llu MiB read", name,
                          static_cast<unsigned long long>(max >> 20));
            }
            capacity *= 2;
            unsigned char *more = static_cast<unsigned char *>(std::realloc(file, capacity));
            if (more == nullptr) {
                std::free(file);
                img_error("Out of memory for the %s image", name);
            }
            file = more;
        }
        size_t n = std::fread(file + *size, 1, capacity - *size, stream);
        if (n == 0) {
            break;
        }
        *size += n;
    }
    if (std::ferror(stream)) {
        std::free(file);
        fail_read(stream, "in the header");
    }
    return file;
}

}  // namespace tessel_internal

namespace {

// The larger buffer for a file; one file at a time has it, as tonecalc
// opens one. glibc's setvbuf ignores the size unless it is given the memory.
char file_buffer[stream_buffer_bytes];
img_stream file_buffer_owner = nullptr;

}  // namespace

img_stream img_open_read(const char *spec)
{
    if (std::strcmp(spec, "-") == 0) {
        return stdin;
    }
    FILE *stream = std::fopen(spec, "rb");
    if (stream == nullptr) {
        img_error("Cannot open '%s': %s", spec, std::strerror(errno));
    }
    if (file_buffer_owner == nullptr) {
        std::setvbuf(stream, file_buffer, _IOFBF, sizeof file_buffer);
        file_buffer_owner = stream;
    }
    // A directory opens like a file on some systems and fails only on the first read.
    struct stat info;
    if (fstat(fileno(stream), &info) == 0 && S_ISDIR(info.st_mode)) {
        img_error("Cannot open '%s': %s", spec, std::strerror(EISDIR));
    }
    return stream;
}

void img_close(img_stream stream)
{
    forget_stream(stream);
    codec_release_stream(stream);
    if (stream == stdout) {
        if (std::fflush(stdout) != 0) {
            fail_write();
        }
        if (std::ferror(stdout)) {
            img_error("Cannot write the output");
        }
    }
    bool failed = std::fclose(stream) != 0;
    if (stream == file_buffer_owner) {
        file_buffer_owner = nullptr;
    }
    if (failed && stream == stdout) {
        fail_write();
    }
}
