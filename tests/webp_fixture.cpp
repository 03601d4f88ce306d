/*
 * Makes WebP files from generated frames with libwebp's encoder and mux, and takes files apart
 * again with its demuxer and decoder. make encodes each frame to a bitstream of its own before the
 * mux joins them with the metadata. decode returns the canvas facts, the metadata and each frame's
 * own pixels, without composing them onto the canvas. Separately, base_quantizers has the webpinfo
 * tool examine a temporary copy and returns an empty list where that fails, rather than throwing.
 */
#include "webp_fixture.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <unistd.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

namespace webp_fixture {

namespace {

std::string encode(const frame_recipe &f, unsigned seed)
{
    std::vector<uint8_t> rgba(static_cast<size_t>(f.width) * f.height * 4);
    unsigned noise = seed;
    for (int y = 0; y < f.height; y++) {
        for (int x = 0; x < f.width; x++) {
            for (int c = 0; c < 4; c++) {
                noise = noise * 1103515245u + 12345u;
                // Color stays between 20 and 237: 110 plus or minus 90, up to 30 for the right
                // half and up to 7 of noise. The clamp below therefore matters for alpha.
                double v = 110 + 90 * std::sin(0.1 * x + c + seed) * std::cos(0.07 * y) + (x > f.width / 2 ? 30 : 0) +
                           static_cast<double>(noise >> 29);
                if (c == 3) {
                    // With alpha, the left quarter is fully transparent and the rest grows more
                    // opaque downward. 40 + 2 * y passes 255 at row 108 and is clamped from there
                    // on.
                    v = f.alpha ? (x < f.width / 4 ? 0 : 40 + 2 * y) : 255;
                }
                rgba[(static_cast<size_t>(y) * f.width + x) * 4 + c] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
            }
        }
    }
    WebPConfig config;
    WebPConfigInit(&config);
    config.lossless = f.lossless ? 1 : 0;
    config.quality = static_cast<float>(f.quality);
    // Keeps the color under fully transparent pixels, which the encoder may otherwise change to
    // save space.
    config.exact = 1;
    config.alpha_quality = f.alpha_quality;
    WebPPicture picture;
    WebPPictureInit(&picture);
    picture.width = f.width;
    picture.height = f.height;
    // Must be set before the import, which stores the pixels as ARGB or YUV accordingly. Lossless
    // coding needs ARGB, as YUV would already lose detail.
    picture.use_argb = f.lossless ? 1 : 0;
    WebPPictureImportRGBA(&picture, rgba.data(), f.width * 4);
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    if (!WebPEncode(&config, &picture)) {
        throw std::runtime_error("libwebp could not encode the fixture");
    }
    WebPPictureFree(&picture);
    // The writer owns its buffer, so the bytes are copied out before it is cleared.
    std::string bytes(reinterpret_cast<char *>(writer.mem), writer.size);
    WebPMemoryWriterClear(&writer);
    return bytes;
}

// Only points into s, so the string must live, unchanged, as long as the result is in use.
WebPData data_of(const std::string &s)
{
    return {reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

}  // namespace

std::string make(const std::vector<frame_recipe> &frames, bool animated, int canvas_width, int canvas_height,
                 const std::string &icc, const std::string &exif, const std::string &xmp)
{
    WebPMux *mux = WebPMuxNew();
    std::vector<std::string> bitstreams;
    for (size_t i = 0; i < frames.size(); i++) {
        // Seeds start at 1 and differ by frame, so equal recipes still give different pixels.
        bitstreams.push_back(encode(frames[i], static_cast<unsigned>(i) + 1));
    }
    for (size_t i = 0; i < frames.size(); i++) {
        WebPData image = data_of(bitstreams[i]);
        if (!animated) {
            // Setting an image replaces the one before, so a still file made from several recipes
            // keeps the last.
            WebPMuxSetImage(mux, &image, 1);
            continue;
        }
        WebPMuxFrameInfo info = {};
        info.bitstream = image;
        // The mux rounds odd offsets down to even ones, as the format stores them halved.
        info.x_offset = frames[i].x;
        info.y_offset = frames[i].y;
        info.duration = frames[i].duration;
        info.id = WEBP_CHUNK_ANMF;
        // Even and odd frames take opposite settings, so two frames are enough to cover both
        // disposal and both blend methods.
        info.dispose_method = i % 2 == 0 ? WEBP_MUX_DISPOSE_NONE : WEBP_MUX_DISPOSE_BACKGROUND;
        info.blend_method = i % 2 == 0 ? WEBP_MUX_BLEND : WEBP_MUX_NO_BLEND;
        if (WebPMuxPushFrame(mux, &info, 1) != WEBP_MUX_OK) {
            throw std::runtime_error("libwebp's mux refused a fixture frame");
        }
    }
    if (animated) {
        WebPMuxAnimParams params = {0xff204060u, 3};
        WebPMuxSetAnimationParams(mux, &params);
        WebPMuxSetCanvasSize(mux, canvas_width, canvas_height);
    }
    // Chunk names are four characters long, so the space after XMP is part of the name. An empty
    // string leaves its chunk out.
    const std::pair<const char *, const std::string *> chunks[] = {{"ICCP", &icc}, {"EXIF", &exif}, {"XMP ", &xmp}};
    for (const auto &c : chunks) {
        if (!c.second->empty()) {
            WebPData d = data_of(*c.second);
            WebPMuxSetChunk(mux, c.first, &d, 1);
        }
    }
    WebPData out = {nullptr, 0};
    if (WebPMuxAssemble(mux, &out) != WEBP_MUX_OK) {
        throw std::runtime_error("libwebp's mux could not assemble the fixture");
    }
    std::string bytes(reinterpret_cast<const char *>(out.bytes), out.size);
    // Assembling allocated the output for the caller, so it is released separately from the mux.
    WebPDataClear(&out);
    WebPMuxDelete(mux);
    return bytes;
}

decoded decode(const std::string &webp)
{
    decoded d;
    WebPData data = data_of(webp);
    WebPDemuxer *demux = WebPDemux(&data);
    if (demux == nullptr) {
        throw std::runtime_error("libwebp cannot read the file");
    }
    uint32_t flags = WebPDemuxGetI(demux, WEBP_FF_FORMAT_FLAGS);
    d.canvas_width = static_cast<int>(WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH));
    d.canvas_height = static_cast<int>(WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT));
    d.animated = (flags & ANIMATION_FLAG) != 0;
    d.loop_count = static_cast<int>(WebPDemuxGetI(demux, WEBP_FF_LOOP_COUNT));
    d.background = WebPDemuxGetI(demux, WEBP_FF_BACKGROUND_COLOR);
    const std::pair<const char *, std::string *> chunks[] = {{"ICCP", &d.icc}, {"EXIF", &d.exif}, {"XMP ", &d.xmp}};
    for (const auto &c : chunks) {
        WebPChunkIterator it;
        // A missing chunk returns 0, which leaves the string empty and no iterator to release.
        if (WebPDemuxGetChunk(demux, c.first, 1, &it)) {
            c.second->assign(reinterpret_cast<const char *>(it.chunk.bytes), it.chunk.size);
            WebPDemuxReleaseChunkIterator(&it);
        }
    }
    WebPIterator iter;
    // Frames are numbered from 1, and a still image appears as a single frame.
    if (WebPDemuxGetFrame(demux, 1, &iter)) {
        do {
            decoded_frame f;
            f.width = iter.width;
            f.height = iter.height;
            f.x = iter.x_offset;
            f.y = iter.y_offset;
            f.duration = iter.duration;
            f.dispose = iter.dispose_method;
            f.blend = iter.blend_method;
            f.alpha = iter.has_alpha != 0;
            WebPBitstreamFeatures features;
            WebPGetFeatures(iter.fragment.bytes, iter.fragment.size, &features);
            // Format 2 is lossless and 1 is lossy.
            f.lossless = features.format == 2;
            int w = 0, h = 0;
            // Decodes the fragment alone, so the pixels are the frame's own rectangle before any
            // blending or disposal. The buffer belongs to libwebp and goes back through WebPFree.
            uint8_t *rgba = WebPDecodeRGBA(iter.fragment.bytes, iter.fragment.size, &w, &h);
            if (rgba == nullptr) {
                throw std::runtime_error("libwebp cannot decode a frame");
            }
            f.rgba.assign(rgba, rgba + static_cast<size_t>(w) * h * 4);
            WebPFree(rgba);
            d.frames.push_back(f);
        } while (WebPDemuxNextFrame(&iter));
        WebPDemuxReleaseIterator(&iter);
    }
    WebPDemuxDelete(demux);
    return d;
}

std::vector<int> base_quantizers(const std::string &webp)
{
    std::vector<int> found;
    // mkstemp writes the chosen name over the X's, so this has to be a writable array.
    char path[] = "/tmp/webp-fixture-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        return found;
    }
    if (write(fd, webp.data(), webp.size()) != static_cast<ssize_t>(webp.size())) {
        close(fd);
        unlink(path);
        return found;
    }
    close(fd);
    // If the tool is not installed, the shell's message is discarded, no line matches and the
    // result is empty.
    std::string command = std::string("webpinfo -bitstream_info ") + path + " 2>/dev/null";
    FILE *p = popen(command.c_str(), "r");
    if (p != nullptr) {
        char line[256];
        while (std::fgets(line, sizeof line, p) != nullptr) {
            int q = 0;
            // The leading space in the pattern skips any indentation. Each matching line adds one
            // value, in the order printed.
            if (std::sscanf(line, " Base Q: %d", &q) == 1) {
                found.push_back(q);
            }
        }
        pclose(p);
    }
    // pclose has waited for the tool to finish, so the file is no longer needed.
    unlink(path);
    return found;
}

}  // namespace webp_fixture
