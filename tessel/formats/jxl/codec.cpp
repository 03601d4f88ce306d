// JPEG XL through libjxl: each frame as stored (not composed), one after
// another as one image as wide as the widest; written back as the same
// kind of file: lossless exactly, lossy at the input's own distance, and a
// recompressed JPEG as the JPEG it holds, taken through tessel's JPEG
// codec and recompressed with its reconstruction data. The container's
// other boxes are copied byte for byte, in their places.
#include "tessel/formats/jxl/codec.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <jxl/decode.h>
#include <jxl/encode.h>
#include <jxl/thread_parallel_runner.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

using namespace tessel_internal;

namespace {

constexpr uint64_t file_bytes_max = uint64_t{1} << 30;
constexpr uint64_t frame_bytes_max = uint64_t{2} << 30;  // one frame's samples, as libjxl hands them over
constexpr uint64_t frame_pixels_max = uint64_t{1} << 28; // 268 million, past what a frame's buffers allow
constexpr size_t metadata_bytes_max = size_t{32} << 20;
constexpr size_t frames_max = 65536;
// What libjxl may hold at once: a damaged header must not make it take the machine.
constexpr size_t library_bytes_max = size_t{12} << 30;

enum jxl_kind { JXL_KIND_LOSSLESS, JXL_KIND_LOSSY, JXL_KIND_JPEG };

// How the decode of a recompressed JPEG's codestream pixels ended, told to
// the reading thread, which alone says it.
enum jxl_check_result {
    JXL_CHECK_DECODED,
    JXL_CHECK_NOT_RUN, // the thread could not keep libjxl's lines off: decoded on the reading thread instead
    JXL_CHECK_NO_THREADS,
    JXL_CHECK_NO_DECODER,
    JXL_CHECK_REFUSED,
    JXL_CHECK_NO_BUFFER,
    JXL_CHECK_WRONG_SIZE,
    JXL_CHECK_UNDECODABLE,
};

// The codestream's own pixels of a recompressed JPEG (8 bits a sample),
// decoded on a thread of its own while the JPEG's rows are read. The
// thread reads the file and writes pixels and result; the reading thread
// looks at them only once it has joined it.
struct jxl_check {
    const unsigned char *file;
    size_t file_size;
    uint32_t depth;
    unsigned char *pixels; // width x height x depth, given to the thread
    size_t size;
    jxl_check_result result;
    pthread_t thread;
    bool running; // started and not yet joined
    bool done;    // atomically: the thread has set result and touches nothing more of this
};

struct jxl_frame {
    JxlFrameHeader header;
    char *name;
};

struct jxl_state {
    img_codec base;      // first, so that the registry's pointer is the state's
    unsigned char *file; // reader: the whole input
    size_t file_size;
    jxl_box *boxes; // null for a bare codestream
    size_t box_count;
    jxl_kind kind;
    JxlBasicInfo info;
    bool encoded_color; // the color encoding is enumerated, else an ICC profile
    JxlColorEncoding color;
    unsigned char *icc;
    size_t icc_size;
    JxlExtraChannelInfo *extra;
    char **extra_names;
    uint32_t alpha_channel; // the extra channel interleaved as the last sample; num_extra_channels for none
    jxl_frame *frames;
    size_t frame_count;
    uint32_t depth;
    uint32_t bits;
    size_t sample_bytes; // 1 or 2, as libjxl hands samples over
    void *runner;
    JxlDecoder *dec;
    size_t frame; // the frame being read or written
    uint32_t frame_row;
    unsigned char *pixels;  // that frame's interleaved samples
    unsigned char **extras; // and its other extra channels, one plane each
    // The recompressed JPEG, read and written through tessel's JPEG codec.
    unsigned char *jpeg;
    size_t jpeg_size;
    FILE *jpeg_stream;
    img_desc jpeg_desc;
    img_row jpeg_row;
    uint64_t jpeg_difference; // reader: between the JPEG's rows and the codestream's pixels so far
    jxl_check *check;         // reader: those pixels, till the last row of the picture
    bool checked_pixels;      // reader: they are there, and rows are compared as they come
    unsigned char *jpeg_kept; // reader: the JPEG's rows (8 bits a sample) read before they were there
    uint32_t jpeg_kept_rows;
    char *jpeg_out;           // writer: what the JPEG codec wrote
    size_t jpeg_out_size;
    // An uncompressed Exif box's JPEG thumbnail, after the frames' rows.
    size_t exif_box; // its index among the boxes; box_count for none
    exif_picture thumbnail;
    unsigned char *new_exif; // writer: the box's body with the new thumbnail
    size_t new_exif_size;
    jxl_state *input; // writer: the reader's state
    JxlEncoder *enc;  // writer: from the first frame on
    float distance;   // writer, lossy: the input's own
    int effort;       // writer, lossless: chosen on the first frame, kept for the rest
};

jxl_state *state_of(img_codec *codec)
{
    return reinterpret_cast<jxl_state *>(codec);
}

jxl_state *state_for(img_desc *desc, bool writer)
{
    codec_check_role(desc->codec, writer);
    return state_of(desc->codec);
}

// ---- libjxl's memory, threads and words ------------------------------------

// libjxl's threads allocate too.
std::atomic<size_t> library_bytes{0};

// Each allocation carries its size in front, so that what libjxl holds is
// known and capped.
void *library_alloc(void *, size_t size)
{
    constexpr size_t front = 64; // keeps libjxl's own alignment of what follows
    if (size > library_bytes_max || size > SIZE_MAX - 2 * front) {
        return nullptr;
    }
    if (library_bytes.fetch_add(size) + size > library_bytes_max) {
        library_bytes.fetch_sub(size);
        return nullptr;
    }
    unsigned char *p =
        static_cast<unsigned char *>(std::aligned_alloc(front, (size + front + front - 1) / front * front));
    if (p == nullptr) {
        library_bytes.fetch_sub(size);
        return nullptr;
    }
    std::memcpy(p, &size, sizeof size);
    return p + front;
}

void library_free(void *, void *address)
{
    if (address == nullptr) {
        return;
    }
    unsigned char *p = static_cast<unsigned char *>(address) - 64;
    size_t size;
    std::memcpy(&size, p, sizeof size);
    library_bytes -= size;
    std::free(p);
}

const JxlMemoryManager memory_manager = {nullptr, library_alloc, library_free};

// A call into libjxl with its lines kept off.
template <typename call> auto quietly(call f)
{
    quiet_stderr q = jxl_quiet_begin();
    auto result = f();
    jxl_quiet_end(q);
    return result;
}

JxlDecoderStatus process(JxlDecoder *dec)
{
    quiet_stderr q = jxl_quiet_begin();
    JxlDecoderStatus status = JxlDecoderProcessInput(dec);
    jxl_quiet_end(q);
    return status;
}

// libjxl's pool of threads, one a core. The writer works on the reader's
// (the writer reads from the reader throughout, and the two never call
// libjxl at once): a pool of its own cost 14 MiB more at the peak on a
// 2.5-megapixel photograph, its threads' heaps besides the reader's.
void *runner_for(jxl_state *state)
{
    if (state->input != nullptr) {
        return runner_for(state->input);
    }
    if (state->runner == nullptr) {
        state->runner =
            JxlThreadParallelRunnerCreate(&memory_manager, JxlThreadParallelRunnerDefaultNumWorkerThreads());
        if (state->runner == nullptr) {
            img_error("Out of memory for the JPEG XL image's threads");
        }
    }
    return state->runner;
}

// Rows as stored, spot colors not painted onto the picture, each frame on
// its own, the whole input given; calls no img_error, for the check's thread.
bool set_up_decoder(JxlDecoder *dec, int events, void *runner, const unsigned char *data, size_t size)
{
    bool set = JxlDecoderSubscribeEvents(dec, events) == JXL_DEC_SUCCESS &&
               JxlDecoderSetKeepOrientation(dec, JXL_TRUE) == JXL_DEC_SUCCESS &&
               JxlDecoderSetRenderSpotcolors(dec, JXL_FALSE) == JXL_DEC_SUCCESS &&
               JxlDecoderSetCoalescing(dec, JXL_FALSE) == JXL_DEC_SUCCESS &&
               JxlDecoderSetParallelRunner(dec, JxlThreadParallelRunner, runner) == JXL_DEC_SUCCESS &&
               JxlDecoderSetInput(dec, data, size) == JXL_DEC_SUCCESS;
    if (set) {
        JxlDecoderCloseInput(dec);
    }
    return set;
}

JxlDecoder *new_decoder(jxl_state *state, int events, const unsigned char *data, size_t size)
{
    JxlDecoder *dec = JxlDecoderCreate(&memory_manager);
    if (dec == nullptr) {
        img_error("Out of memory for the JPEG XL image");
    }
    if (!set_up_decoder(dec, events, runner_for(state), data, size)) {
        JxlDecoderDestroy(dec);
        img_error("Cannot read the JPEG XL input: libjxl refused its settings");
    }
    return dec;
}

// ---- Reading -----------------------------------------------------------------

jxl_state *new_state(img_stream stream, bool writer)
{
    jxl_state *state = static_cast<jxl_state *>(std::calloc(1, sizeof(jxl_state)));
    if (state == nullptr) {
        img_error("Out of memory for the JPEG XL image");
    }
    codec_start(&state->base, IMG_FORMAT_JXL, stream, writer);
    return state;
}

JxlPixelFormat pixel_format(uint32_t channels, size_t sample_bytes)
{
    return {channels, sample_bytes == 1 ? JXL_TYPE_UINT8 : JXL_TYPE_UINT16, JXL_NATIVE_ENDIAN, 0};
}

size_t bytes_of(uint32_t bits)
{
    return bits <= 8 ? 1 : 2;
}

void check_samples_kind(uint32_t bits, uint32_t exponent_bits, const char *what)
{
    if (exponent_bits > 0) {
        img_error("The JPEG XL input's %s has floating-point samples (%u bits), which are not read", what, bits);
    }
    if (bits < 1 || bits > 16) {
        img_error("The JPEG XL input's %s has %u-bit samples; 1 to 16 bits are read", what, bits);
    }
}

// The header, the color and every frame's header, without decoding a
// frame: what the image is, checked before libjxl is asked for any pixels.
void read_frames(jxl_state *state, const unsigned char *data, size_t size)
{
    // Held by the state, so that a failure releases it with the rest.
    JxlDecoder *dec = state->dec =
        new_decoder(state, JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FRAME, data, size);
    size_t capacity = 0;
    for (;;) {
        JxlDecoderStatus status = process(dec);
        if (status == JXL_DEC_SUCCESS) {
            break;
        }
        if (status == JXL_DEC_ERROR || status == JXL_DEC_NEED_MORE_INPUT) {
            img_error("The JPEG XL input is damaged: its codestream %s",
                      status == JXL_DEC_ERROR ? "does not decode" : "ends early");
        }
        if (status == JXL_DEC_BASIC_INFO) {
            JxlDecoderGetBasicInfo(dec, &state->info);
            const JxlBasicInfo *info = &state->info;
            uint64_t pixels = static_cast<uint64_t>(info->xsize) * info->ysize;
            if (pixels > frame_pixels_max) {
                img_error("The JPEG XL input is %u x %u; at most %llu pixels are read", info->xsize, info->ysize,
                          static_cast<unsigned long long>(frame_pixels_max));
            }
            check_samples_kind(info->bits_per_sample, info->exponent_bits_per_sample, "picture");
            state->extra = static_cast<JxlExtraChannelInfo *>(
                std::calloc(info->num_extra_channels + 1, sizeof(JxlExtraChannelInfo)));
            state->extra_names = static_cast<char **>(std::calloc(info->num_extra_channels + 1, sizeof(char *)));
            state->extras = static_cast<unsigned char **>(std::calloc(info->num_extra_channels + 1, sizeof(char *)));
            if (state->extra == nullptr || state->extra_names == nullptr || state->extras == nullptr) {
                img_error("Out of memory for the JPEG XL image");
            }
            state->alpha_channel = info->num_extra_channels;
            for (uint32_t i = 0; i < info->num_extra_channels; i++) {
                JxlExtraChannelInfo *e = &state->extra[i];
                JxlDecoderGetExtraChannelInfo(dec, i, e);
                check_samples_kind(e->bits_per_sample, e->exponent_bits_per_sample, "extra channel");
                if (e->type == JXL_CHANNEL_ALPHA && state->alpha_channel == info->num_extra_channels &&
                    info->alpha_bits > 0) {
                    state->alpha_channel = i;
                }
                state->extra_names[i] = static_cast<char *>(std::calloc(e->name_length + 1, 1));
                if (state->extra_names[i] == nullptr) {
                    img_error("Out of memory for the JPEG XL image");
                }
                JxlDecoderGetExtraChannelName(dec, i, state->extra_names[i], e->name_length + 1);
            }
        } else if (status == JXL_DEC_COLOR_ENCODING) {
            state->encoded_color = JxlDecoderGetColorAsEncodedProfile(dec, nullptr, JXL_COLOR_PROFILE_TARGET_ORIGINAL,
                                                                      &state->color) == JXL_DEC_SUCCESS;
            size_t icc = 0;
            if (JxlDecoderGetICCProfileSize(dec, nullptr, JXL_COLOR_PROFILE_TARGET_ORIGINAL, &icc) == JXL_DEC_SUCCESS &&
                icc > 0) {
                if (icc > metadata_bytes_max) {
                    img_error("The JPEG XL input's metadata take more than %zu MiB", metadata_bytes_max >> 20);
                }
                state->icc = static_cast<unsigned char *>(std::malloc(icc));
                if (state->icc == nullptr) {
                    img_error("Out of memory for the JPEG XL image");
                }
                JxlDecoderGetColorAsICCProfile(dec, nullptr, JXL_COLOR_PROFILE_TARGET_ORIGINAL, state->icc, icc);
                state->icc_size = icc;
            }
        } else if (status == JXL_DEC_FRAME) {
            if (state->frame_count == frames_max) {
                img_error("The JPEG XL input has more than %zu frames", frames_max);
            }
            if (state->frame_count == capacity) {
                capacity = capacity == 0 ? 4 : capacity * 2;
                jxl_frame *more = static_cast<jxl_frame *>(std::realloc(state->frames, capacity * sizeof(jxl_frame)));
                if (more == nullptr) {
                    img_error("Out of memory for the JPEG XL image");
                }
                state->frames = more;
            }
            jxl_frame *f = &state->frames[state->frame_count++];
            f->name = nullptr;
            JxlDecoderGetFrameHeader(dec, &f->header);
            const JxlLayerInfo *layer = &f->header.layer_info;
            uint64_t pixels = static_cast<uint64_t>(layer->xsize) * layer->ysize;
            uint64_t channels = 3 + state->info.num_extra_channels;
            if (layer->xsize == 0 || layer->ysize == 0 || layer->xsize > INT32_MAX || pixels > frame_pixels_max ||
                pixels * channels * 2 > frame_bytes_max) {
                img_error("The JPEG XL input's frame %zu is %u x %u; at most %llu pixels and %llu MiB a frame are read",
                          state->frame_count, layer->xsize, layer->ysize,
                          static_cast<unsigned long long>(frame_pixels_max),
                          static_cast<unsigned long long>(frame_bytes_max >> 20));
            }
            f->name = static_cast<char *>(std::calloc(f->header.name_length + 1, 1));
            if (f->name == nullptr) {
                img_error("Out of memory for the JPEG XL image");
            }
            JxlDecoderGetFrameName(dec, f->name, f->header.name_length + 1);
        }
    }
    JxlDecoderDestroy(dec);
    state->dec = nullptr;
    if (state->frame_count == 0) {
        img_error("The JPEG XL input is damaged: it has no frame");
    }
}

// The JPEG that the reconstruction data and the codestream give back,
// checked: libjxl gives pixels instead where the two do not match.
void reconstruct_jpeg(jxl_state *state)
{
    JxlDecoder *dec = state->dec =
        new_decoder(state, JXL_DEC_JPEG_RECONSTRUCTION | JXL_DEC_FULL_IMAGE, state->file, state->file_size);
    jxl_bytes out = {};
    // libjxl writes the JPEG again from its start for each buffer it is
    // given: one about the JPEG's size, doubled where it is short.
    size_t chunk = state->file_size + state->file_size / 2 + (size_t{1} << 16);
    bool started = false;
    for (bool done = false; !done;) {
        JxlDecoderStatus status = process(dec);
        if (status == JXL_DEC_JPEG_RECONSTRUCTION || status == JXL_DEC_JPEG_NEED_MORE_OUTPUT) {
            if (status == JXL_DEC_JPEG_NEED_MORE_OUTPUT) {
                out.size += chunk - JxlDecoderReleaseJPEGBuffer(dec);
                chunk = out.size;
            }
            if (out.size + chunk > file_bytes_max * 4) {
                std::free(out.data);
                img_error("The JPEG XL input's JPEG would take more than %llu MiB",
                          static_cast<unsigned long long>(file_bytes_max >> 18));
            }
            jxl_bytes_reserve(&out, chunk);
            JxlDecoderSetJPEGBuffer(dec, out.data + out.size, chunk);
            started = true;
        } else if (status == JXL_DEC_FULL_IMAGE || status == JXL_DEC_SUCCESS) {
            done = true;
        } else {
            std::free(out.data);
            img_error(status == JXL_DEC_NEED_IMAGE_OUT_BUFFER || !started
                          ? "The JPEG XL input is damaged: its JPEG reconstruction data do not match its codestream"
                          : "The JPEG XL input is damaged: its JPEG does not come back from its codestream");
        }
    }
    out.size += chunk - JxlDecoderReleaseJPEGBuffer(dec);
    JxlDecoderDestroy(dec);
    state->dec = nullptr;
    state->jpeg = out.data;
    state->jpeg_size = out.size;
    if (state->jpeg_size < 4 || state->jpeg[0] != 0xff || state->jpeg[1] != 0xd8) {
        img_error("The JPEG XL input is damaged: its JPEG does not come back from its codestream");
    }
}

// ---- The check of a recompressed JPEG ----------------------------------------

// Decodes the codestream's one frame into c->pixels. Calls no img_error: it
// runs off the reading thread.
jxl_check_result decode_check_pixels(jxl_check *c)
{
    void *runner = JxlThreadParallelRunnerCreate(&memory_manager, JxlThreadParallelRunnerDefaultNumWorkerThreads());
    if (runner == nullptr) {
        return JXL_CHECK_NO_THREADS;
    }
    JxlDecoder *dec = JxlDecoderCreate(&memory_manager);
    jxl_check_result result = JXL_CHECK_NO_DECODER;
    if (dec != nullptr) {
        result = set_up_decoder(dec, JXL_DEC_FULL_IMAGE, runner, c->file, c->file_size) ? JXL_CHECK_UNDECODABLE
                                                                                         : JXL_CHECK_REFUSED;
    }
    if (result == JXL_CHECK_UNDECODABLE) {
        JxlPixelFormat format = pixel_format(c->depth, 1);
        for (bool given = false;;) {
            JxlDecoderStatus status = JxlDecoderProcessInput(dec);
            if (status == JXL_DEC_FULL_IMAGE) {
                result = given ? JXL_CHECK_DECODED : JXL_CHECK_UNDECODABLE;
                break;
            }
            if (status != JXL_DEC_NEED_IMAGE_OUT_BUFFER || given) {
                break;
            }
            // The picture's size, which the JPEG's rows have: a frame of
            // another size is not the picture.
            size_t size = 0;
            if (JxlDecoderImageOutBufferSize(dec, &format, &size) != JXL_DEC_SUCCESS || size != c->size) {
                result = JXL_CHECK_WRONG_SIZE;
                break;
            }
            if (JxlDecoderSetImageOutBuffer(dec, &format, c->pixels, size) != JXL_DEC_SUCCESS) {
                result = JXL_CHECK_NO_BUFFER;
                break;
            }
            given = true;
        }
    }
    if (dec != nullptr) {
        JxlDecoderDestroy(dec);
    }
    JxlThreadParallelRunnerDestroy(runner);
    return result;
}

// Checks still decoding, so that a run that ends meanwhile (img_error
// exits) waits for them before libjxl's objects go with the process.
pthread_mutex_t checks_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t checks_ended = PTHREAD_COND_INITIALIZER;
size_t checks_running = 0;
bool checks_awaited_at_exit = false;

void wait_for_checks()
{
    pthread_mutex_lock(&checks_lock);
    while (checks_running > 0) {
        pthread_cond_wait(&checks_ended, &checks_lock);
    }
    pthread_mutex_unlock(&checks_lock);
}

void *check_thread(void *arg)
{
    jxl_check *c = static_cast<jxl_check *>(arg);
    // libjxl's lines on a failure must stay off standard error, but the
    // reading thread's own message may come at any time and must be seen:
    // this thread, and the pool's threads it starts, get a table of
    // descriptors of their own, whose standard error is /dev/null.
    int quiet = unshare(CLONE_FILES) == 0 ? open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
    if (quiet >= 0 && dup2(quiet, STDERR_FILENO) == STDERR_FILENO) {
        c->result = decode_check_pixels(c);
    } else {
        c->result = JXL_CHECK_NOT_RUN;
    }
    if (quiet >= 0) {
        close(quiet);
    }
    pthread_mutex_lock(&checks_lock);
    checks_running--;
    pthread_cond_broadcast(&checks_ended);
    pthread_mutex_unlock(&checks_lock);
    __atomic_store_n(&c->done, true, __ATOMIC_RELEASE);
    return nullptr;
}

// The codestream's pixels decoded beside the reading of the JPEG's rows,
// which a single thread decodes and encodes with libjpeg, while libjxl
// decodes on every core.
void start_check(jxl_state *state)
{
    jxl_check *c = state->check = static_cast<jxl_check *>(std::calloc(1, sizeof(jxl_check)));
    if (c == nullptr) {
        img_error("Out of memory for the JPEG XL image");
    }
    c->file = state->file;
    c->file_size = state->file_size;
    c->depth = state->depth;
    c->size = static_cast<size_t>(state->info.xsize) * state->info.ysize * state->depth;
    c->pixels = static_cast<unsigned char *>(std::malloc(c->size));
    if (c->pixels == nullptr) {
        img_error("Out of memory for frame 1 of the JPEG XL image");
    }
    pthread_mutex_lock(&checks_lock);
    if (!checks_awaited_at_exit) {
        checks_awaited_at_exit = std::atexit(wait_for_checks) == 0;
    }
    bool start = checks_awaited_at_exit;
    checks_running += start ? 1 : 0;
    pthread_mutex_unlock(&checks_lock);
    if (start && pthread_create(&c->thread, nullptr, check_thread, c) == 0) {
        c->running = true;
        return;
    }
    if (start) {
        pthread_mutex_lock(&checks_lock);
        checks_running--;
        pthread_mutex_unlock(&checks_lock);
    }
    c->result = JXL_CHECK_NOT_RUN;
    c->done = true;
}

void end_check(jxl_state *state)
{
    jxl_check *c = state->check;
    if (c->running) {
        pthread_join(c->thread, nullptr);
        c->running = false;
    }
    std::free(c->pixels);
    std::free(c);
    state->check = nullptr;
    std::free(state->jpeg_kept);
    state->jpeg_kept = nullptr;
}

template <typename sample> uint64_t difference(const sample *a, const unsigned char *b, size_t n)
{
    uint64_t d = 0;
    for (size_t i = 0; i < n; i++) {
        d += a[i] > b[i] ? a[i] - b[i] : b[i] - a[i];
    }
    return d;
}

// Once the thread is done: its failure said here, and the rows kept till
// then compared.
void settle_check(jxl_state *state, size_t n)
{
    jxl_check *c = state->check;
    if (c->running) {
        pthread_join(c->thread, nullptr);
        c->running = false;
    }
    if (c->result == JXL_CHECK_NOT_RUN) {
        quiet_stderr q = jxl_quiet_begin();
        c->result = decode_check_pixels(c);
        jxl_quiet_end(q);
    }
    switch (c->result) {
    case JXL_CHECK_DECODED:
    case JXL_CHECK_NOT_RUN:
        break;
    case JXL_CHECK_NO_THREADS:
        img_error("Out of memory for the JPEG XL image's threads");
    case JXL_CHECK_NO_DECODER:
        img_error("Out of memory for the JPEG XL image");
    case JXL_CHECK_REFUSED:
        img_error("Cannot read the JPEG XL input: libjxl refused its settings");
    case JXL_CHECK_NO_BUFFER:
        img_error("Out of memory for frame 1 of the JPEG XL image");
    case JXL_CHECK_WRONG_SIZE:
        img_error("The JPEG XL input is damaged: frame 1 is not the size its header says");
    case JXL_CHECK_UNDECODABLE:
        img_error("The JPEG XL input is damaged: frame 1 does not decode");
    }
    state->jpeg_difference += difference(state->jpeg_kept, c->pixels, n * state->jpeg_kept_rows);
    std::free(state->jpeg_kept);
    state->jpeg_kept = nullptr;
    state->checked_pixels = true;
}

// Row y of the JPEG (n samples of 8 bits) against the codestream's own
// pixels, or kept till they are there; the verdict on the last row of the
// picture, before the writer has the row. Two decoders of the same JPEG
// differ by a level here and there; another JPEG's data differ everywhere.
void check_jpeg_row(jxl_state *state, const img_sample *row, size_t n, uint32_t y)
{
    bool last = y + 1 == state->info.ysize;
    if (!state->checked_pixels && (last || __atomic_load_n(&state->check->done, __ATOMIC_ACQUIRE))) {
        settle_check(state, n);
    }
    if (state->checked_pixels) {
        state->jpeg_difference += difference(row, state->check->pixels + n * y, n);
    } else {
        if (state->jpeg_kept == nullptr) {
            state->jpeg_kept = static_cast<unsigned char *>(std::malloc(n * state->info.ysize));
            if (state->jpeg_kept == nullptr) {
                img_error("Out of memory for the JPEG XL input's JPEG");
            }
        }
        unsigned char *kept = state->jpeg_kept + n * y;
        for (size_t i = 0; i < n; i++) {
            kept[i] = static_cast<unsigned char>(row[i]);
        }
        state->jpeg_kept_rows = y + 1;
    }
    if (last) {
        if (state->jpeg_difference > 2 * n * state->info.ysize) {
            img_error("The JPEG XL input is damaged: its JPEG reconstruction data do not match its codestream");
        }
        end_check(state);
    }
}

void decode_frame(jxl_state *state);

void jxl_read_header(img_stream stream, img_desc *desc, const unsigned char *start, size_t got)
{
    jxl_state *state = new_state(stream, false);
    desc->codec = &state->base;
    state->file = read_whole(stream, start, got, file_bytes_max, "JPEG XL", &state->file_size);
    bool has_jbrd = false;
    if (state->file[0] != 0xff) {
        state->boxes = jxl_read_boxes(state->file, state->file_size, &state->box_count);
        size_t metadata = 0;
        for (size_t i = 0; i < state->box_count; i++) {
            has_jbrd = has_jbrd || std::strcmp(state->boxes[i].type, "jbrd") == 0;
            metadata += jxl_box_is_coded(&state->boxes[i]) ? 0 : state->boxes[i].size;
        }
        if (metadata > metadata_bytes_max) {
            img_error("The JPEG XL input's metadata take more than %zu MiB", metadata_bytes_max >> 20);
        }
    }
    read_frames(state, state->file, state->file_size);
    desc->format = IMG_FORMAT_JXL;
    if (has_jbrd) {
        state->kind = JXL_KIND_JPEG;
        reconstruct_jpeg(state);
        state->jpeg_stream = fmemopen(state->jpeg, state->jpeg_size, "rb");
        if (state->jpeg_stream == nullptr) {
            img_error("Out of memory for the JPEG XL input's JPEG");
        }
        img_read_header(state->jpeg_stream, &state->jpeg_desc, sizeof state->jpeg_desc);
        state->jpeg_row = img_alloc_row(&state->jpeg_desc);
        if (static_cast<uint32_t>(state->jpeg_desc.width) != state->info.xsize ||
            static_cast<uint32_t>(state->jpeg_desc.height) < state->info.ysize ||
            state->jpeg_desc.depth != (state->info.num_color_channels == 1 ? 1u : 3u) || state->frame_count != 1) {
            img_error("The JPEG XL input is damaged: its JPEG reconstruction data do not match its codestream");
        }
        // libjxl gives back whatever JPEG its reconstruction data make: the
        // codestream's own pixels show whether it is the picture.
        state->depth = state->jpeg_desc.depth;
        state->sample_bytes = 1;
        state->frame = 0;
        start_check(state);
        desc->width = state->jpeg_desc.width;
        desc->height = state->jpeg_desc.height;
        desc->depth = state->jpeg_desc.depth;
        desc->max_sample = state->jpeg_desc.max_sample;
        desc->bytes_per_sample = state->jpeg_desc.bytes_per_sample;
        return;
    }
    state->kind = state->info.uses_original_profile ? JXL_KIND_LOSSLESS : JXL_KIND_LOSSY;
    if (state->kind == JXL_KIND_LOSSY && !state->encoded_color) {
        img_error("The JPEG XL input is lossy with an ICC profile, which libjxl 0.7 gives back only converted");
    }
    uint32_t colors = state->info.num_color_channels == 1 ? 1 : 3;
    state->depth = colors + (state->alpha_channel < state->info.num_extra_channels ? 1 : 0);
    state->bits = state->info.bits_per_sample;
    if (state->depth > colors && state->extra[state->alpha_channel].bits_per_sample != state->bits) {
        img_error("The JPEG XL input's alpha has %u-bit samples and its colors %u; both alike are read",
                  state->extra[state->alpha_channel].bits_per_sample, state->bits);
    }
    state->sample_bytes = bytes_of(state->bits);
    uint64_t height = 0;
    uint32_t width = 0;
    for (size_t i = 0; i < state->frame_count; i++) {
        const JxlLayerInfo *layer = &state->frames[i].header.layer_info;
        width = layer->xsize > width ? layer->xsize : width;
        height += layer->ysize;
    }
    if (height > INT32_MAX) {
        img_error("The JPEG XL input's frames are %llu rows in all; at most %d are read",
                  static_cast<unsigned long long>(height), INT32_MAX);
    }
    desc->width = static_cast<int32_t>(width);
    desc->height = static_cast<int32_t>(height);
    desc->depth = state->depth;
    // The Exif box's thumbnail: its first 4 bytes say where the TIFF data
    // begin. One wider than the picture, or in a compressed box, is kept as it is.
    state->exif_box = state->box_count;
    for (size_t i = 0; i < state->box_count && state->exif_box == state->box_count; i++) {
        const jxl_box *b = &state->boxes[i];
        if (std::strcmp(b->type, "Exif") != 0 || b->size < b->header + 4) {
            continue;
        }
        state->exif_box = i;
        const unsigned char *body = state->file + b->offset + b->header;
        size_t size = b->size - b->header;
        size_t offset = static_cast<size_t>(body[0]) << 24 | static_cast<size_t>(body[1]) << 16 |
                        static_cast<size_t>(body[2]) << 8 | body[3];
        if (offset <= size - 4 &&
            exif_picture_open(&state->thumbnail, body + 4 + offset, size - 4 - offset, state->depth, "JPEG XL")) {
            if (state->thumbnail.width > width || height + state->thumbnail.height > INT32_MAX) {
                exif_picture_close(&state->thumbnail);
            } else {
                desc->height += static_cast<int32_t>(state->thumbnail.height);
            }
        }
    }
    desc->max_sample = static_cast<img_sample>((uint32_t{1} << state->bits) - 1);
    desc->bytes_per_sample = static_cast<uint32_t>(state->sample_bytes);
    check_row_size(desc);
    state->dec = new_decoder(state, JXL_DEC_FULL_IMAGE, state->file, state->file_size);
    state->frame = SIZE_MAX;
}

// Decodes frame index, the next one, into the state's buffers.
void decode_frame(jxl_state *state)
{
    const JxlLayerInfo *layer = &state->frames[state->frame].header.layer_info;
    size_t pixels = static_cast<size_t>(layer->xsize) * layer->ysize;
    std::free(state->pixels);
    state->pixels = nullptr;
    for (;;) {
        JxlDecoderStatus status = process(state->dec);
        if (status == JXL_DEC_FULL_IMAGE) {
            // After the last frame the decoder holds nothing more that is read.
            if (state->frame + 1 == state->frame_count) {
                JxlDecoderDestroy(state->dec);
                state->dec = nullptr;
                malloc_trim(0);
            }
            return;
        }
        if (status != JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
            img_error("The JPEG XL input is damaged: frame %zu does not decode", state->frame + 1);
        }
        JxlPixelFormat format = pixel_format(state->depth, state->sample_bytes);
        size_t size = 0;
        if (JxlDecoderImageOutBufferSize(state->dec, &format, &size) != JXL_DEC_SUCCESS ||
            size != pixels * state->depth * state->sample_bytes) {
            img_error("The JPEG XL input is damaged: frame %zu is not the size its header says", state->frame + 1);
        }
        state->pixels = static_cast<unsigned char *>(std::malloc(size));
        if (state->pixels == nullptr ||
            JxlDecoderSetImageOutBuffer(state->dec, &format, state->pixels, size) != JXL_DEC_SUCCESS) {
            img_error("Out of memory for frame %zu of the JPEG XL image", state->frame + 1);
        }
        // The other extra channels, kept as they are for the writer.
        for (uint32_t i = 0; i < state->info.num_extra_channels; i++) {
            std::free(state->extras[i]);
            state->extras[i] = nullptr;
            if (i == state->alpha_channel) {
                continue;
            }
            JxlPixelFormat plane = pixel_format(1, bytes_of(state->extra[i].bits_per_sample));
            size_t bytes = 0;
            if (JxlDecoderExtraChannelBufferSize(state->dec, &plane, &bytes, i) != JXL_DEC_SUCCESS) {
                img_error("The JPEG XL input is damaged: frame %zu is not the size its header says", state->frame + 1);
            }
            state->extras[i] = static_cast<unsigned char *>(std::malloc(bytes));
            if (state->extras[i] == nullptr ||
                JxlDecoderSetExtraChannelBuffer(state->dec, &plane, state->extras[i], bytes, i) != JXL_DEC_SUCCESS) {
                img_error("Out of memory for frame %zu of the JPEG XL image", state->frame + 1);
            }
        }
    }
}

void jxl_read_row(img_desc *desc, row_block *block, const char *)
{
    jxl_state *state = state_for(desc, false);
    if (state->kind == JXL_KIND_JPEG) {
        img_read_row(&state->jpeg_desc, state->jpeg_row);
        const img_sample *from = state->jpeg_row[0];
        size_t n = block->width * block->depth;
        std::memcpy(block->samples, from, n * sizeof(img_sample));
        uint32_t y = static_cast<uint32_t>(desc->rows_done);
        if (state->check != nullptr && y < state->info.ysize) {
            check_jpeg_row(state, from, n, y);
        }
        return;
    }
    if (state->frame + 1 == state->frame_count &&
        state->frame_row == state->frames[state->frame].header.layer_info.ysize) {
        exif_picture_read_row(&state->thumbnail, desc, block);
        return;
    }
    while (state->frame == SIZE_MAX || state->frame_row == state->frames[state->frame].header.layer_info.ysize) {
        state->frame++;
        state->frame_row = 0;
        decode_frame(state);
    }
    const JxlLayerInfo *layer = &state->frames[state->frame].header.layer_info;
    size_t n = static_cast<size_t>(layer->xsize) * state->depth;
    const unsigned char *from = state->pixels + n * state->sample_bytes * state->frame_row;
    img_sample max = desc->max_sample;
    img_sample *to = block->samples;
    // libjxl hands samples over at the full range of 8 or 16 bits.
    if (state->sample_bytes == 1) {
        for (size_t i = 0; i < n; i++) {
            to[i] = max == 255 ? from[i] : (from[i] * max + 127) / 255;
        }
    } else {
        const uint16_t *wide = reinterpret_cast<const uint16_t *>(from);
        for (size_t i = 0; i < n; i++) {
            uint16_t v;
            std::memcpy(&v, wide + i, 2);
            to[i] = max == 65535 ? v : static_cast<img_sample>((static_cast<uint32_t>(v) * max + 32767) / 65535);
        }
    }
    // A narrower frame's row ends in zeros.
    std::memset(to + n, 0, (block->width * block->depth - n) * sizeof(img_sample));
    state->frame_row++;
}

// ---- Writing -----------------------------------------------------------------

void jxl_write_header(img_desc *desc)
{
    jxl_state *input = state_of(desc->codec);
    if (input->base.writer) {
        img_error("The header of this JPEG XL image has already been written");
    }
    // libjxl 0.7's encoder stops the process (an illegal instruction) on
    // any frame whose alpha is premultiplied, lossless or lossy, and on an
    // extra channel stored at a lower resolution or of a kind it has no
    // name for (reserved, or one no reader may skip).
    bool premultiplied = input->info.alpha_premultiplied;
    for (uint32_t i = 0; i < input->info.num_extra_channels; i++) {
        const JxlExtraChannelInfo *e = &input->extra[i];
        premultiplied = premultiplied || (e->type == JXL_CHANNEL_ALPHA && e->alpha_premultiplied);
        if (e->dim_shift != 0) {
            img_error("Cannot write the JPEG XL output: extra channel %u is stored at a lower resolution than the "
                      "picture, which libjxl 0.7 cannot write",
                      i + 1);
        }
        if (e->type >= JXL_CHANNEL_RESERVED0 && e->type <= JXL_CHANNEL_UNKNOWN) {
            img_error("Cannot write the JPEG XL output: extra channel %u is of a kind (%d) that libjxl 0.7 cannot write",
                      i + 1, static_cast<int>(e->type));
        }
    }
    if (premultiplied) {
        img_error("Cannot write the JPEG XL output: its alpha is premultiplied, which libjxl 0.7 cannot write");
    }
    jxl_state *state = new_state(desc->stream, true);
    desc->codec = &state->base;
    state->input = input;
    state->kind = input->kind;
    state->depth = input->depth;
    state->sample_bytes = input->sample_bytes;
    state->frame = 0;
    if (state->kind == JXL_KIND_JPEG) {
        state->jpeg_stream = open_memstream(&state->jpeg_out, &state->jpeg_out_size);
        if (state->jpeg_stream == nullptr) {
            img_error("Out of memory for the JPEG XL output");
        }
        state->jpeg_desc = input->jpeg_desc;
        state->jpeg_desc.stream = state->jpeg_stream;
        state->jpeg_desc.rows_done = 0;
        img_write_header(&state->jpeg_desc);
        state->jpeg_row = img_alloc_row(&state->jpeg_desc);
    }
}

JxlEncoder *new_encoder(jxl_state *state)
{
    JxlEncoder *enc = JxlEncoderCreate(&memory_manager);
    if (enc == nullptr) {
        img_error("Out of memory for the JPEG XL output");
    }
    if (JxlEncoderSetParallelRunner(enc, JxlThreadParallelRunner, runner_for(state)) != JXL_ENC_SUCCESS ||
        JxlEncoderUseContainer(enc, JXL_TRUE) != JXL_ENC_SUCCESS) {
        JxlEncoderDestroy(enc);
        img_error("Cannot write the JPEG XL output: libjxl refused its settings");
    }
    return enc;
}

// libjxl's whole output, the container with the codestream in it.
jxl_bytes encoded(JxlEncoder *enc)
{
    jxl_bytes out = {};
    for (;;) {
        jxl_bytes_reserve(&out, out.capacity > (size_t{1} << 16) ? out.capacity : size_t{1} << 16);
        uint8_t *next = out.data + out.size;
        size_t avail = out.capacity - out.size;
        quiet_stderr q = jxl_quiet_begin();
        JxlEncoderStatus status = JxlEncoderProcessOutput(enc, &next, &avail);
        jxl_quiet_end(q);
        out.size = static_cast<size_t>(next - out.data);
        if (status == JXL_ENC_SUCCESS) {
            return out;
        }
        if (status != JXL_ENC_NEED_MORE_OUTPUT) {
            std::free(out.data);
            img_error("Cannot write the JPEG XL output: libjxl's encoder failed (error %d)",
                      static_cast<int>(JxlEncoderGetError(enc)));
        }
    }
}

void check_encoder(JxlEncoderStatus status, JxlEncoder *enc, const char *what)
{
    if (status != JXL_ENC_SUCCESS) {
        img_error("Cannot write the JPEG XL output: libjxl refused %s (error %d)", what,
                  static_cast<int>(JxlEncoderGetError(enc)));
    }
}

// The input's metadata boxes where libjxl made the same contents again;
// libjxl's where the JPEG's metadata changed.
bool same_contents(const unsigned char *a_file, const jxl_box *a, const unsigned char *b_file, const jxl_box *b)
{
    if (std::strcmp(a->inner, b->inner) != 0) {
        return false;
    }
    size_t a_size = 0;
    size_t b_size = 0;
    unsigned char *a_body = jxl_box_contents(a_file, a, metadata_bytes_max, &a_size);
    unsigned char *b_body = jxl_box_contents(b_file, b, metadata_bytes_max, &b_size);
    bool same = a_body != nullptr && b_body != nullptr && a_size == b_size && std::memcmp(a_body, b_body, a_size) == 0;
    std::free(a_body);
    std::free(b_body);
    return same;
}

uint32_t part_index(const unsigned char *file, const jxl_box *b)
{
    const unsigned char *p = file + b->offset + b->header;
    return (static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
            p[3]) &
           0x7fffffffu;
}

// Where in libjxl's boxes (made, count) the box that stands where the
// input's coded box b stood lies: the same codestream part, the JPEG
// reconstruction data, the level; count for the end.
size_t place_of(const unsigned char *in_file, const jxl_box *b, const unsigned char *made, const jxl_box *boxes,
                size_t count)
{
    bool part = std::strcmp(b->type, "jxlp") == 0;
    bool start = std::strcmp(b->type, "jxlc") == 0 || (part && part_index(in_file, b) == 0);
    for (size_t j = 0; j < count; j++) {
        const char *type = boxes[j].type;
        bool out_part = std::strcmp(type, "jxlp") == 0;
        if ((std::strcmp(b->type, type) == 0 && !part && !start) ||
            (start && (std::strcmp(type, "jxlc") == 0 || (out_part && part_index(made, &boxes[j]) == 0))) ||
            (part && !start && out_part && part_index(made, &boxes[j]) == part_index(in_file, b))) {
            return j;
        }
    }
    return count;
}

// libjxl's output with its one codestream box cut into parts as the
// input's was (the same sizes, the last taking the rest), so that the boxes
// between the input's parts keep their places. Parts may be cut anywhere.
jxl_bytes parted_like(const jxl_state *input, const jxl_bytes *made)
{
    jxl_bytes out = {};
    size_t count = 0;
    jxl_box *boxes = jxl_read_boxes(made->data, made->size, &count);
    size_t parts = 0;
    for (size_t i = 0; i < input->box_count; i++) {
        parts += std::strcmp(input->boxes[i].type, "jxlp") == 0 ? 1 : 0;
    }
    for (size_t j = 0; j < count; j++) {
        const jxl_box *b = &boxes[j];
        if (std::strcmp(b->type, "jxlc") != 0 || parts < 2) {
            jxl_bytes_add(&out, made->data + b->offset, b->size);
            continue;
        }
        const unsigned char *code = made->data + b->offset + b->header;
        size_t left = b->size - b->header;
        uint32_t index = 0;
        for (size_t i = 0; i < input->box_count; i++) {
            const jxl_box *part = &input->boxes[i];
            if (std::strcmp(part->type, "jxlp") != 0) {
                continue;
            }
            bool last = index + 1 == parts;
            size_t size = last ? left : part->size - part->header - 4;
            size = size < left ? size : left;
            unsigned char body_index[4];
            uint32_t value = index | (last ? 0x80000000u : 0);
            for (int k = 0; k < 4; k++) {
                body_index[k] = static_cast<unsigned char>(value >> (24 - 8 * k));
            }
            jxl_bytes body = {};
            jxl_bytes_add(&body, body_index, 4);
            jxl_bytes_add(&body, code, size);
            jxl_bytes_add_box(&out, "jxlp", body.data, body.size);
            std::free(body.data);
            code += size;
            left -= size;
            index++;
        }
    }
    std::free(boxes);
    return out;
}

// The output: libjxl's boxes in libjxl's order, with the input's other
// boxes copied byte for byte where they stood among the coded ones.
void write_assembled(jxl_state *state, const jxl_bytes *libjxl_made)
{
    const jxl_state *input = state->input;
    jxl_bytes parted = {};
    if (input->boxes != nullptr) {
        parted = parted_like(input, libjxl_made);
    }
    const jxl_bytes *made = input->boxes != nullptr ? &parted : libjxl_made;
    size_t count = 0;
    jxl_box *boxes = jxl_read_boxes(made->data, made->size, &count);
    bool level = false;
    for (size_t i = 0; i < count; i++) {
        level = level || std::strcmp(boxes[i].type, "jxll") == 0;
    }
    jxl_bytes out = {};
    if (input->boxes == nullptr && !level) {
        // A bare codestream stays one.
        size_t code_size = 0;
        unsigned char *code = jxl_codestream_of(made->data, made->size, boxes, count, &code_size);
        jxl_bytes_add(&out, code, code_size);
        std::free(code);
    } else {
        size_t in_count = input->boxes == nullptr ? 0 : input->box_count;
        // For each input box that is not coded: the place of the coded box after it.
        size_t *place = static_cast<size_t *>(std::calloc(in_count + 1, sizeof(size_t)));
        const unsigned char **from = static_cast<const unsigned char **>(std::calloc(in_count + 1, sizeof(char *)));
        const jxl_box **which = static_cast<const jxl_box **>(std::calloc(in_count + 1, sizeof(jxl_box *)));
        bool *replaced = static_cast<bool *>(std::calloc(count + 1, 1));
        if (place == nullptr || from == nullptr || which == nullptr || replaced == nullptr) {
            img_error("Out of memory for the JPEG XL output");
        }
        size_t next = count;
        for (size_t i = in_count; i-- > 0;) {
            const jxl_box *b = &input->boxes[i];
            if (jxl_box_is_coded(b)) {
                if (std::strcmp(b->type, "JXL ") != 0 && std::strcmp(b->type, "ftyp") != 0 &&
                    std::strcmp(b->type, "jxli") != 0) {
                    next = place_of(input->file, b, made->data, boxes, count);
                }
                continue;
            }
            place[i] = next;
            from[i] = input->file;
            which[i] = b;
        }
        // A recompressed JPEG's Exif, XMP and JUMBF are libjxl's to make
        // from the JPEG: where libjxl's say the same, the input's bytes stand.
        for (size_t i = 0; i < in_count && state->kind == JXL_KIND_JPEG; i++) {
            for (size_t j = 0; which[i] != nullptr && j < count; j++) {
                if (!replaced[j] && !jxl_box_is_coded(&boxes[j]) && std::strcmp(boxes[j].inner, which[i]->inner) == 0) {
                    replaced[j] = true;
                    if (!same_contents(input->file, which[i], made->data, &boxes[j])) {
                        from[i] = made->data;
                        which[i] = &boxes[j];
                    }
                    break;
                }
            }
        }
        for (size_t j = 0; j <= count; j++) {
            for (size_t i = 0; i < in_count; i++) {
                if (which[i] != nullptr && place[i] == j && i == input->exif_box && state->new_exif != nullptr) {
                    jxl_bytes_add_box(&out, "Exif", state->new_exif, state->new_exif_size);
                } else if (which[i] != nullptr && place[i] == j) {
                    jxl_bytes_add(&out, from[i] + which[i]->offset, which[i]->size);
                }
            }
            if (j < count && !replaced[j]) {
                jxl_bytes_add(&out, made->data + boxes[j].offset, boxes[j].size);
            }
        }
        std::free(place);
        std::free(from);
        std::free(which);
        std::free(replaced);
    }
    std::free(boxes);
    std::free(parted.data);
    size_t written = std::fwrite(out.data, 1, out.size, state->base.stream);
    std::free(out.data);
    if (written != out.size) {
        fail_write();
    }
}

void finish_jpeg(jxl_state *state)
{
    if (std::fflush(state->jpeg_stream) != 0) {
        img_error("Out of memory for the JPEG XL output");
    }
    JxlEncoder *enc = state->enc = new_encoder(state);
    check_encoder(quietly([&] { return JxlEncoderStoreJPEGMetadata(enc, JXL_TRUE); }), enc,
                  "to keep the JPEG's reconstruction data");
    JxlEncoderFrameSettings *settings = JxlEncoderFrameSettingsCreate(enc, nullptr);
    const uint8_t *jpeg = reinterpret_cast<const uint8_t *>(state->jpeg_out);
    check_encoder(quietly([&] { return JxlEncoderAddJPEGFrame(settings, jpeg, state->jpeg_out_size); }), enc,
                  "the JPEG written");
    JxlEncoderCloseInput(enc);
    jxl_bytes made = encoded(enc);
    JxlEncoderDestroy(enc);
    state->enc = nullptr;
    write_assembled(state, &made);
    std::free(made.data);
}

// The encoder, set up as the input was: its header, extra channels and color.
JxlEncoder *start_encoder(jxl_state *state)
{
    const jxl_state *input = state->input;
    JxlEncoder *enc = new_encoder(state);
    JxlBasicInfo info = input->info;
    // libjxl 0.7 writes no preview frame.
    info.have_preview = JXL_FALSE;
    info.uses_original_profile = state->kind == JXL_KIND_LOSSLESS ? JXL_TRUE : JXL_FALSE;
    check_encoder(quietly([&] { return JxlEncoderSetBasicInfo(enc, &info); }), enc, "the picture's header");
    for (uint32_t i = 0; i < info.num_extra_channels; i++) {
        check_encoder(quietly([&] { return JxlEncoderSetExtraChannelInfo(enc, i, &input->extra[i]); }), enc,
                      "an extra channel");
        check_encoder(quietly([&] {
                          return JxlEncoderSetExtraChannelName(enc, i, input->extra_names[i],
                                                               std::strlen(input->extra_names[i]));
                      }),
                      enc, "an extra channel's name");
    }
    if (input->encoded_color) {
        check_encoder(quietly([&] { return JxlEncoderSetColorEncoding(enc, &input->color); }), enc,
                      "the color encoding");
    } else {
        check_encoder(quietly([&] { return JxlEncoderSetICCProfile(enc, input->icc, input->icc_size); }), enc,
                      "the ICC profile");
    }
    return enc;
}

// Lossless at effort 3 where a trial on a part of the frame says the whole
// will be within 1.2 times the input's size (effort.cpp), else at effort 4
// with the gradient predictor and MA trees learnt from a small share of the
// samples: by measurement on photographs within 1.17 times the size of
// cjxl's default (effort 7), where efforts 1 to 3 came out 1.08 to 1.35
// times as large. Effort 4's default 50 % took 21.6 s on 20 megapixels; the
// default predictors (a mix with the weighted one) and 1 % took 3.9 s, these
// 2.8 s for 0.3 % more bytes. Groups of 512 at effort 4 and libjxl's 256 at
// effort 3: where the frame has few groups of 1024 they leave cores idle (a
// 4-megapixel photograph has 6), and 256 and 512 took 14 to 64 % less time
// there, the same on 20 megapixels, within 1 % of the size. Effort 3
// ignores the predictor and the trees' share.
constexpr int lossless_predictor = 5;
constexpr int lossless_group_size[2] = {1, 2}; // at efforts 3 and 4: 256 and 512
// Lossy at cjxl's default effort, at which the input's distance gives its
// quantizer back.
constexpr int lossy_effort = 7;

// Extra channels other than the alpha are not in the trial: such a frame
// goes at effort 4. Chosen once, on the first frame: an animation's frames
// are alike, and a trial a frame would cost each frame an encoder more.
int lossless_effort(jxl_state *state, const jxl_frame *f)
{
    if (state->effort != 0) {
        return state->effort;
    }
    const jxl_state *input = state->input;
    uint32_t alpha = input->alpha_channel < input->info.num_extra_channels ? 1 : 0;
    if (input->info.num_extra_channels > alpha) {
        return 4;
    }
    // The input's codestream against all its frames' pixels.
    size_t codestream = input->file_size;
    for (size_t i = 0; i < input->box_count; i++) {
        codestream -= jxl_box_is_coded(&input->boxes[i]) ? 0 : input->boxes[i].size;
    }
    double pixels = 0;
    for (size_t i = 0; i < input->frame_count; i++) {
        const JxlLayerInfo *layer = &input->frames[i].header.layer_info;
        pixels += static_cast<double>(layer->xsize) * layer->ysize;
    }
    state->effort = jxl_lossless_effort(state->pixels, f->header.layer_info.xsize, f->header.layer_info.ysize,
                                        state->depth, state->sample_bytes, &input->info,
                                        pixels > 0 ? codestream / pixels : 0, runner_for(state));
    return state->effort;
}

void add_frame(jxl_state *state)
{
    const jxl_state *input = state->input;
    const jxl_frame *f = &input->frames[state->frame];
    if (state->enc == nullptr) {
        state->enc = start_encoder(state);
    }
    JxlEncoder *enc = state->enc;
    JxlEncoderFrameSettings *settings = JxlEncoderFrameSettingsCreate(enc, nullptr);
    if (settings == nullptr) {
        img_error("Out of memory for the JPEG XL output");
    }
    if (state->kind == JXL_KIND_LOSSLESS) {
        int effort = lossless_effort(state, f);
        check_encoder(quietly([&] { return JxlEncoderSetFrameLossless(settings, JXL_TRUE); }), enc, "lossless coding");
        check_encoder(quietly([&] {
                          return JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_EFFORT, effort);
                      }),
                      enc, "the effort");
        check_encoder(quietly([&] {
                          return JxlEncoderFrameSettingsSetFloatOption(
                              settings, JXL_ENC_FRAME_SETTING_MODULAR_MA_TREE_LEARNING_PERCENT,
                              jxl_lossless_tree_percent(f->header.layer_info.xsize, f->header.layer_info.ysize));
                      }),
                      enc, "the effort");
        check_encoder(quietly([&] {
                          return JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_MODULAR_PREDICTOR,
                                                                  lossless_predictor);
                      }),
                      enc, "the effort");
        check_encoder(quietly([&] {
                          return JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_MODULAR_GROUP_SIZE,
                                                                  lossless_group_size[effort == 3 ? 0 : 1]);
                      }),
                      enc, "the effort");
    } else {
        if (state->distance <= 0) {
            jxl_quantizer quantizer;
            bool read = jxl_read_file_quantizer(input->file, input->file_size, input->boxes, input->box_count,
                                                &quantizer);
            state->distance = jxl_lossy_distance(input->pixels, f->header.layer_info.xsize, f->header.layer_info.ysize,
                                                 state->depth, state->sample_bytes, &input->info, &input->color,
                                                 read ? &quantizer : nullptr);
        }
        check_encoder(quietly([&] { return JxlEncoderSetFrameDistance(settings, state->distance); }), enc,
                      "the distance");
        check_encoder(quietly([&] {
                          return JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_EFFORT, lossy_effort);
                      }),
                      enc, "the effort");
    }
    JxlFrameHeader header = f->header;
    check_encoder(quietly([&] { return JxlEncoderSetFrameHeader(settings, &header); }), enc, "a frame's header");
    if (f->name[0] != '\0') {
        check_encoder(quietly([&] { return JxlEncoderSetFrameName(settings, f->name); }), enc, "a frame's name");
    }
    JxlPixelFormat format = pixel_format(state->depth, state->sample_bytes);
    size_t pixels = static_cast<size_t>(header.layer_info.xsize) * header.layer_info.ysize;
    check_encoder(quietly([&] {
                      return JxlEncoderAddImageFrame(settings, &format, state->pixels,
                                                     pixels * state->depth * state->sample_bytes);
                  }),
                  enc, "a frame");
    // The other extra channels as the reader has them for this frame.
    for (uint32_t i = 0; i < input->info.num_extra_channels; i++) {
        if (i == input->alpha_channel) {
            continue;
        }
        if (input->frame != state->frame || input->extras[i] == nullptr) {
            img_error("Cannot write the JPEG XL output: frame %zu's extra channels are no longer read",
                      state->frame + 1);
        }
        size_t bytes = bytes_of(input->extra[i].bits_per_sample);
        JxlPixelFormat plane = pixel_format(1, bytes);
        check_encoder(quietly([&] {
                          return JxlEncoderSetExtraChannelBuffer(settings, &plane, input->extras[i], pixels * bytes, i);
                      }),
                      enc, "an extra channel");
    }
    std::free(state->pixels);
    state->pixels = nullptr;
    // libjxl holds its own copy now: where the reader has handed over every
    // row of the frame, its decoded samples go before libjxl's encoder
    // takes the most it takes.
    jxl_state *reader = state->input;
    if (reader->frame == state->frame && reader->frame_row == header.layer_info.ysize) {
        std::free(reader->pixels);
        reader->pixels = nullptr;
        for (uint32_t i = 0; i < reader->info.num_extra_channels; i++) {
            std::free(reader->extras[i]);
            reader->extras[i] = nullptr;
        }
    }
}

