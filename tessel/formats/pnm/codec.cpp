// P1 to P7 (PBM, PGM, PPM, PAM): the headers, the magic number and then
// decimal numbers (P1 to P6) or keyword lines up to ENDHDR (P7), with
// comments; and the one entry of the list for all seven, whose rows are
// plain.cpp's, bitmap.cpp's and raw.cpp's.
#include "tessel/internal.h"

#include <cstring>

using namespace tessel_internal;

namespace {

// Skips white space and comments in a header; returns the next other byte,
// or EOF at the end of the input (a read error is reported here).
int skip_space(img_stream stream)
{
    for (;;) {
        int c = std::getc(stream);
        // The comment ends on its newline, which then passes as white space, so the loop goes on
        // and a run of comments and blank lines is skipped in one call.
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
    // skip_space has already taken the first digit from the stream, so the loop below starts with
    // c instead of reading a new byte.
    int c = skip_space(stream);
    if (c == EOF) {
        img_error("The header ends before the %s", what);
    }
    if (!is_digit(c)) {
        img_error("The %s in the header is not a decimal number", what);
    }
    uint64_t value = 0;
    for (; is_digit(c); c = std::getc(stream)) {
        // Stops growing once past max, so a long run of digits can't overflow 64 bits, yet its
        // digits are still consumed. With max 65535, 700000 stops at 70000 and the last 0 is
        // dropped; that is still above max, so the range check below refuses it.
        if (value <= max) {
            value = value * 10 + static_cast<uint64_t>(c - '0');
        }
    }
    if (c == EOF && std::ferror(stream)) {
        fail_read(stream, "in the header");
    }
    // A comment may touch a number that others follow, as in "640#wide". After the last number a
    // '#' is refused, because just one white-space byte may stand between it and the raster. That
    // byte is consumed here, which leaves the stream on the raster's first byte.
    if (c != EOF && !is_space(c) && (c != '#' || last)) {
        img_error("The %s in the header is not a decimal number", what);
    }
    // For an earlier number the end of input passes here, and the call for the next number reports
    // it.
    if (c == EOF && last) {
        img_error("The header ends right after the %s", what);
    }
    if (value < min || value > max) {
        img_error("The %s in the header is out of range (%u to %u)", what, min, max);
    }
    // Put back so that the next call's skip_space sees the '#' and skips the whole comment;
    // without it the comment's text would be read as the next number.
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
    // Reads again the byte after the magic number, which pnm_read_header put back. Spaces, tabs
    // and a carriage return may come before the newline, so CRLF line ends work; a comment on this
    // line is refused.
    int c = std::getc(stream);
    while (c == ' ' || c == '\t' || c == '\r') {
        c = std::getc(stream);
    }
    if (c != '\n') {
        img_error("The P7 magic number is not on a line of its own");
    }
    // These index names, seen and numbers alike, so names must keep the same order.
    enum { WIDTH, HEIGHT, DEPTH, MAXVAL, NUMBER_KEYWORDS };
    static const char *const names[NUMBER_KEYWORDS] = {"WIDTH", "HEIGHT", "DEPTH", "MAXVAL"};
    bool seen[NUMBER_KEYWORDS] = {};
    uint32_t numbers[NUMBER_KEYWORDS] = {};
    size_t tuple_length = 0;

    for (;;) {
        c = std::getc(stream);
        // Stops at a newline, though it is white space too, because the newline ends the line and
        // here marks it as blank.
        while (c != '\n' && is_space(c)) {
            c = std::getc(stream);
        }
        if (c == '\n') {
            continue;
        }
        // A '#' starts a comment where it is the first thing on the line; further along it is read
        // as part of the keyword or value.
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
            // A longer keyword is cut to 15 characters but read to its end. The longest known one,
            // TUPLTYPE, has 8, so a cut keyword can't match by accident.
            if (key_length + 1 < sizeof keyword) {
                keyword[key_length++] = static_cast<char>(c);
            }
        }
        keyword[key_length] = '\0';
        while (c != '\n' && c != EOF && is_space(c)) {
            c = std::getc(stream);
        }
        // Room for the longest tuple type, one character more, such as the '\r' of a CRLF line
        // that is trimmed below, and the terminator.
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
        // Even ENDHDR needs its newline: the input may not end on a header line.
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
            // The newline after ENDHDR has been consumed, so the stream now stands at the raster.
            break;
        }
        if (std::strcmp(keyword, "TUPLTYPE") == 0) {
            // Repeated TUPLTYPE lines are joined with one space: "RGB" then "ALPHA" makes 3 + 1 +
            // 5 = 9 characters. An empty value adds neither text nor space. The limit is checked
            // on the joined length before anything is copied, so the terminator lands at index
            // IMG_TUPLE_TYPE_MAX at most.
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
        // An image may have no columns or rows, but a depth or maxval of 0 is refused. The upper
        // limit of INT32_MAX keeps the casts to int32_t at the end of this function lossless.
        uint32_t min = which == DEPTH || which == MAXVAL ? 1 : 0;
        uint32_t max = which == MAXVAL ? 65535 : INT32_MAX;
        // The value was cut to fit its buffer, so parsing it would judge only its beginning.
        if (too_long) {
            img_error("The %s value in the P7 header is out of range (%u to %u)", names[which], min, max);
        }
        numbers[which] = pam_number(names[which], value, min, max);
    }
    // The four keywords may come in any order, so a missing one shows only after ENDHDR. TUPLTYPE
    // is optional.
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

// The 'P' that starts the header has been read.
void pnm_read_header(img_stream stream, img_desc *desc, const unsigned char *, size_t)
{
    int c2 = std::getc(stream);
    if (c2 < '1' || c2 > '7') {
        fail_unknown_format('P', c2 == EOF ? 0 : static_cast<unsigned char>(c2));
    }
    // The digit becomes the format directly, which relies on IMG_FORMAT_P1 to IMG_FORMAT_P7 having
    // the values 1 to 7.
    desc->format = static_cast<img_format>(c2 - '0');
    int c3 = std::getc(stream);
    if (c3 != EOF && !is_space(c3) && c3 != '#') {
        img_error("The magic number P%c is not followed by white space", c2);
    }
    // The header readers need this byte: it may start a comment, or be the newline that
    // read_pam_header insists on. At the end of input, ungetc of EOF does nothing.
    std::ungetc(c3, stream);
    switch (desc->format) {
    case IMG_FORMAT_P7:
        read_pam_header(stream, desc);
        break;
    case IMG_FORMAT_P1:
    case IMG_FORMAT_P4:
        desc->width = read_header_number(stream, "width", 0, INT32_MAX, false);
        // A bitmap has no maxval, so the height is the last number and the raster follows it.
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
    // P4 counts as not raw here, since its samples are bits: it gets 0, as the text formats do.
    // For the others a maxval of 255 gives 1 byte and 256 gives 2. pnm_valid works out the same
    // numbers, so a change here must be made there too.
    bool raw = desc->format >= IMG_FORMAT_P5;
    desc->bytes_per_sample = !raw ? 0 : desc->max_sample < 256 ? 1 : 2;
}

void pnm_write_header(img_desc *desc)
{
    int written;
    if (desc->format == IMG_FORMAT_P7) {
        // The TUPLTYPE line is left out when the type is empty. A type read from several lines
        // goes out on one, already joined.
        written = std::fprintf(desc->stream, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %u\nMAXVAL %u\n%s%s%sENDHDR\n",
                               desc->width, desc->height, desc->depth, desc->max_sample,
                               desc->tuple_type[0] != '\0' ? "TUPLTYPE " : "", desc->tuple_type,
                               desc->tuple_type[0] != '\0' ? "\n" : "");
    } else if (desc->format == IMG_FORMAT_P1 || desc->format == IMG_FORMAT_P4) {
        written = std::fprintf(desc->stream, "P%d\n%d %d\n", desc->format, desc->width, desc->height);
    } else {
        // The newline after the last number is the single white-space byte that read_header_number
        // expects before the raster.
        written = std::fprintf(desc->stream, "P%d\n%d %d\n%u\n", desc->format, desc->width, desc->height,
                               desc->max_sample);
    }
    if (written < 0) {
        fail_write();
    }
}

bool is_bitmap(const img_desc *desc)
{
    return desc->format == IMG_FORMAT_P1 || desc->format == IMG_FORMAT_P4;
}

bool is_plain(const img_desc *desc)
{
    return desc->format >= IMG_FORMAT_P1 && desc->format <= IMG_FORMAT_P3;
}

bool pnm_valid(const img_desc *desc)
{
    uint32_t fixed_depth = desc->format == IMG_FORMAT_P3 || desc->format == IMG_FORMAT_P6 ? 3 : 1;
    // Must agree with what pnm_read_header sets, or a description just read from a file would be
    // judged invalid.
    uint32_t bytes = is_bitmap(desc) || is_plain(desc) ? 0 : desc->max_sample < 256 ? 1 : 2;
    return desc->max_sample <= 65535 && desc->bytes_per_sample == bytes &&
           (desc->format == IMG_FORMAT_P7 || desc->depth == fixed_depth) &&
           (!is_bitmap(desc) || desc->max_sample == 1) && desc->codec == nullptr;
}

size_t pnm_io_bytes(const img_desc *desc, size_t samples)
{
    if (is_plain(desc)) {
        return plain_io_bytes(desc, samples);
    }
    if (desc->format == IMG_FORMAT_P4) {
        // Rounds up to whole bytes, as each row starts on one: 8 samples take 1 byte, 9 take 2.
        // Adding 7 before dividing could wrap for a huge count; this can't.
        return samples / 8 + (samples % 8 != 0 ? 1 : 0);
    }
    return raw_io_bytes(desc, samples);
}

// The rasters: numbers as text (P1 to P3), packed bits (P4), raw bytes.
void pnm_read_row(img_desc *desc, row_block *block, const char *where)
{
    // P1 has to be caught here as text, so the next test is for P4 alone and not is_bitmap, which
    // holds for both. What is left is P5, P6 and P7.
    if (is_plain(desc)) {
        plain_read_row(desc, block, where);
    } else if (desc->format == IMG_FORMAT_P4) {
        bitmap_read_row(desc, block, where);
    } else {
        raw_read_row(desc, block, where);
    }
}

void pnm_write_row(img_desc *desc, row_block *block)
{
    // The same split as in pnm_read_row and pnm_io_bytes; the three must stay in step, since the
    // byte count has to fit the layout that the row functions use.
    if (is_plain(desc)) {
        plain_write_row(desc, block);
    } else if (desc->format == IMG_FORMAT_P4) {
        bitmap_write_row(desc, block);
    } else {
        raw_write_row(desc, block);
    }
}

}  // namespace

namespace tessel_internal {

// The fields are given by position, so their order must follow format_codec's. The first two bound
// the formats this entry serves.
const format_codec pnm_codec = {
    IMG_FORMAT_P1, IMG_FORMAT_P7, pnm_read_header, pnm_valid, pnm_io_bytes, pnm_write_header,
    pnm_read_row,  pnm_write_row, nullptr,         forget_plain_input, nullptr,
};

}  // namespace tessel_internal
