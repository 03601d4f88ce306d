// The distance a lossy JPEG XL frame was made at. libjxl stores none, but
// its encoder sets the quantizer's LF scale from the distance alone, so the
// quantizer the codestream holds (quantizer.cpp) mostly pins it. Where it
// does not, coding the decoded samples again at exactly that distance gives
// them back nearly unchanged, while a distance a step off changes them as
// much as its neighbours do: so a part of the picture is coded again at the
// steps the quantizer allows, and the one whose error dips furthest below
// its neighbours' is the input's. (A smaller distance changes them less
// still, so the least error alone would say nothing.)
#include "tessel/formats/jxl/codec.h"

#include <algorithm>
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
constexpr float steps_per_unit = 20;
constexpr size_t crops_max = 2;
// At most this many steps allowed by the codestream go to the large mosaic
// without the sieve.
constexpr int few_steps = 12;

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
        s->errors[t->crop][t->step] = error_at(&s->crops[t->crop], static_cast<float>(t->step) / steps_per_unit);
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

// libjxl 0.7's encoder sets its LF quantizer from the distance alone, and
// its global scale from the picture's quant field but at most 1.6 x 4096
// times that LF quantizer; the LF quantizer kept in the file is the
// quantizer over the scale, in steps of 1/65536. Measured on cjxl 0.7's
// files at every step from 0.1 to 6 (and matched there by this model in
// float arithmetic, step by step): the scale is at that bound in all of
// them up to 4.65 on a photograph's crop, and in 17 of 18 photographs made
// at 0.5 to 4, where it pins the distance.
float lf_quant_of(float distance)
{
    const float knee = 2.9f;
    const float power = 0.57f;
    const float scale = 1.12f;
    float lf_distance = std::max(0.5f * distance, std::min(distance, knee * std::pow((1.0f / knee) * distance, power)));
    return std::min(scale / lf_distance, 50.0f);
}

int scale_bound_of(float lf_quant)
{
    return static_cast<int>(lf_quant * 4096 * 1.6);
}

bool quant_lf_matches(float lf_quant, const jxl_quantizer *q)
{
    float inverse = static_cast<float>(65536.0 / q->global_scale);
    float stored = std::min(65536.0f, lf_quant * inverse + 0.5f);
    return static_cast<uint32_t>(stored) == q->quant_lf;
}

// The frame header's fields libjxl 0.7 sets from the distance, measured on
// the same files: the edge-preserving filter's iterations (none below 0.7,
// 1 to 1.45, 2 to 3.95, 3 from 4), the X quant matrix scale (2 from 0.3 to
// 1.25, else 3) and the LF coded in a frame of its own from 4.5.
bool header_matches(int step, const jxl_quantizer *q)
{
    uint32_t epf = step < 14 ? 0 : step < 30 ? 1 : step < 80 ? 2 : 3;
    uint32_t x_qm = step >= 6 && step < 26 ? 2 : 3;
    bool lf_frame = step >= 90;
    return q->epf_iters == epf && q->x_qm_scale == x_qm && q->lf_frame == lf_frame;
}

// Distances of 0.01 to 25 in steps of 0.01 (cjxl's quality settings give
// such distances) whose scale bound is the file's scale: the distance
// itself, barring a picture whose own scale falls exactly on another's
// bound. Where one step of 0.05 is among several, it is taken.
float pinned_distance(const jxl_quantizer *q)
{
    float found = 0;
    int count = 0;
    int on_grid = 0;
    float grid_found = 0;
    for (int hundredths = 1; hundredths <= 2500; hundredths++) {
        float distance = static_cast<float>(hundredths) / 100.0f;
        float lf_quant = lf_quant_of(distance);
        if (scale_bound_of(lf_quant) == static_cast<int>(q->global_scale) && quant_lf_matches(lf_quant, q)) {
            found = distance;
            count++;
            if (hundredths % 5 == 0) {
                grid_found = distance;
                on_grid++;
            }
        }
    }
    return count == 1 ? found : on_grid == 1 ? grid_found : 0;
}

} // namespace

float jxl_lossy_distance(const unsigned char *decoded, uint32_t width, uint32_t height, uint32_t depth,
                         size_t sample_bytes, const JxlBasicInfo *info, const JxlColorEncoding *color,
                         const jxl_quantizer *quantizer)
{
    // The steps the codestream allows: those whose header fields it has,
    // and where its scale is below the bound, whose LF quantizer gives it.
    bool allowed[last_step + 1] = {};
    int allowed_count = 0;
    if (quantizer != nullptr) {
        if (quantizer->has_scale) {
            float pinned = pinned_distance(quantizer);
            if (pinned > 0) {
                return pinned;
            }
        }
        for (int step = first_step + 1; step < last_step; step++) {
            float lf_quant = lf_quant_of(static_cast<float>(step) / steps_per_unit);
            allowed[step] = header_matches(step, quantizer) &&
                            (!quantizer->has_scale ||
                             (static_cast<int>(quantizer->global_scale) < scale_bound_of(lf_quant) &&
                              quant_lf_matches(lf_quant, quantizer)));
            allowed_count += allowed[step] ? 1 : 0;
        }
    }
    // Nothing allowed (a file of another encoder, or no quantizer read):
    // every step.
    if (allowed_count == 0) {
        for (int step = first_step + 1; step < last_step; step++) {
            allowed[step] = true;
        }
        allowed_count = last_step - first_step - 1;
    }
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
    // same picture and the sieve is the answer; where few steps are allowed,
    // they go to the large mosaic without one.
    bool same = s->crops[0].width == s->crops[1].width && s->crops[0].height == s->crops[1].height;
    bool sieved = same || allowed_count > few_steps;
    size_t sieve = same ? 0 : 1;
    int candidates[last_step + 1];
    int candidate_count = 0;
    if (sieved) {
        s->trial_count = 0;
        for (int step = first_step; step <= last_step; step++) {
            if (allowed[step] || (step > first_step && allowed[step - 1]) || (step < last_step && allowed[step + 1])) {
                s->trials[s->trial_count++] = {sieve, step};
            }
        }
        quiet_stderr q = jxl_quiet_begin();
        run_trials(s);
        jxl_quiet_end(q);
        for (int step = first_step + 1; step < last_step; step++) {
            double dip = dip_at(s->errors[sieve], step);
            if (!allowed[step] || dip >= 2) {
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
    } else {
        for (int step = first_step + 1; step < last_step; step++) {
            if (allowed[step]) {
                candidates[candidate_count++] = step;
            }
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
        quiet_stderr q = jxl_quiet_begin();
        run_trials(s);
        jxl_quiet_end(q);
    }
    float best = 1.0f; // cjxl's default, where libjxl fails throughout
    double best_dip = 2;
    for (int i = 0; i < candidate_count; i++) {
        double dip = dip_at(s->errors[0], candidates[i]);
        if (dip < best_dip) {
            best_dip = dip;
            best = static_cast<float>(candidates[i]) / steps_per_unit;
        }
    }
    for (size_t k = 0; k < crops_max; k++) {
        std::free(s->crops[k].samples);
    }
    delete s;
    return best;
}

} // namespace tessel_internal
