/*
 * Makes PNG images in memory with libpng and reads them back, and takes files apart and rebuilds
 * them chunk by chunk. Still images go through libpng, whose callbacks append to a string or take
 * bytes from one. Animations are handled by hand: make_apng moves the image data of finished still
 * PNGs into one file, and read_apng turns each frame back into a still PNG for decode to read. The
 * chunk walks start at byte 8, past the signature, so their input must begin with a whole one. A
 * libpng error in a still image reaches the caller as std::runtime_error.
 */
#include "png_fixture.h"

#include <cstring>
#include <png.h>
#include <random>
#include <stdexcept>
#include <zlib.h>

namespace png_fixture {

namespace {

// libpng's write callback. The io pointer is the output string given to png_set_write_fn, so that
// string must outlive the write struct.
void append(png_structp png, png_bytep data, size_t length)
{
    static_cast<std::string *>(png_get_io_ptr(png))->append(reinterpret_cast<char *>(data), length);
}

// Has nothing to do, since append stores the bytes at once, but must be given: with a null
// callback libpng uses its stdio flush, which takes the io pointer for a FILE.
void flush(png_structp) {}

// The read position in a string that the caller owns and must keep alive while libpng reads.
struct reader {
    const std::string *bytes;
    size_t at;
};

// libpng's read callback, which must deliver exactly length bytes. When fewer are left it calls
// png_error, which does not return but jumps back to the setjmp in decode.
void take(png_structp png, png_bytep data, size_t length)
{
    reader *r = static_cast<reader *>(png_get_io_ptr(png));
    if (r->at + length > r->bytes->size()) {
        png_error(png, "fixture ends early");
    }
    std::memcpy(data, r->bytes->data() + r->at, length);
    r->at += length;
}

uint32_t big_endian(const std::string &s, size_t at)
{
    // The step through unsigned char matters where char is signed: a byte of 0x80 or more would
    // otherwise spread its sign over the higher bits. Bytes 00 00 01 02 give 258.
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

std::string be32(uint32_t v)
{
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
}

}  // namespace

std::string encode(const decoded &image, int filters)
{
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("libpng could not encode the image");
    }
    png_set_write_fn(png, &out, append, flush);
    // Indexed by the number of channels, 1 to 4, so 2 gives gray with alpha; entry 0 only fills
    // the place.
    static const int color_types[5] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                       PNG_COLOR_TYPE_RGB_ALPHA};
    png_set_IHDR(png, info, image.width, image.height, image.bit_depth, color_types[image.channels],
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // The filters and the compression strategy change the file's bytes but not its pixels. They
    // must be set before the first row, or the result cannot be compared byte for byte.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, filters);
    png_set_compression_strategy(png, Z_RLE);
    png_write_info(png, info);
    // Bytes a sample, 1 or 2. A depth below 8 would give 0 and an empty row, so image must have 8
    // or 16 bits.
    size_t bytes = image.bit_depth / 8;
    size_t samples = static_cast<size_t>(image.width) * image.channels;
    std::vector<png_byte> row(samples * bytes);
    for (int y = 0; y < image.height; y++) {
        for (size_t i = 0; i < samples; i++) {
            uint32_t v = image.samples[y * samples + i];
            if (bytes == 2) {
                // PNG stores the high byte first: 0x1234 becomes 0x12, 0x34.
                row[2 * i] = static_cast<png_byte>(v >> 8);
                row[2 * i + 1] = static_cast<png_byte>(v);
            } else {
                row[i] = static_cast<png_byte>(v);
            }
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

std::string make(const recipe &s, unsigned seed, const std::vector<extra_chunk> &chunks)
{
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("libpng could not write the fixture");
    }
    png_set_write_fn(png, &out, append, flush);
    png_set_IHDR(png, info, s.width, s.height, s.bit_depth, s.color_type,
                 s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // One generator supplies the palette and then the samples, so the same recipe and seed give
    // the same picture, and another draw in between would change the samples after it.
    std::mt19937 random(seed);
    int max_sample = (1 << s.bit_depth) - 1;
    std::vector<png_color> palette;
    if (s.color_type == PNG_COLOR_TYPE_PALETTE) {
        // One entry for each index the depth can hold, 4 at 2 bits, so that no random sample
        // points past the palette.
        for (int i = 0; i <= max_sample; i++) {
            palette.push_back({static_cast<png_byte>(random()), static_cast<png_byte>(random()),
                               static_cast<png_byte>(random())});
        }
        png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    }
    std::vector<png_byte> alphas;
    png_color_16 key{};
    if (s.transparent_key) {
        if (s.color_type == PNG_COLOR_TYPE_PALETTE) {
            // The first three entries get alpha 0, 100 and 200, only two of them at 1 bit. Entries
            // past the end of a tRNS chunk are opaque.
            for (int i = 0; i <= max_sample && i < 3; i++) {
                alphas.push_back(static_cast<png_byte>(i * 100));
            }
            png_set_tRNS(png, info, alphas.data(), static_cast<int>(alphas.size()), nullptr);
        } else {
            // Sample 1 everywhere it appears: common enough in small random images.
            key.gray = key.red = key.green = key.blue = 1;
            png_set_tRNS(png, info, nullptr, 0, &key);
        }
    }
    std::vector<png_unknown_chunk> unknowns;
    for (const extra_chunk &c : chunks) {
        png_unknown_chunk u{};
        // Copies four characters, so a name must have that many; the zeroed struct supplies the
        // end of the string.
        std::memcpy(u.name, c.name.c_str(), 4);
        u.data = reinterpret_cast<png_byte *>(const_cast<char *>(c.data.data()));
        u.size = c.data.size();
        // Where the format puts them: what says how colors are read before
        // PLTE, the rest after it.
        bool early = c.name == "gAMA" || c.name == "cHRM" || c.name == "sRGB" || c.name == "iCCP";
        // after_image wins over the name. PNG_HAVE_IHDR puts a chunk before PLTE, PNG_HAVE_PLTE
        // between PLTE and the image data.
        u.location = c.after_image ? PNG_AFTER_IDAT : early ? PNG_HAVE_IHDR : PNG_HAVE_PLTE;
        unknowns.push_back(u);
    }
    // Without this libpng leaves out unknown chunks whose name lacks the safe-to-copy bit, a
    // lowercase fourth letter; gAMA is one of them.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, nullptr, 0);
    if (!unknowns.empty()) {
        png_set_unknown_chunks(png, info, unknowns.data(), static_cast<int>(unknowns.size()));
        for (size_t i = 0; i < unknowns.size(); i++) {
            // Set again by index, because older libpng takes the location from the state of the
            // write struct and not from the chunk given.
            png_set_unknown_chunk_location(png, info, static_cast<int>(i), unknowns[i].location);
        }
    }
    png_write_info(png, info);
    int channels = png_get_channels(png, info);
    size_t row_bytes = png_get_rowbytes(png, info);
    std::vector<std::vector<png_byte>> rows(s.height, std::vector<png_byte>(row_bytes));
    // Samples are drawn per sample and packed as the file stores them.
    for (auto &row : rows) {
        std::fill(row.begin(), row.end(), 0);
        for (int x = 0; x < s.width * channels; x++) {
            // Drawn even where the next lines replace it with 1, so the generator advances once a
            // sample.
            int v = static_cast<int>(random() % (max_sample + 1));
            if (x % 5 == 0) {
                v = 1;  // the key color, often
            }
            if (s.bit_depth == 16) {
                row[2 * x] = static_cast<png_byte>(v >> 8);
                row[2 * x + 1] = static_cast<png_byte>(v);
            } else if (s.bit_depth == 8) {
                row[x] = static_cast<png_byte>(v);
            } else {
                int per_byte = 8 / s.bit_depth;
                // The leftmost sample goes into the highest bits. At 2 bits, x = 1 gives a shift
                // of 8 - 2 * 2 = 4. The |= below needs a row that starts as zeros.
                int shift = 8 - s.bit_depth * (x % per_byte + 1);
                row[x / per_byte] |= static_cast<png_byte>(v << shift);
            }
        }
    }
    std::vector<png_bytep> pointers;
    for (auto &row : rows) {
        pointers.push_back(row.data());
    }
    // Takes the whole image at once, because an interlaced one is written in seven passes over the
    // rows. The pointers hold only while rows is not resized.
    png_write_image(png, pointers.data());
    // Passing info, not null, is what writes the chunks placed after the image data.
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

decoded decode(const std::string &bytes)
{
    decoded d;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        throw std::runtime_error("libpng could not read the image");
    }
    reader r{&bytes, 0};
    png_set_read_fn(png, &r, take);
    png_read_info(png, info);
    // Read before the transformations are applied, so it stays the file's own color type, while
    // channels and depth are read after them.
    d.color_type = png_get_color_type(png, info);
    d.interlace = png_get_interlace_type(png, info);
    int bit_depth = png_get_bit_depth(png, info);
    // Each expansion only where it applies: both also widen gray below 8 bits.
    if (d.color_type == PNG_COLOR_TYPE_PALETTE) {
        png_set_palette_to_rgb(png);
    }
    if (png_get_valid(png, info, PNG_INFO_tRNS) != 0) {
        png_set_tRNS_to_alpha(png);
    }
    // Gives each sample below 8 bits a byte of its own, with its value unchanged.
    png_set_packing(png);
    png_set_interlace_handling(png);
    // Must follow the transformations and come before the getters below, which then describe the
    // rows as they will be delivered.
    png_read_update_info(png, info);
    d.width = static_cast<int>(png_get_image_width(png, info));
    d.height = static_cast<int>(png_get_image_height(png, info));
    d.channels = png_get_channels(png, info);
    d.bit_depth = png_get_bit_depth(png, info);
    // Unpacked gray is reported as 8 bits although a 4-bit sample still runs from 0 to 15, so the
    // file's depth is put back. Palette colors and gray widened along with a tRNS key really are 8
    // bits and stay so.
    if (d.bit_depth == 8 && bit_depth < 8 && d.color_type != PNG_COLOR_TYPE_PALETTE &&
        png_get_valid(png, info, PNG_INFO_tRNS) == 0) {
        d.bit_depth = bit_depth;  // unpacked, not scaled
    }
    size_t row_bytes = png_get_rowbytes(png, info);
    std::vector<std::vector<png_byte>> rows(d.height, std::vector<png_byte>(row_bytes));
    std::vector<png_bytep> pointers;
    for (auto &row : rows) {
        pointers.push_back(row.data());
    }
    png_read_image(png, pointers.data());
    // Reads on to IEND, so a file cut off after its pixels fails too.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    for (auto &row : rows) {
        for (int x = 0; x < d.width * d.channels; x++) {
            d.samples.push_back(d.bit_depth == 16 ? static_cast<uint32_t>(row[2 * x] << 8 | row[2 * x + 1]) : row[x]);
        }
    }
    return d;
}

std::vector<std::string> chunk_names(const std::string &png)
{
    std::vector<std::string> names;
    for (size_t at = 8; at + 8 <= png.size();) {
        uint32_t length = big_endian(png, at);
        names.push_back(png.substr(at + 4, 4));
        // A chunk is 4 bytes of length, 4 of name, its data and 4 of CRC. IHDR at 8 with 13 bytes
        // of data leads to 8 + 12 + 13 = 33.
        at += 12 + static_cast<size_t>(length);
    }
    return names;
}

std::string chunks_named(const std::string &png, const std::string &name)
{
    std::string all;
    for (size_t at = 8; at + 8 <= png.size();) {
        size_t whole = 12 + static_cast<size_t>(big_endian(png, at));
        if (png.compare(at + 4, 4, name) == 0) {
            all += png.substr(at, whole);
        }
        at += whole;
    }
    return all;
}

// The CRC covers the name and the data but not the length.
std::string chunk(const std::string &name, const std::string &data)
{
    std::string body = name + data;
    uLong crc = crc32(0, reinterpret_cast<const Bytef *>(body.data()), static_cast<uInt>(body.size()));
    return be32(static_cast<uint32_t>(data.size())) + body + be32(static_cast<uint32_t>(crc));
}

namespace {

struct raw_chunk {
    std::string name;
    std::string data;
};

// Drops lengths and CRCs without checking the latter; chunk computes both anew when the data is
// written again.
std::vector<raw_chunk> chunks_of(const std::string &png)
{
    std::vector<raw_chunk> out;
    for (size_t at = 8; at + 12 <= png.size();) {
        uint32_t length = big_endian(png, at);
        out.push_back({png.substr(at + 4, 4), png.substr(at + 8, length)});
        at += 12 + static_cast<size_t>(length);
    }
    return out;
}

std::string be16(uint16_t v)
{
    return std::string{static_cast<char>(v >> 8), static_cast<char>(v)};
}

}  // namespace

std::string make_apng(const std::vector<frame> &frames, const std::string &hidden, uint32_t plays)
{
    // The default image sets the canvas size, color type and palette. With no hidden image that is
    // the first frame, and at throws if there is none.
    const std::string &base = hidden.empty() ? frames.at(0).png : hidden;
    std::string out = base.substr(0, 8);
    for (const raw_chunk &c : chunks_of(base)) {
        if (c.name == "IHDR" || c.name == "PLTE" || c.name == "tRNS") {
            out += chunk(c.name, c.data);
        }
        if (c.name == "IHDR") {
            // acTL has to come before the image data. Its count is of the frames alone, without a
            // hidden image.
            out += chunk("acTL", be32(static_cast<uint32_t>(frames.size())) + be32(plays));
        }
    }
    // fcTL and fdAT share one count. Three frames of one IDAT each, none hidden, give fcTL 0,
    // IDAT, fcTL 1, fdAT 2, fcTL 3, fdAT 4.
    uint32_t sequence = 0;
    // Image data ahead of the first fcTL is what keeps the default image out of the animation.
    if (!hidden.empty()) {
        for (const raw_chunk &c : chunks_of(hidden)) {
            if (c.name == "IDAT") {
                out += chunk("IDAT", c.data);
            }
        }
    }
    for (size_t i = 0; i < frames.size(); i++) {
        const frame &f = frames[i];
        std::vector<raw_chunk> own = chunks_of(f.png);
        // IHDR is the first chunk and begins with width and height, big-endian as fcTL wants them,
        // so the 8 bytes are copied as they are.
        std::string size = own.at(0).data.substr(0, 8);
        out += chunk("fcTL", be32(sequence++) + size + be32(f.x) + be32(f.y) + be16(f.delay_num) + be16(f.delay_den) +
                                 std::string(1, static_cast<char>(f.dispose)) + std::string(1, static_cast<char>(f.blend)));
        for (const raw_chunk &c : own) {
            if (c.name == "IDAT") {
                out += i == 0 && hidden.empty() ? chunk("IDAT", c.data) : chunk("fdAT", be32(sequence++) + c.data);
            }
        }
    }
    return out + chunk("IEND", "");
}

animation read_apng(const std::string &apng)
{
    animation a;
    std::string ihdr;
    std::string palette;
    std::string data;  // the current image's, as IDAT data
    bool in_frame = false;
    // Wraps the collected data as a still PNG: the file's IHDR with this image's size in its first
    // 8 bytes, the shared palette chunks, and one IDAT. Clearing data marks the image as done.
    auto finish = [&](uint32_t width, uint32_t height, bool hidden) {
        std::string header = ihdr;
        header.replace(0, 8, be32(width) + be32(height));
        decoded d = decode(apng.substr(0, 8) + chunk("IHDR", header) + palette + chunk("IDAT", data) + chunk("IEND", ""));
        if (hidden) {
            a.hidden = true;
            a.hidden_image = d;
        } else {
            a.frames.push_back(d);
        }
        data.clear();
    };
    std::string control;
    for (const raw_chunk &c : chunks_of(apng)) {
        bool more = c.name == "IDAT" || c.name == "fdAT";
        // The first chunk that is not image data ends an image, IEND the last one. This must come
        // before the branches below, since a new fcTL replaces control, which still describes the
        // finished frame.
        if (!more && !data.empty()) {
            if (in_frame) {
                finish(big_endian(control, 4), big_endian(control, 8), false);
            } else {
                finish(big_endian(ihdr, 0), big_endian(ihdr, 4), true);
            }
        }
        if (c.name == "IHDR") {
            ihdr = c.data;
        } else if (c.name == "PLTE" || c.name == "tRNS") {
            palette += chunk(c.name, c.data);
        } else if (c.name == "acTL") {
            a.actl = c.data;
        } else if (c.name == "fcTL") {
            a.controls.push_back(c.data);
            a.sequence.push_back(big_endian(c.data, 0));
            control = c.data;
            in_frame = true;
        } else if (c.name == "IDAT") {
            data += c.data;
        } else if (c.name == "fdAT") {
            a.sequence.push_back(big_endian(c.data, 0));
            // Skips the sequence number; what follows is plain IDAT data.
            data += c.data.substr(4);
        }
    }
    return a;
}

}  // namespace png_fixture
