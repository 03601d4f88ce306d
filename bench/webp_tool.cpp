// The WebP benchmark's helpers.
//
// anim PPM FRAMES QUALITY OUT: an animation of FRAMES frames of 512 x 512
//   panning across the photograph PPM, through libwebp's animation encoder
//   (lossy at QUALITY, 100 ms a frame), as a user's animation would come.
// quality IN FACTOR: for each frame of IN, the encoder quality at which the
//   frame, decoded and multiplied, comes back at the frame's own base
//   quantizer, found by trial encodes (untimed); "L" for a lossless frame.
//   This is the quality tonecalc recovers.
// floor IN OUT FACTOR QUALITIES: the least a WebP filter can do: decode each
//   frame with libwebp, multiply each sample through a table, encode it once
//   as tonecalc sets libwebp up (lossless with exact at method 0 and effort
//   25, or lossy at method 4 at its quality from QUALITIES, comma separated;
//   a second thread in both) and mux the frames with the input's
//   offsets, timing and metadata. Nothing else.
// psnr IN OUT FACTOR: the PSNR in dB of OUT against the exact result: IN's
//   canvases multiplied as above (FACTOR 1: IN itself), over the RGB of the
//   pixels the exact result does not make fully transparent.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

namespace {

// Prepares, measures and judges WebP files around one shared path. The input is split into frames,
// each decoded and multiplied on its own rectangle, and these samples feed either trial encodes
// that search for a quality or a single encode whose result is muxed again. The quality search
// prints a comma-separated list in frame order, the form the floor run takes as its last argument.
// Comparison works differently: it plays both files into full canvases, so blending and disposal
// count too. Detected failures end the process with status 1.
[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "webp_tool: %s\n", what);
    std::exit(1);
}

std::vector<uint8_t> read_file(const char *path)
{
    FILE *f = std::fopen(path, "rb");
    if (f == nullptr) {
        std::perror(path);
        std::exit(1);
    }
    std::vector<uint8_t> bytes;
    uint8_t buffer[1 << 16];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    std::fclose(f);
    return bytes;
}

// The conditions run in order, so nothing is written to a file that did not open, and the close
// comes last because buffered bytes may fail only then.
void write_file(const char *path, const uint8_t *bytes, size_t size)
{
    FILE *f = std::fopen(path, "wb");
    if (f == nullptr || std::fwrite(bytes, 1, size, f) != size || std::fclose(f) != 0) {
        fail("cannot write the output");
    }
}

struct table {
    uint8_t of[256];
};

// Adding 0.5 and cutting the fraction rounds halves up: at factor 1.5, 101 gives 152. The limit is
// applied before the cast, since a double beyond the range of uint8_t has no defined conversion;
// 200 gives 300.5 and is stored as 255.
table table_for(double factor)
{
    table t;
    for (int s = 0; s < 256; s++) {
        double v = s * factor + 0.5;
        t.of[s] = static_cast<uint8_t>(v >= 255 ? 255 : v);
    }
    return t;
}

// The base quantizer of a lossy frame (whole file or frame fragment), or -1:
// y_ac_qi, after the frame header's segment and filter fields.
// The boolean decoder of RFC 6386.
struct bits {
    const uint8_t *at, *end;
    // value is a window of two bytes, its upper one compared with the split; range lies between
    // 128 and 255 whenever read_bit returns.
    uint32_t value, range;
    // Shifts since the last byte was loaded, 0 to 7 between calls.
    int count;
};

// Past the end it supplies zeros, so a cut-off header still yields bits without reading outside
// the buffer.
uint8_t next_byte(bits *b)
{
    return b->at < b->end ? *b->at++ : 0;
}

