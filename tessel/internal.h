// What the library's files share and its users never see.
#pragma once

#include "tessel/tessel.h"

namespace tessel_internal {

// White space as the format defines it.
inline bool is_space(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

inline bool is_digit(int c)
{
    return c >= '0' && c <= '9';
}

// Skips white space and comments; returns the next other byte, or EOF.
// A read error is reported here, so EOF always means the end of the input.
int skip_space(img_stream stream);

// Ends the process for a read that came up short, saying whether the input
// ended or failed, and where.
[[noreturn]] void fail_read(img_stream stream, const char *where);

// Ends the process for a write that failed.
[[noreturn]] void fail_write(void);

// Ends the process unless desc could have come from img_read_header; row and
// header code rely on its sizes.
void check_description(const img_desc *desc);

}  // namespace tessel_internal
