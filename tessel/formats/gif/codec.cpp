// GIF through giflib, stills and animations, kept exactly: every frame's
// pixels are indices into a color table, so the operation is the same as
// changing the tables. Frames are read one at a time, each as its own
// rectangle, one after another as one image as wide as the widest; the
// output is the input's bytes with new color tables, every block and each
// frame's LZW data as they were. Where a caller changed two pixels of one
// index differently, that frame alone is coded again with a table of its
// own, so that no pixel is lost.
#include "tessel/internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <gif_lib.h>
#include <initializer_list>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

using namespace tessel_internal;

namespace {

constexpr int frames_max = 65536;
// One frame's indices, held by the reader and at most once more by the
// writer: 2 GiB in all.
constexpr uint64_t frame_pixels_max = uint64_t{1} << 30;
constexpr uint64_t unseen = uint64_t{1} << 32;

// Where a frame lies in the input, and what its descriptor says.
struct gif_frame {
    uint64_t before;   // the blocks before it: the end of the frame before, or of the global table
    uint64_t control;  // its graphic control extension, or 0
    uint64_t desc;     // its image descriptor (the ',')
    uint64_t lzw;      // its LZW code size byte, the sub-blocks and their terminator
    uint64_t lzw_end;
    uint32_t width;
    uint32_t height;
    uint8_t packed;    // the descriptor's flags
    int transparent;   // its transparent index, or -1
};

// giflib reads a frame from a small GIF made up around its LZW data: a
// header and screen of the frame's size, its descriptor at 0, 0 without a
// table, the data from the input, the trailer.
struct gif_feed {
    int fd;
    unsigned char head[23];
    size_t head_at;
    uint64_t at;
    uint64_t end;
    bool trailer_given;
    unsigned char buffer[1 << 16];
    size_t buffer_at;
    size_t buffer_got;
};

struct scanner;
struct gif_decode;
struct gif_ahead;

struct gif_state {
    img_codec base;  // first, so that the registry's pointer is the state's
    int fd;          // the input, read at offsets: the file itself, or a copy of a pipe
    FILE *copy;      // that copy
    uint64_t start;  // the input's first byte within fd
    uint64_t size;
    unsigned char screen[13];  // header and logical screen descriptor
    GifColorType global[256];
    int global_entries;
    gif_frame *frames;
    int frame_count;
    int32_t width;   // reader: the image, as wide as the widest frame
    int32_t height;  // and as tall as all of them
    uint64_t tail;  // after the last frame's data: extensions, the trailer and what follows it
    bool trailer_missing;  // the input ends after a complete block, without its trailer
    int frame;      // the frame being read or written
    int frame_row;
    uint8_t *indices;  // reader: that frame's, row by row; writer: its own copy, where it needs one
    size_t indices_capacity;  // reader
    GifFileType *gif;  // writer: the encoder of a frame coded again, while it runs
    gif_decode *decode;  // a frame decoded here
    gif_ahead *ahead;   // reader: the frames after the current one, decoded on threads of their own
    bool locks_made;
    pthread_mutex_t lock;
    pthread_cond_t wake;
    bool quit;
    scanner *scanning;  // reader: the header's pass over the input
    gif_state *input;  // writer: the reader's state
    const uint8_t *frame_indices;  // writer: the frame's indices, the reader's or its own
    bool shared;       // writer: frame_indices are the reader's
    uint64_t global_learnt[256];  // writer: each global index's new color, bit 32 set while unseen
    uint64_t learnt[256];         // writer: the frame's
    bool mixed;        // writer: an index of this frame came out as two colors
    GifColorType own_table[256];  // writer, mixed: the frame's new table
    int own_entries;
    uint32_t own_keys[512];  // color + 1, with bit 24 for the transparent entry; 0 empty
    uint8_t own_values[512];
    FILE *body;        // writer: the output after the global table, frame by frame
    unsigned char *coded;  // writer: a mixed frame as giflib coded it
    size_t coded_size;
    size_t coded_capacity;
};

gif_state *state_of(img_codec *codec)
{
    return reinterpret_cast<gif_state *>(codec);
}

gif_state *state_for(img_desc *desc, bool writer)
{
    codec_check_role(desc->codec, writer);
    return state_of(desc->codec);
}

gif_state *new_state(img_stream stream, bool writer)
{
    gif_state *state = static_cast<gif_state *>(std::calloc(1, sizeof(gif_state)));
    if (state == nullptr) {
        img_error("Out of memory for the GIF image");
    }
    codec_start(&state->base, IMG_FORMAT_GIF, stream, writer);
    state->fd = -1;
    return state;
}

[[noreturn]] void fail_spool(void)
{
    img_error("Cannot keep the GIF in a temporary file: %s", std::strerror(errno));
}

// Up to n bytes of the input at offset; fewer only at its end.
size_t read_at(const gif_state *state, uint64_t offset, unsigned char *to, size_t n)
{
    size_t got = 0;
    while (got < n && offset + got < state->size) {
        ssize_t r = pread(state->fd, to + got, n - got, static_cast<off_t>(state->start + offset + got));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r < 0) {
            img_error("Cannot read the GIF input: %s", std::strerror(errno));
        }
        if (r == 0) {
            break;
        }
        got += static_cast<size_t>(r);
    }
    return got;
}

// ---- The input's structure -------------------------------------------------

// The input read forward, a buffer at a time.
struct scanner {
    const gif_state *state;
    uint64_t at;
    unsigned char buffer[1 << 16];
    uint64_t buffer_start;
    size_t buffer_got;
};

[[noreturn]] void fail_cut(const char *where)
{
    img_error("The GIF input is damaged: it ends in %s", where);
}

