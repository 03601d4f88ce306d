// Animated PNG. libpng as Debian builds it reads and writes no animation,
// so tessel reads the chunks itself: each frame is decoded by a libpng of
// its own, handed a stream made for it (the signature, an IHDR of the
// frame's size, the palette chunks, the frame's data as IDAT), and encoded
// likewise, its IDAT data written as fdAT. The default image is the main
// libpng's, as in a still image. Frames reach the operation one after
// another as one image as wide as the canvas; a frame at a time is held.
#include "tessel/formats/png/codec.h"

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <zlib.h>

using namespace tessel_internal;

namespace {

// More frames than this is no animation anyone made: refused before the
// frame table grows.
constexpr size_t frames_max = size_t{1} << 20;

// A frame of the animation, or the default image where it is none.
struct apng_frame {
    png_byte control[26];  // its fcTL's data, its sequence number first
    bool controlled;       // the default image may have no fcTL
    uint32_t width;
    uint32_t height;
    uint64_t data_at;  // input position of its first data chunk
    bool idat;         // its data are IDAT (the default image), else fdAT
};

}  // namespace

namespace tessel_internal {

struct apng_state {
    // The input at positions: position 0 is the signature's first byte.
    FILE *file;
    int64_t origin;
    uint64_t size;
    uint64_t file_at;  // where file's position is, so that reading on needs no seek
    FILE *spool;
    png_byte actl[8];
    png_byte ihdr[13];
    png_byte *palette_chunks;  // PLTE and tRNS as they stood, for each frame's stream
    size_t palette_bytes;
    apng_frame *frames;
    size_t frame_count;
    size_t frame_capacity;
    // Reader: the frame being read, its libpng, and the stream made for it.
    size_t frame;
    uint32_t row;
    png_structp png;
    png_infop info;
    png_byte *frame_image;  // an interlaced frame, whole
    png_bytep *frame_rows;
    png_byte head[8 + 25];
    size_t head_at;
    size_t palette_at;
    png_byte pending[12];
    size_t pending_at;
    size_t pending_size;
    uint64_t at;
    uint32_t chunk_left;
    uint32_t crc;
    bool ended;
    // Writer: the frame being written, its libpng, and its IDAT on its way
    // to fdAT; a still writer's fields for the filter choice.
    apng_state *input;
    png_state rows;
    png_structp sub;
    png_infop sub_info;
    uint32_t sequence;
    png_byte parse[8];
    size_t parse_have;
    size_t skip;
    png_byte *chunk;
    size_t chunk_size;
    size_t chunk_have;
    size_t chunk_capacity;
    bool in_idat;
    bool past_signature;
    // Reader: a chunk's bytes while its CRC is checked, freed with the state
    // however the run ends.
    png_byte *scratch;
    size_t scratch_capacity;
};

}  // namespace tessel_internal

