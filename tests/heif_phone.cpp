// A phone-like HEIC written box by box, and a reader of any file's items,
// independently of the library under test: libheif encodes the tiles.
#include "heif_fixture.h"

#include <cmath>
#include <cstring>
#include <libheif/heif.h>
#include <stdexcept>

namespace heif_fixture {

namespace {

// Writes the low bytes of v, the highest first, and drops what does not fit: be(0x1234, 4) is 00
// 00 12 34. Callers pick a width that holds their value.
std::string be(uint64_t v, int bytes)
{
    std::string s;
    for (int i = bytes - 1; i >= 0; i--) {
        s += static_cast<char>(v >> (8 * i) & 0xff);
    }
    return s;
}

// The size counts its own 4 bytes and the type's 4, so a body of one byte makes a box of 9. The
// type has to be four characters.
std::string box(const std::string &type, const std::string &body)
{
    return be(body.size() + 8, 4) + type + body;
}

// The version takes the top byte and the flags the lower 24 bits: version 2 with flag 1 is
// 0x02000001.
std::string full_box(const std::string &type, int version, int flags, const std::string &body)
{
    return box(type, be(static_cast<uint64_t>(version) << 24 | static_cast<uint64_t>(flags), 4) + body);
}

// Appends libheif's output to the std::string behind userdata. It is local to this source, as is
// its namesake beside make.
heif_error collect(heif_context *, const void *data, size_t size, void *userdata)
{
    static_cast<std::string *>(userdata)->append(static_cast<const char *>(data), size);
    return {heif_error_Ok, heif_suberror_Unspecified, ""};
}

// What a file needs to show one HEVC picture: the decoder's configuration, stored as a property,
// and the stream, stored as item data. Neither can be decoded without the other.
struct coded {
    std::string hvcc;  // the whole box
    std::string data;
};

// Declared ahead because encode_tile hands its image over to it.
coded encode(heif_image *image, int quality, const std::vector<std::pair<std::string, std::string>> &parameters);

// A tile of a smooth picture, in color or gray, coded by libheif: its hvcC
// and coded data, from libheif's file of one item.
coded encode_tile(int width, int height, bool gray, int seed)
{
    // Ownership passes to encode, which releases the image even when it fails.
    heif_image *image = nullptr;
    heif_chroma chroma = gray ? heif_chroma_monochrome : heif_chroma_interleaved_RGB;
    heif_channel channel = gray ? heif_channel_Y : heif_channel_interleaved;
    heif_image_create(width, height, gray ? heif_colorspace_monochrome : heif_colorspace_RGB, chroma, &image);
    heif_image_add_plane(image, channel, width, height, 8);
    int stride = 0;
    uint8_t *plane = heif_image_get_plane(image, channel, &stride);
    int channels = gray ? 1 : 3;
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width * channels; x++) {
            // The seed shifts the waves, so that tiles differ. Here x counts samples, so in color
            // x % 3 is the channel, each 20 above the last. Values stay within 60 to 220 and need
            // no clamp.
            double v = 120 + 60 * std::sin(0.05 * (x + 7 * seed)) * std::cos(0.08 * (y + 3 * seed)) + 20 * (x % 3);
            plane[static_cast<size_t>(y) * stride + x] = static_cast<uint8_t>(v);
        }
    }
    return encode(image, 60, {});
}

// A picture coded by libheif at the quality with x265's parameters, and
// released: its hvcC and coded data, from libheif's file of one item.
coded encode(heif_image *image, int quality, const std::vector<std::pair<std::string, std::string>> &parameters)
{
    heif_context *context = heif_context_alloc();
    heif_encoder *encoder = nullptr;
    heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder);
    heif_encoder_set_lossy_quality(encoder, quality);
    // Keeps the first error and skips the steps after it, so that the releases below are reached
    // either way before the throw.
    heif_error e = {heif_error_Ok, heif_suberror_Unspecified, ""};
    for (const auto &p : parameters) {
        e = e.code == heif_error_Ok ? heif_encoder_set_parameter(encoder, p.first.c_str(), p.second.c_str()) : e;
    }
    if (e.code == heif_error_Ok) {
        e = heif_context_encode_image(context, image, encoder, nullptr, nullptr);
    }
    std::string file;
    heif_writer writer = {1, collect};
    if (e.code == heif_error_Ok) {
        e = heif_context_write(context, &writer, &file);
    }
    heif_encoder_release(encoder);
    heif_context_free(context);
    heif_image_release(image);
    // Both positions are of a box's type, with its 4-byte size just before. The search for mdat
    // runs from the end, as its data is taken up to the end of the file.
    size_t hvcc = file.find("hvcC"), mdat = file.rfind("mdat");
    if (e.code != heif_error_Ok || hvcc == std::string::npos || mdat == std::string::npos) {
        throw std::runtime_error("cannot code a tile");
    }
    // Reads the low two bytes of the box's size, enough for a configuration below 64 KiB: 00 70 is
    // 112 bytes, header included.
    size_t size = static_cast<unsigned char>(file[hvcc - 2]) << 8 | static_cast<unsigned char>(file[hvcc - 1]);
    // Everything after mdat's header is the one picture's data, which holds because the context
    // was given a single image and no metadata.
    return {file.substr(hvcc - 4, size), file.substr(mdat + 4)};
}