// probability is the chance of a 0 in 256ths. It divides range in two, and value tells which part
// was coded. With range 255 and probability 128, split is 1 + (254 * 128 >> 8) = 128, so a value
// of 32768 or more means 1 and leaves a range of 127.
int read_bit(bits *b, int probability)
{
    uint32_t split = 1 + (((b->range - 1) * static_cast<uint32_t>(probability)) >> 8);
    int bit = b->value >= split << 8;
    if (bit) {
        b->range -= split;
        b->value -= split << 8;
    } else {
        b->range = split;
    }
    // Doubles both until range is at least 128 again, so a range of 127 takes one shift. After
    // eight shifts the window's low byte is used up and the next input byte fills it.
    while (b->range < 128) {
        b->value <<= 1;
        b->range <<= 1;
        if (++b->count == 8) {
            b->count = 0;
            b->value |= next_byte(b);
        }
    }
    return bit;
}

// The highest bit comes first, each bit at even odds, the way the header stores plain numbers.
int read_bits(bits *b, int n)
{
    int v = 0;
    while (n-- > 0) {
        v = (v << 1) | read_bit(b, 128);
    }
    return v;
}

// Finds the lossy chunk, then reads the header bit by bit up to the quantizer. No field has a
// fixed position, because earlier flags decide which fields follow, so each one must be read even
// though its value is dropped.
int base_quantizer(const uint8_t *data, size_t size)
{
    const uint8_t *vp8 = nullptr;
    size_t vp8_size = 0;
    // A whole file has a 12-byte RIFF header before its first chunk; a frame fragment starts with
    // a chunk.
    size_t at = std::memcmp(data, "RIFF", 4) == 0 ? 12 : 0;
    while (at + 8 <= size) {
        // Chunk lengths are little-endian and leave out the padding byte, so a payload of 5 bytes
        // moves the walk on by 8 + 5 + 1 = 14.
        size_t length = data[at + 4] | data[at + 5] << 8 | data[at + 6] << 16 | static_cast<size_t>(data[at + 7]) << 24;
        if (std::memcmp(data + at, "VP8 ", 4) == 0) {
            vp8 = data + at + 8;
            vp8_size = std::min(length, size - at - 8);
            break;
        }
        // Descend into VP8X's following chunks and ANMF's frame payload.
        at += std::memcmp(data + at, "ANMF", 4) == 0 ? 8 + 16 : 8 + length + (length & 1);
    }
    // The first 10 bytes of a key frame are its tag, start code and size, stored outside the
    // boolean coder. A lossless frame has no such chunk and ends here too.
    if (vp8 == nullptr || vp8_size < 10) {
        return -1;
    }
    // The decoder starts with the full range of 255 and its first two bytes loaded.
    bits b = {vp8 + 10, vp8 + vp8_size, 0, 255, 0};
    b.value = next_byte(&b) << 8;
    b.value |= next_byte(&b);
    read_bits(&b, 2);
    // Segment data is present only when this flag is set: four quantizers of 7 bits and four
    // filter levels of 6, each with a sign bit and a presence flag, then up to three probabilities
    // for the segment map.
    if (read_bit(&b, 128)) {
        int update_map = read_bit(&b, 128);
        if (read_bit(&b, 128)) {
            read_bit(&b, 128);
            for (int s = 0; s < 8; s++) {
                if (read_bit(&b, 128)) {
                    read_bits(&b, s < 4 ? 8 : 7);
                }
            }
        }
        if (update_map) {
            for (int s = 0; s < 3; s++) {
                if (read_bit(&b, 128)) {
                    read_bits(&b, 8);
                }
            }
        }
    }
    // The filter's type, level and sharpness: 1 + 6 + 3 bits.
    read_bits(&b, 10);
    // The second flag exists in the stream only when the first is 1, so the && must not read it
    // otherwise. Eight optional deltas follow, each of 6 bits and a sign.
    if (read_bit(&b, 128) && read_bit(&b, 128)) {
        for (int d = 0; d < 8; d++) {
            if (read_bit(&b, 128)) {
                read_bits(&b, 7);
            }
        }
    }
    // The number of coefficient partitions, as a power of two, stands just before the quantizer.
    read_bits(&b, 2);
    return read_bits(&b, 7);
}