void finish_pixels(jxl_state *state)
{
    JxlEncoderCloseInput(state->enc);
    jxl_bytes made = encoded(state->enc);
    JxlEncoderDestroy(state->enc);
    state->enc = nullptr;
    write_assembled(state, &made);
    std::free(made.data);
}

// The Exif box's thumbnail, after every frame, encoded as it was.
void write_thumbnail_row(jxl_state *state, const img_desc *desc, row_block *block)
{
    jxl_state *input = state->input;
    if (!state->thumbnail.open) {
        exif_picture_start(&state->thumbnail, &input->thumbnail);
    }
    exif_picture_write_row(&state->thumbnail, desc, block);
    if (desc->rows_done + 1 < desc->height) {
        return;
    }
    size_t size = 0;
    unsigned char *tiff = exif_picture_finish(&state->thumbnail, &input->thumbnail, &size);
    const jxl_box *b = &input->boxes[input->exif_box];
    size_t before = static_cast<size_t>(input->thumbnail.tiff - (input->file + b->offset + b->header));
    state->new_exif = static_cast<unsigned char *>(std::malloc(before + size));
    if (state->new_exif == nullptr) {
        std::free(tiff);
        img_error("Out of memory for the JPEG XL output's Exif");
    }
    std::memcpy(state->new_exif, input->file + b->offset + b->header, before);
    std::memcpy(state->new_exif + before, tiff, size);
    std::free(tiff);
    state->new_exif_size = before + size;
}

