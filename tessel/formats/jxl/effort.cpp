// The effort a lossless frame is coded at. libjxl 0.7 codes 20 megapixels
// losslessly in about a second at effort 3 (a fixed tree) and in about three
// at effort 4 (trees learnt, mostly on one thread), 10 to 35 % smaller. A
// file made at a low effort comes back within its own size at effort 3; one
// made at cjxl's default 7 does on some pictures and not on others. So a
// mosaic of the frame's groups, taken evenly across it, is coded at effort 3
// first: its bytes a pixel, against the input's, tell whether effort 3 is
// enough for the whole.
#include "tessel/formats/jxl/codec.h"

#include <cstdlib>
#include <cstring>
#include <jxl/encode.h>
#include <jxl/thread_parallel_runner.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace tessel_internal {

namespace {

// 8 x 8 tiles of 128 x 128 (a megapixel at most), coded in groups of 128
// so that each tile is a group of its own, a row of tiles an encoder (below).
// By measurement on twelve photographs and the 20-megapixel picture, each as
// it is and times 1.2, its bytes a pixel came within -4.5 to +5.9 % of the
// whole's at effort 3.
constexpr uint32_t tile = 128;
constexpr uint32_t tiles_side = 8;
// Effort 3 where the mosaic says at most this times the input's bytes a
// pixel: the goal is 1.2, and the mosaic's largest error below the whole's
// would make this 1.17.
constexpr double effort3_within = 1.12;

// Along one side: how many tiles, and where the source of tile i starts.
// A side of no more than the mosaic's is taken whole.
struct tiling {
    uint32_t count;
    uint32_t size; // of each tile; the whole side where it is taken whole
    uint32_t full; // whole tiles the side holds
};

tiling tiling_of(uint32_t side)
{
    if (side <= tile * tiles_side) {
        return {1, side, 1};
    }
    return {tiles_side, tile, side / tile};
}

uint32_t tile_start(const tiling *t, uint32_t i)
{
    if (t->count == 1) {
        return 0;
    }
    // Each tile from the middle of its share of the side.
    uint64_t index = (uint64_t{2} * i + 1) * t->full / (uint64_t{2} * t->count);
    return static_cast<uint32_t>(index) * tile;
}

// A band of the mosaic coded at effort 3, on libjxl's pool where there is
// a runner, else on the calling thread alone: its size in bytes, or 0
// where libjxl failed.
size_t coded_size(const unsigned char *mosaic, uint32_t width, uint32_t height, uint32_t depth, size_t sample_bytes,
                  const JxlBasicInfo *input, void *runner)
{
    JxlEncoder *enc = JxlEncoderCreate(nullptr);
    if (enc == nullptr) {
        return 0;
    }
    if (runner != nullptr && JxlEncoderSetParallelRunner(enc, JxlThreadParallelRunner, runner) != JXL_ENC_SUCCESS) {
        JxlEncoderDestroy(enc);
        return 0;
    }
    JxlBasicInfo info = *input;
    info.xsize = width;
    info.ysize = height;
    info.have_preview = JXL_FALSE;
    info.have_animation = JXL_FALSE;
    info.orientation = JXL_ORIENT_IDENTITY;
    info.num_extra_channels = depth % 2 == 0 ? 1 : 0;
    info.uses_original_profile = JXL_TRUE;
    // The color space does not change how lossless samples are coded.
    JxlColorEncoding color;
    JxlColorEncodingSetToSRGB(&color, depth < 3 ? JXL_TRUE : JXL_FALSE);
    JxlPixelFormat format = {depth, sample_bytes == 1 ? JXL_TYPE_UINT8 : JXL_TYPE_UINT16, JXL_NATIVE_ENDIAN, 0};
    JxlEncoderFrameSettings *settings = nullptr;
    bool ok = JxlEncoderSetBasicInfo(enc, &info) == JXL_ENC_SUCCESS &&
              JxlEncoderSetColorEncoding(enc, &color) == JXL_ENC_SUCCESS &&
              (settings = JxlEncoderFrameSettingsCreate(enc, nullptr)) != nullptr &&
              JxlEncoderSetFrameLossless(settings, JXL_TRUE) == JXL_ENC_SUCCESS &&
              JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_EFFORT, 3) == JXL_ENC_SUCCESS &&
              JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_MODULAR_GROUP_SIZE, 0) ==
                  JXL_ENC_SUCCESS &&
              JxlEncoderAddImageFrame(settings, &format, mosaic,
                                      static_cast<size_t>(width) * height * depth * sample_bytes) == JXL_ENC_SUCCESS;
    JxlEncoderCloseInput(enc);
    // Only the count is wanted: the bytes go through one buffer again and again.
    unsigned char buffer[1 << 16];
    size_t size = 0;
    while (ok) {
        uint8_t *next = buffer;
        size_t avail = sizeof buffer;
        JxlEncoderStatus status = JxlEncoderProcessOutput(enc, &next, &avail);
        size += sizeof buffer - avail;
        if (status != JXL_ENC_NEED_MORE_OUTPUT) {
            ok = status == JXL_ENC_SUCCESS;
            break;
        }
    }
    JxlEncoderDestroy(enc);
    return ok ? size : 0;
}