int next_byte(scanner *s)
{
    if (s->at < s->buffer_start || s->at >= s->buffer_start + s->buffer_got) {
        s->buffer_start = s->at;
        s->buffer_got = read_at(s->state, s->at, s->buffer, sizeof s->buffer);
        if (s->buffer_got == 0) {
            return -1;
        }
    }
    return s->buffer[s->at++ - s->buffer_start];
}

void take(scanner *s, unsigned char *to, size_t n, const char *where)
{
    for (size_t i = 0; i < n; i++) {
        int c = next_byte(s);
        if (c < 0) {
            fail_cut(where);
        }
        to[i] = static_cast<unsigned char>(c);
    }
}

// Past a chain of sub-blocks and its terminator.
void skip_blocks(scanner *s, const char *where)
{
    for (;;) {
        int length = next_byte(s);
        if (length < 0 || s->at + static_cast<uint64_t>(length) > s->state->size) {
            fail_cut(where);
        }
        if (length == 0) {
            return;
        }
        s->at += static_cast<uint64_t>(length);
    }
}

// A color table's entries from its bytes, and back.
void colors_from(const unsigned char *bytes, int entries, GifColorType *table)
{
    for (int i = 0; i < entries; i++) {
        table[i] = {bytes[3 * i], bytes[3 * i + 1], bytes[3 * i + 2]};
    }
}

void table_bytes(const GifColorType *table, int entries, unsigned char *bytes)
{
    for (int i = 0; i < entries; i++) {
        bytes[3 * i] = table[i].Red;
        bytes[3 * i + 1] = table[i].Green;
        bytes[3 * i + 2] = table[i].Blue;
    }
}

void read_table(scanner *s, GifColorType *table, int entries, const char *where)
{
    unsigned char bytes[768];
    take(s, bytes, static_cast<size_t>(entries) * 3, where);
    colors_from(bytes, entries, table);
}

uint32_t le16(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0] | p[1] << 8);
}

int table_entries(uint8_t packed)
{
    return 2 << (packed & 7);
}

// Every block of the input, in one pass: the frames' places, sizes and
// tables, and that each block ends where the file still has bytes.
void scan(gif_state *state, img_desc *desc)
{
    scanner *s = state->scanning = static_cast<scanner *>(std::malloc(sizeof(scanner)));
    if (s == nullptr) {
        img_error("Out of memory for the GIF image");
    }
    s->state = state;
    s->at = 0;
    s->buffer_start = 0;
    s->buffer_got = 0;
    take(s, state->screen, 13, "its logical screen descriptor");
    uint32_t screen_width = le16(state->screen + 6);
    uint32_t screen_height = le16(state->screen + 8);
    if ((state->screen[10] & 0x80) != 0) {
        state->global_entries = table_entries(state->screen[10]);
        read_table(s, state->global, state->global_entries, "its global color table");
    }
    int capacity = 0;
    uint64_t control = 0;
    int transparent = -1;
    uint64_t before = s->at;
    uint64_t rows = 0;
    uint32_t width = 0;
    char where[64];
    for (;;) {
        uint64_t block = s->at;
        int c = next_byte(s);
        if (c < 0) {
            // Ended after a complete block: read as if the trailer were
            // there, as other readers do, and written with it.
            state->tail = before;
            state->trailer_missing = true;
            break;
        }
        if (c == ';') {
            // The blocks after the last frame go out with the trailer.
            state->tail = before;
            break;
        }
        if (c == '!') {
            unsigned char label;
            take(s, &label, 1, "an extension");
            uint64_t data = s->at;
            skip_blocks(s, "an extension");
            // A graphic control extension: block size 4, flags, delay, index.
            if (label == 0xf9 && s->at - data >= 6) {
                unsigned char gce[5];
                read_at(state, data, gce, 5);
                if (gce[0] == 4) {
                    control = block;
                    transparent = (gce[1] & 1) != 0 ? gce[4] : -1;
                }
            }
            continue;
        }
        if (c != ',') {
            img_error("The GIF input is damaged: byte %llu is 0x%02x, where an extension, a frame or the trailer belongs",
                      static_cast<unsigned long long>(block), c);
        }
        int n = state->frame_count + 1;
        if (n > frames_max) {
            img_error("The GIF input has more than %d frames", frames_max);
        }
        std::snprintf(where, sizeof where, "frame %d", n);
        unsigned char d[9];
        take(s, d, 9, where);
        if (state->frame_count == capacity) {
            capacity = capacity == 0 ? 16 : capacity * 2;
            void *grown = std::realloc(state->frames, static_cast<size_t>(capacity) * sizeof(gif_frame));
            if (grown == nullptr) {
                img_error("Out of memory for the GIF image's frames");
            }
            state->frames = static_cast<gif_frame *>(grown);
        }
        gif_frame *f = &state->frames[state->frame_count++];
        uint32_t x = le16(d), y = le16(d + 2);
        f->width = le16(d + 4);
        f->height = le16(d + 6);
        f->packed = d[8];
        f->before = before;
        f->control = control;
        f->desc = block;
        f->transparent = transparent;
        control = 0;
        transparent = -1;
        if (x + f->width > screen_width || y + f->height > screen_height) {
            img_error("The GIF input is damaged: frame %d, %u x %u at %u, %u, is not within its %u x %u screen", n,
                      f->width, f->height, x, y, screen_width, screen_height);
        }
        if (f->width == 0 || f->height == 0) {
            img_error("The GIF input's frame %d is %u x %u, which holds no pixels", n, f->width, f->height);
        }
        if (uint64_t{f->width} * f->height > frame_pixels_max) {
            img_error("The GIF input's frame %d is %u x %u; a frame of at most %llu MiB decoded is read", n,
                      f->width, f->height, static_cast<unsigned long long>(frame_pixels_max >> 20));
        }
        if ((f->packed & 0x80) != 0) {
            s->at += static_cast<uint64_t>(table_entries(f->packed)) * 3;
            if (s->at > state->size) {
                std::snprintf(where, sizeof where, "frame %d's color table", n);
                fail_cut(where);
            }
        } else if (state->global_entries == 0) {
            img_error("The GIF input's frame %d has no color table, its own or a global one", n);
        }
        f->lzw = s->at;
        std::snprintf(where, sizeof where, "frame %d's image data", n);
        unsigned char code_size;
        take(s, &code_size, 1, where);
        if (code_size < 1 || code_size > 8) {
            img_error("The GIF input is damaged: frame %d has an LZW code size of %d (1 to 8 are GIF's)", n,
                      code_size);
        }
        skip_blocks(s, where);
        f->lzw_end = s->at;
        before = s->at;
        rows += f->height;
        width = f->width > width ? f->width : width;
    }
    std::free(s);
    state->scanning = nullptr;
    if (state->frame_count == 0) {
        img_error("The GIF input has no frames");
    }
    if (rows > INT32_MAX) {
        img_error("The GIF input's frames are %llu rows in all; at most %d are read",
                  static_cast<unsigned long long>(rows), INT32_MAX);
    }
    state->width = static_cast<int32_t>(width);
    state->height = static_cast<int32_t>(rows);
    desc->width = state->width;
    desc->height = state->height;
}