// One frame as placed on the canvas. info carries position, timing and blending from input to
// output; its bitstream stays empty until run_floor points it at an encoded frame. quantizer is -1
// for a lossless frame.
struct frame {
    WebPMuxFrameInfo info;
    int width, height;
    bool alpha, lossless;
    int quantizer;
    std::vector<uint8_t> samples;  // multiplied, RGB or RGBA
};

struct input {
    // The file as read. The demuxer, and later the mux that supplies the metadata, point into it
    // without a copy, so it must outlive them.
    std::vector<uint8_t> bytes;
    bool animated;
    int canvas_width, canvas_height;
    WebPMuxAnimParams params;
    std::vector<frame> frames;
};

// Returns each frame as its own rectangle, not blended with the frames before it, so that it can
// be encoded again at the same offset.
input read_input(const char *path, double factor)
{
    input in;
    in.bytes = read_file(path);
    WebPData data = {in.bytes.data(), in.bytes.size()};
    WebPDemuxer *demux = WebPDemux(&data);
    if (demux == nullptr) {
        fail("libwebp cannot read the input");
    }
    in.animated = (WebPDemuxGetI(demux, WEBP_FF_FORMAT_FLAGS) & ANIMATION_FLAG) != 0;
    in.canvas_width = static_cast<int>(WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH));
    in.canvas_height = static_cast<int>(WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT));
    in.params.bgcolor = WebPDemuxGetI(demux, WEBP_FF_BACKGROUND_COLOR);
    in.params.loop_count = static_cast<int>(WebPDemuxGetI(demux, WEBP_FF_LOOP_COUNT));
    table t = table_for(factor);
    WebPIterator it;
    // Frame numbers start at 1.
    if (!WebPDemuxGetFrame(demux, 1, &it)) {
        fail("the input has no frame");
    }
    do {
        frame f = {};
        f.info.x_offset = it.x_offset;
        f.info.y_offset = it.y_offset;
        f.info.duration = it.duration;
        f.info.id = in.animated ? WEBP_CHUNK_ANMF : WEBP_CHUNK_IMAGE;
        f.info.dispose_method = it.dispose_method;
        f.info.blend_method = it.blend_method;
        f.width = it.width;
        f.height = it.height;
        f.alpha = it.has_alpha != 0;
        WebPBitstreamFeatures features;
        WebPGetFeatures(it.fragment.bytes, it.fragment.size, &features);
        // libwebp reports 1 for lossy and 2 for lossless.
        f.lossless = features.format == 2;
        f.quantizer = f.lossless ? -1 : base_quantizer(it.fragment.bytes, it.fragment.size);
        int w, h;
        WebPDecoderConfig decoder;
        WebPInitDecoderConfig(&decoder);
        decoder.options.use_threads = 1;
        decoder.output.colorspace = f.alpha ? MODE_RGBA : MODE_RGB;
        if (WebPDecode(it.fragment.bytes, it.fragment.size, &decoder) != VP8_STATUS_OK) {
            fail("libwebp cannot decode a frame");
        }
        w = decoder.output.width;
        h = decoder.output.height;
        const uint8_t *pixels = decoder.output.u.RGBA.rgba;
        size_t n = static_cast<size_t>(w) * h * (f.alpha ? 4 : 3);
        f.samples.resize(n);
        // Alpha goes through the table like the colors, as the fourth byte of each RGBA pixel.
        for (size_t i = 0; i < n; i++) {
            f.samples[i] = t.of[pixels[i]];
        }
        WebPFreeDecBuffer(&decoder.output);
        in.frames.push_back(std::move(f));
    } while (WebPDemuxNextFrame(&it));
    WebPDemuxReleaseIterator(&it);
    WebPDemuxDelete(demux);
    return in;
}

