// tonecalc's own parts: the command line and the sample operations.
#pragma once

#include "tessel/tessel.h"

enum filter_op : int32_t {
    OP_MULTIPLY = 0,
    OP_DIVIDE = 1,
    OP_ADD = 2,
    OP_SUBTRACT = 3,
    OP_UPPER_BOUND = 4,  // -max: no sample above the bound
    OP_LOWER_BOUND = 5,  // -min: no sample below the bound
};

// The one parameter of the operation, read as the option's kind stored it.
union filter_param {
    float factor;     // OP_MULTIPLY, OP_DIVIDE
    int32_t offset;   // OP_ADD, OP_SUBTRACT
    uint32_t bound;   // OP_UPPER_BOUND, OP_LOWER_BOUND
};

struct filter_settings {
    const char *input_spec;  // into argv, or "-" for standard input
    filter_op operation;
    filter_param param;
    unsigned verbose;        // times -verbose was given; nothing reads it
};

// Fills settings from the command line, or ends the process with the
// problem's message. Answers -help and -version itself.
void read_settings(int argc, char **argv, filter_settings *settings);

// The result for sample s before it is limited to the maxval: never below 0,
// and UINT32_MAX for anything at or beyond 2^32.
uint32_t apply_operation(filter_settings settings, img_sample s);

// Every sample of out_row from the same place in in_row, limited to
// out_desc.max_sample.
void transform_row(filter_settings settings, img_desc in_desc, img_desc out_desc, img_row in_row,
                   img_row out_row);