namespace {

[[noreturn]] void damaged(const char *why)
{
    img_error("The PNG input is damaged: %s", why);
}

uint32_t be32(const png_byte *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

void put32(png_byte *p, uint32_t v)
{
    p[0] = static_cast<png_byte>(v >> 24);
    p[1] = static_cast<png_byte>(v >> 16);
    p[2] = static_cast<png_byte>(v >> 8);
    p[3] = static_cast<png_byte>(v);
}

void read_at(apng_state *a, uint64_t position, void *data, size_t bytes)
{
    if (position > a->size || bytes > a->size - position) {
        damaged("a chunk runs past the end of the file");
    }
    if (position != a->file_at &&
        fseeko(a->file, static_cast<off_t>(a->origin + static_cast<int64_t>(position)), SEEK_SET) != 0) {
        img_error("Cannot read the input: %s", std::strerror(errno));
    }
    if (std::fread(data, 1, bytes, a->file) != bytes) {
        a->file_at = UINT64_MAX;
        damaged("a chunk runs past the end of the file");
    }
    a->file_at = position + bytes;
}

// The input where it can be read at positions: the stream itself where it
// is a file, else a temporary copy of it (the frames' places are learned
// before the first row).
void position_input(png_state *state, apng_state *a)
{
    FILE *stream = state->base.stream;
    off_t here = ftello(stream);
    if (here >= 0 && fseeko(stream, 0, SEEK_END) == 0) {
        off_t end = ftello(stream);
        if (end >= here && fseeko(stream, here, SEEK_SET) == 0) {
            a->file = stream;
            a->origin = static_cast<int64_t>(here) - 8 - static_cast<int64_t>(state->pre_size);
            a->size = static_cast<uint64_t>(end - a->origin);
            a->file_at = 8 + state->pre_size;
            return;
        }
    }
    a->spool = std::tmpfile();
    if (a->spool == nullptr) {
        img_error("Cannot read an animated PNG from a pipe without a temporary file: %s", std::strerror(errno));
    }
    static const png_byte signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    bool written = std::fwrite(signature, 1, 8, a->spool) == 8 &&
                   std::fwrite(state->pre, 1, state->pre_size, a->spool) == state->pre_size;
    static png_byte piece[1 << 17];
    for (size_t n; written && (n = std::fread(piece, 1, sizeof piece, stream)) > 0;) {
        written = std::fwrite(piece, 1, n, a->spool) == n;
    }
    if (std::ferror(stream)) {
        fail_read(stream, "in the header");
    }
    if (!written || std::fflush(a->spool) != 0) {
        img_error("Cannot read an animated PNG from a pipe: the temporary file refused it: %s", std::strerror(errno));
    }
    a->file = a->spool;
    a->origin = 0;
    a->size = static_cast<uint64_t>(ftello(a->spool));
    a->file_at = a->size;
}

apng_frame *new_frame(apng_state *a)
{
    if (a->frame_count == frames_max) {
        img_error("The PNG input's animation has more than %zu frames", frames_max);
    }
    if (a->frame_count == a->frame_capacity) {
        size_t capacity = a->frame_capacity == 0 ? 16 : 2 * a->frame_capacity;
        apng_frame *frames = static_cast<apng_frame *>(std::realloc(a->frames, capacity * sizeof(apng_frame)));
        if (frames == nullptr) {
            img_error("Out of memory for the PNG image");
        }
        a->frames = frames;
        a->frame_capacity = capacity;
    }
    apng_frame *f = &a->frames[a->frame_count++];
    *f = apng_frame{};
    return f;
}

void add_palette_chunk(apng_state *a, const png_byte *whole, size_t bytes)
{
    png_byte *more = static_cast<png_byte *>(std::realloc(a->palette_chunks, a->palette_bytes + bytes));
    if (more == nullptr) {
        img_error("Out of memory for the PNG image");
    }
    a->palette_chunks = more;
    std::memcpy(a->palette_chunks + a->palette_bytes, whole, bytes);
    a->palette_bytes += bytes;
}

// What the walk through the chunks has seen so far.
struct chunk_walk {
    uint32_t width;  // the canvas's, from IHDR
    uint32_t height;
    uint32_t sequence;  // the next sequence number due
    uint32_t controls;  // fcTL chunks
    bool seen_data;     // the default image's IDAT
    bool data_done;     // and something else after it
    bool ended;
};

// An IDAT or fdAT chunk: a frame's data, of the default image or of the
// frame whose fcTL came last.
void learn_data(apng_state *a, chunk_walk *w, bool idat, uint64_t data_at, uint32_t length)
{
    apng_frame *last = a->frame_count > 0 ? &a->frames[a->frame_count - 1] : nullptr;
    if (idat) {
        if (w->data_done || (w->seen_data && last != nullptr && !last->idat)) {
            damaged("its IDAT chunks are apart from each other");
        }
        if (!w->seen_data) {
            if (last == nullptr) {
                last = new_frame(a);  // the default image, not part of the animation
                last->width = w->width;
                last->height = w->height;
            } else if (last->width != w->width || last->height != w->height || be32(last->control + 12) != 0 ||
                       be32(last->control + 16) != 0) {
                damaged("its default image's fcTL is not of the image's size");
            }
            last->idat = true;
            last->data_at = data_at - 8;
            w->seen_data = true;
        }
        return;
    }
    if (last == nullptr || last->idat || !last->controlled) {
        damaged("it has fdAT before any fcTL");
    }
    if (length < 4) {
        damaged("an fdAT chunk has no sequence number");
    }
    png_byte number[4];
    read_at(a, data_at, number, 4);
    if (be32(number) != w->sequence++) {
        damaged("its animation's sequence numbers are out of order");
    }
    if (last->data_at == 0) {
        last->data_at = data_at - 8;
    }
}

// An fcTL chunk's data: a new frame, checked to lie within the canvas.
void learn_control(apng_state *a, chunk_walk *w, const png_byte *data, uint32_t length)
{
    if (length != 26) {
        damaged("an fcTL is not 26 bytes");
    }
    if (a->frame_count > 0 && a->frames[a->frame_count - 1].data_at == 0) {
        damaged("a frame of its animation has no image data");
    }
    apng_frame *f = new_frame(a);
    std::memcpy(f->control, data, 26);
    f->controlled = true;
    f->width = be32(data + 4);
    f->height = be32(data + 8);
    uint32_t x = be32(data + 12);
    uint32_t y = be32(data + 16);
    if (be32(f->control) != w->sequence++) {
        damaged("its animation's sequence numbers are out of order");
    }
    if (f->width == 0 || f->height == 0) {
        damaged("a frame of its animation has no pixels");
    }
    if (x > w->width || f->width > w->width - x || y > w->height || f->height > w->height - y) {
        damaged("a frame of its animation runs outside the canvas");
    }
    w->controls++;
}

// Any other chunk, read whole and its CRC checked: the header, the
// animation's control, the palette chunks each frame's stream needs, and
// what the output keeps.
void learn_whole(png_state *state, apng_state *a, chunk_walk *w, const png_byte *head, uint64_t data_at, bool first)
{
    uint32_t length = be32(head);
    const png_byte *name = head + 4;
    if (length > png_chunk_bytes_max) {
        img_error("The PNG input has more ancillary chunks than the %zu MiB or %zu chunks kept",
                  png_all_chunk_bytes_max >> 20, png_chunk_count_max);
    }
    if (size_t{length} + 4 > a->scratch_capacity) {
        std::free(a->scratch);
        a->scratch = nullptr;
        a->scratch = static_cast<png_byte *>(png_checked_malloc(size_t{length} + 4));
        a->scratch_capacity = size_t{length} + 4;
    }
    png_byte *data = a->scratch;
    read_at(a, data_at, data, size_t{length} + 4);
    uLong crc = crc32(crc32(0, name, 4), data, length);
    if (crc != be32(data + length)) {
        damaged("a chunk's CRC is wrong");
    }
    if (first) {
        if (length != 13) {
            damaged("its IHDR is not 13 bytes");
        }
        std::memcpy(a->ihdr, data, 13);
        w->width = be32(data);
        w->height = be32(data + 4);
        state->palette = data[9] == PNG_COLOR_TYPE_PALETTE;
        std::memset(state->alphas, 255, sizeof state->alphas);
    } else if (std::memcmp(name, "IEND", 4) == 0) {
        w->ended = true;
    } else if (std::memcmp(name, "acTL", 4) == 0) {
        if (length != 8 || w->seen_data) {
            damaged("its acTL is not 8 bytes before the image data");
        }
        std::memcpy(a->actl, data, 8);
    } else if (std::memcmp(name, "fcTL", 4) == 0) {
        learn_control(a, w, data, length);
    } else if (std::memcmp(name, "PLTE", 4) == 0 || std::memcmp(name, "tRNS", 4) == 0) {
        if (length > 768) {
            damaged("its palette has more than 256 entries");
        }
        png_byte whole[8 + 768 + 4];
        std::memcpy(whole, head, 8);
        std::memcpy(whole + 8, data, size_t{length} + 4);
        add_palette_chunk(a, whole, 12 + size_t{length});
        if (name[0] == 'P') {
            state->entries = static_cast<int>(length / 3);
            for (int i = 0; i < state->entries; i++) {
                state->colors[i] = {data[3 * i], data[3 * i + 1], data[3 * i + 2]};
            }
        } else if (state->palette) {
            std::memcpy(state->alphas, data, length < 256 ? length : 256);
        }
    } else if ((name[0] & 0x20) == 0) {
        img_error("The PNG input has a critical chunk '%.4s' that this library does not know",
                  reinterpret_cast<const char *>(name));
    } else if (png_keeps_chunk(name)) {
        png_add_chunk(state->chunks, name, data, length, w->seen_data);
    } else if (state->palette && std::memcmp(name, "hIST", 4) == 0) {
        // A palette's histogram counts indices, which a palette output keeps.
        png_add_chunk(state->chunks, name, data, length, w->seen_data);
        state->chunks->list[state->chunks->count - 1].output_kind = 1;
    }
}

// Every chunk of the file, in order: what the animation is made of,
// checked, and what the output keeps. Frame data are not read here, but
// for fdAT's sequence number.
void learn_chunks(png_state *state, apng_state *a)
{
    chunk_walk w = {};
    for (uint64_t at = 8; !w.ended;) {
        png_byte head[8];
        read_at(a, at, head, 8);
        uint32_t length = be32(head);
        if (length > PNG_UINT_31_MAX) {
            damaged("a chunk's length is out of range");
        }
        const png_byte *name = head + 4;
        bool first = at == 8;
        uint64_t data_at = at + 8;
        at = data_at + length + 4;
        if (first != (std::memcmp(name, "IHDR", 4) == 0)) {
            damaged("its first chunk is not IHDR");
        }
        bool idat = std::memcmp(name, "IDAT", 4) == 0;
        bool fdat = std::memcmp(name, "fdAT", 4) == 0;
        if (idat || fdat) {
            learn_data(a, &w, idat, data_at, length);
            continue;
        }
        w.data_done = w.data_done || w.seen_data;
        learn_whole(state, a, &w, head, data_at, first);
    }
    if (!w.seen_data) {
        damaged("it has no image data");
    }
    if (a->frame_count > 0 && a->frames[a->frame_count - 1].data_at == 0) {
        damaged("a frame of its animation has no image data");
    }
    if (w.controls != be32(a->actl)) {
        img_error("The PNG input is damaged: its acTL counts %u frames and it has %u", be32(a->actl), w.controls);
    }
}

// A frame's own stream, for its libpng: the signature, IHDR, the palette
// chunks, then the frame's data chunks as IDAT, then IEND. The input's
// CRCs are checked here; libpng is told to take the made ones as they are.
void feed(png_structp png, png_bytep data, size_t length)
{
    apng_state *a = static_cast<apng_state *>(png_get_io_ptr(png));
    const apng_frame *f = &a->frames[a->frame];
    while (length > 0) {
        size_t n = 0;
        if (a->head_at < sizeof a->head) {
            n = sizeof a->head - a->head_at < length ? sizeof a->head - a->head_at : length;
            std::memcpy(data, a->head + a->head_at, n);
            a->head_at += n;
        } else if (a->palette_at < a->palette_bytes) {
            n = a->palette_bytes - a->palette_at < length ? a->palette_bytes - a->palette_at : length;
            std::memcpy(data, a->palette_chunks + a->palette_at, n);
            a->palette_at += n;
        } else if (a->pending_at < a->pending_size) {
            n = a->pending_size - a->pending_at < length ? a->pending_size - a->pending_at : length;
            std::memcpy(data, a->pending + a->pending_at, n);
            a->pending_at += n;
        } else if (a->chunk_left > 0) {
            n = a->chunk_left < length ? a->chunk_left : length;
            read_at(a, a->at, data, n);
            a->crc = static_cast<uint32_t>(crc32(a->crc, data, static_cast<uInt>(n)));
            a->at += n;
            a->chunk_left -= static_cast<uint32_t>(n);
            if (a->chunk_left == 0) {
                png_byte stored[4];
                read_at(a, a->at, stored, 4);
                a->at += 4;
                if (be32(stored) != a->crc) {
                    img_error("The PNG input is damaged: frame %zu: CRC error", a->frame + 1);
                }
                std::memset(a->pending, 0, 4);  // the made chunk's CRC, which libpng does not check
                a->pending_at = 0;
                a->pending_size = 4;
            }
        } else if (a->ended) {
            img_error("The PNG input is damaged: frame %zu: Not enough image data", a->frame + 1);
        } else {
            // The next chunk: more of the frame's data, or its end.
            png_byte head[8];
            read_at(a, a->at, head, 8);
            uint32_t bytes = be32(head);
            bool more = std::memcmp(head + 4, f->idat ? "IDAT" : "fdAT", 4) == 0;
            if (more) {
                a->at += 8;
                a->crc = static_cast<uint32_t>(crc32(0, head + 4, 4));
                if (!f->idat) {
                    png_byte number[4];
                    read_at(a, a->at, number, 4);
                    a->crc = static_cast<uint32_t>(crc32(a->crc, number, 4));
                    a->at += 4;
                    bytes -= 4;
                }
                put32(a->pending, bytes);
                std::memcpy(a->pending + 4, "IDAT", 4);
                a->pending_size = 8;
                a->chunk_left = bytes;
                if (bytes == 0) {
                    png_byte stored[4];
                    read_at(a, a->at, stored, 4);
                    a->at += 4;
                    if (be32(stored) != a->crc) {
                        img_error("The PNG input is damaged: frame %zu: CRC error", a->frame + 1);
                    }
                    std::memset(a->pending + 8, 0, 4);
                    a->pending_size = 12;
                }
            } else {
                static const png_byte end[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};
                std::memcpy(a->pending, end, 12);
                a->pending_size = 12;
                a->ended = true;
            }
            a->pending_at = 0;
        }
        data += n;
        length -= n;
    }
}

// The frame's libpng, set up as a still image's reader is.
void open_frame(png_state *state, apng_state *a, const img_desc *desc)
{
    const apng_frame *f = &a->frames[a->frame];
    static const png_byte signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    std::memcpy(a->head, signature, 8);
    put32(a->head + 8, 13);
    std::memcpy(a->head + 12, "IHDR", 4);
    std::memcpy(a->head + 16, a->ihdr, 13);
    put32(a->head + 16, f->width);
    put32(a->head + 20, f->height);
    put32(a->head + 29, static_cast<uint32_t>(crc32(0, a->head + 12, 17)));
    a->head_at = 0;
    a->palette_at = 0;
    a->pending_at = a->pending_size = 0;
    a->chunk_left = 0;
    a->ended = false;
    a->at = f->data_at;
    a->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, state, png_read_failed, png_read_warned);
    if (a->png == nullptr || (a->info = png_create_info_struct(a->png)) == nullptr) {
        img_error("Out of memory for the PNG image");
    }
    png_set_read_fn(a->png, a, feed);
    png_set_crc_action(a->png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
    png_set_benign_errors(a->png, 0);
    png_set_user_limits(a->png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_read_info(a->png, a->info);
    // A palette frame is read as indices, given as the colors they name.
    if (!state->palette && png_get_valid(a->png, a->info, PNG_INFO_tRNS) != 0) {
        png_set_tRNS_to_alpha(a->png);
    }
    if (png_get_bit_depth(a->png, a->info) < 8) {
        png_set_packing(a->png);
    }
    if (state->interlaced) {
        png_set_interlace_handling(a->png);
    }
    png_read_update_info(a->png, a->info);
    size_t row_bytes = static_cast<size_t>(f->width) * (state->palette ? 1 : desc->depth * desc->bytes_per_sample);
    if (png_get_rowbytes(a->png, a->info) != row_bytes) {
        img_error("The PNG input has a layout this library does not read");
    }
    if (state->interlaced) {
        size_t bytes = 0;
        if (__builtin_mul_overflow(row_bytes, static_cast<size_t>(f->height), &bytes) ||
            bytes > png_interlaced_image_bytes_max) {
            img_error("An interlaced PNG is held whole, and this one needs more than the %zu MiB allowed",
                      png_interlaced_image_bytes_max >> 20);
        }
        a->frame_image = static_cast<png_byte *>(png_checked_malloc(bytes > 0 ? bytes : 1));
        a->frame_rows = static_cast<png_bytep *>(png_checked_malloc(f->height * sizeof(png_bytep)));
        for (uint32_t r = 0; r < f->height; r++) {
            a->frame_rows[r] = a->frame_image + r * row_bytes;
        }
        png_read_image(a->png, a->frame_rows);
    }
}

// The frame's next row as libpng gives it (a palette's as indices).
void read_frame_row(const png_state *state, apng_state *a, const img_desc *desc, png_byte *to)
{
    const apng_frame *f = &a->frames[a->frame];
    size_t row_bytes = static_cast<size_t>(f->width) * (state->palette ? 1 : desc->depth * desc->bytes_per_sample);
    if (a->frame_rows != nullptr) {
        std::memcpy(to, a->frame_rows[a->row], row_bytes);
    } else {
        png_read_row(a->png, to, nullptr);
    }
}

void close_frame(apng_state *a)
{
    png_destroy_read_struct(&a->png, &a->info, nullptr);
    std::free(a->frame_rows);
    std::free(a->frame_image);
    a->frame_rows = nullptr;
    a->frame_image = nullptr;
}

// ---- Writing -----------------------------------------------------------------

void write_control(png_state *state, apng_state *a, const apng_frame *f)
{
    png_byte control[26];
    std::memcpy(control, f->control, 26);
    put32(control, a->sequence++);
    png_write_chunk(state->png, reinterpret_cast<png_const_bytep>("fcTL"), control, 26);
}

// What a frame's libpng writes: its IDAT data go out as fdAT of the main
// output, numbered in order; its signature, IHDR and IEND go nowhere.
void intercept(png_structp png, png_bytep data, size_t length)
{
    png_state *state = static_cast<png_state *>(png_get_io_ptr(png));
    apng_state *a = state->anim;
    while (length > 0) {
        size_t n = 0;
        if (!a->past_signature) {
            n = 8 - a->parse_have < length ? 8 - a->parse_have : length;
            a->parse_have += n;
            if (a->parse_have == 8) {
                a->past_signature = true;
                a->parse_have = 0;
            }
        } else if (a->skip > 0) {
            n = a->skip < length ? a->skip : length;
            a->skip -= n;
        } else if (a->in_idat) {
            n = a->chunk_size - a->chunk_have < length ? a->chunk_size - a->chunk_have : length;
            std::memcpy(a->chunk + 4 + a->chunk_have, data, n);
            a->chunk_have += n;
            if (a->chunk_have == a->chunk_size) {
                put32(a->chunk, a->sequence++);
                png_write_chunk(state->png, reinterpret_cast<png_const_bytep>("fdAT"), a->chunk, 4 + a->chunk_size);
                a->in_idat = false;
                a->skip = 4;  // its CRC
            }
        } else {
            n = 8 - a->parse_have < length ? 8 - a->parse_have : length;
            std::memcpy(a->parse + a->parse_have, data, n);
            a->parse_have += n;
            if (a->parse_have == 8) {
                a->parse_have = 0;
                size_t bytes = be32(a->parse);
                if (std::memcmp(a->parse + 4, "IDAT", 4) == 0) {
                    if (4 + bytes > a->chunk_capacity) {
                        std::free(a->chunk);
                        a->chunk = static_cast<png_byte *>(png_checked_malloc(4 + bytes));
                        a->chunk_capacity = 4 + bytes;
                    }
                    a->chunk_size = bytes;
                    a->chunk_have = 0;
                    a->in_idat = true;
                    if (bytes == 0) {
                        a->in_idat = false;
                        a->skip = 4;
                    }
                } else {
                    a->skip = bytes + 4;
                }
            }
        }
        data += n;
        length -= n;
    }
}

void flush_nothing(png_structp) {}

void start_frame_writer(png_state *state, apng_state *a, const apng_frame *f, const img_desc *desc)
{
    write_control(state, a, f);
    a->sub = png_create_write_struct(PNG_LIBPNG_VER_STRING, state, png_write_failed, png_write_warned);
    if (a->sub == nullptr || (a->sub_info = png_create_info_struct(a->sub)) == nullptr) {
        img_error("Out of memory for the PNG image");
    }
    png_set_write_fn(a->sub, state, intercept, flush_nothing);
    a->past_signature = false;
    a->parse_have = 0;
    a->skip = 0;
    a->in_idat = false;
    static const int color_types[5] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                       PNG_COLOR_TYPE_RGB_ALPHA};
    int bit_depth = std::bit_width(desc->max_sample);
    png_set_IHDR(a->sub, a->sub_info, f->width, f->height, bit_depth, color_types[desc->depth],
                 state->interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_coding(a->sub);
    png_write_info(a->sub, a->sub_info);
    if (bit_depth < 8) {
        png_set_packing(a->sub);
    }
    a->rows.row_bytes = static_cast<size_t>(f->width) * desc->depth * desc->bytes_per_sample;
    if (state->interlaced) {
        a->frame_image = static_cast<png_byte *>(png_checked_malloc(a->rows.row_bytes * f->height + 1));
        a->frame_rows = static_cast<png_bytep *>(png_checked_malloc(f->height * sizeof(png_bytep) + 1));
        for (uint32_t r = 0; r < f->height; r++) {
            a->frame_rows[r] = a->frame_image + r * a->rows.row_bytes;
        }
    } else {
        png_start_filter_choice(&a->rows, bit_depth, static_cast<int32_t>(f->width), desc->depth * desc->bytes_per_sample);
    }
}

void finish_frame_writer(apng_state *a)
{
    if (a->frame_rows != nullptr) {
        png_write_image(a->sub, a->frame_rows);
    }
    png_write_end(a->sub, nullptr);
    png_destroy_write_struct(&a->sub, &a->sub_info);
    std::free(a->frame_rows);
    std::free(a->frame_image);
    a->frame_rows = nullptr;
    a->frame_image = nullptr;
}

// Onto the row to come: the next frame's first where the frame is done.
// Returns whether a frame other than the default image begins.
bool next_row(apng_state *a)
{
    if (a->row < a->input->frames[a->frame].height) {
        return false;
    }
    a->frame++;
    a->row = 0;
    if (a->frame >= a->input->frame_count) {
        img_error("All rows of the PNG image have been written");
    }
    return true;
}

// The true-color output: the main libpng writes the canvas's header, the
// default image and the end; every other frame goes out through it as
// fcTL and fdAT.
void start_true_color(png_state *state, const img_desc *desc)
{
    apng_state *a = state->anim;
    const apng_state *in = a->input;
    static const int color_types[5] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                       PNG_COLOR_TYPE_RGB_ALPHA};
    int bit_depth = std::bit_width(desc->max_sample);
    png_set_IHDR(state->png, state->info, static_cast<png_uint_32>(desc->width), in->frames[0].height, bit_depth,
                 color_types[desc->depth], state->interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_coding(state->png);
    png_write_info(state->png, state->info);
    png_write_kept_chunks(state, false);
    png_write_chunk(state->png, reinterpret_cast<png_const_bytep>("acTL"), in->actl, 8);
    if (bit_depth < 8) {
        png_set_packing(state->png);
    }
    if (in->frames[0].controlled) {
        write_control(state, a, &in->frames[0]);
    }
    state->row_bytes = static_cast<size_t>(desc->width) * desc->depth * desc->bytes_per_sample;
    if (state->interlaced) {
        a->frame_image = static_cast<png_byte *>(png_checked_malloc(state->row_bytes * in->frames[0].height + 1));
        a->frame_rows = static_cast<png_bytep *>(png_checked_malloc(in->frames[0].height * sizeof(png_bytep) + 1));
        for (uint32_t r = 0; r < in->frames[0].height; r++) {
            a->frame_rows[r] = a->frame_image + r * state->row_bytes;
        }
    } else {
        png_start_filter_choice(state, bit_depth, desc->width, desc->depth * desc->bytes_per_sample);
    }
}

// A row of the frame a->frame, as bytes; after the frame's last, its end,
// and after the last frame's, the file's.
void write_true_color_row(png_state *state, png_byte *io)
{
    apng_state *a = state->anim;
    const apng_state *in = a->input;
    const apng_frame *f = &in->frames[a->frame];
    png_structp png = a->frame == 0 ? state->png : a->sub;
    png_state *rows = a->frame == 0 ? state : &a->rows;
    if (a->frame_rows != nullptr) {
        std::memcpy(a->frame_rows[a->row], io, rows->row_bytes);
    } else {
        png_write_filtered_row(rows, png, io, a->row == 0);
    }
    a->row++;
    if (a->row < f->height) {
        return;
    }
    if (a->frame == 0) {
        if (a->frame_rows != nullptr) {
            png_write_image(state->png, a->frame_rows);
            std::free(a->frame_rows);
            std::free(a->frame_image);
            a->frame_rows = nullptr;
            a->frame_image = nullptr;
        }
    } else {
        finish_frame_writer(a);
    }
    if (a->frame + 1 == in->frame_count) {
        png_write_kept_chunks(state, true);
        png_write_end(state->png, nullptr);
    }
}

// Where an index came out as two colors: the animation in true color. The
// rows before the first that did are its indices decoded again from the
// input, which the reader is done with, in the colors learnt (each pixel
// of them came out as its index's); from that row on, the rows as given,
// each as wide as its frame.
void write_given(png_state *state, const img_desc *desc, row_block *block)
{
    apng_state *a = state->anim;
    apng_state *in = a->input;
    png_state *reader = state->input;
    state->indexed = false;
    if (state->given != nullptr && (std::fflush(state->given) != 0 || std::fseek(state->given, 0, SEEK_SET) != 0)) {
        png_fail_spool();
    }
    a->frame = 0;
    a->row = 0;
    start_true_color(state, desc);
    int32_t row = 0;
    for (size_t i = 0; i < in->frame_count; i++) {
        const apng_frame *f = &in->frames[i];
        bool decoded = row < state->mixed_row;
        if (decoded) {
            in->frame = i;
            in->row = 0;
            open_frame(reader, in, desc);
        }
        for (uint32_t r = 0; r < f->height; r++, row++) {
            if (next_row(a)) {
                start_frame_writer(state, a, f, desc);
            }
            size_t bytes = static_cast<size_t>(f->width) * desc->depth;
            if (row < state->mixed_row) {
                read_frame_row(reader, in, desc, reader->indices);
                in->row++;
                png_byte *to = block->io;
                for (uint32_t x = 0; x < f->width; x++, to += desc->depth) {
                    uint64_t v = state->learnt[reader->indices[x]];
                    to[0] = static_cast<png_byte>(v);
                    to[1] = static_cast<png_byte>(v >> 8);
                    to[2] = static_cast<png_byte>(v >> 16);
                    if (desc->depth == 4) {
                        to[3] = static_cast<png_byte>(v >> 24);
                    }
                }
            } else if (std::fread(block->io, 1, bytes, state->given) != bytes) {
                png_fail_spool();
            }
            write_true_color_row(state, block->io);
        }
        if (decoded) {
            close_frame(in);
        }
    }
    // As the reader left it: every row read.
    in->frame = in->frame_count - 1;
    in->row = in->frames[in->frame].height;
}

// A frame's data chunks as they came, IDAT or fdAT, the latter numbered
// in order with the output's other chunks.
void copy_frame_data(png_state *state, const apng_frame *f)
{
    apng_state *a = state->anim;
    apng_state *in = a->input;
    const char *name = f->idat ? "IDAT" : "fdAT";
    png_byte buffer[1 << 16];
    for (uint64_t at = f->data_at;;) {
        png_byte head[8];
        read_at(in, at, head, 8);
        if (std::memcmp(head + 4, name, 4) != 0) {
            return;
        }
        uint32_t left = be32(head);
        at += 8;
        png_write_chunk_start(state->png, reinterpret_cast<png_const_bytep>(name), left);
        if (!f->idat) {
            png_byte number[4];
            put32(number, a->sequence++);
            png_write_chunk_data(state->png, number, 4);
            at += 4;
            left -= 4;
        }
        while (left > 0) {
            size_t n = left < sizeof buffer ? left : sizeof buffer;
            read_at(in, at, buffer, n);
            png_write_chunk_data(state->png, buffer, n);
            at += n;
            left -= static_cast<uint32_t>(n);
        }
        png_write_chunk_end(state->png);
        at += 4;  // its CRC, checked as the frame was read
    }
}

// The palette animation: the header and palette chunks as a still palette
// image's, acTL, then every frame's fcTL and data as coded, and the end.
void write_indexed(png_state *state, const img_desc *desc)
{
    apng_state *a = state->anim;
    const apng_state *in = a->input;
    png_write_indexed_start(state, static_cast<uint32_t>(desc->width), in->frames[0].height);
    png_write_chunk(state->png, reinterpret_cast<png_const_bytep>("acTL"), in->actl, 8);
    for (size_t i = 0; i < in->frame_count; i++) {
        if (in->frames[i].controlled) {
            write_control(state, a, &in->frames[i]);
        }
        copy_frame_data(state, &in->frames[i]);
    }
    png_write_kept_chunks(state, true);
    // libpng ends only what it coded itself.
    png_write_chunk(state->png, reinterpret_cast<png_const_bytep>("IEND"), nullptr, 0);
}

}  // namespace

namespace tessel_internal {

bool apng_announced(const png_byte *chunks, size_t size)
{
    for (size_t at = 0; at + 8 <= size;) {
        uint32_t length = be32(chunks + at);
        if (std::memcmp(chunks + at + 4, "acTL", 4) == 0) {
            return true;
        }
        if (std::memcmp(chunks + at + 4, "IDAT", 4) == 0 || length > PNG_UINT_31_MAX) {
            return false;
        }
        at += 12 + size_t{length};
    }
    return false;
}

void apng_read_header(png_state *state, img_desc *desc)
{
    apng_state *a = static_cast<apng_state *>(std::calloc(1, sizeof(apng_state)));
    if (a == nullptr) {
        img_error("Out of memory for the PNG image");
    }
    state->anim = a;
    position_input(state, a);
    learn_chunks(state, a);
    uint32_t width = be32(a->ihdr);
    int bit_depth = a->ihdr[8];
    int color_type = a->ihdr[9];
    bool transparent_key = false;
    for (size_t at = 0; at + 8 <= a->palette_bytes; at += 12 + be32(a->palette_chunks + at)) {
        transparent_key = transparent_key || std::memcmp(a->palette_chunks + at + 4, "tRNS", 4) == 0;
    }
    static const uint32_t channels[7] = {1, 0, 3, 1, 2, 0, 4};
    if (color_type > 6 || channels[color_type] == 0 || a->ihdr[12] > 1) {
        damaged("its IHDR has an unknown color type or interlace method");
    }
    state->palette = color_type == PNG_COLOR_TYPE_PALETTE;
    state->input_bit_depth = bit_depth;
    state->interlaced = a->ihdr[12] == 1;
    uint32_t depth = channels[color_type];
    if (state->palette) {
        depth = 3;
        bit_depth = 8;
    }
    if (transparent_key && color_type != PNG_COLOR_TYPE_GRAY_ALPHA && color_type != PNG_COLOR_TYPE_RGB_ALPHA) {
        depth++;
        state->gray_expanded = !state->palette && bit_depth < 8;
        bit_depth = bit_depth < 8 ? 8 : bit_depth;
    }
    if (bit_depth != 1 && bit_depth != 2 && bit_depth != 4 && bit_depth != 8 && bit_depth != 16) {
        damaged("its IHDR has an unknown bit depth");
    }
    png_translate_backgrounds(state, state->entries > 0 ? state->colors : nullptr, state->entries);
    uint64_t height = 0;
    for (size_t i = 0; i < a->frame_count; i++) {
        height += a->frames[i].height;
    }
    if (height > INT32_MAX || width > INT32_MAX) {
        img_error("The PNG input's frames are %llu rows in all; at most %d can be read",
                  static_cast<unsigned long long>(height), INT32_MAX);
    }
    desc->width = static_cast<int32_t>(width);
    desc->height = static_cast<int32_t>(height);
    desc->depth = depth;
    desc->max_sample = (img_sample{1} << bit_depth) - 1;
    desc->bytes_per_sample = bit_depth == 16 ? 2 : 1;
    check_row_size(desc);
    if (state->palette) {
        state->row_bytes = width;
        state->indices = static_cast<png_byte *>(png_checked_malloc(width));
    }
    state->indices_row = -1;
    a->frame = 0;
    a->row = 0;
    open_frame(state, a, desc);
}

void apng_read_row(png_state *state, const img_desc *desc, row_block *block)
{
    apng_state *a = state->anim;
    if (a->row == a->frames[a->frame].height) {
        a->frame++;
        a->row = 0;
        if (a->frame >= a->frame_count) {
            img_error("All rows of the PNG image have been read");
        }
        open_frame(state, a, desc);
    }
    const apng_frame *f = &a->frames[a->frame];
    read_frame_row(state, a, desc, state->palette ? state->indices : block->io);
    size_t n = static_cast<size_t>(f->width) * block->depth;
    if (state->palette) {
        png_expand_indices(state, state->indices, f->width, block);
        state->indices_row = desc->rows_done;
    } else {
        expand_raw(block->io, block->samples, n, desc->bytes_per_sample);
    }
    std::memset(block->samples + n, 0, (block->width * block->depth - n) * sizeof(img_sample));
    a->row++;
    if (a->row == f->height) {
        // The frame's end now, so that damage in its data fails before the
        // output is finished.
        png_read_end(a->png, nullptr);
        close_frame(a);
    }
}

void apng_write_header(png_state *state, png_state *input, img_desc *desc)
{
    apng_state *a = static_cast<apng_state *>(std::calloc(1, sizeof(apng_state)));
    if (a == nullptr) {
        img_error("Out of memory for the PNG image");
    }
    state->anim = a;
    a->input = input->anim;
    // A palette animation is written once its last row has shown every
    // index's new color.
    if (!state->indexed) {
        start_true_color(state, desc);
    }
}

void apng_write_row(png_state *state, const img_desc *desc, row_block *block)
{
    apng_state *a = state->anim;
    const apng_state *in = a->input;
    if (!state->indexed) {
        if (next_row(a)) {
            start_frame_writer(state, a, &in->frames[a->frame], desc);
        }
        size_t n = static_cast<size_t>(in->frames[a->frame].width) * block->depth;
        check_samples(desc, block, narrow_raw(block->samples, block->io, n, desc->bytes_per_sample));
        write_true_color_row(state, block->io);
        return;
    }
    next_row(a);
    const apng_frame *f = &in->frames[a->frame];
    size_t n = static_cast<size_t>(f->width) * block->depth;
    check_samples(desc, block, narrow_raw(block->samples, block->io, n, desc->bytes_per_sample));
    if (!state->mixed) {
        png_learn_colors(state, block, desc->rows_done, f->width);
        if (state->mixed) {
            state->mixed_row = desc->rows_done;
            if ((state->given = std::tmpfile()) == nullptr) {
                png_fail_spool();
            }
        }
    }
    if (state->mixed && std::fwrite(block->io, 1, n, state->given) != n) {
        png_fail_spool();
    }
    a->row++;
    if (a->row < f->height || a->frame + 1 < in->frame_count) {
        return;
    }
    if (state->mixed) {
        write_given(state, desc, block);
    } else {
        write_indexed(state, desc);
    }
}

void apng_release(png_state *state)
{
    apng_state *a = state->anim;
    if (a == nullptr) {
        return;
    }
    if (a->png != nullptr) {
        png_destroy_read_struct(&a->png, &a->info, nullptr);
    }
    if (a->sub != nullptr) {
        png_destroy_write_struct(&a->sub, &a->sub_info);
    }
    if (a->spool != nullptr) {
        std::fclose(a->spool);
    }
    std::free(a->rows.previous_row);
    std::free(a->frame_rows);
    std::free(a->frame_image);
    std::free(a->chunk);
    std::free(a->scratch);
    std::free(a->frames);
    std::free(a->palette_chunks);
    std::free(a);
    state->anim = nullptr;
}

}  // namespace tessel_internal