// One encode of a frame, as tonecalc sets libwebp up; quality < 0: lossless.
std::vector<uint8_t> encode(const frame &f, float quality)
{
    WebPConfig config;
    WebPConfigInit(&config);
    config.lossless = quality < 0;
    // For a lossless encode libwebp reads quality as effort, not as fidelity.
    config.quality = quality < 0 ? 25 : quality;
    // Keeps the colors under fully transparent pixels, which libwebp may otherwise change to
    // compress better.
    config.exact = 1;
    config.method = quality < 0 ? 0 : 4;
    config.thread_level = 1;
    WebPPicture picture;
    WebPPictureInit(&picture);
    // Must be set before the import, which fills either ARGB for lossless or YUV for lossy coding.
    picture.use_argb = config.lossless;
    picture.width = f.width;
    picture.height = f.height;
    if (!(f.alpha ? WebPPictureImportRGBA(&picture, f.samples.data(), f.width * 4)
                  : WebPPictureImportRGB(&picture, f.samples.data(), f.width * 3))) {
        fail("out of memory");
    }
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    if (!WebPEncode(&config, &picture)) {
        fail("libwebp cannot encode a frame");
    }
    WebPPictureFree(&picture);
    // The writer owns its memory, so the bytes are copied before it is cleared.
    std::vector<uint8_t> bytes(writer.mem, writer.mem + writer.size);
    WebPMemoryWriterClear(&writer);
    return bytes;
}

int run_quality(const char *path, double factor)
{
    input in = read_input(path, factor);
    std::string out;
    for (const frame &f : in.frames) {
        if (!out.empty()) {
            out += ',';
        }
        if (f.lossless) {
            out += 'L';
            continue;
        }
        // Bisection on quality: a higher quality never gives a coarser index.
        float low = 0, high = 100, found = -1;
        // A larger index is coarser and calls for more quality. If 50 gives an index above the
        // target, the next try is 75; if below, 25. Sixteen halvings narrow 100 to about 0.0015.
        for (int step = 0; step < 16 && found < 0; step++) {
            float q = (low + high) / 2;
            std::vector<uint8_t> e = encode(f, q);
            int got = base_quantizer(e.data(), e.size());
            if (got == f.quantizer) {
                found = q;
            } else if (got > f.quantizer) {
                low = q;
            } else {
                high = q;
            }
        }
        char q[32];
        // If no trial hit the index exactly, the middle of the last interval is printed.
        std::snprintf(q, sizeof q, "%.3f", found < 0 ? (low + high) / 2 : found);
        out += q;
    }
    std::printf("%s\n", out.c_str());
    return 0;
}

int run_floor(const char *in_path, const char *out_path, double factor, const char *qualities)
{
    input in = read_input(in_path, factor);
    WebPMux *mux = WebPMuxNew();
    const char *q = qualities;
    for (frame &f : in.frames) {
        // strtof stops at the comma, so q can point into the middle of the list.
        float quality = *q == 'L' ? -1.0f : std::strtof(q, nullptr);
        const char *comma = std::strchr(q, ',');
        // After the last entry q stays where it is, so a list shorter than the frames repeats its
        // last value: "80" alone serves them all.
        q = comma != nullptr ? comma + 1 : q;
        std::vector<uint8_t> e = encode(f, f.lossless ? -1.0f : quality);
        f.info.bitstream = {e.data(), e.size()};
        // The 1 makes the mux copy the bitstream, which is needed because e is gone after this
        // round.
        if ((in.animated ? WebPMuxPushFrame(mux, &f.info, 1) : WebPMuxSetImage(mux, &f.info.bitstream, 1)) !=
            WEBP_MUX_OK) {
            fail("libwebp's mux refused a frame");
        }
    }
    if (in.animated) {
        WebPMuxSetAnimationParams(mux, &in.params);
        // Without a set size the mux would derive the canvas from the frames, which need not reach
        // its edges.
        WebPMuxSetCanvasSize(mux, in.canvas_width, in.canvas_height);
    }
    WebPData data = {in.bytes.data(), in.bytes.size()};
    WebPMux *source = WebPMuxCreate(&data, 0);
    // The chunk found points into source's data, so it is copied into the output mux before source
    // is deleted. If source could not be created, the metadata is left out.
    for (const char *id : {"ICCP", "EXIF", "XMP "}) {
        WebPData chunk;
        if (source != nullptr && WebPMuxGetChunk(source, id, &chunk) == WEBP_MUX_OK) {
            WebPMuxSetChunk(mux, id, &chunk, 1);
        }
    }
    WebPMuxDelete(source);
    WebPData out = {nullptr, 0};
    if (WebPMuxAssemble(mux, &out) != WEBP_MUX_OK) {
        fail("libwebp's mux cannot assemble the output");
    }
    write_file(out_path, out.bytes, out.size);
    WebPDataClear(&out);
    WebPMuxDelete(mux);
    return 0;
}

