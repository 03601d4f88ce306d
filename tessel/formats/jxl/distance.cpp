// The distance a lossy JPEG XL frame was made at. libjxl stores none; but
// coding the decoded samples again at exactly that distance gives them back
// nearly unchanged, while a distance a step off changes them as much as its
// neighbours do: so a part of the picture is coded again at the distances
// people give, and the one whose error dips furthest below its neighbours'
// is the input's. (A smaller distance changes them less still, so the
// least error alone would say nothing.)
#include "tessel/formats/jxl/codec.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <jxl/decode.h>
#include <jxl/encode.h>
#include <new>
#include <pthread.h>
#include <unistd.h>

namespace tessel_internal {

namespace {

// The part coded again: a mosaic of up to 4 x 4 groups of 256 taken evenly
// across the picture, so that its blocks fall where they fall in the whole
// and its statistics are the whole's. By measurement on photographs this
// finds distances from 0.5 to 2 exactly where one group or one group from
// each quarter found them up to 1.5. The 2 x 2 mosaic still has the input's
// distance among its few deepest dips, so it goes through every step and
// the 4 x 4 only through those few and their neighbours.
constexpr uint32_t mosaic_side = 4;
constexpr uint32_t sieve_side = 2;
constexpr int candidates_max = 4;
// cjxl's steps of 0.05, from 0.1 to 6, the last two only as neighbours.
constexpr int first_step = 1;
constexpr int last_step = 121;
constexpr float step_size = 0.05f;
constexpr size_t crops_max = 2;

struct crop {
    const JxlBasicInfo *info;
    const JxlColorEncoding *color;
    unsigned char *samples;
    uint32_t width;
    uint32_t height;
    uint32_t depth;
    size_t sample_bytes;
};

// The crop coded at distance and decoded again, compared with itself:
// the squared error a sample, or -1 where libjxl failed.
double error_at(const crop *c, float distance)
{
    JxlEncoder *enc = JxlEncoderCreate(nullptr);
    if (enc == nullptr) {
        return -1;
    }
    // The input's header and color, as one still frame with alpha alone.
    JxlBasicInfo info = *c->info;
    info.xsize = c->width;
    info.ysize = c->height;
    info.have_preview = JXL_FALSE;
    info.have_animation = JXL_FALSE;
    info.orientation = JXL_ORIENT_IDENTITY;
    info.num_extra_channels = c->depth % 2 == 0 ? 1 : 0;
    info.uses_original_profile = JXL_FALSE;
    JxlPixelFormat format = {c->depth, c->sample_bytes == 1 ? JXL_TYPE_UINT8 : JXL_TYPE_UINT16, JXL_NATIVE_ENDIAN, 0};
    size_t bytes = static_cast<size_t>(c->width) * c->height * c->depth * c->sample_bytes;
    JxlEncoderFrameSettings *settings = nullptr;
    bool ok = JxlEncoderSetBasicInfo(enc, &info) == JXL_ENC_SUCCESS &&
              JxlEncoderSetColorEncoding(enc, c->color) == JXL_ENC_SUCCESS &&
              (settings = JxlEncoderFrameSettingsCreate(enc, nullptr)) != nullptr &&
              JxlEncoderSetFrameDistance(settings, distance) == JXL_ENC_SUCCESS &&
              JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_EFFORT, 7) == JXL_ENC_SUCCESS &&
              JxlEncoderAddImageFrame(settings, &format, c->samples, bytes) == JXL_ENC_SUCCESS;
    JxlEncoderCloseInput(enc);
    jxl_bytes coded = {};
    while (ok) {
        jxl_bytes_reserve(&coded, coded.capacity > 4096 ? coded.capacity : 4096);
        uint8_t *next = coded.data + coded.size;
        size_t avail = coded.capacity - coded.size;
        JxlEncoderStatus status = JxlEncoderProcessOutput(enc, &next, &avail);
        coded.size = static_cast<size_t>(next - coded.data);
        if (status != JXL_ENC_NEED_MORE_OUTPUT) {
            ok = status == JXL_ENC_SUCCESS;
            break;
        }
    }
    JxlEncoderDestroy(enc);
    unsigned char *back = ok ? static_cast<unsigned char *>(std::malloc(bytes)) : nullptr;
    JxlDecoder *dec = back != nullptr ? JxlDecoderCreate(nullptr) : nullptr;
    ok = dec != nullptr && JxlDecoderSubscribeEvents(dec, JXL_DEC_FULL_IMAGE) == JXL_DEC_SUCCESS &&
         JxlDecoderSetInput(dec, coded.data, coded.size) == JXL_DEC_SUCCESS;
    if (ok) {
        JxlDecoderCloseInput(dec);
    }
    for (bool done = !ok; !done;) {
        JxlDecoderStatus status = JxlDecoderProcessInput(dec);
        if (status == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
            ok = JxlDecoderSetImageOutBuffer(dec, &format, back, bytes) == JXL_DEC_SUCCESS;
            done = !ok;
        } else {
            ok = status == JXL_DEC_FULL_IMAGE;
            done = true;
        }
    }
    if (dec != nullptr) {
        JxlDecoderDestroy(dec);
    }
    std::free(coded.data);
    double sum = 0;
    size_t n = bytes / c->sample_bytes;
    for (size_t i = 0; ok && i < n; i++) {
        double a;
        double b;
        if (c->sample_bytes == 1) {
            a = c->samples[i];
            b = back[i];
        } else {
            uint16_t x;
            uint16_t y;
            std::memcpy(&x, c->samples + 2 * i, 2);
            std::memcpy(&y, back + 2 * i, 2);
            a = x;
            b = y;
        }
        sum += (a - b) * (a - b);
    }
    std::free(back);
    return ok ? sum / static_cast<double>(n) : -1;
}

// The crops, and the trials that workers take one after another.
struct trial {
    size_t crop;
    int step;
};

struct search {
    crop crops[crops_max];
    double errors[crops_max][last_step + 1];
    trial trials[crops_max * (last_step + 1)];
    size_t trial_count;
    std::atomic<size_t> next;
};

void *trial_worker(void *arg)
{
    search *s = static_cast<search *>(arg);
    for (size_t job; (job = s->next.fetch_add(1)) < s->trial_count;) {
        const trial *t = &s->trials[job];
        s->errors[t->crop][t->step] = error_at(&s->crops[t->crop], static_cast<float>(t->step) * step_size);
    }
    return nullptr;
}

// Each trial is one group or a few, which libjxl codes on one thread: the
// trials run side by side instead, one a core.
void run_trials(search *s)
{
    s->next = 0;
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    size_t workers = cores < 1 ? 1 : cores > 64 ? 64 : static_cast<size_t>(cores);
    workers = workers > s->trial_count ? (s->trial_count > 0 ? s->trial_count : 1) : workers;
    pthread_t threads[64];
    size_t started = 0;
    for (; started + 1 < workers; started++) {
        if (pthread_create(&threads[started], nullptr, trial_worker, s) != 0) {
            break;
        }
    }
    trial_worker(s);
    for (size_t t = 0; t < started; t++) {
        pthread_join(threads[t], nullptr);
    }
}

// One mosaic of side x side groups taken evenly across the picture (where
// it has more than the mosaic holds): its statistics, from which libjxl sets
// its quantizer's global scale, are the picture's.
void make_mosaic(crop *c, uint32_t side, const unsigned char *decoded, uint32_t width, uint32_t height)
{
    uint32_t groups_x = (width + 255) / 256;
    uint32_t groups_y = (height + 255) / 256;
    uint32_t tiles_x = groups_x < side ? groups_x : side;
    uint32_t tiles_y = groups_y < side ? groups_y : side;
    uint32_t mw = tiles_x == groups_x ? width : tiles_x * 256;
    uint32_t mh = tiles_y == groups_y ? height : tiles_y * 256;
    c->width = mw;
    c->height = mh;
    size_t pixel = static_cast<size_t>(c->depth) * c->sample_bytes;
    size_t stride = static_cast<size_t>(width) * pixel;
    c->samples = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(mw) * mh * pixel));
    if (c->samples == nullptr) {
        return;
    }
    for (uint32_t y = 0; y < mh; y++) {
        uint32_t ty = y / 256;
        uint32_t sy = tiles_y == groups_y ? y : (ty * groups_y / tiles_y) * 256 + y % 256;
        sy = sy < height ? sy : height - 1;
        for (uint32_t tx = 0; tx * 256 < mw; tx++) {
            uint32_t sx = tiles_x == groups_x ? tx * 256 : (tx * groups_x / tiles_x) * 256;
            uint32_t n = mw - tx * 256 < 256 ? mw - tx * 256 : 256;
            n = sx + n > width ? width - sx : n;
            std::memcpy(c->samples + (static_cast<size_t>(y) * mw + tx * 256) * pixel,
                        decoded + stride * sy + sx * pixel, n * pixel);
        }
    }
}