void jxl_write_row(img_desc *desc, row_block *block)
{
    jxl_state *state = state_for(desc, true);
    if (state->kind == JXL_KIND_JPEG) {
        std::memcpy(state->jpeg_row[0], block->samples, block->width * block->depth * sizeof(img_sample));
        img_write_row(&state->jpeg_desc, state->jpeg_row);
        if (desc->rows_done + 1 == desc->height) {
            finish_jpeg(state);
        }
        return;
    }
    if (state->frame == state->input->frame_count) {
        write_thumbnail_row(state, desc, block);
        if (desc->rows_done + 1 == desc->height) {
            finish_pixels(state);
        }
        return;
    }
    const JxlLayerInfo *layer = &state->input->frames[state->frame].header.layer_info;
    size_t n = static_cast<size_t>(layer->xsize) * state->depth;
    if (state->pixels == nullptr) {
        state->pixels = static_cast<unsigned char *>(std::malloc(n * layer->ysize * state->sample_bytes));
        if (state->pixels == nullptr) {
            img_error("Out of memory for frame %zu of the JPEG XL output", state->frame + 1);
        }
    }
    img_sample bits = 0;
    for (size_t i = 0; i < block->width * block->depth; i++) {
        bits |= block->samples[i];
    }
    check_samples(desc, block, bits);
    img_sample max = desc->max_sample;
    unsigned char *to = state->pixels + n * state->sample_bytes * state->frame_row;
    const img_sample *from = block->samples;
    if (state->sample_bytes == 1) {
        for (size_t i = 0; i < n; i++) {
            to[i] = static_cast<unsigned char>(max == 255 ? from[i] : (from[i] * 255 + max / 2) / max);
        }
    } else {
        for (size_t i = 0; i < n; i++) {
            uint16_t v = static_cast<uint16_t>(max == 65535 ? from[i] : (from[i] * 65535u + max / 2) / max);
            std::memcpy(to + 2 * i, &v, 2);
        }
    }
    if (++state->frame_row == layer->ysize) {
        add_frame(state);
        state->frame++;
        state->frame_row = 0;
    }
    if (desc->rows_done + 1 == desc->height) {
        finish_pixels(state);
    }
}

