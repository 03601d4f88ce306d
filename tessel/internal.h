// What the library's files share and its users never see.
#pragma once

#include "tessel/tessel.h"

namespace tessel_internal {

// The buffer of every image stream, in place of stdio's default (the file
// system's block, 4 KiB on most): a raw image moves in reads and writes of
// 128 KiB, and plain text is read as many bytes at a time.
constexpr size_t stream_buffer_bytes = size_t{1} << 17;

// White space as the format defines it.
inline bool is_space(int c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

inline bool is_digit(int c)
{
    return c >= '0' && c <= '9';
}

// A whole string of decimal digits, at least one. Sets *value, or limit + 1
// for anything larger (limit stays below 2^60); returns false for anything
// that is not digits.
bool parse_decimal(const char *text, uint64_t limit, uint64_t *value);

// Ends the process for a read that came up short, saying whether the input
// ended or failed, and where.
[[noreturn]] void fail_read(img_stream stream, const char *where);

// Ends the process for a write that failed.
[[noreturn]] void fail_write(void);

// Ends the process unless desc could have come from img_read_header; row and
// header code rely on its sizes.
void check_description(const img_desc *desc);

// Drops what the plain-raster reader buffered from stream, which starts a
// new image or is closed.
void forget_plain_input(img_stream stream);

}  // namespace tessel_internal