// ---- Decoding a frame --------------------------------------------------------

int feed_read(GifFileType *gif, GifByteType *to, int n)
{
    gif_feed *feed = static_cast<gif_feed *>(gif->UserData);
    int given = 0;
    while (given < n) {
        if (feed->head_at < sizeof feed->head) {
            to[given++] = feed->head[feed->head_at++];
        } else if (feed->buffer_at < feed->buffer_got) {
            size_t k = feed->buffer_got - feed->buffer_at;
            k = k < static_cast<size_t>(n - given) ? k : static_cast<size_t>(n - given);
            std::memcpy(to + given, feed->buffer + feed->buffer_at, k);
            feed->buffer_at += k;
            given += static_cast<int>(k);
        } else if (feed->at < feed->end) {
            uint64_t left = feed->end - feed->at;
            size_t k = left < sizeof feed->buffer ? static_cast<size_t>(left) : sizeof feed->buffer;
            ssize_t r = pread(feed->fd, feed->buffer, k, static_cast<off_t>(feed->at));
            if (r < 0 && errno == EINTR) {
                continue;
            }
            if (r <= 0) {
                break;
            }
            feed->at += static_cast<uint64_t>(r);
            feed->buffer_at = 0;
            feed->buffer_got = static_cast<size_t>(r);
        } else if (!feed->trailer_given) {
            feed->trailer_given = true;
            to[given++] = ';';
        } else {
            break;
        }
    }
    return given;
}