// How far the error at step dips below its neighbours' (smaller: deeper),
// or 2 where a trial is missing or failed.
double dip_at(const double *errors, int step)
{
    if (errors[step] < 0 || errors[step - 1] < 0 || errors[step + 1] < 0) {
        return 2;
    }
    double neighbour = errors[step - 1] < errors[step + 1] ? errors[step - 1] : errors[step + 1];
    return neighbour > 0 ? errors[step] / neighbour : 1;
}

} // namespace

float jxl_lossy_distance(const unsigned char *decoded, uint32_t width, uint32_t height, uint32_t depth,
                         size_t sample_bytes, const JxlBasicInfo *info, const JxlColorEncoding *color)
{
    search *s = new (std::nothrow) search();
    if (s == nullptr) {
        img_error("Out of memory for the JPEG XL output");
    }
    for (size_t k = 0; k < crops_max; k++) {
        s->crops[k] = {info, color, nullptr, 0, 0, depth, sample_bytes};
        make_mosaic(&s->crops[k], k == 0 ? mosaic_side : sieve_side, decoded, width, height);
        for (int step = 0; step <= last_step; step++) {
            s->errors[k][step] = -1;
        }
    }
    if (s->crops[0].samples == nullptr || s->crops[1].samples == nullptr) {
        std::free(s->crops[0].samples);
        std::free(s->crops[1].samples);
        delete s;
        img_error("Out of memory for the JPEG XL output");
    }
    // Where the picture is no larger than the small mosaic, the two are the
    // same picture and the sieve is the answer.
    bool same = s->crops[0].width == s->crops[1].width && s->crops[0].height == s->crops[1].height;
    size_t sieve = same ? 0 : 1;
    s->trial_count = 0;
    for (int step = first_step; step <= last_step; step++) {
        s->trials[s->trial_count++] = {sieve, step};
    }
    run_trials(s);
    int candidates[candidates_max];
    int candidate_count = 0;
    for (int step = first_step + 1; step < last_step; step++) {
        double dip = dip_at(s->errors[sieve], step);
        if (dip >= 2) {
            continue;
        }
        int at = candidate_count < candidates_max ? candidate_count++ : candidates_max;
        for (; at > 0 && dip < dip_at(s->errors[sieve], candidates[at - 1]); at--) {
            if (at < candidates_max) {
                candidates[at] = candidates[at - 1];
            }
        }
        if (at < candidates_max) {
            candidates[at] = step;
        }
    }
    if (!same) {
        s->trial_count = 0;
        for (int i = 0; i < candidate_count; i++) {
            for (int step = candidates[i] - 1; step <= candidates[i] + 1; step++) {
                bool listed = false;
                for (size_t t = 0; t < s->trial_count; t++) {
                    listed = listed || s->trials[t].step == step;
                }
                if (!listed) {
                    s->trials[s->trial_count++] = {0, step};
                }
            }
        }
        run_trials(s);
    }
    float best = 1.0f; // cjxl's default, where libjxl fails throughout
    double best_dip = 2;
    for (int i = 0; i < candidate_count; i++) {
        double dip = dip_at(s->errors[0], candidates[i]);
        if (dip < best_dip) {
            best_dip = dip;
            best = static_cast<float>(candidates[i]) * step_size;
        }
    }
    for (size_t k = 0; k < crops_max; k++) {
        std::free(s->crops[k].samples);
    }
    delete s;
    return best;
}

} // namespace tessel_internal
