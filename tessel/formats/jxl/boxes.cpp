// The JPEG XL container: its boxes found and checked, a codestream taken
// out of its parts, a compressed box's body inflated, and boxes written.
#include "tessel/formats/jxl/codec.h"

#include <brotli/decode.h>
#include <cstdlib>
#include <cstring>

namespace tessel_internal {

namespace {

// Parsing yields box records that hold offsets into the caller's file bytes, so those bytes must
// outlive the records. jxl_read_boxes checks each box against the file's size, and
// jxl_codestream_of and jxl_box_contents then index by those offsets without checking again.
// Everything gathered piecemeal goes through a jxl_bytes buffer, which jxl_bytes_add grows by way
// of jxl_bytes_reserve. Returned arrays and buffers belong to the caller, to be released with
// free.
uint32_t be32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

// Writes five bytes: the terminator lets types be compared with strcmp.
void set_type(char *to, const unsigned char *from)
{
    std::memcpy(to, from, 4);
    to[4] = '\0';
}

} // namespace

// On failure the array is freed before img_error, which does not return; count is set only on
// success.
jxl_box *jxl_read_boxes(const unsigned char *file, size_t size, size_t *count)
{
    size_t capacity = 16;
    jxl_box *boxes = static_cast<jxl_box *>(std::malloc(capacity * sizeof(jxl_box)));
    if (boxes == nullptr) {
        img_error("Out of memory for the JPEG XL image");
    }
    size_t n = 0;
    uint32_t next_part = 0;
    bool parts_ended = false;
    for (size_t at = 0; at < size;) {
        if (size - at < 8) {
            std::free(boxes);
            img_error("The JPEG XL input is damaged: it ends within a box's header at byte %zu", at);
        }
        uint64_t box_size = be32(file + at);
        size_t header = 8;
        // A 32-bit size of 1 says that the real size follows the type as 64 bits, making the
        // header 16 bytes.
        if (box_size == 1) {
            if (size - at < 16) {
                std::free(boxes);
                img_error("The JPEG XL input is damaged: it ends within a box's header at byte %zu", at);
            }
            box_size = static_cast<uint64_t>(be32(file + at + 8)) << 32 | be32(file + at + 12);
            header = 16;
        } else if (box_size == 0) {
            box_size = size - at; // the last box runs to the end
        }
        // The lower bound makes every step advance, so the loop ends; the upper one keeps the box
        // inside the file and lets its size fit size_t.
        if (box_size < header || box_size > size - at) {
            std::free(boxes);
            img_error("The JPEG XL input is damaged: the box at byte %zu says %llu bytes and %zu are left", at,
                      static_cast<unsigned long long>(box_size), size - at);
        }
        if (n == capacity) {
            capacity *= 2;
            jxl_box *more = static_cast<jxl_box *>(std::realloc(boxes, capacity * sizeof(jxl_box)));
            if (more == nullptr) {
                std::free(boxes);
                img_error("Out of memory for the JPEG XL image");
            }
            boxes = more;
        }
        jxl_box *b = &boxes[n++];
        b->offset = at;
        b->size = static_cast<size_t>(box_size);
        b->header = header;
        set_type(b->type, file + at + 4);
        // A compressed box starts its body with the type it stands for; other boxes repeat their
        // own, so that same_contents can match a compressed box with a plain one.
        std::memcpy(b->inner, b->type, 5);
        if (std::strcmp(b->type, "brob") == 0 && b->size >= header + 4) {
            set_type(b->inner, file + at + header);
        }
        // The parts of a codestream, numbered from 0, the last one marked.
        if (std::strcmp(b->type, "jxlp") == 0) {
            // The top bit marks the last part and the rest is its number: 0x00000000, 0x00000001,
            // 0x80000002 pass as parts 0, 1 and 2, and any part after that is refused.
            uint32_t index = b->size >= header + 4 ? be32(file + at + header) : 0xffffffffu;
            if (b->size < header + 4 || parts_ended || (index & 0x7fffffffu) != next_part) {
                std::free(boxes);
                img_error("The JPEG XL input is damaged: its codestream's parts are out of order at byte %zu", at);
            }
            next_part++;
            parts_ended = (index & 0x80000000u) != 0;
        }
        at += b->size;
    }
    if (n < 2 || std::strcmp(boxes[1].type, "ftyp") != 0) {
        std::free(boxes);
        img_error("The JPEG XL input is damaged: its signature box is not followed by a file type box");
    }
    *count = n;
    return boxes;
}

// Goes by the outer type, so a compressed box counts as not coded. write_assembled copies such
// boxes from the input and takes the coded ones from libjxl.
bool jxl_box_is_coded(const jxl_box *b)
{
    static const char *const coded[] = {"JXL ", "ftyp", "jxll", "jxlc", "jxlp", "jxli", "jbrd"};
    for (const char *type : coded) {
        if (std::strcmp(b->type, type) == 0) {
            return true;
        }
    }
    return false;
}

// Null boxes mean a bare codestream, copied whole; count must then be 0.
unsigned char *jxl_codestream_of(const unsigned char *file, size_t size, const jxl_box *boxes, size_t count,
                                 size_t *out_size)
{
    jxl_bytes out = {};
    if (boxes == nullptr) {
        jxl_bytes_add(&out, file, size);
    }
    for (size_t i = 0; i < count; i++) {
        const jxl_box *b = &boxes[i];
        if (std::strcmp(b->type, "jxlc") == 0) {
            jxl_bytes_add(&out, file + b->offset + b->header, b->size - b->header);
        } else if (std::strcmp(b->type, "jxlp") == 0) {
            // Skips the part's number; jxl_read_boxes has refused parts too short to hold one, so
            // the subtraction cannot wrap.
            jxl_bytes_add(&out, file + b->offset + b->header + 4, b->size - b->header - 4);
        }
    }
    *out_size = out.size;
    return out.data;
}

// Null means contents over max or a body that does not inflate, and out_size is then left unset.
unsigned char *jxl_box_contents(const unsigned char *file, const jxl_box *b, size_t max, size_t *out_size)
{
    const unsigned char *body = file + b->offset + b->header;
    size_t size = b->size - b->header;
    if (std::strcmp(b->type, "brob") != 0) {
        if (size > max) {
            return nullptr;
        }
        // The extra byte keeps an empty body from asking malloc for 0 bytes, which may give null
        // and look like a lack of memory.
        unsigned char *copy = static_cast<unsigned char *>(std::malloc(size + 1));
        if (copy == nullptr) {
            img_error("Out of memory for the JPEG XL image's boxes");
        }
        std::memcpy(copy, body, size);
        *out_size = size;
        return copy;
    }
    if (size < 4) {
        return nullptr;
    }
    BrotliDecoderState *brotli = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (brotli == nullptr) {
        img_error("Out of memory for the JPEG XL image's boxes");
    }
    jxl_bytes out = {};
    const uint8_t *in = body + 4;
    size_t in_left = size - 4;
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // Testing the size on each round stops a small body from inflating without limit: at most one
    // chunk goes past max. A stream cut short asks for more input, which also ends the loop and
    // fails below.
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT && out.size <= max) {
        uint8_t chunk[1 << 14];
        uint8_t *next = chunk;
        size_t avail = sizeof chunk;
        result = BrotliDecoderDecompressStream(brotli, &in_left, &in, &avail, &next, nullptr);
        jxl_bytes_add(&out, chunk, sizeof chunk - avail);
    }
    BrotliDecoderDestroyInstance(brotli);
    if (result != BROTLI_DECODER_RESULT_SUCCESS || out.size > max) {
        std::free(out.data);
        return nullptr;
    }
    // Empty contents are a success, so they need a pointer that is not null.
    if (out.data == nullptr) {
        jxl_bytes_add(&out, "", 1);
        out.size = 0;
    }
    *out_size = out.size;
    return out.data;
}