void put_le16(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

// The row stored at position i of an interlaced frame of height rows.
uint32_t interlaced_row(uint32_t i, uint32_t height)
{
    static const uint32_t starts[4] = {0, 4, 2, 1};
    static const uint32_t steps[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; pass++) {
        uint32_t count = height > starts[pass] ? (height - starts[pass] + steps[pass] - 1) / steps[pass] : 0;
        if (i < count) {
            return starts[pass] + i * steps[pass];
        }
        i -= count;
    }
    return 0;
}

// A frame decoded by giflib: what the decode needs, and what came of it.
struct gif_decode {
    const gif_state *input;
    int frame;
    uint8_t *indices;  // width x height
    size_t capacity;   // of indices, where the decode owns them
    gif_feed feed;
    bool ok;
    int error;  // giflib's, where it failed
};

// Decodes d->frame into d->indices. giflib's state lives and ends here, and
// nothing fails midway, so that a decode on a thread of its own leaves
// nothing behind and reports on the reader's.
void decode_into(gif_decode *d)
{
    const gif_frame *f = &d->input->frames[d->frame];
    gif_feed *feed = &d->feed;
    unsigned char *h = feed->head;
    std::memcpy(h, "GIF89a", 6);
    put_le16(h + 6, f->width);
    put_le16(h + 8, f->height);
    h[10] = h[11] = h[12] = 0;
    h[13] = ',';
    put_le16(h + 14, 0);
    put_le16(h + 16, 0);
    put_le16(h + 18, f->width);
    put_le16(h + 20, f->height);
    h[22] = f->packed & 0x40;
    feed->head_at = 0;
    feed->fd = d->input->fd;
    feed->at = d->input->start + f->lzw;
    feed->end = d->input->start + f->lzw_end;
    feed->trailer_given = false;
    feed->buffer_at = feed->buffer_got = 0;
    d->error = 0;
    GifFileType *gif = DGifOpen(feed, feed_read, &d->error);
    GifRecordType record;
    bool ok = gif != nullptr && DGifGetRecordType(gif, &record) == GIF_OK && record == IMAGE_DESC_RECORD_TYPE &&
              DGifGetImageDesc(gif) == GIF_OK;
    bool interlaced = (f->packed & 0x40) != 0;
    for (uint32_t i = 0; ok && i < f->height; i++) {
        uint32_t y = interlaced ? interlaced_row(i, f->height) : i;
        ok = DGifGetLine(gif, d->indices + static_cast<size_t>(y) * f->width, static_cast<int>(f->width)) == GIF_OK;
    }
    if (!ok && gif != nullptr) {
        d->error = gif->Error;
    }
    if (gif != nullptr) {
        int closed = 0;
        DGifCloseFile(gif, &closed);
    }
    d->ok = ok;
}

void check_decoded(const gif_decode *d)
{
    if (!d->ok) {
        const char *reason = GifErrorString(d->error);
        img_error("The GIF input is damaged: frame %d does not decode (%s)", d->frame + 1,
                  reason != nullptr ? reason : "unknown error");
    }
}

gif_decode *new_decode(gif_decode **slot)
{
    if (*slot == nullptr && (*slot = static_cast<gif_decode *>(std::calloc(1, sizeof(gif_decode)))) == nullptr) {
        img_error("Out of memory for the GIF image");
    }
    return *slot;
}

// Frame index of the input into indices, here and now; holder keeps the
// decode's state.
void decode_frame(const gif_state *input, int index, uint8_t *indices, gif_state *holder)
{
    gif_decode *d = new_decode(&holder->decode);
    d->input = input;
    d->frame = index;
    d->indices = indices;
    decode_into(d);
    d->indices = nullptr;
    check_decoded(d);
}

// Room for pixels indices in *buffer, of *capacity; false where there is none.
bool hold_room(uint8_t **buffer, size_t *capacity, size_t pixels)
{
    if (*capacity >= pixels) {
        return true;
    }
    std::free(*buffer);
    *capacity = 0;
    if ((*buffer = static_cast<uint8_t *>(std::malloc(pixels))) == nullptr) {
        return false;
    }
    *capacity = pixels;
    return true;
}

// The frames after the reader's current one, each decoded on a thread of
// its own while the rows before it go: giflib's decoder is most of the
// time an animation takes, and a frame's indices need nothing of another's.
constexpr int ahead_frames = 2;
// Decoded ahead only where the reader then holds at most this much: 2 GiB
// in all with a frame the writer may hold.
constexpr uint64_t ahead_pixels_max = frame_pixels_max / (ahead_frames + 1);

struct gif_slot {
    gif_state *state;
    gif_decode decode;
    pthread_t thread;
    bool started;
    bool pending;  // being decoded
    bool given;    // holds, or will hold, decode.frame
};

struct gif_ahead {
    gif_slot slots[ahead_frames];
};

void *decode_ahead(void *arg)
{
    gif_slot *slot = static_cast<gif_slot *>(arg);
    gif_state *state = slot->state;
    pthread_mutex_lock(&state->lock);
    for (;;) {
        while (!slot->pending && !state->quit) {
            pthread_cond_wait(&state->wake, &state->lock);
        }
        if (state->quit) {
            break;
        }
        pthread_mutex_unlock(&state->lock);
        decode_into(&slot->decode);
        pthread_mutex_lock(&state->lock);
        slot->pending = false;
        pthread_cond_broadcast(&state->wake);
    }
    pthread_mutex_unlock(&state->lock);
    return nullptr;
}

// Has a thread decode frame index, if it is small enough; its slot is the
// one its frame number names, free once the frame before it in that slot
// was taken.
void start_ahead(gif_state *state, int index)
{
    const gif_frame *f = &state->frames[index];
    size_t pixels = static_cast<size_t>(f->width) * f->height;
    const gif_frame *current = &state->frames[state->frame];
    if (pixels > ahead_pixels_max || static_cast<uint64_t>(current->width) * current->height > ahead_pixels_max) {
        return;
    }
    if (state->ahead == nullptr &&
        (state->ahead = static_cast<gif_ahead *>(std::calloc(1, sizeof(gif_ahead)))) == nullptr) {
        return;
    }
    if (!state->locks_made) {
        if (pthread_mutex_init(&state->lock, nullptr) != 0) {
            return;
        }
        if (pthread_cond_init(&state->wake, nullptr) != 0) {
            pthread_mutex_destroy(&state->lock);
            return;
        }
        state->locks_made = true;
    }
    gif_slot *slot = &state->ahead->slots[index % ahead_frames];
    if (!hold_room(&slot->decode.indices, &slot->decode.capacity, pixels)) {
        return;
    }
    if (!slot->started) {
        slot->state = state;
        if (pthread_create(&slot->thread, nullptr, decode_ahead, slot) != 0) {
            return;
        }
        slot->started = true;
    }
    pthread_mutex_lock(&state->lock);
    slot->decode.input = state;
    slot->decode.frame = index;
    slot->pending = true;
    slot->given = true;
    pthread_cond_broadcast(&state->wake);
    pthread_mutex_unlock(&state->lock);
}

// The slot that holds frame index, once its decode is done; null where
// none was asked for it.
gif_slot *take_ahead(gif_state *state, int index)
{
    if (state->ahead == nullptr) {
        return nullptr;
    }
    gif_slot *slot = &state->ahead->slots[index % ahead_frames];
    if (!slot->given || slot->decode.frame != index) {
        return nullptr;
    }
    pthread_mutex_lock(&state->lock);
    while (slot->pending) {
        pthread_cond_wait(&state->wake, &state->lock);
    }
    pthread_mutex_unlock(&state->lock);
    slot->given = false;
    return slot;
}

void stop_ahead(gif_state *state)
{
    if (state->ahead == nullptr) {
        return;
    }
    // No thread starts before the lock is made.
    if (state->locks_made) {
        pthread_mutex_lock(&state->lock);
        state->quit = true;
        pthread_cond_broadcast(&state->wake);
        pthread_mutex_unlock(&state->lock);
    }
    for (gif_slot &slot : state->ahead->slots) {
        if (slot.started) {
            pthread_join(slot.thread, nullptr);
        }
        std::free(slot.decode.indices);
    }
    if (state->locks_made) {
        pthread_cond_destroy(&state->wake);
        pthread_mutex_destroy(&state->lock);
    }
    std::free(state->ahead);
    state->ahead = nullptr;
}

// ---- Reading -----------------------------------------------------------------

// The input as a file that can be read at any offset: a regular file as
// it is, anything else (a pipe) copied to a temporary file first.
void open_input(gif_state *state, img_stream stream, const unsigned char *start, size_t got)
{
    struct stat st;
    int fd = fileno(stream);
    long position = fd >= 0 ? std::ftell(stream) : -1;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && position >= static_cast<long>(got) &&
        static_cast<uint64_t>(st.st_size) >= static_cast<uint64_t>(position)) {
        state->fd = fd;
        state->start = static_cast<uint64_t>(position) - got;
        state->size = static_cast<uint64_t>(st.st_size) - state->start;
        return;
    }
    if ((state->copy = std::tmpfile()) == nullptr || std::fwrite(start, 1, got, state->copy) != got) {
        fail_spool();
    }
    unsigned char buffer[1 << 16];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, stream)) > 0;) {
        if (std::fwrite(buffer, 1, n, state->copy) != n) {
            fail_spool();
        }
    }
    if (std::ferror(stream)) {
        fail_read(stream, " of the GIF input");
    }
    if (std::fflush(state->copy) != 0) {
        fail_spool();
    }
    state->fd = fileno(state->copy);
    state->start = 0;
    state->size = static_cast<uint64_t>(std::ftell(state->copy));
}