// Every canvas of a file, RGBA, as a viewer shows them.
std::vector<std::vector<uint8_t>> canvases(const char *path, int *width, int *height)
{
    std::vector<uint8_t> bytes = read_file(path);
    WebPData data = {bytes.data(), bytes.size()};
    WebPAnimDecoderOptions options;
    WebPAnimDecoderOptionsInit(&options);
    options.color_mode = MODE_RGBA;
    WebPAnimDecoder *decoder = WebPAnimDecoderNew(&data, &options);
    if (decoder == nullptr) {
        fail("libwebp cannot read a file to compare");
    }
    WebPAnimInfo info;
    WebPAnimDecoderGetInfo(decoder, &info);
    *width = static_cast<int>(info.canvas_width);
    *height = static_cast<int>(info.canvas_height);
    std::vector<std::vector<uint8_t>> all;
    while (WebPAnimDecoderHasMoreFrames(decoder)) {
        uint8_t *canvas;
        int timestamp;
        if (!WebPAnimDecoderGetNext(decoder, &canvas, &timestamp)) {
            fail("libwebp cannot decode a frame to compare");
        }
        // The decoder owns the canvas and reuses it for the next frame, so each one is copied. A
        // still image yields one canvas.
        all.emplace_back(canvas, canvas + static_cast<size_t>(*width) * *height * 4);
    }
    WebPAnimDecoderDelete(decoder);
    return all;
}

int run_psnr(const char *in_path, const char *out_path, double factor)
{
    int w1, h1, w2, h2;
    std::vector<std::vector<uint8_t>> a = canvases(in_path, &w1, &h1);
    std::vector<std::vector<uint8_t>> b = canvases(out_path, &w2, &h2);
    // Canvases can be compared only pairwise and at equal size; a mismatch prints n/a and still
    // exits with 0.
    if (w1 != w2 || h1 != h2 || a.size() != b.size()) {
        std::printf("n/a\n");
        return 0;
    }
    table t = table_for(factor);
    double error = 0;
    double count = 0;
    for (size_t i = 0; i < a.size(); i++) {
        for (size_t p = 0; p < a[i].size(); p += 4) {
            // Uses the multiplied alpha, not the input's: at factor 0.25 an alpha of 1 becomes 0,
            // and the pixel is left out.
            if (t.of[a[i][p + 3]] == 0) {
                continue;
            }
            for (int c = 0; c < 3; c++) {
                double d = static_cast<double>(t.of[a[i][p + c]]) - b[i][p + c];
                error += d * d;
            }
            count += 3;
        }
    }
    // No error would mean a division by zero below. This also covers files with no visible pixel.
    if (error == 0) {
        std::printf("inf\n");
    } else {
        // count holds samples, three for each pixel compared, so count / error is the inverse of
        // the mean square. A mean square of 1 gives 48.13 dB.
        std::printf("%.2f\n", 10 * std::log10(255.0 * 255.0 * count / error));
    }
    return 0;
}

