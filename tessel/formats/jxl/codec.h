// What the files of the JPEG XL codec share: the container's boxes, read
// and put together again by tessel (boxes.cpp), a lossy frame's quantizer
// read from its codestream (quantizer.cpp) and its distance found again
// (distance.cpp), for the codec's entry and its reader and writer through
// libjxl (codec.cpp).
#pragma once

#include "tessel/internal.h"

#include <jxl/codestream_header.h>
#include <jxl/color_encoding.h>

namespace tessel_internal {

// A top-level box of the container, as it lies in the file.
struct jxl_box {
    size_t offset; // of its header
    size_t size;   // header included
    size_t header; // 8, or 16 with a 64-bit size
    char type[5];  // as stored: a compressed box is "brob"
    char inner[5]; // a "brob" box's type inside (its first 4 body bytes); else the type
};

// The boxes of a container file, checked: each within the file, the
// codestream's parts in order. Fails as damage otherwise.
jxl_box *jxl_read_boxes(const unsigned char *file, size_t size, size_t *count);

// True for the boxes libjxl writes again from the picture: the signature,
// file type, level, codestream and its parts, and the JPEG reconstruction data.
bool jxl_box_is_coded(const jxl_box *b);

// The codestream of a container (its jxlc, or its jxlp parts joined),
// malloc'd; the bare codestream itself for a file that is one.
unsigned char *jxl_codestream_of(const unsigned char *file, size_t size, const jxl_box *boxes, size_t count,
                                 size_t *out_size);

// The body of a metadata box as its reader sees it: a "brob" box inflated
// with Brotli. Null where it cannot be (damage), or beyond max bytes.
unsigned char *jxl_box_contents(const unsigned char *file, const jxl_box *b, size_t max, size_t *out_size);

// A growing byte buffer for the output.
struct jxl_bytes {
    unsigned char *data;
    size_t size;
    size_t capacity;
};
// Room for more bytes after size; fails when there is no memory.
void jxl_bytes_reserve(jxl_bytes *out, size_t more);
void jxl_bytes_add(jxl_bytes *out, const void *data, size_t size);
// A box of that type around body.
void jxl_bytes_add_box(jxl_bytes *out, const char *type, const unsigned char *body, size_t size);

} // namespace tessel_internal

namespace tessel_internal {

// libjxl writes lines of its own to standard error on some failures;
// tonecalc's one line about a failure must be the only one, and a trial
// that fails is no failure at all. Between begin and end standard error
// points at /dev/null: from one thread, with no img_error between.
struct quiet_stderr {
    int saved;
    int quiet;
};
quiet_stderr jxl_quiet_begin();
void jxl_quiet_end(quiet_stderr q);

// What the first regular frame of an XYB codestream says of its coding:
// the frame header's fields libjxl sets from the distance, and where they
// could be read, the quantizer's global scale and LF quantizer (quant_lf)
// from its LF global section.
struct jxl_quantizer {
    bool has_scale;
    uint32_t global_scale;
    uint32_t quant_lf;
    uint32_t x_qm_scale;
    uint32_t b_qm_scale;
    uint32_t epf_iters;
    uint32_t passes;
    bool gaborish;
    bool noise;
    bool patches;
    bool lf_frame; // its LF coded in a frame of its own
};

// Read from a codestream of any bytes; false where it has no such frame or
// what comes before its header is entropy-coded (an ICC profile, a permuted
// table of contents); without the scale where splines come before the
// quantizer, or the patches before it do not decode (quantizer.cpp).
bool jxl_read_quantizer(const unsigned char *code, size_t size, jxl_quantizer *out);
// The same from a file: its container's codestream (boxes from
// jxl_read_boxes), or a bare codestream (boxes null).
bool jxl_read_file_quantizer(const unsigned char *file, size_t size, const jxl_box *boxes, size_t count,
                             jxl_quantizer *out);

// The distance a lossy frame was made at, found from its decoded samples
// (width x height x depth, 1 or 2 bytes each, as libjxl hands them over)
// by coding a part of them again, among the distances its quantizer allows
// where it could be read (null otherwise) (distance.cpp).
float jxl_lossy_distance(const unsigned char *decoded, uint32_t width, uint32_t height, uint32_t depth,
                         size_t sample_bytes, const JxlBasicInfo *info, const JxlColorEncoding *color,
                         const jxl_quantizer *quantizer);

// The effort, 3 or 4, to code a lossless frame's samples (as the writer
// hands them to libjxl) at, for an input of that many codestream bytes a
// pixel: by coding a part of them at 3 first, on the threads of libjxl's
// pool runner (effort.cpp).
int jxl_lossless_effort(const unsigned char *samples, uint32_t width, uint32_t height, uint32_t depth,
                        size_t sample_bytes, const JxlBasicInfo *info, double input_bytes_per_pixel, void *runner);
// The share of a frame's samples, in percent, that effort 4 learns its trees from.
float jxl_lossless_tree_percent(uint32_t width, uint32_t height);

} // namespace tessel_internal