std::string ispe(int width, int height)
{
    return full_box("ispe", 0, 0, be(static_cast<uint64_t>(width), 4) + be(static_cast<uint64_t>(height), 4));
}

// The type is a string closed by a zero byte, which a reader needs to find its end.
std::string aux_c(const std::string &urn)
{
    return full_box("auxC", 0, 0, urn + std::string(1, '\0'));
}

// The data of a grid item: version and flags of zero, which means 16-bit sizes, then the counts
// less one. A 2 x 2 grid of 128 x 128 is 00 00 01 01 00 80 00 80.
std::string grid(int rows, int columns, int width, int height)
{
    return std::string(2, '\0') + static_cast<char>(rows - 1) + static_cast<char>(columns - 1) +
           be(static_cast<uint64_t>(width), 2) + be(static_cast<uint64_t>(height), 2);
}

// One item as make_phone lists it; the loop there spreads its fields over the iloc, iinf and ipma
// boxes.
struct made_item {
    uint32_t id;
    std::string type;
    // Becomes flag 1 of the item's infe box: not to be shown as a picture of its own.
    bool hidden;
    // Written where it is not empty, as for a "mime" item, whose entry carries it after the name.
    std::string content_type;
    std::string data;
    // In the idat box inside meta, with offsets from that box's start, instead of in mdat with
    // offsets from the file's start.
    bool in_idat;
    std::vector<std::pair<int, bool>> properties;  // ipco index, essential
};

}  // namespace