int run_anim(const char *ppm_path, int frames, float quality, const char *out_path)
{
    std::vector<uint8_t> ppm = read_file(ppm_path);
    int width, height, maxval, used = 0;
    // %n stores how many bytes the header took and is not counted in the result, hence 3. One
    // whitespace byte separates the header from the pixels, hence the + 1 below.
    if (std::sscanf(reinterpret_cast<const char *>(ppm.data()), "P6 %d %d %d%n", &width, &height, &maxval, &used) != 3 ||
        width < 512 || height < 512) {
        fail("the animation needs a P6 of at least 512 x 512");
    }
    const uint8_t *pixels = ppm.data() + used + 1;
    WebPAnimEncoderOptions options;
    WebPAnimEncoderOptionsInit(&options);
    WebPAnimEncoder *encoder = WebPAnimEncoderNew(512, 512, &options);
    WebPConfig config;
    WebPConfigInit(&config);
    config.quality = quality;
    std::vector<uint8_t> rgb(512 * 512 * 3);
    for (int i = 0; i < frames; i++) {
        // A slow pan, as of a camera moving across the scene, the same
        // steps whatever the number of frames.
        int x0 = (i * 40) % (width - 511), y0 = (i * 12) % (height - 511);
        // The remainders keep the window inside the photograph: at width 600, x0 runs from 0 to
        // 88, so frame 3 starts at 120 % 89 = 31.
        for (int y = 0; y < 512; y++) {
            std::memcpy(&rgb[y * 512 * 3], pixels + ((static_cast<size_t>(y0 + y) * width) + x0) * 3, 512 * 3);
        }
        WebPPicture picture;
        WebPPictureInit(&picture);
        picture.width = picture.height = 512;
        WebPPictureImportRGB(&picture, rgb.data(), 512 * 3);
        if (!WebPAnimEncoderAdd(encoder, &picture, i * 100, &config)) {
            fail("libwebp's animation encoder refused a frame");
        }
        WebPPictureFree(&picture);
    }
    // The encoder learns a frame's duration from the next timestamp, so an empty frame closes the
    // last one: of 10 frames, the last starts at 900 ms and ends at 1000.
    WebPAnimEncoderAdd(encoder, nullptr, frames * 100, nullptr);
    WebPData out = {nullptr, 0};
    if (!WebPAnimEncoderAssemble(encoder, &out)) {
        fail("libwebp's animation encoder cannot assemble");
    }
    write_file(out_path, out.bytes, out.size);
    WebPDataClear(&out);
    WebPAnimEncoderDelete(encoder);
    return 0;
}

}  // namespace

// The argument count is checked with the mode name, so a known mode with a wrong count also gets
// the usage and status 2.
int main(int argc, char **argv)
{
    if (argc == 6 && std::strcmp(argv[1], "anim") == 0) {
        return run_anim(argv[2], std::atoi(argv[3]), std::strtof(argv[4], nullptr), argv[5]);
    }
    if (argc == 4 && std::strcmp(argv[1], "quality") == 0) {
        return run_quality(argv[2], std::atof(argv[3]));
    }
    if (argc == 6 && std::strcmp(argv[1], "floor") == 0) {
        return run_floor(argv[2], argv[3], std::atof(argv[4]), argv[5]);
    }
    if (argc == 5 && std::strcmp(argv[1], "psnr") == 0) {
        return run_psnr(argv[2], argv[3], std::atof(argv[4]));
    }
    std::fprintf(stderr, "usage: webp_tool anim PPM FRAMES QUALITY OUT | quality IN FACTOR |\n"
                         "       floor IN OUT FACTOR QUALITIES | psnr IN OUT FACTOR\n");
    return 2;
}