void gif_read_header(img_stream stream, img_desc *desc, const unsigned char *start, size_t got)
{
    gif_state *state = new_state(stream, false);
    desc->codec = &state->base;
    desc->format = IMG_FORMAT_GIF;
    open_input(state, stream, start, got);
    scan(state, desc);
    desc->depth = 3;
    desc->max_sample = 255;
    desc->bytes_per_sample = 1;
    state->frame = -1;
}

// A frame's table: its own, or the global one.
const GifColorType *table_of(const gif_state *state, const gif_frame *f, int *entries, GifColorType *own)
{
    if ((f->packed & 0x80) == 0) {
        *entries = state->global_entries;
        return state->global;
    }
    *entries = table_entries(f->packed);
    unsigned char bytes[768];
    size_t n = static_cast<size_t>(*entries) * 3;
    if (read_at(state, f->desc + 10, bytes, n) != n) {
        img_error("The GIF input is damaged: it ends in a frame's color table");
    }
    colors_from(bytes, *entries, own);
    return own;
}

void gif_read_row(img_desc *desc, row_block *block, const char *)
{
    gif_state *state = state_for(desc, false);
    if (state->frame < 0 || state->frame_row == static_cast<int>(state->frames[state->frame].height)) {
        // One frame's indices at a time, taken from the thread that decoded
        // it ahead where one did: the buffers change places, and are not
        // given back between frames.
        state->frame++;
        state->frame_row = 0;
        const gif_frame *f = &state->frames[state->frame];
        size_t pixels = static_cast<size_t>(f->width) * f->height;
        gif_slot *slot = take_ahead(state, state->frame);
        if (slot != nullptr) {
            std::swap(state->indices, slot->decode.indices);
            std::swap(state->indices_capacity, slot->decode.capacity);
            check_decoded(&slot->decode);
        } else {
            if (!hold_room(&state->indices, &state->indices_capacity, pixels)) {
                img_error("Out of memory for frame %d of the GIF image", state->frame + 1);
            }
            decode_frame(state, state->frame, state->indices, state);
        }
        // The frames ahead not yet asked for: at the first frame all of
        // them, then the one the slot just taken frees.
        for (int next = state->frame + 1; next <= state->frame + ahead_frames && next < state->frame_count; next++) {
            gif_slot *s = state->ahead != nullptr ? &state->ahead->slots[next % ahead_frames] : nullptr;
            if (s == nullptr || !s->given) {
                start_ahead(state, next);
            }
        }
        int entries = 0;
        const GifColorType *table = table_of(state, f, &entries, state->own_table);
        // The frame's colors, in own_table; an index past its table is black.
        std::memmove(state->own_table, table, static_cast<size_t>(entries) * sizeof(GifColorType));
        std::memset(state->own_table + entries, 0, static_cast<size_t>(256 - entries) * sizeof(GifColorType));
    }
    const gif_frame *f = &state->frames[state->frame];
    const uint8_t *row = state->indices + static_cast<size_t>(state->frame_row) * f->width;
    img_sample *out = block->samples;
    for (uint32_t x = 0; x < f->width; x++, out += 3) {
        const GifColorType &c = state->own_table[row[x]];
        out[0] = c.Red;
        out[1] = c.Green;
        out[2] = c.Blue;
    }
    // A narrower frame's row ends in zeros.
    std::memset(out, 0, (block->width - f->width) * 3 * sizeof(img_sample));
    state->frame_row++;
}

// ---- Writing -----------------------------------------------------------------

void gif_write_header(img_desc *desc)
{
    gif_state *input = state_of(desc->codec);
    if (input->base.writer) {
        img_error("The header of this GIF image has already been written");
    }
    if (desc->height != input->height || desc->width != input->width) {
        img_error("A GIF output keeps its input's frames: it is %d x %d, not %d x %d", input->width, input->height,
                  desc->width, desc->height);
    }
    gif_state *state = new_state(desc->stream, true);
    desc->codec = &state->base;
    state->input = input;
    state->frame = -1;
    for (uint64_t &v : state->global_learnt) {
        v = unseen;
    }
    if ((state->body = std::tmpfile()) == nullptr) {
        fail_spool();
    }
}