std::string make_phone(const phone_recipe &r)
{
    // The tiles share the first one's hvcC below, so they have to be coded at one size and with
    // the same settings.
    coded tiles[4];
    for (int i = 0; i < 4; i++) {
        tiles[i] = encode_tile(64, 64, false, i);
    }
    coded gain[2] = {encode_tile(64, 64, false, 9), encode_tile(64, 64, false, 10)};
    coded depth = encode_tile(64, 64, true, 5);
    coded matte = encode_tile(64, 64, true, 6);
    // Items name these properties by place, counted from 1. A new one belongs at the end, or the
    // numbers in the list of items shift.
    std::vector<std::string> ipco = {
        tiles[0].hvcc,                                             // 1
        ispe(64, 64),                                              // 2
        ispe(128, 128),                                            // 3
        gain[0].hvcc,                                              // 4
        aux_c("urn:com:apple:photo:2020:aux:hdrgainmap"),          // 5
        ispe(128, 64),                                             // 6
        depth.hvcc,                                                // 7
        aux_c("urn:mpeg:hevc:2015:auxid:2"),                       // 8
        matte.hvcc,                                                // 9
        aux_c("urn:com:apple:photo:2019:aux:semanticskinmatte"),   // 10
        // A crop to 96 x 80 about the centre, then a quarter turn.
        box("clap", be(96, 4) + be(1, 4) + be(80, 4) + be(1, 4) + be(0, 4) + be(1, 4) + be(0, 4) + be(1, 4)),  // 11
        box("irot", std::string(1, '\1')),                         // 12
    };
    std::string xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/"
                      "22-rdf-syntax-ns#\"><rdf:Description HDRGainMap:HDRGainMapVersion=\"65536\"/></rdf:RDF>"
                      "</x:xmpmeta>";
    // Four bytes of offset to the TIFF header, here 0, then a big-endian TIFF header whose
    // directory at 8 has no entries. The length is given because the text holds zero bytes.
    std::string exif = be(0, 4) + std::string("MM\0*\0\0\0\x08\0\0", 10);
    // Item 1 is the primary, which pitm names below. The ids are also written out in the
    // references and in the test for the depth image, so renumbering means changing all three.
    std::vector<made_item> made = {
        {1, "grid", false, "", grid(2, 2, 128, 128), true, {{3, false}}},
        {2, "hvc1", true, "", tiles[0].data, false, {{1, true}, {2, false}}},
        {3, "hvc1", true, "", tiles[1].data, false, {{1, true}, {2, false}}},
        {4, "hvc1", true, "", tiles[2].data, false, {{1, true}, {2, false}}},
        {5, "hvc1", true, "", tiles[3].data, false, {{1, true}, {2, false}}},
        {6, "grid", true, "", grid(1, 2, 128, 64), false, {{6, false}, {5, true}}},
        {7, "mime", true, "application/rdf+xml", xmp, false, {}},
        {8, "hvc1", true, "", depth.data, false, {{7, true}, {2, false}, {8, true}}},
        {9, "hvc1", true, "", matte.data, false, {{9, true}, {2, false}, {10, true}}},
        {10, "Exif", true, "", exif, false, {}},
        {11, "hvc1", true, "", gain[0].data, false, {{4, true}, {2, false}}},
        {12, "hvc1", true, "", gain[1].data, false, {{4, true}, {2, false}}},
    };
    // Transformations apply in the order listed: 128 x 128 is cropped to 96 x 80, then turned to
    // 80 x 96. Both are essential, so a reader that does not know them must not show the picture.
    if (r.crop) {
        made[0].properties.push_back({11, true});
        made[0].properties.push_back({12, true});
    }
    // The data's places, in idat or after the meta box, are fixed-size
    // fields: the meta box is made twice, the second time at its place.
    std::string meta, idat, mdat;
    for (int pass = 0; pass < 2; pass++) {
        // The ftyp box is 28 bytes: a header of 8, the brand, the version and three compatible
        // brands of 4 each. In the first pass meta is empty and the offsets are wrong, but their
        // width is the same.
        size_t mdat_at = 4 * 4 + 4 + 4 + 4 + meta.size() + 8;  // ftyp, meta, mdat's header
        // Offsets are taken from the lengths of these strings, so each pass has to start them
        // empty.
        idat.clear();
        mdat.clear();
        // 0x44 says that offsets and lengths take 4 bytes each; the zero says that there is no
        // base offset and no extent index.
        std::string iloc = be(0x44, 1) + be(0, 1) + be(made.size(), 2);
        std::string iinf = be(made.size(), 2);
        std::string ipma = be(made.size(), 4);
        for (const made_item &m : made) {
            uint64_t offset = m.in_idat ? idat.size() : mdat_at + mdat.size();
            if (r.outside && m.id == 8) {
                // Just the stated offset moves, by 1 MiB. The bytes still go to mdat, so the items
                // after this one keep their right places.
                offset += 1 << 20;
            }
            // Id, construction method (1 for idat, 0 for the file), data reference 0 for this same
            // file, one extent, then its offset and length.
            iloc += be(m.id, 2) + be(m.in_idat ? 1 : 0, 2) + be(0, 2) + be(1, 2) + be(offset, 4) + be(m.data.size(), 4);
            (m.in_idat ? idat : mdat) += m.data;
            // Id, no protection, type and an empty name. The name's closing zero is needed even
            // so, as the content type comes after it.
            std::string infe = be(m.id, 2) + be(0, 2) + m.type + std::string(1, '\0');
            if (!m.content_type.empty()) {
                infe += m.content_type + std::string(1, '\0');
            }
            iinf += full_box("infe", 2, m.hidden ? 1 : 0, infe);
            ipma += be(m.id, 2) + be(m.properties.size(), 1);
            for (const auto &p : m.properties) {
                // The top bit marks a property as essential and the other seven hold its index:
                // {5, true} is 0x85. More than 127 properties would need the wide form.
                ipma += be(static_cast<uint64_t>(p.first) | (p.second ? 0x80 : 0), 1);
            }
        }
        std::string iref;
        // Adds one box for each call, from one item to many. Ids take 2 bytes, as version 0 of
        // iref has them.
        auto refs = [&iref](const char *type, uint32_t from, std::vector<uint32_t> to) {
            std::string body = be(from, 2) + be(to.size(), 2);
            for (uint32_t t : to) {
                body += be(t, 2);
            }
            iref += box(type, body);
        };
        // A grid's tiles are placed in this order, row by row from the top left.
        refs("dimg", 1, {2, 3, 4, 5});
        // An auxiliary image points to the picture it belongs to, and metadata (cdsc) to what it
        // describes: the XMP to the gain map 6, the Exif to the primary.
        refs("auxl", 6, {1});
        refs("dimg", 6, {11, 12});
        refs("cdsc", 7, {6});
        refs("auxl", 8, {1});
        refs("auxl", 9, {1});
        refs("cdsc", 10, {1});
        std::string properties;
        for (const std::string &p : ipco) {
            properties += p;
        }
        // Four zero bytes, the handler type, 12 reserved bytes and an empty name with its closing
        // zero, which makes the 13.
        std::string hdlr = full_box("hdlr", 0, 0, be(0, 4) + "pict" + std::string(13, '\0'));
        // The idat box lies within meta, so its bytes count in meta.size() and move mdat along.
        meta = full_box("meta", 0, 0,
                        hdlr + full_box("pitm", 0, 0, be(1, 2)) + full_box("iloc", 1, 0, iloc) +
                            full_box("iinf", 0, 0, iinf) + full_box("iref", 0, 0, iref) +
                            box("iprp", box("ipco", properties) + full_box("ipma", 0, 0, ipma)) + box("idat", idat));
    }
    // Its length is counted by hand in mdat_at: another compatible brand here needs 4 more there.
    std::string ftyp = box("ftyp", std::string("heic") + be(0, 4) + "mif1heicmiaf");
    return ftyp + meta + box("mdat", mdat);
}

