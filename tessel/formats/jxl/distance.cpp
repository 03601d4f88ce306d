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
// each quarter found them up to 1.5.
constexpr uint32_t mosaic_side = 4;
// cjxl's steps of 0.05, from 0.1 to 6, the last two only as neighbours.
constexpr int first_step = 1;
constexpr int last_step = 121;
constexpr float step_size = 0.05f;
constexpr size_t crops_max = 1;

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
struct search {
    crop crops[crops_max];
    size_t crop_count;
    double errors[crops_max][last_step + 1];
    std::atomic<size_t> next;
};

void *trial_worker(void *arg)
{
    search *s = static_cast<search *>(arg);
    constexpr size_t steps = last_step - first_step + 1;
    for (size_t job; (job = s->next.fetch_add(1)) < s->crop_count * steps;) {
        size_t k = job / steps;
        int step = first_step + static_cast<int>(job % steps);
        s->errors[k][step] = error_at(&s->crops[k], static_cast<float>(step) * step_size);
    }
    return nullptr;
}

} // namespace

float jxl_lossy_distance(const unsigned char *decoded, uint32_t width, uint32_t height, uint32_t depth,
                         size_t sample_bytes, const JxlBasicInfo *info, const JxlColorEncoding *color)
{
    search *s = new (std::nothrow) search();
    if (s == nullptr) {
        img_error("Out of memory for the JPEG XL output");
    }
    // One mosaic of groups taken evenly across the picture (where it has
    // more than the mosaic holds): its statistics, from which libjxl sets
    // its quantizer's global scale, are the picture's.
    uint32_t groups_x = (width + 255) / 256;
    uint32_t groups_y = (height + 255) / 256;
    uint32_t tiles_x = groups_x < mosaic_side ? groups_x : mosaic_side;
    uint32_t tiles_y = groups_y < mosaic_side ? groups_y : mosaic_side;
    s->crop_count = 1;
    crop *c = &s->crops[0];
    uint32_t mw = tiles_x == groups_x ? width : tiles_x * 256;
    uint32_t mh = tiles_y == groups_y ? height : tiles_y * 256;
    *c = {info, color, nullptr, mw, mh, depth, sample_bytes};
    size_t pixel = static_cast<size_t>(depth) * sample_bytes;
    size_t stride = static_cast<size_t>(width) * pixel;
    c->samples = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(mw) * mh * pixel));
    if (c->samples == nullptr) {
        img_error("Out of memory for the JPEG XL output");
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
    // Each trial is one group, which libjxl codes on one thread: the
    // trials run side by side instead, one a core.
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    size_t workers = cores < 1 ? 1 : cores > 64 ? 64 : static_cast<size_t>(cores);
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
    double errors[last_step + 1];
    for (int step = first_step; step <= last_step; step++) {
        errors[step] = 0;
        for (size_t k = 0; k < s->crop_count; k++) {
            errors[step] = s->errors[k][step] < 0 || errors[step] < 0 ? -1 : errors[step] + s->errors[k][step];
        }
    }
    float best = 1.0f; // cjxl's default, where libjxl fails throughout
    double best_dip = 2;
    for (int step = first_step + 1; step < last_step; step++) {
        double neighbour = errors[step - 1] < errors[step + 1] ? errors[step - 1] : errors[step + 1];
        if (errors[step] < 0 || errors[step - 1] < 0 || errors[step + 1] < 0) {
            continue;
        }
        double dip = neighbour > 0 ? errors[step] / neighbour : 1;
        if (dip < best_dip) {
            best_dip = dip;
            best = static_cast<float>(step) * step_size;
        }
    }
    for (size_t k = 0; k < s->crop_count; k++) {
        std::free(s->crops[k].samples);
    }
    delete s;
    return best;
}

} // namespace tessel_internal