void put_body(gif_state *state, const void *bytes, size_t n)
{
    if (std::fwrite(bytes, 1, n, state->body) != n) {
        fail_spool();
    }
}

void get_body(gif_state *state, void *bytes, size_t n)
{
    if (std::fread(bytes, 1, n, state->body) != n) {
        fail_spool();
    }
}

void write_out(gif_state *state, const void *bytes, size_t n)
{
    if (std::fwrite(bytes, 1, n, state->base.stream) != n) {
        fail_write();
    }
}

// The input's bytes [from, to) to the output; patch (the control
// extension's flags, then its index) goes at control where it is not null.
void copy_input(gif_state *state, uint64_t from, uint64_t to, uint64_t control, const unsigned char *patch)
{
    unsigned char buffer[1 << 16];
    for (uint64_t at = from; at < to;) {
        size_t n = to - at < sizeof buffer ? static_cast<size_t>(to - at) : sizeof buffer;
        if (read_at(state->input, at, buffer, n) != n) {
            img_error("The GIF input changed while it was read");
        }
        if (patch != nullptr) {
            for (uint64_t p : {control + 3, control + 6}) {
                if (p >= at && p < at + n) {
                    buffer[p - at] = patch[p == control + 3 ? 0 : 1];
                }
            }
        }
        write_out(state, buffer, n);
        at += n;
    }
}

// What the output makes of a frame, decided at its last row and kept in the
// body until the global table is known and the output can begin: followed
// by the table (entries x 3 bytes) and the coded data (coded bytes).
struct frame_record {
    unsigned char packed;   // the descriptor's flags
    unsigned char patch[2]; // the control extension's flags and index
    bool patched;
    uint32_t entries;       // of a table of its own; 0 for none
    uint64_t coded;         // bytes coded again; 0: the input's data
};

// A table of the learnt colors, the input's where no pixel showed one.
void learnt_table(const uint64_t *learnt, const GifColorType *old, int entries, GifColorType *to)
{
    for (int i = 0; i < entries; i++) {
        uint64_t v = learnt[i];
        to[i] = v >= unseen ? old[i]
                            : GifColorType{static_cast<GifByteType>(v), static_cast<GifByteType>(v >> 8),
                                           static_cast<GifByteType>(v >> 16)};
    }
}

// The frame's indices for the writer: the reader's while it is on the same
// frame, else decoded again from the input.
void hold_indices(gif_state *state)
{
    const gif_state *input = state->input;
    if (state->frame_indices != nullptr && (!state->shared || input->frame == state->frame)) {
        return;
    }
    if (input->frame == state->frame && input->indices != nullptr) {
        state->frame_indices = input->indices;
        state->shared = true;
        return;
    }
    const gif_frame *f = &input->frames[state->frame];
    if (state->indices == nullptr &&
        (state->indices = static_cast<uint8_t *>(std::malloc(static_cast<size_t>(f->width) * f->height))) == nullptr) {
        img_error("Out of memory for frame %d of the GIF output", state->frame + 1);
    }
    decode_frame(input, state->frame, state->indices, state);
    state->frame_indices = state->indices;
    state->shared = false;
}

// A pixel's entry in the mixed frame's new table: its color, or for a
// pixel that was transparent the one transparent entry.
// The key of the transparent pixels' entry; a color's is the color + 1.
constexpr uint32_t transparent_key = uint32_t{1} << 24;

// Where key is in the mixed frame's table of keys, or the empty place it goes.
uint32_t own_slot(const gif_state *state, uint32_t key)
{
    uint32_t slot = (key * 2654435761u) >> 23;
    while (state->own_keys[slot] != 0 && state->own_keys[slot] != key) {
        slot = (slot + 1) & 511;
    }
    return slot;
}

uint8_t own_entry(gif_state *state, uint32_t color, bool transparent, int frame)
{
    uint32_t key = transparent ? transparent_key : color + 1;
    uint32_t slot = own_slot(state, key);
    if (state->own_keys[slot] == 0) {
        if (state->own_entries == 256) {
            img_error("Cannot write the GIF output: frame %d comes out in more than 256 colors, which a GIF frame cannot hold",
                      frame + 1);
        }
        state->own_keys[slot] = key;
        state->own_values[slot] = static_cast<uint8_t>(state->own_entries);
        state->own_table[state->own_entries++] = {static_cast<GifByteType>(color), static_cast<GifByteType>(color >> 8),
                                                  static_cast<GifByteType>(color >> 16)};
    }
    return state->own_values[slot];
}

// From row on, the frame is coded again: each earlier row was every index
// as learnt, so its pixels' colors are known; the indices become the new
// table's, in the writer's own copy.
void start_mixed(gif_state *state, uint32_t row)
{
    const gif_frame *f = &state->input->frames[state->frame];
    size_t pixels = static_cast<size_t>(f->width) * f->height;
    if (state->frame_indices != state->indices) {
        if (state->indices == nullptr && (state->indices = static_cast<uint8_t *>(std::malloc(pixels))) == nullptr) {
            img_error("Out of memory for frame %d of the GIF output", state->frame + 1);
        }
        std::memcpy(state->indices, state->frame_indices, pixels);
        state->frame_indices = state->indices;
        state->shared = false;
    }
    state->mixed = true;
    state->own_entries = 0;
    std::memset(state->own_keys, 0, sizeof state->own_keys);
    uint8_t *p = state->indices;
    for (size_t i = 0; i < static_cast<size_t>(row) * f->width; i++) {
        p[i] = own_entry(state, static_cast<uint32_t>(state->learnt[p[i]]), p[i] == f->transparent, state->frame);
    }
}