// The canvas is a whole number of tiles. A picture given must hold 3 * width * height bytes, as
// the copying below does not check it.
std::string make_grid(const grid_recipe &r)
{
    int width = r.columns * r.tile, height = r.rows * r.tile;
    std::vector<unsigned char> rgb = r.rgb;
    if (rgb.empty()) {
        // Waves under strong grain: much texture, as a photograph's foliage.
        unsigned noise = 11;
        for (int y = 0; y < height; y++) {
            for (int x = 0; x < 3 * width; x++) {
                noise = noise * 1103515245u + 12345u;
                // The top seven bits of the noise, less 64, give grain of -64 to 63. With waves of
                // 50 about 120 the values run from 6 to 233.
                double v = 120 + 50 * std::sin(0.031 * x) * std::cos(0.023 * y) + static_cast<double>(noise >> 25) - 64;
                rgb.push_back(static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v));
            }
        }
    }
    std::vector<coded> tiles;
    for (int t = 0; t < r.columns * r.rows; t++) {
        heif_image *image = nullptr;
        heif_image_create(r.tile, r.tile, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image);
        heif_image_add_plane(image, heif_channel_interleaved, r.tile, r.tile, 8);
        int stride = 0;
        uint8_t *plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
        // Tiles go row by row: with 2 columns of 256, tile 3 starts at x = 256, y = 256. The
        // references below keep the same order.
        int x0 = t % r.columns * r.tile, y0 = t / r.columns * r.tile;
        for (int y = 0; y < r.tile; y++) {
            // Copied a row at a time, because the picture's rows and the plane's lie at different
            // distances.
            std::memcpy(plane + static_cast<size_t>(y) * stride,
                        rgb.data() + (static_cast<size_t>(y0 + y) * width + x0) * 3, static_cast<size_t>(r.tile) * 3);
        }
        // The image is released by encode, so it is not touched after this.
        tiles.push_back(encode(image, r.quality, r.parameters));
    }
    // Items: the grid 1, its tiles from 2; properties: hvcC, the tiles'
    // ispe, the canvas's.
    std::string properties = tiles[0].hvcc + ispe(r.tile, r.tile) + ispe(width, height);
    // The counts include the grid item. The reference starts here with the grid's id, and the loop
    // adds the tiles' ids in order.
    std::string iinf = be(tiles.size() + 1, 2), ipma = be(tiles.size() + 1, 4), dimg = be(1, 2) + be(tiles.size(), 2);
    std::string iloc_items, mdat;
    std::string grid_data = grid(r.rows, r.columns, width, height);
    iinf += full_box("infe", 2, 0, be(1, 2) + be(0, 2) + "grid" + std::string(1, '\0'));
    // The grid has a single property, the third: the size of the whole canvas.
    ipma += be(1, 2) + be(1, 1) + be(3, 1);
    for (size_t t = 0; t < tiles.size(); t++) {
        uint32_t id = static_cast<uint32_t>(t + 2);
        iinf += full_box("infe", 2, 1, be(id, 2) + be(0, 2) + "hvc1" + std::string(1, '\0'));
        // Two properties: 0x81 is the first, hvcC, marked essential, and 2 is the tile's size.
        ipma += be(id, 2) + be(2, 1) + be(0x81, 1) + be(2, 1);
        dimg += be(id, 2);
    }
    std::string meta;
    // The first pass finds the length of meta with wrong offsets in it; the second writes the
    // right ones at the same width.
    for (int pass = 0; pass < 2; pass++) {
        size_t mdat_at = 4 * 4 + 4 + 4 + 4 + meta.size() + 8;  // ftyp, meta, mdat's header
        std::string iloc = be(0x44, 1) + be(0, 1) + be(tiles.size() + 1, 2);
        // The grid's 8 bytes of data lie at the start of idat, so the method is 1 and the offset
        // 0.
        iloc += be(1, 2) + be(1, 2) + be(0, 2) + be(1, 2) + be(0, 4) + be(grid_data.size(), 4);
        mdat.clear();
        for (size_t t = 0; t < tiles.size(); t++) {
            iloc += be(t + 2, 2) + be(0, 2) + be(0, 2) + be(1, 2) + be(mdat_at + mdat.size(), 4) +
                    be(tiles[t].data.size(), 4);
            mdat += tiles[t].data;
        }
        std::string hdlr = full_box("hdlr", 0, 0, be(0, 4) + "pict" + std::string(13, '\0'));
        meta = full_box("meta", 0, 0,
                        hdlr + full_box("pitm", 0, 0, be(1, 2)) + full_box("iloc", 1, 0, iloc) +
                            full_box("iinf", 0, 0, iinf) + full_box("iref", 0, 0, box("dimg", dimg)) +
                            box("iprp", box("ipco", properties) + full_box("ipma", 0, 0, ipma)) +
                            box("idat", grid_data));
    }
    return box("ftyp", std::string("heic") + be(0, 4) + "mif1heicmiaf") + meta + box("mdat", mdat);
}

