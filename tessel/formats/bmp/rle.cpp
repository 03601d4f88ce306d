// RLE8 and RLE4 decoded a row at a time, from the input as it is read or
// from its copy: runs, absolute runs, end-of-line, delta and end-of-picture
// codes. Only the indices are made; the coded bytes go out as they came.
#include "tessel/formats/bmp/codec.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace tessel_internal {

int source_refill(byte_source *s)
{
    {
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
    if (d->empty_rows > 0) {
        d->empty_rows--;
        d->row++;
        return;
    }
    uint32_t x = d->start_x;
    d->start_x = 0;
    byte_source *s = d->source;
    for (;;) {
        // RLE8's runs and absolute runs straight from the buffer while it
        // holds the longest code; the rest, and RLE4, a byte at a time.
        if (!four && s->got - s->pos >= 2 + 256) {
            const unsigned char *p = s->buffer + s->pos;
            uint32_t n = p[0] != 0 ? p[0] : p[1];
            if (p[0] != 0 || p[1] >= 3) {
                if (n > width - x) {
                    fail_past(d, p[0] != 0 ? "a run" : "an absolute run");
                }
                if (p[0] != 0) {
                    // Most runs of a photograph are short: eight bytes stored
                    // whatever the count, where a loop of it mispredicts.
                    uint64_t eight = p[1] * uint64_t{0x0101010101010101};
                    std::memcpy(indices + x, &eight, 8);
                    for (uint32_t i = 8; i < n; i++) {
                        indices[x + i] = p[1];
                    }
                    s->pos += 2;
                } else {
                    std::memcpy(indices + x, p + 2, n);
                    s->pos += 2 + n + (n & 1);
                }
                x += n;
                continue;
            }
        }
        uint32_t count = static_cast<uint32_t>(next(d));
        uint32_t value = static_cast<uint32_t>(next(d));
        if (count > 0) {
            if (count > width - x) {
                fail_past(d, "a run");
            }
            if (!four) {
                for (uint32_t i = 0; i < count; i++) {
                    indices[x + i] = static_cast<uint8_t>(value);
                }
            } else {
                for (uint32_t i = 0; i < count; i++) {
                    indices[x + i] = static_cast<uint8_t>(i % 2 == 0 ? value >> 4 : value & 15);
                }
            }
            x += count;
            continue;
        }
        if (value == 0) {
            break;  // end of line
        }
        if (value == 1) {
            // The end of the picture ends the last row; before it, the
            // picture would be rows of nothing that a few bytes claim.
            if (d->row + 1 < d->l->height) {
                img_error("The %s's run-length data end in row %u of %u", d->name, d->row + 1, d->l->height);
            }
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
