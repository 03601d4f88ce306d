/*
 * Builds GIFs in memory from a recipe, reads GIFs back through giflib, and finds color tables by
 * walking the raw bytes without giflib. The writer fills giflib's saved images with synthetic
 * pixels and extension blocks, sends them out in stream order, and gathers the output in a string
 * through a callback. The reader pulls its bytes through a matching callback and copies what it
 * needs before the handle is closed. Failures that giflib reports while opening, reading or
 * writing become std::runtime_error; the byte walk instead expects a complete, well-formed GIF.
 */
#include "gif_fixture.h"

#include <cstdlib>
#include <cstring>
#include <gif_lib.h>
#include <stdexcept>

namespace gif_fixture {

namespace {

// UserData is the string given to EGifOpen. Returning n reports the whole chunk as written; giflib
// takes a smaller count as a write error.
int to_string(GifFileType *gif, const GifByteType *bytes, int n)
{
    static_cast<std::string *>(gif->UserData)->append(reinterpret_cast<const char *>(bytes), static_cast<size_t>(n));
    return n;
}

struct memory {
    // Borrowed, so the string must outlive the giflib handle that reads from it.
    const std::string *bytes;
    // Stays at or below the string's size, which keeps the subtraction in from_string from
    // wrapping.
    size_t at;
};

// Near the end of the data this returns fewer bytes than asked, then 0, so giflib sees a truncated
// GIF as a read error.
int from_string(GifFileType *gif, GifByteType *to, int n)
{
    memory *m = static_cast<memory *>(gif->UserData);
    size_t k = std::min(static_cast<size_t>(n), m->bytes->size() - m->at);
    std::memcpy(to, m->bytes->data() + m->at, k);
    m->at += k;
    return static_cast<int>(k);
}

// A table of distinct colors spread over the cube.
std::vector<GifColorType> colors(int entries, int seed)
{
    std::vector<GifColorType> c(static_cast<size_t>(entries));
    for (int i = 0; i < entries; i++) {
        // 37 is odd, so i * 37 modulo 256 does not repeat within 256 entries and red alone keeps
        // them distinct. With seed 0, entry 1 is (37, 131, 62).
        c[static_cast<size_t>(i)] = {static_cast<GifByteType>((i * 37 + seed * 11) & 255),
                                     static_cast<GifByteType>((i * 91 + 40 + seed) & 255),
                                     static_cast<GifByteType>((i * 53 + seed * 7 + 9) & 255)};
    }
    return c;
}

void add_block(SavedImage *image, int function, const std::string &data)
{
    // giflib copies the bytes, so callers may pass temporaries; the const_cast only satisfies its
    // non-const parameter.
    GifAddExtensionBlock(&image->ExtensionBlockCount, &image->ExtensionBlocks, function,
                         static_cast<unsigned>(data.size()),
                         reinterpret_cast<unsigned char *>(const_cast<char *>(data.data())));
}

}  // namespace

std::string make(const recipe &r)
{
    std::string out;
    int error = 0;
    GifFileType *gif = EGifOpen(&out, to_string, &error);
    if (gif == nullptr) {
        throw std::runtime_error("EGifOpen failed");
    }
    gif->SWidth = r.screen_width;
    gif->SHeight = r.screen_height;
    gif->SColorResolution = 8;
    gif->SBackGroundColor = r.global_bits > 0 ? 1 : 0;
    // Without a global table two colors are still made, so the map below has storage to point at;
    // the null map given to EGifPutScreenDesc keeps them out of the file.
    std::vector<GifColorType> global = colors(1 << (r.global_bits > 0 ? r.global_bits : 1), 0);
    ColorMapObject global_map = {1 << r.global_bits, r.global_bits, false, global.data()};
    int seed = 1;
    for (const frame_recipe &f : r.frames) {
        // Appends an empty frame and raises ImageCount, so ImageCount - 1 is this frame below. The
        // array may move at the next call, so the pointer is good for this pass of the loop only.
        SavedImage *image = GifMakeSavedImage(gif, nullptr);
        image->ImageDesc = {f.x, f.y, f.width, f.height, f.interlaced, nullptr};
        // A frame's own table wins over the global one: table_bits 3 gives 8 entries whatever
        // global_bits says.
        int entries = 1 << (f.table_bits > 0 ? f.table_bits : r.global_bits);
        if (f.table_bits > 0) {
            std::vector<GifColorType> c = colors(entries, seed);
            image->ImageDesc.ColorMap = GifMakeMapObject(entries, c.data());
        }
        // From malloc, because GifFreeSavedImages releases it with free.
        image->RasterBits = static_cast<GifByteType *>(std::malloc(static_cast<size_t>(f.width) * f.height));
        // Smooth bands with some noise, every entry of the table in use but
        // the last, which stays unused.
        uint32_t noise = static_cast<uint32_t>(seed) * 2654435761u;
        for (int y = 0; y < f.height; y++) {
            for (int x = 0; x < f.width; x++) {
                noise = noise * 1103515245u + 12345u;
                int v = (x * 3 + y * 5) / 4 + static_cast<int>((noise >> 16) % 3);
                // With 8 entries the index is v % 7, so 0 to 6 occur and 7 does not. A table of 2
                // uses both entries, since v % 1 would leave a flat picture.
                image->RasterBits[y * f.width + x] = static_cast<GifByteType>(v % (entries > 2 ? entries - 1 : 2));
            }
        }
        if (r.extras && seed == 1) {
            add_block(image, COMMENT_EXT_FUNC_CODE, "made for the GIF tests");
            add_block(image, APPLICATION_EXT_FUNC_CODE, "NETSCAPE2.0");
            // The explicit length keeps the final zero byte, which a plain C string would lose.
            add_block(image, CONTINUE_EXT_FUNC_CODE, std::string("\x01\x03\x00", 3));
            add_block(image, APPLICATION_EXT_FUNC_CODE, "XMP DataXMP");
            add_block(image, CONTINUE_EXT_FUNC_CODE, "<x:xmpmeta>a</x:xmpmeta>");
        }
        // A lone frame with no timing, disposal or transparency gets no control extension; with
        // several frames every one gets it.
        if (f.transparent >= 0 || f.delay > 0 || f.disposal > 0 || r.frames.size() > 1) {
            GraphicsControlBlock gcb = {f.disposal, false, f.delay, f.transparent >= 0 ? f.transparent : NO_TRANSPARENT_COLOR};
            EGifGCBToSavedExtension(&gcb, gif, gif->ImageCount - 1);
        }
        if (r.extras && seed == 2) {
            add_block(image, PLAINTEXT_EXT_FUNC_CODE, std::string("\0\0\0\0\x10\0\x08\0\x08\x08\x01\x00", 12));
            add_block(image, CONTINUE_EXT_FUNC_CODE, "hello");
        }
        seed++;
    }
    // Written a block at a time, as EGifSpew would, but freeing each
    // frame's copy of its table, which giflib 5.2 leaves when the next
    // frame's replaces it.
    bool ok = EGifPutScreenDesc(gif, gif->SWidth, gif->SHeight, 8, gif->SBackGroundColor,
                                r.global_bits > 0 ? &global_map : nullptr) == GIF_OK;
    // The first failure clears ok, which stops all further writing but still lets the saved images
    // be freed below.
    for (int i = 0; ok && i < gif->ImageCount; i++) {
        SavedImage *sp = &gif->SavedImages[i];
        for (int b = 0; ok && b < sp->ExtensionBlockCount; b++) {
            const ExtensionBlock &e = sp->ExtensionBlocks[b];
            // Continuation blocks belong to the extension before them: one leader, its data
            // blocks, then one trailer once the next block is not a continuation. The loop count
            // thus goes out as leader, "NETSCAPE2.0", 3 bytes, trailer.
            if (e.Function != CONTINUE_EXT_FUNC_CODE) {
                ok = EGifPutExtensionLeader(gif, e.Function) == GIF_OK;
            }
            ok = ok && EGifPutExtensionBlock(gif, e.ByteCount, e.Bytes) == GIF_OK;
            bool last = b + 1 == sp->ExtensionBlockCount || sp->ExtensionBlocks[b + 1].Function != CONTINUE_EXT_FUNC_CODE;
            ok = ok && (!last || EGifPutExtensionTrailer(gif) == GIF_OK);
        }
        GifFreeMapObject(gif->Image.ColorMap);
        // Cleared so that giflib does not free the same table again.
        gif->Image.ColorMap = nullptr;
        const GifImageDesc &d = sp->ImageDesc;
        ok = ok && EGifPutImageDesc(gif, d.Left, d.Top, d.Width, d.Height, d.Interlace, d.ColorMap) == GIF_OK;
        // An interlaced frame's rows go out pass by pass.
        static const int starts[4] = {0, 4, 2, 1};
        // For 10 rows the order is 0 8, then 4, then 2 6, then 1 3 5 7 9.
        static const int steps[4] = {8, 8, 4, 2};
        for (int pass = 0; ok && pass < (d.Interlace ? 4 : 1); pass++) {
            for (int y = d.Interlace ? starts[pass] : 0; ok && y < d.Height; y += d.Interlace ? steps[pass] : 1) {
                ok = EGifPutLine(gif, sp->RasterBits + y * d.Width, d.Width) == GIF_OK;
            }
        }
    }
    GifFreeSavedImages(gif);
    // Closing writes the GIF trailer, so the string is complete only after this, and the trailing
    // bytes must be added later.
    if (!ok || EGifCloseFile(gif, &error) != GIF_OK) {
        throw std::runtime_error("giflib cannot write the GIF");
    }
    if (r.extras) {
        out += "trailing bytes";
    }
    return out;
}

decoded decode(const std::string &bytes)
{
    memory m = {&bytes, 0};
    int error = 0;
    GifFileType *gif = DGifOpen(&m, from_string, &error);
    // DGifSlurp puts interlaced rows back in order, so the indices copied below run from top to
    // bottom.
    if (gif == nullptr || DGifSlurp(gif) != GIF_OK) {
        throw std::runtime_error(std::string("giflib cannot read the GIF: ") + GifErrorString(gif ? gif->Error : error));
    }
    // A null map gives an empty table.
    auto table = [](const ColorMapObject *map) {
        std::vector<uint8_t> t;
        for (int i = 0; map != nullptr && i < map->ColorCount; i++) {
            t.insert(t.end(), {map->Colors[i].Red, map->Colors[i].Green, map->Colors[i].Blue});
        }
        return t;
    };
    decoded d;
    d.global = table(gif->SColorMap);
    for (int i = 0; i < gif->ImageCount; i++) {
        const SavedImage &s = gif->SavedImages[i];
        decoded_frame f;
        f.width = s.ImageDesc.Width;
        f.height = s.ImageDesc.Height;
        f.x = s.ImageDesc.Left;
        f.y = s.ImageDesc.Top;
        f.interlaced = s.ImageDesc.Interlace;
        f.indices.assign(s.RasterBits, s.RasterBits + static_cast<size_t>(f.width) * f.height);
        f.own_table = s.ImageDesc.ColorMap != nullptr;
        // A frame without its own table gets a copy of the global one, so its indices can be
        // looked up in f.table either way.
        f.table = f.own_table ? table(s.ImageDesc.ColorMap) : d.global;
        d.frames.push_back(f);
    }
    DGifCloseFile(gif, &error);
    return d;
}

std::vector<table_place> tables(const std::string &gif)
{
    const auto *p = reinterpret_cast<const unsigned char *>(gif.data());
    std::vector<table_place> places;
    // The 6-byte signature and the 7-byte screen descriptor; its flags are byte 10.
    size_t at = 13;
    // The low three bits hold the table's size less one, in bits: 0x82 means 2^3 entries, so 3 <<
    // 3 = 24 bytes.
    size_t global = (p[10] & 0x80) != 0 ? size_t{3} << ((p[10] & 7) + 1) : 0;
    places.push_back({at, global, -1});
    at += global;
    // Steps over length-prefixed sub-blocks and the zero byte that ends them.
    auto skip_blocks = [&]() {
        while (p[at] != 0) {
            at += p[at] + 1u;
        }
        at++;
    };
    for (int frame = 0; at < gif.size() && p[at] != ';';) {
        if (p[at] == '!') {
            // The introducer and the label; what follows is sub-blocks for any extension.
            at += 2;
            skip_blocks();
            continue;
        }
        // An image descriptor is 10 bytes with its flags last.
        unsigned char packed = p[at + 9];
        at += 10;
        if ((packed & 0x80) != 0) {
            size_t length = size_t{3} << ((packed & 7) + 1);
            places.push_back({at, length, frame});
            at += length;
        }
        at++;  // the LZW code size
        skip_blocks();
        // Counts images with or without a table, so the index matches the order of decode's
        // frames.
        frame++;
    }
    return places;
}

}  // namespace gif_fixture