// Walks the boxes of meta once, then gathers the data, since idat may come after iloc. Properties
// are attached during the walk, so iinf has to come before iprp, and ipco before ipma. A file
// without a meta box gives an empty result.
items read_items(const std::string &file)
{
    // Reads a big-endian number. A width of 0 gives 0, which the optional fields of iloc rely on;
    // a read past the end throws std::out_of_range.
    auto u = [&file](size_t at, int bytes) {
        uint64_t v = 0;
        for (int i = 0; i < bytes; i++) {
            v = v << 8 | static_cast<unsigned char>(file.at(at + static_cast<size_t>(i)));
        }
        return v;
    };
    // The boxes within [from, to): each one's type, body and end.
    struct found {
        std::string type;
        // Places in the whole file, not in the enclosing box; the body starts after the 8 bytes of
        // size and type.
        size_t body, end;
    };
    auto boxes = [&file, &u](size_t from, size_t to) {
        std::vector<found> all;
        while (from + 8 <= to) {
            size_t size = u(from, 4);
            // A size of 0 means that the box runs to the end of what encloses it.
            size = size == 0 ? to - from : size;
            all.push_back({file.substr(from + 4, 4), from + 8, from + size});
            from += size;
        }
        return all;
    };
    items out;
    found meta{};
    for (const found &b : boxes(0, file.size())) {
        meta = b.type == "meta" ? b : meta;
    }
    std::vector<std::string> ipco;
    // The start of the idat box's body, to which offsets of method 1 are added.
    size_t idat = 0;
    struct located {
        uint32_t id;
        int method;
        // Offset and length of each piece, with the item's base offset already added.
        std::vector<std::pair<uint64_t, uint64_t>> extents;
    };
    std::vector<located> iloc;
    // The meta box has a version and flags before its children, hence the 4.
    for (const found &b : boxes(meta.body + 4, meta.end)) {
        int version = static_cast<int>(u(b.body, 1));
        if (b.type == "pitm") {
            out.primary = static_cast<uint32_t>(u(b.body + 4, version == 0 ? 2 : 4));
        } else if (b.type == "iinf") {
            // Skips the count of entries; they are read until the box ends instead.
            size_t first = b.body + 4 + (version == 0 ? 2 : 4);
            for (const found &e : boxes(first, b.end)) {
                int v = static_cast<int>(u(e.body, 1));
                item it;
                it.id = static_cast<uint32_t>(u(e.body + 4, v == 3 ? 4 : 2));
                // The type follows the version and flags (4), the id (2, or 4 in version 3) and
                // the protection index (2): at 8, or at 10 in version 3.
                it.type = file.substr(e.body + (v == 3 ? 10 : 8), 4);
                out.list.push_back(it);
            }
        } else if (b.type == "iref") {
            // The width of an id in bytes, not an id: the reads below step by it.
            int id = version == 0 ? 2 : 4;
            for (const found &r : boxes(b.body + 4, b.end)) {
                reference ref;
                ref.type = r.type;
                ref.from = static_cast<uint32_t>(u(r.body, id));
                size_t count = u(r.body + static_cast<size_t>(id), 2);
                for (size_t i = 0; i < count; i++) {
                    ref.to.push_back(static_cast<uint32_t>(u(r.body + static_cast<size_t>(id) + 2 + i * id, id)));
                }
                out.references.push_back(ref);
            }
        } else if (b.type == "idat") {
            idat = b.body;
        } else if (b.type == "iloc") {
            int sizes = static_cast<int>(u(b.body + 4, 1)), more = static_cast<int>(u(b.body + 5, 1));
            // Each half of a byte is a field's width: 0x44 gives offsets and lengths of 4 bytes.
            int offset_size = sizes >> 4, length_size = sizes & 15, base_size = more >> 4;
            // Version 0 has no extent index and leaves these bits reserved, so they are not used
            // there.
            int index_size = version > 0 ? more & 15 : 0;
            size_t at = b.body + 6;
            size_t count = u(at, version < 2 ? 2 : 4);
            at += version < 2 ? 2 : 4;
            for (size_t i = 0; i < count; i++) {
                located l;
                l.id = static_cast<uint32_t>(u(at, version < 2 ? 2 : 4));
                at += version < 2 ? 2 : 4;
                l.method = version > 0 ? static_cast<int>(u(at, 2) & 15) : 0;
                // Passes the data reference index of 2 bytes and, from version 1 on, the 2 bytes
                // with the construction method before it.
                at += version > 0 ? 4 : 2;
                uint64_t base = u(at, base_size);
                at += static_cast<size_t>(base_size);
                size_t extents = u(at, 2);
                at += 2;
                for (size_t e = 0; e < extents; e++) {
                    at += static_cast<size_t>(index_size);
                    uint64_t offset = base + u(at, offset_size);
                    uint64_t length = u(at + static_cast<size_t>(offset_size), length_size);
                    at += static_cast<size_t>(offset_size + length_size);
                    l.extents.push_back({offset, length});
                }
                iloc.push_back(l);
            }
        } else if (b.type == "iprp") {
            for (const found &p : boxes(b.body, b.end)) {
                if (p.type == "ipco") {
                    for (const found &q : boxes(p.body, p.end)) {
                        // Steps back over the header, so that a property is kept as a whole box
                        // and its type can be read from it.
                        ipco.push_back(file.substr(q.body - 8, q.end - q.body + 8));
                    }
                } else if (p.type == "ipma") {
                    int v = static_cast<int>(u(p.body, 1));
                    // Flag 1 makes each association 2 bytes, with an index of 15 bits instead of
                    // 7.
                    bool wide = (u(p.body + 1, 3) & 1) != 0;
                    size_t at = p.body + 8;
                    for (size_t e = 0, n = u(p.body + 4, 4); e < n; e++) {
                        uint32_t id = static_cast<uint32_t>(u(at, v < 1 ? 2 : 4));
                        at += v < 1 ? 2 : 4;
                        size_t count = u(at++, 1);
                        for (size_t a = 0; a < count; a++, at += wide ? 2 : 1) {
                            // The mask takes off the essential bit: 0x81 becomes index 1.
                            size_t index = u(at, wide ? 2 : 1) & (wide ? 0x7fff : 0x7f);
                            for (item &it : out.list) {
                                // Index 0 stands for no property, and one past the list is passed
                                // over.
                                if (it.id == id && index >= 1 && index <= ipco.size()) {
                                    it.properties.push_back(ipco[index - 1]);
                                }
                            }
                        }
                    }
                }
            }
        }
    }
    for (const located &l : iloc) {
        for (item &it : out.list) {
            for (const auto &x : l.extents) {
                if (it.id == l.id) {
                    // Extents are joined in their order. A length past the end of the file is cut
                    // there, but a start past it makes substr throw std::out_of_range.
                    it.data += file.substr((l.method == 1 ? idat : 0) + x.first, x.second);
                }
            }
        }
    }
    return out;
}

