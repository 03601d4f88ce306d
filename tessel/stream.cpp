// Opening and closing streams; reading and writing headers.
#include "tessel/internal.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

using namespace tessel_internal;

namespace {

// Skips white space and comments in a header; returns the next other byte,
// or EOF at the end of the input (a read error is reported here).
int skip_space(img_stream stream)
{
    for (;;) {
        int c = std::getc(stream);
        if (c == '#') {
            do {
                c = std::getc(stream);
            } while (c != '\n' && c != EOF);
        }
        if (c == EOF) {
            if (std::ferror(stream)) {
                fail_read(stream, "in the header");
            }
            return EOF;
        }
        if (!is_space(c)) {
            return c;
        }
    }
}

// A decimal number of the header of P1 to P6 and the white space before it.
// The last number is followed by exactly one white-space byte, the raster by
// the next byte.
int32_t read_header_number(img_stream stream, const char *what, uint32_t min, uint32_t max, bool last)
{
    int c = skip_space(stream);
    if (c == EOF) {
        img_error("The header ends before the %s", what);
    }
    if (!is_digit(c)) {
        img_error("The %s in the header is not a decimal number", what);
    }
    uint64_t value = 0;
    for (; is_digit(c); c = std::getc(stream)) {
        if (value <= max) {
            value = value * 10 + static_cast<uint64_t>(c - '0');
        }
    }
    if (c == EOF && std::ferror(stream)) {
        fail_read(stream, "in the header");
    }
    if (c != EOF && !is_space(c) && (c != '#' || last)) {
        img_error("The %s in the header is not a decimal number", what);
    }
    if (c == EOF && last) {
        img_error("The header ends right after the %s", what);
    }
    if (value < min || value > max) {
        img_error("The %s in the header is out of range (%u to %u)", what, min, max);
    }
    if (c == '#') {
        std::ungetc(c, stream);
    }
    return static_cast<int32_t>(value);
}

// A number of the P7 header, value being the rest of its line.
uint32_t pam_number(const char *keyword, const char *value, uint32_t min, uint32_t max)
{
    uint64_t n = 0;
    if (!parse_decimal(value, max, &n)) {
        img_error("The %s value '%s' in the P7 header is not a decimal number", keyword, value);
    }
    if (n < min || n > max) {
        img_error("The %s value in the P7 header is out of range (%u to %u)", keyword, min, max);
    }
    return static_cast<uint32_t>(n);
}

// The header lines of P7 after the magic, up to and including ENDHDR.
void read_pam_header(img_stream stream, img_desc *desc)
{
    int c = std::getc(stream);
    while (c == ' ' || c == '\t' || c == '\r') {
        c = std::getc(stream);
    }
    if (c != '\n') {
        img_error("The P7 magic number is not on a line of its own");
    }
    enum { WIDTH, HEIGHT, DEPTH, MAXVAL, NUMBER_KEYWORDS };
    static const char *const names[NUMBER_KEYWORDS] = {"WIDTH", "HEIGHT", "DEPTH", "MAXVAL"};
    bool seen[NUMBER_KEYWORDS] = {};
    uint32_t numbers[NUMBER_KEYWORDS] = {};
    size_t tuple_length = 0;

    for (;;) {
        c = std::getc(stream);
        while (c != '\n' && is_space(c)) {
            c = std::getc(stream);
        }
        if (c == '\n') {
            continue;
        }
        if (c == '#') {
            while (c != '\n' && c != EOF) {
                c = std::getc(stream);
            }
        }
        if (c == EOF) {
            if (std::ferror(stream)) {
                fail_read(stream, "in the header");
            }
            img_error("The P7 header ends before ENDHDR");
        }
        if (c == '\n') {
            continue;
        }
        // Keyword, then the rest of the line as its value, white space trimmed.
        char keyword[16];
        size_t key_length = 0;
        for (; c != EOF && !is_space(c); c = std::getc(stream)) {
            if (key_length + 1 < sizeof keyword) {
                keyword[key_length++] = static_cast<char>(c);
            }
        }
        keyword[key_length] = '\0';
        while (c != '\n' && c != EOF && is_space(c)) {
            c = std::getc(stream);
        }
        char value[IMG_TUPLE_TYPE_MAX + 2];
        size_t value_length = 0;
        bool too_long = false;
        for (; c != '\n' && c != EOF; c = std::getc(stream)) {
            if (value_length + 1 < sizeof value) {
                value[value_length++] = static_cast<char>(c);
            } else {
                too_long = true;
            }
        }
        if (c == EOF) {
            if (std::ferror(stream)) {
                fail_read(stream, "in the header");
            }
            img_error("The P7 header ends before ENDHDR");
        }
        while (value_length > 0 && is_space(value[value_length - 1])) {
            value_length--;
        }
        value[value_length] = '\0';

        if (std::strcmp(keyword, "ENDHDR") == 0) {
            if (value_length != 0) {
                img_error("The ENDHDR line of the P7 header has more on it");
            }
            break;
        }
        if (std::strcmp(keyword, "TUPLTYPE") == 0) {
            size_t joined = tuple_length + (tuple_length > 0 && value_length > 0 ? 1 : 0) + value_length;
            if (too_long || joined > IMG_TUPLE_TYPE_MAX) {
                img_error("The tuple type in the P7 header is longer than %d characters",
                          IMG_TUPLE_TYPE_MAX);
            }
            if (tuple_length > 0 && value_length > 0) {
                desc->tuple_type[tuple_length++] = ' ';
            }
            std::memcpy(desc->tuple_type + tuple_length, value, value_length);
            tuple_length += value_length;
            desc->tuple_type[tuple_length] = '\0';
            continue;
        }
        int which = 0;
        while (which < NUMBER_KEYWORDS && std::strcmp(keyword, names[which]) != 0) {
            which++;
        }
        if (which == NUMBER_KEYWORDS) {
            img_error("The P7 header has an unknown keyword '%s'", keyword);
        }
        if (seen[which]) {
            img_error("The P7 header has %s twice", names[which]);
        }
        seen[which] = true;
        uint32_t min = which == DEPTH || which == MAXVAL ? 1 : 0;
        uint32_t max = which == MAXVAL ? 65535 : INT32_MAX;
        if (too_long) {
            img_error("The %s value in the P7 header is out of range (%u to %u)", names[which], min, max);
        }
        numbers[which] = pam_number(names[which], value, min, max);
    }
    for (int which = 0; which < NUMBER_KEYWORDS; which++) {
        if (!seen[which]) {
            img_error("The P7 header has no %s", names[which]);
        }
    }
    desc->width = static_cast<int32_t>(numbers[WIDTH]);
    desc->height = static_cast<int32_t>(numbers[HEIGHT]);
    desc->depth = numbers[DEPTH];
    desc->max_sample = numbers[MAXVAL];
}

}  // namespace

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

