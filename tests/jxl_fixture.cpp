// JPEG XL test images made and read with libjxl's own encoder and decoder.
#include "jxl_fixture.h"

#include <cmath>
#include <cstring>
#include <jxl/decode.h>
#include <jxl/encode.h>
#include <stdexcept>

namespace jxl_fixture {

namespace {

// Derives a sample purely from its position, channel and frame number, with no stored state, so
// equal arguments give equal samples. The result stays within 0..max.
uint32_t sample_at(uint32_t x, uint32_t y, uint32_t c, uint32_t frame, uint32_t w, uint32_t h, uint32_t max,
                   double amount)
{
    // Gradients, ripples and an edge, as a photograph's regions are.
    double smooth = (x * 3.0 + y * 2.0 + c * 40.0 + frame * 17.0) / (w * 3.0 + h * 2.0 + 200.0) +
                    0.08 * std::sin(x * 0.11 + c) * std::cos(y * 0.07);
    // The step lies right of the middle: at w = 40 the first raised column is x = 21.
    double edge = x > w / 2 ? 0.2 : 0.0;
    // The unsigned products wrap, which is well defined. The remainder gives 0 to 0.999, so with
    // amount 0.05 and max 255 the noise adds at most about 12.7 levels.
    uint32_t hash = (x * 73856093u) ^ (y * 19349663u) ^ (c * 83492791u) ^ (frame * 2654435761u);
    double noise = static_cast<double>(hash % 1000) / 1000.0 * amount;
    double v = (smooth * 0.7 + edge + noise) * max;
    // Clamping comes before the cast because the ripple can push v below 0 and a high frame number
    // can push it above max; converting an out-of-range double to an unsigned integer is
    // undefined.
    return v > max ? max : v < 0 ? 0 : static_cast<uint32_t>(v);
}

void check(bool ok, const char *what)
{
    if (!ok) {
        throw std::runtime_error(std::string("jxl fixture: ") + what);
    }
}

// Collects the encoder's whole output in a buffer that doubles whenever it fills. Both callers
// close the encoder's input first, so that success means the stream is finished.
std::string drain(JxlEncoder *enc)
{
    std::string out(1 << 16, '\0');
    size_t used = 0;
    for (;;) {
        // The pointer is taken afresh on each pass, since the resize below may move the string's
        // storage.
        uint8_t *next = reinterpret_cast<uint8_t *>(&out[used]);
        size_t avail = out.size() - used;
        JxlEncoderStatus status = JxlEncoderProcessOutput(enc, &next, &avail);
        // avail now holds the bytes left unwritten. If the first 65536 are all filled, used
        // becomes 65536, the buffer grows to 131072 and writing resumes at byte 65536.
        used = out.size() - avail;
        if (status == JXL_ENC_SUCCESS) {
            out.resize(used);
            return out;
        }
        check(status == JXL_ENC_NEED_MORE_OUTPUT, "encoding failed");
        out.resize(out.size() * 2);
    }
}

// The caller must make sure that four bytes exist at this position. Each one passes through
// uint8_t because a signed char of 0x80 or more would spread its sign over the higher bits. Bytes
// 00 00 00 0C give 12.
uint32_t be32(const std::string &s, size_t at)
{
    return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 8 | static_cast<uint8_t>(s[at + 3]);
}

} // namespace

// Sets up the encoder in a fixed order: basic info, extra channels, color, container and boxes,
// then the frames, and only then closes the input and drains it. A failed step throws through
// check.
std::string make(const recipe &r)
{
    JxlEncoder *enc = JxlEncoderCreate(nullptr);
    JxlBasicInfo info;
    JxlEncoderInitBasicInfo(&info);
    info.xsize = r.width;
    info.ysize = r.height;
    info.bits_per_sample = r.float_samples ? 32 : r.bits;
    info.exponent_bits_per_sample = r.float_samples ? 8 : 0;
    info.num_color_channels = r.colors;
    // Alpha, when present, is extra channel 0 and the depth channel follows it, which is why the
    // depth calls use index 1 with alpha and 0 without.
    info.num_extra_channels = (r.alpha ? 1 : 0) + (r.depth_channel ? 1 : 0);
    info.alpha_bits = r.alpha ? info.bits_per_sample : 0;
    info.alpha_exponent_bits = r.alpha ? info.exponent_bits_per_sample : 0;
    // Lossless coding has to keep the samples in their original color space; lossy coding lets
    // libjxl convert them to its own.
    info.uses_original_profile = r.distance == 0 ? JXL_TRUE : JXL_FALSE;
    info.orientation = r.orientation;
    if (!r.frames.empty()) {
        info.have_animation = JXL_TRUE;
        // A tick is 1/100 second, so a frame duration of 10 lasts 100 ms.
        info.animation.tps_numerator = 100;
        info.animation.tps_denominator = 1;
        info.animation.num_loops = r.loops;
    }
    check(JxlEncoderSetBasicInfo(enc, &info) == JXL_ENC_SUCCESS, "basic info");
    if (r.depth_channel) {
        JxlExtraChannelInfo depth;
        JxlEncoderInitExtraChannelInfo(JXL_CHANNEL_DEPTH, &depth);
        depth.bits_per_sample = r.bits;
        check(JxlEncoderSetExtraChannelInfo(enc, r.alpha ? 1 : 0, &depth) == JXL_ENC_SUCCESS, "depth channel");
        check(JxlEncoderSetExtraChannelName(enc, r.alpha ? 1 : 0, "depth", 5) == JXL_ENC_SUCCESS, "depth name");
    }
    JxlColorEncoding color;
    JxlColorEncodingSetToSRGB(&color, r.colors == 1);
    check(JxlEncoderSetColorEncoding(enc, &color) == JXL_ENC_SUCCESS, "color");
    // Metadata boxes exist only in the container format, so asking for boxes turns it on as well.
    if (r.container || !r.boxes.empty()) {
        check(JxlEncoderUseContainer(enc, JXL_TRUE) == JXL_ENC_SUCCESS, "container");
    }
    if (!r.boxes.empty()) {
        check(JxlEncoderUseBoxes(enc) == JXL_ENC_SUCCESS, "boxes");
        for (const box &b : r.boxes) {
            check(JxlEncoderAddBox(enc, b.type.c_str(), reinterpret_cast<const uint8_t *>(b.contents.data()),
                                   b.contents.size(), b.compressed) == JXL_ENC_SUCCESS,
                  "a box");
        }
        // Box input ends here, before the first frame is added; frame input stays open until the
        // end of the function.
        JxlEncoderCloseBoxes(enc);
    }
    std::vector<frame_recipe> frames = r.frames;
    if (frames.empty()) {
        // A still picture becomes one frame covering the canvas. Later tests look at r.frames and
        // not at this copy, so the still gets no animation header.
        frames.push_back({r.width, r.height});
    }
    // Counts the interleaved channels, colors plus alpha. The depth channel is not among them; it
    // travels in a plane of its own.
    uint32_t depth = r.colors + (r.alpha ? 1 : 0);
    // Float samples are also made in 255 steps, then divided by max to land in 0..1.
    uint32_t max = r.float_samples ? 255 : (1u << r.bits) - 1;
    for (size_t k = 0; k < frames.size(); k++) {
        const frame_recipe &f = frames[k];
        JxlEncoderFrameSettings *settings = JxlEncoderFrameSettingsCreate(enc, nullptr);
        if (r.distance == 0) {
            check(JxlEncoderSetFrameLossless(settings, JXL_TRUE) == JXL_ENC_SUCCESS, "lossless");
        } else {
            check(JxlEncoderSetFrameDistance(settings, r.distance) == JXL_ENC_SUCCESS, "distance");
        }
        JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_EFFORT, r.distance == 0 ? r.effort : 7);
        if (!r.frames.empty()) {
            JxlFrameHeader header;
            JxlEncoderInitFrameHeader(&header);
            header.duration = f.duration;
            // A frame is a crop as soon as its offset or size differs from the canvas: 10 x 6 at
            // (7, 5) on 40 x 28 is one.
            header.layer_info.have_crop = f.x != 0 || f.y != 0 || f.width != r.width || f.height != r.height;
            header.layer_info.crop_x0 = f.x;
            header.layer_info.crop_y0 = f.y;
            header.layer_info.xsize = f.width;
            header.layer_info.ysize = f.height;
            header.layer_info.blend_info.blendmode = f.blend;
            check(JxlEncoderSetFrameHeader(settings, &header) == JXL_ENC_SUCCESS, "frame header");
            if (!f.name.empty()) {
                check(JxlEncoderSetFrameName(settings, f.name.c_str()) == JXL_ENC_SUCCESS, "frame name");
            }
        }
        size_t n = static_cast<size_t>(f.width) * f.height;
        std::vector<uint16_t> wide(n * depth);
        std::vector<float> floats(n * depth);
        std::vector<uint16_t> plane(n);
        for (uint32_t y = 0; y < f.height; y++) {
            for (uint32_t x = 0; x < f.width; x++) {
                for (uint32_t c = 0; c < depth; c++) {
                    uint32_t v = sample_at(x, y, c, static_cast<uint32_t>(k), f.width, f.height, max, r.noise);
                    size_t i = (static_cast<size_t>(y) * f.width + x) * depth + c;
                    // Stretches the sample to the full 16-bit range that the pixel format implies.
                    // At 8 bits, 128 becomes 128 * 65535 / 255 = 32896, which decode turns back
                    // into 128.
                    wide[i] = static_cast<uint16_t>(std::lround(v * 65535.0 / max));
                    floats[i] = static_cast<float>(v) / max;
                }
                // A ramp that wraps at max + 1: at 8 bits, x = 39 and y = 0 give 273 % 256 = 17,
                // stored as 4369.
                plane[static_cast<size_t>(y) * f.width + x] =
                    static_cast<uint16_t>(std::lround((x * 7 + y * 5) % (max + 1) * 65535.0 / max));
            }
        }
        JxlPixelFormat format = {depth, r.float_samples ? JXL_TYPE_FLOAT : JXL_TYPE_UINT16, JXL_NATIVE_ENDIAN, 0};
        const void *pixels = r.float_samples ? static_cast<const void *>(floats.data()) : wide.data();
        size_t bytes = r.float_samples ? floats.size() * 4 : wide.size() * 2;
        check(JxlEncoderAddImageFrame(settings, &format, pixels, bytes) == JXL_ENC_SUCCESS, "frame");
        if (r.depth_channel) {
            JxlPixelFormat one = {1, JXL_TYPE_UINT16, JXL_NATIVE_ENDIAN, 0};
            // Attaches the plane to the frame just added. Alpha needs no such call, as it is
            // interleaved with the colors.
            check(JxlEncoderSetExtraChannelBuffer(settings, &one, plane.data(), plane.size() * 2, r.alpha ? 1 : 0) ==
                      JXL_ENC_SUCCESS,
                  "depth plane");
        }
    }
    JxlEncoderCloseInput(enc);
    std::string out = drain(enc);
    JxlEncoderDestroy(enc);
    return out;
}