// libheif's own reading of the primary's auxiliary images but alpha:
// each one's type and its decoded planes, and whether it has depth.
std::vector<auxiliary> auxiliaries(const std::string &file, bool *depth)
{
    // A file that cannot be read gives an empty list and leaves *depth as the caller set it.
    std::vector<auxiliary> all;
    heif_context *context = heif_context_alloc();
    heif_image_handle *h = nullptr;
    if (heif_context_read_from_memory_without_copy(context, file.data(), file.size(), nullptr).code != heif_error_Ok ||
        heif_context_get_primary_image_handle(context, &h).code != heif_error_Ok) {
        heif_context_free(context);
        return all;
    }
    *depth = heif_image_handle_has_depth_image(h) != 0;
    // Room for 16 ids, the limit passed to libheif, so that more than these are not listed.
    heif_item_id ids[16];
    int n = heif_image_handle_get_list_of_auxiliary_image_IDs(h, LIBHEIF_AUX_IMAGE_FILTER_OMIT_ALPHA, ids, 16);
    for (int i = 0; i < n; i++) {
        heif_image_handle *aux = nullptr;
        heif_image *image = nullptr;
        const char *type = nullptr;
        auxiliary a;
        if (heif_image_handle_get_auxiliary_image_handle(h, ids[i], &aux).code == heif_error_Ok &&
            heif_image_handle_get_auxiliary_type(aux, &type).code == heif_error_Ok) {
            // The string is libheif's, so it is copied before it is freed. Where the type cannot
            // be read, it stays empty.
            a.type = type;
            heif_image_handle_free_auxiliary_types(aux, &type);
        }
        // Decoded with no color space asked for, so the planes stay as coded and no conversion
        // enters the comparison.
        if (aux != nullptr &&
            heif_decode_image(aux, &image, heif_colorspace_undefined, heif_chroma_undefined, nullptr).code ==
                heif_error_Ok) {
            for (heif_channel c : {heif_channel_Y, heif_channel_Cb, heif_channel_Cr, heif_channel_R, heif_channel_G, heif_channel_B}) {
                int stride = 0;
                const uint8_t *plane = heif_image_get_plane_readonly(image, c, &stride);
                int rows = heif_image_get_height(image, c);
                // A channel the image lacks has a null plane and adds nothing: a gray picture
                // gives Y alone.
                for (int y = 0; plane != nullptr && y < rows; y++) {
                    // Takes width bytes of each row, one a sample as at 8 bits, and leaves out the
                    // padding, whose content means nothing.
                    a.planes.append(reinterpret_cast<const char *>(plane) + static_cast<size_t>(y) * stride,
                                    static_cast<size_t>(heif_image_get_width(image, c)));
                }
            }
        }
        heif_image_release(image);
        heif_image_handle_release(aux);
        // Added even when its type or picture could not be read, so the list is as long as
        // libheif's.
        all.push_back(a);
    }
    heif_image_handle_release(h);
    heif_context_free(context);
    return all;
}

// The pointer is into the list of all, so it holds while that lives and its list is not changed.
// Null where no item has the id.
const item *find_item(const items &all, uint32_t id)
{
    for (const item &it : all.list) {
        if (it.id == id) {
            return &it;
        }
    }
    return nullptr;
}

// References of one type may be spread over several boxes; their targets are joined in file order.
// Empty where there are none.
std::vector<uint32_t> targets(const items &all, uint32_t from, const std::string &type)
{
    std::vector<uint32_t> to;
    for (const reference &r : all.references) {
        if (r.from == from && r.type == type) {
            to.insert(to.end(), r.to.begin(), r.to.end());
        }
    }
    return to;
}

}  // namespace heif_fixture
