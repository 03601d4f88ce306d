// The distance a lossy JPEG XL frame was made at. libjxl stores none; but
// coding the decoded samples again at exactly that distance gives them back
// nearly unchanged, while a distance a step off changes them as much as its
// neighbours do: so a part of the picture is coded again at the distances
// people give, and the one whose error dips furthest below its neighbours'
// is the input's. (A smaller distance changes them less still, so the
// least error alone would say nothing.)
#include "tessel/formats/jxl/codec.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <jxl/decode.h>
#include <jxl/encode.h>
#include <jxl/thread_parallel_runner.h>

namespace tessel_internal {

namespace {

// The part coded again: a group of 256 from the middle of the picture, so
// that its blocks fall where they fall in the whole. By measurement on
// photographs a group shows the dip as well as 512 x 512 or the whole.
constexpr uint32_t crop_side = 256;
// cjxl's steps of 0.05, from 0.1 to 6, the last two only as neighbours.
constexpr int first_step = 1;
constexpr int last_step = 121;
constexpr float step_size = 0.05f;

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
double error_at(const crop *c, float distance, void *runner)
{
    JxlEncoder *enc = JxlEncoderCreate(nullptr);
    if (enc == nullptr) {
        return -1;
    }
    JxlEncoderSetParallelRunner(enc, JxlThreadParallelRunner, runner);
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
         JxlDecoderSetParallelRunner(dec, JxlThreadParallelRunner, runner) == JXL_DEC_SUCCESS &&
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

}  // namespace

float jxl_lossy_distance(const unsigned char *decoded, uint32_t width, uint32_t height, uint32_t depth,
                         size_t sample_bytes, const JxlBasicInfo *info, const JxlColorEncoding *color, void *runner)
{
    crop c = {info,  color, nullptr, width < crop_side ? width : crop_side, height < crop_side ? height : crop_side,
              depth, sample_bytes};
    uint32_t x0 = (width - c.width) / 2 / 256 * 256;
    uint32_t y0 = (height - c.height) / 2 / 256 * 256;
    size_t row = static_cast<size_t>(c.width) * depth * sample_bytes;
    size_t stride = static_cast<size_t>(width) * depth * sample_bytes;
    c.samples = static_cast<unsigned char *>(std::malloc(row * c.height));
    if (c.samples == nullptr) {
        img_error("Out of memory for the JPEG XL output");
    }
    for (uint32_t y = 0; y < c.height; y++) {
        std::memcpy(c.samples + row * y, decoded + stride * (y0 + y) + static_cast<size_t>(x0) * depth * sample_bytes,
                    row);
    }
    double errors[last_step + 1];
    for (int step = first_step; step <= last_step; step++) {
        errors[step] = error_at(&c, static_cast<float>(step) * step_size, runner);
    }
    float best = 1.0f;  // cjxl's default, where libjxl fails throughout
    double best_dip = 2;
    for (int step = first_step + 1; step < last_step; step++) {
        double neighbour = errors[step - 1] < errors[step + 1] ? errors[step - 1] : errors[step + 1];
        if (errors[step] < 0 || errors[step - 1] < 0 || errors[step + 1] < 0) {
            continue;
        }
        // An unchanged crop dips to nothing: a distance a lossless-looking re-encode holds.
        double dip = neighbour > 0 ? errors[step] / neighbour : 1;
        if (dip < best_dip) {
            best_dip = dip;
            best = static_cast<float>(step) * step_size;
        }
    }
    std::free(c.samples);
    return best;
}

}  // namespace tessel_internal
