// RLE8 and RLE4 decoded a row at a time, from the input as it is read or
// from its copy: runs, absolute runs, end-of-line, delta and end-of-picture
// codes. Only the indices are made; the coded bytes go out as they came.
#include "tessel/formats/bmp/codec.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace tessel_internal {

int source_byte(byte_source *s)
{
    if (s->pos == s->got) {
        if (s->left == 0) {
            return -1;
        }
        size_t want = s->left < sizeof s->buffer ? static_cast<size_t>(s->left) : sizeof s->buffer;
        size_t got = 0;
        if (s->stream != nullptr) {
            got = std::fread(s->buffer, 1, want, s->stream);
            if (got < want && std::ferror(s->stream)) {
                fail_read(s->stream, "in the BMP image's pixels");
            }
            if (s->tee != nullptr && got > 0 && std::fwrite(s->buffer, 1, got, s->tee) != got) {
                img_error("Cannot keep the BMP image's pixels in a temporary file: %s", std::strerror(errno));
            }
        } else {
            ssize_t r;
            do {
                r = pread(s->fd, s->buffer, want, static_cast<off_t>(s->at));
            } while (r < 0 && errno == EINTR);
            if (r < 0) {
                img_error("Cannot read the BMP image's pixels again: %s", std::strerror(errno));
            }
            got = static_cast<size_t>(r);
        }
        if (got == 0) {
            s->left = 0;
            return -1;
        }
        s->at += got;
        s->left -= got;
        s->pos = 0;
        s->got = got;
    }
    return s->buffer[s->pos++];
}

namespace {

int next(rle_decoder *d)
{
    int c = source_byte(d->source);
    if (c < 0) {
        img_error("The %s's run-length data end in row %u of %u", d->name, d->row + 1, d->l->height);
    }
    return c;
}

[[noreturn]] void fail_past(const rle_decoder *d, const char *what)
{
    img_error("The %s's run-length data have %s past the end of row %u of %u", d->name, what, d->row + 1,
              d->l->height);
}

}  // namespace

void rle_next_row(rle_decoder *d, uint8_t *indices)
{
    // Runs may cover the row's padding, as some writers code it: the
    // pixels past the width are not given.
    bool four = d->l->compression == BMP_RLE4;
    uint32_t width = static_cast<uint32_t>(d->l->row_bytes * (four ? 2 : 1));
    std::memset(indices, 0, width);
    if (d->ended || d->empty_rows > 0) {
        d->empty_rows -= d->empty_rows > 0 ? 1 : 0;
        d->row++;
        return;
    }
    uint32_t x = d->start_x;
    d->start_x = 0;
    for (;;) {
        uint32_t count = static_cast<uint32_t>(next(d));
        uint32_t value = static_cast<uint32_t>(next(d));
        if (count > 0) {
            if (count > width - x) {
                fail_past(d, "a run");
            }
            for (uint32_t i = 0; i < count; i++) {
                indices[x + i] = static_cast<uint8_t>(!four ? value : i % 2 == 0 ? value >> 4 : value & 15);
            }
            x += count;
            continue;
        }
        if (value == 0) {
            break;  // end of line
        }
        if (value == 1) {
            d->ended = true;
            break;
        }
        if (value == 2) {
            uint32_t dx = static_cast<uint32_t>(next(d));
            uint32_t dy = static_cast<uint32_t>(next(d));
            if (dx > width - x) {
                fail_past(d, "a delta");
            }
            if (dy >= d->l->height - d->row) {
                img_error("The %s's run-length data have a delta past the last row, in row %u of %u", d->name,
                          d->row + 1, d->l->height);
            }
            x += dx;
            if (dy > 0) {
                d->empty_rows = dy - 1;
                d->start_x = x;
                break;
            }
            continue;
        }
        // Absolute: value indices, padded to a whole number of 16-bit words.
        if (value > width - x) {
            fail_past(d, "an absolute run");
        }
        uint32_t bytes = four ? (value + 1) / 2 : value;
        int byte = 0;
        for (uint32_t i = 0; i < value; i++) {
            if (!four) {
                indices[x + i] = static_cast<uint8_t>(next(d));
            } else {
                byte = i % 2 == 0 ? next(d) : byte;
                indices[x + i] = static_cast<uint8_t>(i % 2 == 0 ? byte >> 4 : byte & 15);
            }
        }
        if (bytes % 2 != 0) {
            next(d);
        }
        x += value;
    }
    d->row++;
}

}  // namespace tessel_internal