// What a row says of each index's new color; false where an index came
// out as two colors, or an index past the table as any.
bool learn_colors(gif_state *state, const row_block *block, const uint8_t *indices, uint32_t width, int entries)
{
    uint64_t *learnt = state->learnt;
    const img_sample *c = block->samples;
    for (uint32_t x = 0; x < width; x++, c += 3) {
        uint8_t i = indices[x];
        uint64_t v = c[0] | c[1] << 8 | c[2] << 16;
        if (learnt[i] == v) {
            continue;
        }
        if (learnt[i] != unseen || i >= entries) {
            return false;
        }
        learnt[i] = v;
    }
    return true;
}

int gif_write(GifFileType *gif, const GifByteType *bytes, int n)
{
    gif_state *state = static_cast<gif_state *>(gif->UserData);
    size_t need = state->coded_size + static_cast<size_t>(n);
    if (need > state->coded_capacity) {
        size_t capacity = state->coded_capacity == 0 ? 1 << 16 : state->coded_capacity;
        while (capacity < need) {
            capacity *= 2;
        }
        void *grown = std::realloc(state->coded, capacity);
        if (grown == nullptr) {
            return 0;
        }
        state->coded = static_cast<unsigned char *>(grown);
        state->coded_capacity = capacity;
    }
    std::memcpy(state->coded + state->coded_size, bytes, static_cast<size_t>(n));
    state->coded_size = need;
    return n;
}

// The mixed frame's indices coded by giflib with its new table; the LZW
// data are what follows the table in what giflib wrote.
void code_mixed(gif_state *state, int bits)
{
    const gif_frame *f = &state->input->frames[state->frame];
    int entries = 1 << bits;
    ColorMapObject map = {entries, bits, false, state->own_table};
    state->coded_size = 0;
    int error = 0;
    state->gif = EGifOpen(state, gif_write, &error);
    bool interlaced = (f->packed & 0x40) != 0;
    bool ok = state->gif != nullptr &&
              EGifPutScreenDesc(state->gif, static_cast<int>(f->width), static_cast<int>(f->height), 8, 0, nullptr) ==
                  GIF_OK &&
              EGifPutImageDesc(state->gif, 0, 0, static_cast<int>(f->width), static_cast<int>(f->height), interlaced,
                               &map) == GIF_OK;
    for (uint32_t i = 0; ok && i < f->height; i++) {
        uint32_t y = interlaced ? interlaced_row(i, f->height) : i;
        ok = EGifPutLine(state->gif, state->indices + static_cast<size_t>(y) * f->width, static_cast<int>(f->width)) ==
             GIF_OK;
    }
    if (!ok && state->gif != nullptr) {
        error = state->gif->Error;
    }
    if (state->gif != nullptr) {
        int closed = 0;
        if (EGifCloseFile(state->gif, &closed) != GIF_OK && ok) {
            ok = false;
            error = closed;
        }
        state->gif = nullptr;
    }
    size_t lzw = 23 + static_cast<size_t>(entries) * 3;
    if (ok && (state->coded_size <= lzw || state->coded[state->coded_size - 1] != ';')) {
        ok = false;
        error = E_GIF_ERR_WRITE_FAILED;
    }
    if (!ok) {
        const char *reason = GifErrorString(error);
        img_error("Cannot write the GIF output: giflib's encoder failed on frame %d (%s)", state->frame + 1,
                  reason != nullptr ? reason : "unknown error");
    }
}

// The frame's record into the body, once its last row is in.
void finish_frame(gif_state *state)
{
    const gif_state *input = state->input;
    const gif_frame *f = &input->frames[state->frame];
    frame_record record = {f->packed, {0, 0}, false, 0, 0};
    unsigned char bytes[768];
    if (state->mixed) {
        // Coded again with a table of its own; the transparent index, where
        // the frame had one, names the transparent pixels' entry, or an
        // unused one, or transparency goes where the table is full.
        int bits = 1;
        while ((1 << bits) < state->own_entries) {
            bits++;
        }
        if (f->control != 0) {
            unsigned char gce[7];
            if (read_at(input, f->control, gce, 7) != 7) {
                img_error("The GIF input changed while it was read");
            }
            record.patch[0] = gce[3];
            record.patch[1] = gce[6];
            record.patched = true;
            if (f->transparent >= 0) {
                uint32_t slot = own_slot(state, transparent_key);
                if (state->own_keys[slot] == transparent_key) {
                    record.patch[1] = state->own_values[slot];
                } else if (state->own_entries < (1 << bits)) {
                    record.patch[1] = static_cast<unsigned char>(state->own_entries);
                } else {
                    record.patch[0] &= static_cast<unsigned char>(~1u);
                }
            }
        }
        std::memset(state->own_table + state->own_entries, 0,
                    static_cast<size_t>(256 - state->own_entries) * sizeof(GifColorType));
        code_mixed(state, bits);
        size_t lzw = 23 + (size_t{3} << bits);
        record.packed = static_cast<unsigned char>(0x80 | (f->packed & 0x40) | (bits - 1));
        record.entries = uint32_t{1} << bits;
        record.coded = state->coded_size - 1 - lzw;
        put_body(state, &record, sizeof record);
        table_bytes(state->own_table, 1 << bits, bytes);
        put_body(state, bytes, size_t{3} << bits);
        put_body(state, state->coded + lzw, record.coded);
        return;
    }
    GifColorType old[256];
    int entries = 0;
    const GifColorType *table = table_of(input, f, &entries, old);
    bool own = (f->packed & 0x80) != 0;
    if (!own) {
        // The global table serves every frame that agrees with it; one whose
        // index came out otherwise than in a frame before gets a table of
        // its own, as large as the global one.
        for (int i = 0; i < entries && !own; i++) {
            own = state->learnt[i] != unseen && state->global_learnt[i] != unseen &&
                  state->learnt[i] != state->global_learnt[i];
        }
        if (!own) {
            for (int i = 0; i < entries; i++) {
                state->global_learnt[i] = state->learnt[i] != unseen ? state->learnt[i] : state->global_learnt[i];
            }
        } else {
            record.packed = static_cast<unsigned char>(0x80 | (f->packed & 0x40) | (input->screen[10] & 0x08) << 2 |
                                                       (input->screen[10] & 7));
        }
    }
    if (own) {
        GifColorType table_out[256];
        learnt_table(state->learnt, table, entries, table_out);
        record.entries = static_cast<uint32_t>(entries);
        put_body(state, &record, sizeof record);
        table_bytes(table_out, entries, bytes);
        put_body(state, bytes, static_cast<size_t>(entries) * 3);
    } else {
        put_body(state, &record, sizeof record);
    }
}