// Leaves the size alone but may move the data, so pointers into the buffer must be taken afresh
// afterwards.
void jxl_bytes_reserve(jxl_bytes *out, size_t more)
{
    // Keeps the sum and the doubling below from overflowing.
    if (more > SIZE_MAX / 2 - out->size) {
        img_error("Out of memory for the JPEG XL output");
    }
    if (out->size + more > out->capacity) {
        size_t capacity = out->capacity < 4096 ? 4096 : out->capacity;
        // With 4000 bytes held and 5000 more wanted, 4096 doubles to 8192 and then 16384.
        while (capacity < out->size + more) {
            capacity *= 2;
        }
        unsigned char *grown = static_cast<unsigned char *>(std::realloc(out->data, capacity));
        if (grown == nullptr) {
            img_error("Out of memory for the JPEG XL output");
        }
        out->data = grown;
        out->capacity = capacity;
    }
}

// The data must not lie in the same buffer, which growing may move.
void jxl_bytes_add(jxl_bytes *out, const void *data, size_t size)
{
    jxl_bytes_reserve(out, size);
    if (size > 0) {
        std::memcpy(out->data + out->size, data, size);
    }
    out->size += size;
}

void jxl_bytes_add_box(jxl_bytes *out, const char *type, const unsigned char *body, size_t size)
{
    unsigned char header[16];
    size_t header_size = 8;
    // The size counts the header too: a body of 100 bytes gives 108. One of 4294967288 gives
    // 4294967296, past 32 bits, so the long header's 8 further bytes make it 4294967304.
    uint64_t whole = static_cast<uint64_t>(size) + 8;
    if (whole > UINT32_MAX) {
        whole += 8;
        header_size = 16;
    }
    uint32_t small = header_size == 8 ? static_cast<uint32_t>(whole) : 1;
    for (int i = 0; i < 4; i++) {
        header[i] = static_cast<unsigned char>(small >> (24 - 8 * i));
    }
    std::memcpy(header + 4, type, 4);
    // Always filled in, but written out only with the 16-byte header.
    for (int i = 0; i < 8; i++) {
        header[8 + i] = static_cast<unsigned char>(whole >> (56 - 8 * i));
    }
    jxl_bytes_add(out, header, header_size);
    jxl_bytes_add(out, body, size);
}

} // namespace tessel_internal