void jxl_release(img_codec *codec)
{
    jxl_state *state = state_of(codec);
    if (state->check != nullptr) {
        end_check(state);
    }
    if (state->dec != nullptr) {
        JxlDecoderDestroy(state->dec);
    }
    if (state->enc != nullptr) {
        JxlEncoderDestroy(state->enc);
    }
    if (state->jpeg_row != nullptr) {
        img_free_row(state->jpeg_row);
    }
    if (state->jpeg_stream != nullptr) {
        img_close(state->jpeg_stream);
    }
    exif_picture_close(&state->thumbnail);
    std::free(state->new_exif);
    std::free(state->jpeg_out);
    std::free(state->jpeg);
    if (state->runner != nullptr) {
        JxlThreadParallelRunnerDestroy(state->runner);
    }
    for (size_t i = 0; i < state->frame_count; i++) {
        std::free(state->frames[i].name);
    }
    std::free(state->frames);
    if (state->extra != nullptr) {
        for (uint32_t i = 0; i < state->info.num_extra_channels; i++) {
            std::free(state->extra_names[i]);
            std::free(state->extras[i]);
        }
    }
    std::free(state->extra);
    std::free(state->extra_names);
    std::free(state->extras);
    std::free(state->icc);
    std::free(state->pixels);
    std::free(state->boxes);
    std::free(state->file);
    std::free(state);
}

bool jxl_valid(const img_desc *desc)
{
    return desc->depth >= 1 && desc->depth <= 4 && desc->max_sample <= 65535 &&
           codec_known(desc->codec, IMG_FORMAT_JXL);
}

} // namespace

namespace tessel_internal {

const format_codec jxl_codec = {
    IMG_FORMAT_JXL,   IMG_FORMAT_JXL, jxl_read_header, jxl_valid,   raw_io_bytes,
    jxl_write_header, jxl_read_row,   jxl_write_row,   jxl_release, nullptr, nullptr,
};

} // namespace tessel_internal