// The header and screen as they were, the global table of the new colors,
// each frame with what came before it as its record says, and what
// followed the last of them.
void finish(gif_state *state)
{
    const gif_state *input = state->input;
    unsigned char bytes[768];
    write_out(state, input->screen, 13);
    if (input->global_entries > 0) {
        GifColorType table[256];
        learnt_table(state->global_learnt, input->global, input->global_entries, table);
        table_bytes(table, input->global_entries, bytes);
        write_out(state, bytes, static_cast<size_t>(input->global_entries) * 3);
    }
    if (std::fflush(state->body) != 0 || std::fseek(state->body, 0, SEEK_SET) != 0) {
        fail_spool();
    }
    for (int i = 0; i < input->frame_count; i++) {
        const gif_frame *f = &input->frames[i];
        frame_record record;
        get_body(state, &record, sizeof record);
        copy_input(state, f->before, f->desc, f->control, record.patched ? record.patch : nullptr);
        unsigned char desc[10];
        if (read_at(input, f->desc, desc, 10) != 10) {
            img_error("The GIF input changed while it was read");
        }
        desc[9] = record.packed;
        write_out(state, desc, 10);
        if (record.entries > 0) {
            get_body(state, bytes, record.entries * 3);
            write_out(state, bytes, record.entries * 3);
        }
        if (record.coded == 0) {
            copy_input(state, f->lzw, f->lzw_end, 0, nullptr);
        }
        for (uint64_t left = record.coded; left > 0;) {
            unsigned char buffer[1 << 16];
            size_t n = left < sizeof buffer ? static_cast<size_t>(left) : sizeof buffer;
            get_body(state, buffer, n);
            write_out(state, buffer, n);
            left -= n;
        }
    }
    copy_input(state, input->tail, input->size, 0, nullptr);
    if (input->trailer_missing) {
        write_out(state, ";", 1);
    }
}

void gif_write_row(img_desc *desc, row_block *block)
{
    gif_state *state = state_for(desc, true);
    const gif_state *input = state->input;
    check_samples(desc, block, narrow_raw(block->samples, block->io, block->width * 3, 1));
    if (state->frame < 0 || state->frame_row == static_cast<int>(input->frames[state->frame].height)) {
        state->frame++;
        state->frame_row = 0;
        state->frame_indices = nullptr;
        state->mixed = false;
        std::free(state->indices);
        state->indices = nullptr;
        for (uint64_t &v : state->learnt) {
            v = unseen;
        }
    }
    const gif_frame *f = &input->frames[state->frame];
    hold_indices(state);
    uint32_t row = static_cast<uint32_t>(state->frame_row);
    if (!state->mixed) {
        int entries = (f->packed & 0x80) != 0 ? table_entries(f->packed) : input->global_entries;
        if (!learn_colors(state, block, state->frame_indices + static_cast<size_t>(row) * f->width, f->width,
                          entries)) {
            start_mixed(state, row);
        }
    }
    if (state->mixed) {
        uint8_t *p = state->indices + static_cast<size_t>(row) * f->width;
        const img_sample *c = block->samples;
        for (uint32_t x = 0; x < f->width; x++, c += 3) {
            p[x] = own_entry(state, c[0] | c[1] << 8 | c[2] << 16, p[x] == f->transparent, state->frame);
        }
    }
    state->frame_row++;
    if (state->frame_row == static_cast<int>(f->height)) {
        finish_frame(state);
    }
    if (desc->rows_done + 1 == desc->height) {
        finish(state);
    }
}

void gif_release(img_codec *codec)
{
    gif_state *state = state_of(codec);
    stop_ahead(state);
    int error = 0;
    if (state->gif != nullptr) {
        EGifCloseFile(state->gif, &error);
    }
    std::free(state->decode);
    if (state->copy != nullptr) {
        std::fclose(state->copy);
    }
    if (state->body != nullptr) {
        std::fclose(state->body);
    }
    std::free(state->scanning);
    std::free(state->frames);
    std::free(state->indices);
    std::free(state->coded);
    std::free(state);
}

bool gif_valid(const img_desc *desc)
{
    return desc->depth == 3 && desc->max_sample == 255 && desc->bytes_per_sample == 1 &&
           codec_known(desc->codec, IMG_FORMAT_GIF);
}

}  // namespace

namespace tessel_internal {

const format_codec gif_codec = {
    IMG_FORMAT_GIF, IMG_FORMAT_GIF, gif_read_header, gif_valid,  raw_io_bytes, gif_write_header,
    gif_read_row,   gif_write_row,  gif_release,     nullptr, nullptr,
};

}  // namespace tessel_internal
