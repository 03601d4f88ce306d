// The distance a lossy JPEG XL frame was made at. libjxl stores none; but
// coding the decoded samples again at exactly that distance gives them back
// nearly unchanged, and a distance a step off loses several dB: so a part
// of the picture is coded again at the distances people give, and the one
// that changes it least is the input's.
#include "tessel/formats/jxl/codec.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <jxl/decode.h>
#include <jxl/encode.h>
#include <jxl/thread_parallel_runner.h>

namespace tessel_internal {

namespace {

// The part coded again: groups of 256 from the middle of the picture, so
// that the blocks and their groups fall where they fall in the whole.
constexpr uint32_t crop_side = 512;

struct crop {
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
    JxlBasicInfo info;
    JxlEncoderInitBasicInfo(&info);
    info.xsize = c->width;
    info.ysize = c->height;
    info.bits_per_sample = c->sample_bytes == 1 ? 8 : 16;
    info.num_color_channels = c->depth >= 3 ? 3 : 1;
    info.num_extra_channels = c->depth % 2 == 0 ? 1 : 0;
    info.alpha_bits = c->depth % 2 == 0 ? info.bits_per_sample : 0;
    info.uses_original_profile = JXL_FALSE;
    JxlColorEncoding color;
    JxlColorEncodingSetToSRGB(&color, info.num_color_channels == 1);
    JxlPixelFormat format = {c->depth, c->sample_bytes == 1 ? JXL_TYPE_UINT8 : JXL_TYPE_UINT16, JXL_NATIVE_ENDIAN, 0};
    size_t bytes = static_cast<size_t>(c->width) * c->height * c->depth * c->sample_bytes;
    JxlEncoderFrameSettings *settings = nullptr;
    bool ok = JxlEncoderSetBasicInfo(enc, &info) == JXL_ENC_SUCCESS &&
              JxlEncoderSetColorEncoding(enc, &color) == JXL_ENC_SUCCESS &&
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
                         size_t sample_bytes, void *runner)
{
    crop c = {nullptr, width < crop_side ? width : crop_side, height < crop_side ? height : crop_side, depth,
              sample_bytes};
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
    // The distances people give: cjxl's steps of 0.05, from 0.1 to 6.
    float best = 1.0f;
    double best_error = -1;
    for (int step = 2; step <= 120; step++) {
        float distance = static_cast<float>(step) * 0.05f;
        double error = error_at(&c, distance, runner);
        if (error >= 0 && (best_error < 0 || error < best_error)) {
            best = distance;
            best_error = error;
        }
    }
    std::free(c.samples);
    return best;
}

}  // namespace tessel_internal