// Refuses a description that no reader could have made, before any of it
// decides a size or a loop.
void check_description(const img_desc *desc)
{
    bool bitmap = desc->format == IMG_FORMAT_P1 || desc->format == IMG_FORMAT_P4;
    bool plain = desc->format == IMG_FORMAT_P2 || desc->format == IMG_FORMAT_P3;
    uint32_t fixed_depth = desc->format == IMG_FORMAT_P3 || desc->format == IMG_FORMAT_P6 ? 3 : 1;
    uint32_t bytes = bitmap || plain ? 0 : desc->max_sample < 256 ? 1 : 2;
    bool valid = desc->format >= IMG_FORMAT_P1 && desc->format <= IMG_FORMAT_P7 && desc->width >= 0 &&
                 desc->height >= 0 && desc->rows_done >= 0 && desc->rows_done <= desc->height &&
                 desc->depth >= 1 && desc->depth <= INT32_MAX &&
                 (desc->format == IMG_FORMAT_P7 || desc->depth == fixed_depth) &&
                 desc->max_sample >= 1 && desc->max_sample <= 65535 && (!bitmap || desc->max_sample == 1) &&
                 desc->bytes_per_sample == bytes && desc->tuple_type[IMG_TUPLE_TYPE_MAX] == '\0';
    if (!valid) {
        img_error("An image description is not valid (was it changed after the header was read?)");
    }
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
    forget_plain_input(stream);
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

void img_read_header(img_stream stream, img_desc *desc, size_t desc_size)
{
    if (desc_size != sizeof(img_desc)) {
        img_error("img_read_header was given a description of %zu bytes; this library's has %zu",
                  desc_size, sizeof(img_desc));
    }
    *desc = img_desc{};
    desc->stream = stream;
    forget_plain_input(stream);
    int c1 = std::getc(stream);
    int c2 = c1 == EOF ? EOF : std::getc(stream);
    if (c1 == EOF) {
        if (std::ferror(stream)) {
            fail_read(stream, "");
        }
        img_error("The input is empty");
    }
    if (c1 != 'P' || c2 < '1' || c2 > '7') {
        img_error("The input is not a P1 to P7 image: it starts with the bytes 0x%02x 0x%02x", c1,
                  c2 == EOF ? 0 : c2);
    }
    desc->format = static_cast<img_format>(c2 - '0');
    int c3 = std::getc(stream);
    if (c3 != EOF && !is_space(c3) && c3 != '#') {
        img_error("The magic number P%c is not followed by white space", c2);
    }
    std::ungetc(c3, stream);
    switch (desc->format) {
    case IMG_FORMAT_P7:
        read_pam_header(stream, desc);
        break;
    case IMG_FORMAT_P1:
    case IMG_FORMAT_P4:
        desc->width = read_header_number(stream, "width", 0, INT32_MAX, false);
        desc->height = read_header_number(stream, "height", 0, INT32_MAX, true);
        desc->depth = 1;
        desc->max_sample = 1;
        break;
    default:
        desc->width = read_header_number(stream, "width", 0, INT32_MAX, false);
        desc->height = read_header_number(stream, "height", 0, INT32_MAX, false);
        desc->max_sample = static_cast<img_sample>(read_header_number(stream, "maxval", 1, 65535, true));
        desc->depth = desc->format == IMG_FORMAT_P3 || desc->format == IMG_FORMAT_P6 ? 3 : 1;
        break;
    }
    bool raw = desc->format >= IMG_FORMAT_P5;
    desc->bytes_per_sample = !raw ? 0 : desc->max_sample < 256 ? 1 : 2;
}

void img_write_header(img_desc *desc)
{
    check_description(desc);
    int written;
    if (desc->format == IMG_FORMAT_P7) {
        written = std::fprintf(desc->stream, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %u\nMAXVAL %u\n%s%s%sENDHDR\n",
                               desc->width, desc->height, desc->depth, desc->max_sample,
                               desc->tuple_type[0] != '\0' ? "TUPLTYPE " : "", desc->tuple_type,
                               desc->tuple_type[0] != '\0' ? "\n" : "");
    } else if (desc->format == IMG_FORMAT_P1 || desc->format == IMG_FORMAT_P4) {
        written = std::fprintf(desc->stream, "P%d\n%d %d\n", desc->format, desc->width, desc->height);
    } else {
        written = std::fprintf(desc->stream, "P%d\n%d %d\n%u\n", desc->format, desc->width, desc->height,
                               desc->max_sample);
    }
    if (written < 0) {
        fail_write();
    }
}
