// tonecalc's main loop run on memory streams, for the codec tests.
#pragma once

#include "tessel/tessel.h"
#include "tonecalc/tonecalc.h"

#include <cstdio>
#include <string>
#include <vector>

struct filtered {
    bool ok;
    std::string out;
    std::string error;  // img_error's message where it failed
};

filtered filter(const std::string &in, filter_settings settings);
// The same, with a change of each row after the operation, as a caller of
// the library may make.
typedef void (*row_change)(const img_desc *desc, img_row row, int32_t y);
filtered filter_with(const std::string &in, filter_settings settings, row_change change);
// The same on input, which is closed after; with turned, the rows are asked
// for top-down first and *turned says whether their order changed; with
// rows, each row as read is kept there.
filtered filter_stream(FILE *input, filter_settings settings, row_change change, bool *turned,
                       std::vector<std::vector<img_sample>> *rows);
// The same on a file, opened as tonecalc opens its argument.
filtered filter_file(const std::string &path, filter_settings settings);
filter_settings multiply(float factor);
filter_settings add(int32_t offset);

// What the operation makes of each 8-bit sample, as a table.
struct byte_map {
    uint8_t of[256];
};
byte_map map_of(filter_settings settings);