// The mosaic is coded as bands of a row of tiles each, every band by an
// encoder of its own on one thread of libjxl's pool (the reader's, whose
// threads' heaps libjxl's encoder of the frame reuses next): one encoder of
// the whole mosaic on the pool took 37 ms on 15 cores, most of it in the
// stages libjxl runs on one thread; eight side by side take 18 ms, and came
// within -4.5 to +5.9 % where the one encoder came within -4.6 to +6.6 %.
struct band {
    const unsigned char *samples;
    uint32_t width;
    uint32_t height;
    uint32_t depth;
    size_t sample_bytes;
    const JxlBasicInfo *info;
    size_t bytes;
};

int no_init(void *, size_t)
{
    return 0;
}

void code_band(void *bands, uint32_t i, size_t)
{
    band *b = static_cast<band *>(bands) + i;
    b->bytes = coded_size(b->samples, b->width, b->height, b->depth, b->sample_bytes, b->info, nullptr);
}

// The bytes of the mosaic's bands together, or 0 where one failed.
size_t coded_bands(const unsigned char *mosaic, uint32_t width, uint32_t height, uint32_t depth, size_t sample_bytes,
                   const JxlBasicInfo *info, void *runner)
{
    uint32_t count = (height + tile - 1) / tile;
    if (count <= 1) {
        // A frame of one band (an animation's, as a rule) gains nothing from
        // it, and its encoder on the pool held 3 MiB less at the peak of 200
        // frames of 160 x 120.
        return coded_size(mosaic, width, height, depth, sample_bytes, info, runner);
    }
    band bands[tiles_side];
    count = count > tiles_side ? tiles_side : count;
    size_t row = static_cast<size_t>(width) * depth * sample_bytes;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t top = i * tile;
        bands[i] = {mosaic + top * row, width, i + 1 == count ? height - top : tile, depth, sample_bytes, info, 0};
    }
    if (JxlThreadParallelRunner(runner, bands, no_init, code_band, 0, count) != 0) {
        return 0;
    }
    size_t bytes = 0;
    for (uint32_t i = 0; i < count; i++) {
        if (bands[i].bytes == 0) {
            return 0;
        }
        bytes += bands[i].bytes;
    }
    return bytes;
}

// Effort 4's trees are learnt from 0.3 % of the samples (on 20 megapixels
// 1 % cost 0.2 s more for 0.2 % fewer bytes), but from no fewer than 16384
// pixels': from 0.3 %, a 256 x 200 picture came out larger than at effort
// 3. A floor of 65536 made photographs of 4 megapixels 0.7 to 1.1 % smaller
// for 3 to 8 % more time.
constexpr double tree_percent = 0.3;
constexpr double tree_pixels_min = 16384;

} // namespace

float jxl_lossless_tree_percent(uint32_t width, uint32_t height)
{
    double pixels = static_cast<double>(width) * height;
    double least = pixels > 0 ? 100 * tree_pixels_min / pixels : 100;
    double percent = least > tree_percent ? least : tree_percent;
    return static_cast<float>(percent < 100 ? percent : 100);
}

int jxl_lossless_effort(const unsigned char *samples, uint32_t width, uint32_t height, uint32_t depth,
                        size_t sample_bytes, const JxlBasicInfo *info, double input_bytes_per_pixel, void *runner)
{
    if (input_bytes_per_pixel <= 0 || width == 0 || height == 0) {
        return 4;
    }
    tiling across = tiling_of(width);
    tiling down = tiling_of(height);
    uint32_t mw = across.count * across.size;
    uint32_t mh = down.count * down.size;
    size_t pixel = static_cast<size_t>(depth) * sample_bytes;
    unsigned char *mosaic = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(mw) * mh * pixel));
    if (mosaic == nullptr) {
        return 4; // the mosaic is only advice
    }
    for (uint32_t ty = 0; ty < down.count; ty++) {
        uint32_t sy = tile_start(&down, ty);
        for (uint32_t y = 0; y < down.size; y++) {
            for (uint32_t tx = 0; tx < across.count; tx++) {
                uint32_t sx = tile_start(&across, tx);
                std::memcpy(mosaic + ((static_cast<size_t>(ty) * down.size + y) * mw + tx * across.size) * pixel,
                            samples + ((static_cast<size_t>(sy) + y) * width + sx) * pixel, across.size * pixel);
            }
        }
    }
    quiet_stderr q = jxl_quiet_begin();
    size_t bytes = coded_bands(mosaic, mw, mh, depth, sample_bytes, info, runner);
    // What the bands' encoders held stays in the pool's heaps otherwise,
    // beside what the encoder of the frame takes next: on a 2.5-megapixel
    // photograph 23 MiB more at the peak.
#ifdef __GLIBC__
    malloc_trim(0);
#endif
    jxl_quiet_end(q);
    std::free(mosaic);
    if (bytes == 0) {
        return 4;
    }
    double predicted = static_cast<double>(bytes) / (static_cast<double>(mw) * mh);
    return predicted <= effort3_within * input_bytes_per_pixel ? 3 : 4;
}

} // namespace tessel_internal