std::string recompress(const std::string &jpeg)
{
    JxlEncoder *enc = JxlEncoderCreate(nullptr);
    // Must precede the frame, so that the data for rebuilding the JPEG is stored; decode
    // recognizes it by its jbrd box. Size and color come from the JPEG itself, hence no basic info
    // is set.
    check(JxlEncoderStoreJPEGMetadata(enc, JXL_TRUE) == JXL_ENC_SUCCESS, "JPEG metadata");
    JxlEncoderFrameSettings *settings = JxlEncoderFrameSettingsCreate(enc, nullptr);
    check(JxlEncoderAddJPEGFrame(settings, reinterpret_cast<const uint8_t *>(jpeg.data()), jpeg.size()) ==
              JXL_ENC_SUCCESS,
          "JPEG frame");
    JxlEncoderCloseInput(enc);
    std::string out = drain(enc);
    JxlEncoderDestroy(enc);
    return out;
}

// Works in two passes: it walks the container's boxes by hand, then runs libjxl's decoder over the
// same bytes. A bare codestream skips the walk and leaves both box lists empty.
decoded decode(const std::string &file)
{
    decoded d;
    if (file.size() > 12 && file.compare(4, 4, "JXL ") == 0) {
        for (size_t at = 0; at + 8 <= file.size();) {
            uint64_t size = be32(file, at);
            // A size of 0 means that the box runs to the end of the file. The check below refuses
            // sizes under 8, including 1, the mark of a 64-bit length, and so also guarantees that
            // the loop advances.
            size = size == 0 ? file.size() - at : size;
            check(size >= 8 && size <= file.size() - at, "box size");
            std::string type = file.substr(at + 4, 4);
            d.box_types.push_back(type);
            if (type != "JXL " && type != "ftyp" && type != "jxlc" && type != "jxlp" && type != "jbrd" &&
                type != "jxll") {
                d.boxes.push_back(file.substr(at, size));
            }
            at += size;
        }
    }
    bool jpeg = false;
    for (const std::string &t : d.box_types) {
        jpeg = jpeg || t == "jbrd";
    }
    JxlDecoder *dec = JxlDecoderCreate(nullptr);
    // JPEG reconstruction is requested only if a jbrd box was seen; the full-image event then ends
    // the JPEG bytes instead of delivering pixels.
    int events = JXL_DEC_BASIC_INFO | JXL_DEC_FRAME | JXL_DEC_FULL_IMAGE | (jpeg ? JXL_DEC_JPEG_RECONSTRUCTION : 0);
    check(JxlDecoderSubscribeEvents(dec, events) == JXL_DEC_SUCCESS, "events");
    JxlDecoderSetKeepOrientation(dec, JXL_TRUE);
    // Without coalescing, each frame arrives at its own size and is not blended onto the canvas.
    JxlDecoderSetCoalescing(dec, JXL_FALSE);
    JxlDecoderSetInput(dec, reinterpret_cast<const uint8_t *>(file.data()), file.size());
    JxlDecoderCloseInput(dec);
    std::vector<uint16_t> wide;
    std::vector<uint16_t> plane;
    std::string jpeg_buffer;
    uint32_t depth = 0;
    int32_t depth_index = -1;
    for (;;) {
        JxlDecoderStatus status = JxlDecoderProcessInput(dec);
        if (status == JXL_DEC_SUCCESS) {
            break;
        }
        // The whole input was handed over and closed, so a request for more means that the file is
        // cut short.
        check(status != JXL_DEC_ERROR && status != JXL_DEC_NEED_MORE_INPUT, "decoding failed");
        if (status == JXL_DEC_BASIC_INFO) {
            JxlDecoderGetBasicInfo(dec, &d.info);
            // The basic info event comes before any frame, so depth and depth_index are set by the
            // time the buffers are sized.
            depth = d.info.num_color_channels + (d.info.alpha_bits > 0 ? 1 : 0);
            for (uint32_t i = 0; i < d.info.num_extra_channels; i++) {
                JxlExtraChannelInfo e;
                JxlDecoderGetExtraChannelInfo(dec, i, &e);
                depth_index = e.type == JXL_CHANNEL_DEPTH ? static_cast<int32_t>(i) : depth_index;
            }
        } else if (status == JXL_DEC_FRAME) {
            d.frames.emplace_back();
            JxlDecoderGetFrameHeader(dec, &d.frames.back().header);
            // name_length leaves out the terminating zero, hence the extra byte.
            std::vector<char> name(d.frames.back().header.name_length + 1);
            JxlDecoderGetFrameName(dec, name.data(), name.size());
            d.frames.back().name = name.data();
        } else if (status == JXL_DEC_JPEG_RECONSTRUCTION || status == JXL_DEC_JPEG_NEED_MORE_OUTPUT) {
            size_t used = jpeg_buffer.size();
            if (status == JXL_DEC_JPEG_NEED_MORE_OUTPUT) {
                // The release returns the unused bytes at the buffer's end. With 1048576 bytes and
                // 10 unused, writing resumes at 1048566. It also has to come before the resize,
                // which may move the storage.
                used -= JxlDecoderReleaseJPEGBuffer(dec);
            }
            jpeg_buffer.resize(used + (1 << 20));
            JxlDecoderSetJPEGBuffer(dec, reinterpret_cast<uint8_t *>(&jpeg_buffer[used]), 1 << 20);
            jpeg_buffer.resize(used + (1 << 20));
            // A placeholder that tells the full-image branch a JPEG is being rebuilt; the real
            // bytes replace it there.
            d.jpeg = "pending";
        } else if (status == JXL_DEC_NEED_IMAGE_OUT_BUFFER) {
            JxlPixelFormat format = {depth, JXL_TYPE_UINT16, JXL_NATIVE_ENDIAN, 0};
            size_t size = 0;
            JxlDecoderImageOutBufferSize(dec, &format, &size);
            // libjxl gives the size in bytes, and each sample takes two.
            wide.assign(size / 2, 0);
            JxlDecoderSetImageOutBuffer(dec, &format, wide.data(), size);
            if (depth_index >= 0) {
                JxlPixelFormat one = {1, JXL_TYPE_UINT16, JXL_NATIVE_ENDIAN, 0};
                JxlDecoderExtraChannelBufferSize(dec, &one, &size, static_cast<uint32_t>(depth_index));
                plane.assign(size / 2, 0);
                JxlDecoderSetExtraChannelBuffer(dec, &one, plane.data(), size, static_cast<uint32_t>(depth_index));
            }
        } else if (status == JXL_DEC_FULL_IMAGE) {
            if (!d.jpeg.empty()) {
                size_t left = JxlDecoderReleaseJPEGBuffer(dec);
                jpeg_buffer.resize(jpeg_buffer.size() - left);
                d.jpeg = jpeg_buffer;
                continue;
            }
            uint32_t max = (1u << d.info.bits_per_sample) - 1;
            for (uint16_t v : wide) {
                // Undoes make's scaling, and adding 32767 rounds to the nearest level: (32896 *
                // 255 + 32767) / 65535 = 128. The 64-bit product leaves room for depths above 16
                // bits.
                d.frames.back().samples.push_back(static_cast<uint32_t>((v * uint64_t{max} + 32767) / 65535));
            }
            // The plane is scaled by the color samples' maximum, which matches make, where both
            // use r.bits for integer samples. With no depth channel it is empty and nothing is
            // added.
            for (uint16_t v : plane) {
                d.frames.back().depth.push_back(static_cast<uint32_t>((v * uint64_t{max} + 32767) / 65535));
            }
        }
    }
    JxlDecoderDestroy(dec);
    return d;
}

} // namespace jxl_fixture
