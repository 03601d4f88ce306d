/*
 * Writes, reads and rewrites JPEG test images with libjpeg, and assembles the Exif, XMP, MPF and
 * Photoshop blocks that travel with them. make draws an image from a recipe, the block builders
 * return segment data, and with_segments and mpf_file splice it in behind the first two bytes;
 * phone_file combines them into named samples. decode, read_mpf, thumbnail_of and
 * read_psd_resources take the results apart again. libjpeg errors leave through a longjmp and come
 * out as std::runtime_error. Bytes pass between the functions as strings, with no state held
 * between calls.
 */
#include "jpeg_fixture.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>
#include <cstring>
#include <stdexcept>

namespace jpeg_fixture {

namespace {

struct jump_errors {
    // Must stay the first member: libjpeg hands back a pointer to base, which jump_out casts to
    // the whole struct.
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

[[noreturn]] void jump_out(j_common_ptr common)
{
    std::longjmp(reinterpret_cast<jump_errors *>(common->err)->jump, 1);
}

bool four(sampling chroma)
{
    return chroma == CMYK || chroma == CMYK_SUB || chroma == YCCK || chroma == YCCK_SUB;
}

// Photoshop's CMYK, as every reader takes it: stored inverted where the
// Adobe marker is.
bool inverted(const jpeg_decompress_struct &in)
{
    // Both fields are filled in by jpeg_read_header, so the answer holds only after it.
    return in.num_components == 4 && in.saw_Adobe_marker;
}

J_COLOR_SPACE samples_of(const jpeg_decompress_struct &in)
{
    // libjpeg turns YCCK into CMYK but has no conversion from CMYK to RGB, so four components stay
    // CMYK.
    return in.num_components == 1 ? JCS_GRAYSCALE : in.num_components == 4 ? JCS_CMYK : JCS_RGB;
}

}  // namespace

std::string make(const recipe &s)
{
    unsigned char *bytes = nullptr;
    unsigned long size = 0;
    jpeg_compress_struct out;
    jump_errors errors;
    out.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = jump_out;
    // Has to come before the first libjpeg call that can fail; an error returns here a second time
    // with a nonzero value.
    if (setjmp(errors.jump)) {
        jpeg_destroy_compress(&out);
        throw std::runtime_error("libjpeg could not write the fixture");
    }
    jpeg_create_compress(&out);
    jpeg_mem_dest(&out, &bytes, &size);
    out.image_width = static_cast<JDIMENSION>(s.width);
    out.image_height = static_cast<JDIMENSION>(s.height);
    out.input_components = s.chroma == GRAY ? 1 : s.chroma == TWO ? 2 : four(s.chroma) ? 4 : 3;
    out.in_color_space = s.chroma == GRAY  ? JCS_GRAYSCALE
                         : s.chroma == TWO ? JCS_UNKNOWN
                         : four(s.chroma)  ? JCS_CMYK
                                           : JCS_RGB;
    // The defaults depend on in_color_space, so it is set first. They overwrite sampling and
    // quality, so those settings come after.
    jpeg_set_defaults(&out);
    jpeg_set_quality(&out, s.quality, TRUE);
    if (s.chroma == S444 || s.chroma == S422 || s.chroma == S420) {
        // Only the luma factors change, as chroma stays at 1x1: luma at 2x1 gives 4:2:2, at 2x2
        // gives 4:2:0.
        out.comp_info[0].h_samp_factor = s.chroma == S444 ? 1 : 2;
        out.comp_info[0].v_samp_factor = s.chroma == S420 ? 2 : 1;
    }
    if (s.chroma == YCCK || s.chroma == YCCK_SUB) {
        // jpeg_set_colorspace resets the sampling factors, so it must precede the loop that sets
        // them.
        jpeg_set_colorspace(&out, JCS_YCCK);
    }
    if (four(s.chroma)) {
        bool sub = s.chroma == CMYK_SUB || s.chroma == YCCK_SUB;
        for (int c = 0; c < 4; c++) {
            // In the subsampled kinds the first component and K stay at full resolution, and the
            // two between are halved each way.
            bool full = c == 0 || c == 3;
            out.comp_info[c].h_samp_factor = out.comp_info[c].v_samp_factor = sub && full ? 2 : 1;
        }
    }
    if (s.progressive) {
        // The scan script is built from the component count and colour space, so both must be
        // final by now.
        jpeg_simple_progression(&out);
    }
    out.restart_interval = s.restart_interval;
    jpeg_start_compress(&out, TRUE);
    // Extra markers are accepted only between jpeg_start_compress and the first scanline.
    if (s.exif) {
        static const char exif[] = "Exif\0\0MM\0*\0\0\0\x08\0\0";
        // sizeof less one drops the literal's terminator but keeps the zero bytes inside, leaving
        // 16 bytes: prefix, TIFF header and a directory of no entries.
        jpeg_write_marker(&out, JPEG_APP0 + 1, reinterpret_cast<const JOCTET *>(exif), sizeof exif - 1);
        static const char comment[] = "made for a test";
        jpeg_write_marker(&out, JPEG_COM, reinterpret_cast<const JOCTET *>(comment), sizeof comment - 1);
    }
    std::vector<JSAMPLE> row(static_cast<size_t>(s.width) * out.input_components);
    // Four-component pictures are drawn as RGB in light and converted to inks afterwards.
    int colors = four(s.chroma) ? 3 : out.input_components;
    std::vector<JSAMPLE> light(static_cast<size_t>(s.width) * colors);
    unsigned noise = 12345;
    while (out.next_scanline < out.image_height) {
        int y = static_cast<int>(out.next_scanline);
        for (int x = 0; x < s.width; x++) {
            for (int c = 0; c < colors; c++) {
                noise = noise * 1103515245u + 12345u;
                // Wave, step and noise run from -60 to 235, so dark samples need the clamp below
                // before the cast to JSAMPLE.
                double v = 60 + 120 * std::sin(0.05 * x + 0.9 * c) * std::cos(0.07 * y) + (x > s.width / 2 ? 40 : 0) +
                           static_cast<double>(noise >> 28);
                // A thin bright line in wider pictures, whose coefficients
                // take 9 and 10 bits at the highest qualities.
                if (s.width >= 64 && x >= s.width / 4 && x < s.width / 4 + 2) {
                    v = 255;
                }
                light[static_cast<size_t>(x) * colors + c] = static_cast<JSAMPLE>(v < 0 ? 0 : v > 255 ? 255 : v);
            }
        }
        if (!four(s.chroma)) {
            row = light;
        }
        for (int x = 0; four(s.chroma) && x < s.width; x++) {
            const JSAMPLE *rgb = &light[static_cast<size_t>(x) * 3];
            // The darkness shared by all three colours goes to K and the rest to the other inks,
            // stored inverted. RGB 200, 100, 50 has k = 55 and inks 0, 100, 150, 55, written as
            // 255, 155, 105, 200.
            int k = 255 - std::max({rgb[0], rgb[1], rgb[2]});
            for (int c = 0; c < 4; c++) {
                int ink = c == 3 ? k : 255 - rgb[c] - k;
                row[static_cast<size_t>(x) * 4 + c] = static_cast<JSAMPLE>(255 - ink);
            }
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&out, rows, 1);
    }
    jpeg_finish_compress(&out);
    jpeg_destroy_compress(&out);
    // bytes and size are final only after jpeg_finish_compress. libjpeg allocated the buffer with
    // malloc, so it is freed here once copied.
    std::string result(reinterpret_cast<char *>(bytes), size);
    std::free(bytes);
    return result;
}

decoded decode(const std::string &jpeg)
{
    decoded d;
    jpeg_decompress_struct in;
    jump_errors errors;
    in.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = jump_out;
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&in);
        throw std::runtime_error("libjpeg could not read the image");
    }
    jpeg_create_decompress(&in);
    // libjpeg reads straight from the string's buffer, so it must stay unchanged until decoding
    // ends.
    jpeg_mem_src(&in, reinterpret_cast<const unsigned char *>(jpeg.data()), jpeg.size());
    // Markers are kept only if asked for before jpeg_read_header; 0xffff lets even the longest be
    // saved whole.
    jpeg_save_markers(&in, JPEG_COM, 0xffff);
    for (int n = 0; n < 16; n++) {
        jpeg_save_markers(&in, JPEG_APP0 + n, 0xffff);
    }
    jpeg_read_header(&in, TRUE);
    d.width = static_cast<int>(in.image_width);
    d.height = static_cast<int>(in.image_height);
    d.components = in.num_components;
    d.color_space = in.jpeg_color_space;
    d.progressive = in.progressive_mode != 0;
    d.restart_interval = in.restart_interval;
    // Each component adds a horizontal and a vertical factor to sampling, and a table of 64 steps
    // in natural rather than zigzag order.
    for (int c = 0; c < in.num_components; c++) {
        d.sampling.push_back(in.comp_info[c].h_samp_factor);
        d.sampling.push_back(in.comp_info[c].v_samp_factor);
        const JQUANT_TBL *table = in.quant_tbl_ptrs[in.comp_info[c].quant_tbl_no];
        d.tables.emplace_back(table->quantval, table->quantval + 64);
    }
    for (jpeg_saved_marker_ptr m = in.marker_list; m != nullptr; m = m->next) {
        d.markers.push_back({m->marker, std::string(reinterpret_cast<char *>(m->data), m->data_length)});
    }
    // Has to be set between the header and jpeg_start_decompress, which works out
    // output_components from it.
    in.out_color_space = samples_of(in);
    jpeg_start_decompress(&in);
    std::vector<JSAMPLE> row(static_cast<size_t>(in.output_width) * in.output_components);
    while (in.output_scanline < in.output_height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_read_scanlines(&in, rows, 1);
        for (JSAMPLE &v : row) {
            // Undoes the inverted storage, so samples hold ink amounts: a stored 200 becomes 55.
            // Other images pass unchanged.
            v = inverted(in) ? static_cast<JSAMPLE>(255 - v) : v;
        }
        d.samples.insert(d.samples.end(), row.begin(), row.end());
    }
    jpeg_finish_decompress(&in);
    jpeg_destroy_decompress(&in);
    return d;
}

// Maps each decoded sample and compresses again with the source's quantization tables and
// sampling, so the coding settings stay while the pixels change.
std::string reencode(const std::string &jpeg, const uint8_t map[256])
{
    jpeg_decompress_struct in;
    jpeg_compress_struct out;
    jump_errors errors;
    in.err = jpeg_std_error(&errors.base);
    // Reader and writer share one error manager, so a failure in either lands in the same setjmp
    // and both are torn down.
    out.err = &errors.base;
    errors.base.error_exit = jump_out;
    unsigned char *bytes = nullptr;
    unsigned long size = 0;
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&in);
        jpeg_destroy_compress(&out);
        std::free(bytes);
        throw std::runtime_error("libjpeg could not re-encode the image");
    }
    jpeg_create_decompress(&in);
    jpeg_create_compress(&out);
    jpeg_mem_src(&in, reinterpret_cast<const unsigned char *>(jpeg.data()), jpeg.size());
    jpeg_save_markers(&in, JPEG_COM, 0xffff);
    for (int n = 0; n < 16; n++) {
        jpeg_save_markers(&in, JPEG_APP0 + n, 0xffff);
    }
    jpeg_read_header(&in, TRUE);
    in.out_color_space = samples_of(in);
    jpeg_start_decompress(&in);
    jpeg_mem_dest(&out, &bytes, &size);
    jpeg_copy_critical_parameters(&in, &out);
    // jpeg_copy_critical_parameters sets the input space to the file's own, such as YCbCr. The
    // rows written here are already converted, so it is set again.
    out.in_color_space = in.out_color_space;
    out.input_components = in.num_components;
    out.restart_interval = in.restart_interval;
    if (in.progressive_mode) {
        jpeg_simple_progression(&out);
    }
    out.optimize_coding = TRUE;
    // The source's JFIF and Adobe markers are copied below, and the library's own would double
    // them. Copying the parameters resets these flags, hence the order.
    out.write_JFIF_header = FALSE;
    out.write_Adobe_marker = FALSE;
    jpeg_start_compress(&out, TRUE);
    for (jpeg_saved_marker_ptr m = in.marker_list; m != nullptr; m = m->next) {
        jpeg_write_marker(&out, m->marker, m->data, m->data_length);
    }
    std::vector<JSAMPLE> row(static_cast<size_t>(in.output_width) * in.output_components);
    while (in.output_scanline < in.output_height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_read_scanlines(&in, rows, 1);
        for (JSAMPLE &s : row) {
            // map works on ink amounts, so Adobe CMYK is flipped before and after: with map[55] =
            // 60, a stored 200 becomes 195.
            s = inverted(in) ? static_cast<JSAMPLE>(255 - map[255 - s]) : map[s];
        }
        jpeg_write_scanlines(&out, rows, 1);
    }
    jpeg_finish_compress(&out);
    jpeg_finish_decompress(&in);
    jpeg_destroy_decompress(&in);
    jpeg_destroy_compress(&out);
    std::string result(reinterpret_cast<char *>(bytes), size);
    std::free(bytes);
    return result;
}

namespace {

void put16(std::string &s, uint32_t v, bool big)
{
    // The casts keep the low byte: 42 becomes 00 2a in big endian and 2a 00 in little endian.
    s += static_cast<char>(big ? v >> 8 : v);
    s += static_cast<char>(big ? v : v >> 8);
}

void put32(std::string &s, uint32_t v, bool big)
{
    for (int i = 0; i < 4; i++) {
        s += static_cast<char>(v >> (big ? 24 - 8 * i : 8 * i));
    }
}

// One IFD entry; a single SHORT sits in the first half of its value field.
void put_entry(std::string &s, uint32_t tag, uint32_t type, uint32_t count, uint32_t value, bool big)
{
    put16(s, tag, big);
    put16(s, type, big);
    put32(s, count, big);
    // As a big-endian long, 6 would be 00 00 00 06, and a reader taking the first two bytes as a
    // SHORT would see 0.
    if (type == 3 && count == 1) {
        put16(s, value, big);
        put16(s, 0, big);
    } else {
        put32(s, value, big);
    }
}

uint32_t get(const std::string &s, size_t at, size_t bytes, bool big)
{
    uint32_t v = 0;
    for (size_t i = 0; i < bytes; i++) {
        // Bytes are taken most significant first in either order: little-endian 08 00 is read from
        // index 1, then 0, and gives 8. Reading past the end throws std::out_of_range.
        uint32_t b = static_cast<unsigned char>(s.at(at + (big ? i : bytes - 1 - i)));
        v |= b << (8 * (bytes - 1 - i));
    }
    return v;
}

std::string segment(int code, const std::string &data)
{
    std::string s;
    s += '\xff';
    s += static_cast<char>(code);
    // The length counts its own two bytes but not the marker, so data can be at most 65533 bytes.
    put16(s, static_cast<uint32_t>(data.size() + 2), true);
    return s + data;
}

// The MPF APP2's data for entries, their offsets counting from the TIFF
// header after "MPF\0".
std::string mpf_block(const std::vector<mpf_entry> &entries)
{
    bool big = true;
    std::string s = std::string("MPF\0", 4) + "MM";
    put16(s, 42, big);
    put32(s, 8, big);
    put16(s, 3, big);
    // Header 8, count 2, three entries of 12 and a next pointer of 4 put the image list at 50. The
    // block's size depends on the number of entries alone, which mpf_file relies on.
    uint32_t data_at = 8 + 2 + 3 * 12 + 4;
    put16(s, 0xb000, big);
    put16(s, 7, big);
    put32(s, 4, big);
    s += "0100";
    put_entry(s, 0xb001, 4, 1, static_cast<uint32_t>(entries.size()), big);
    put_entry(s, 0xb002, 7, static_cast<uint32_t>(16 * entries.size()), data_at, big);
    put32(s, 0, big);
    for (const mpf_entry &e : entries) {
        put32(s, e.attribute, big);
        put32(s, e.size, big);
        put32(s, e.offset, big);
        put32(s, 0, big);
    }
    return s;
}

}  // namespace

std::string with_segments(const std::string &jpeg, const std::vector<marker> &segments)
{
    // The two-byte SOI has to stay in front; the new segments follow in the order given, ahead of
    // the file's own.
    std::string out = jpeg.substr(0, 2);
    for (const marker &m : segments) {
        out += segment(m.code, m.data);
    }
    return out + jpeg.substr(2);
}

std::string exif_block(const std::string &thumbnail, bool big, size_t padding)
{
    // Offsets count from the byte order mark, not from the Exif prefix six bytes before it.
    std::string s = std::string("Exif\0\0", 6) + (big ? "MM" : "II");
    put16(s, 42, big);
    put32(s, 8, big);
    // IFD0: an orientation; IFD1: the thumbnail's compression, offset, length.
    put16(s, 1, big);
    put_entry(s, 0x0112, 3, 1, 1, big);
    put32(s, 8 + 2 + 12 + 4, big);
    uint32_t ifd1 = 8 + 2 + 12 + 4;
    // IFD1 starts at 26 and ends at 68, so without padding the thumbnail's offset is 68; padding
    // moves it on by as much.
    uint32_t at = ifd1 + 2 + 3 * 12 + 4 + static_cast<uint32_t>(padding);
    put16(s, 3, big);
    put_entry(s, 0x0103, 3, 1, 6, big);
    put_entry(s, 0x0201, 4, 1, at, big);
    put_entry(s, 0x0202, 4, 1, static_cast<uint32_t>(thumbnail.size()), big);
    put32(s, 0, big);
    return s + std::string(padding, '\0') + thumbnail;
}

std::string xmp_block(const std::vector<xmp_item> &items, bool hdrgm)
{
    std::string s = std::string("http://ns.adobe.com/xap/1.0/") + '\0';
    s += "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">"
         "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
         "xmlns:Container=\"http://ns.google.com/photos/1.0/container/\" "
         "xmlns:Item=\"http://ns.google.com/photos/1.0/container/item/\"";
    if (hdrgm) {
        s += " xmlns:hdrgm=\"http://ns.adobe.com/hdr-gain-map/1.0/\" hdrgm:Version=\"1.0\"";
    }
    s += ">";
    if (!items.empty()) {
        s += "<Container:Directory><rdf:Seq>";
        for (const xmp_item &item : items) {
            // semantic goes into the attribute as it stands, so it must hold no quotes or markup.
            s += "<rdf:li rdf:parseType=\"Resource\"><Container:Item Item:Semantic=\"" + item.semantic +
                 "\" Item:Mime=\"image/jpeg\"";
            // A length of 0 leaves the attribute out, as phone_file does for the primary image.
            if (item.length != 0) {
                s += " Item:Length=\"" + std::to_string(item.length) + "\"";
            }
            s += "/></rdf:li>";
        }
        s += "</rdf:Seq></Container:Directory>";
    }
    s += "</rdf:Description></rdf:RDF></x:xmpmeta>\n" + std::string(200, ' ') + "\n<?xpacket end=\"w\"?>";
    return s;
}

std::string mpf_file(const std::string &primary, const std::vector<marker> &segments, const std::vector<image> &images,
                     const std::string &trailer)
{
    // With no further images there is no MPF segment, and the trailer follows the primary
    // directly.
    if (images.empty()) {
        return with_segments(primary, segments) + trailer;
    }
    std::vector<mpf_entry> entries(images.size() + 1);
    std::string before = with_segments(primary, segments);
    // Blank entries already give the block its final size, which the offsets below depend on; it
    // is built again once they are known.
    std::string mpf = mpf_block(entries);
    // The MPF APP2 goes after the other segments; its offsets count from
    // its TIFF header.
    size_t insert_at = before.size() - (primary.size() - 2);
    // Past the marker and length, then past the MPF identifier. A 1000-byte primary with one image
    // and no segments has base 10, a block of 86 and primary_size 1090, so that image's offset is
    // 1080.
    size_t base = insert_at + 4 + 4;
    size_t primary_size = before.size() + 4 + mpf.size();
    entries[0] = {0x20030000, static_cast<uint32_t>(primary_size), 0};
    size_t at = primary_size;
    for (size_t i = 0; i < images.size(); i++) {
        entries[i + 1] = {images[i].type, static_cast<uint32_t>(images[i].jpeg.size()), static_cast<uint32_t>(at - base)};
        at += images[i].jpeg.size();
    }
    mpf = mpf_block(entries);
    std::string out = before.substr(0, insert_at) + segment(0xe2, mpf) + before.substr(insert_at);
    for (const image &i : images) {
        out += i.jpeg;
    }
    return out + trailer;
}

std::vector<mpf_entry> read_mpf(const std::string &file, size_t *base)
{
    std::vector<mpf_entry> entries;
    for (size_t at = 2; at + 4 <= file.size() && static_cast<unsigned char>(file[at]) == 0xff;) {
        int code = static_cast<unsigned char>(file[at + 1]);
        size_t length = get(file, at + 2, 2, true);
        // Entropy-coded data follows SOS with no length to step over, so the walk ends here.
        if (code == 0xda) {
            break;
        }
        if (code == 0xe2 && file.compare(at + 4, 4, std::string("MPF\0", 4)) == 0) {
            // The caller's base is written only when an MPF segment is found; otherwise it keeps
            // its value.
            size_t tiff = at + 8;
            *base = tiff;
            bool big = file[tiff] == 'M';
            size_t ifd = tiff + get(file, tiff + 4, 4, big);
            size_t count = get(file, ifd, 2, big);
            for (size_t i = 0; i < count; i++) {
                size_t e = ifd + 2 + 12 * i;
                if (get(file, e, 2, big) == 0xb002) {
                    size_t n = get(file, e + 4, 4, big) / 16;
                    size_t data = tiff + get(file, e + 8, 4, big);
                    for (size_t k = 0; k < n; k++) {
                        entries.push_back({get(file, data + 16 * k, 4, big), get(file, data + 16 * k + 4, 4, big),
                                           get(file, data + 16 * k + 8, 4, big)});
                    }
                }
            }
        }
        at += 2 + length;
    }
    return entries;
}

std::string phone_file(const std::string &kind)
{
    std::string primary = make({64, 48, S420, false, 90, 0, false});
    if (kind == "ultrahdr") {
        // The gain map is finished first because its size goes into both the primary's XMP and the
        // MPF list.
        std::string gain_map = with_segments(make({32, 24, GRAY, false, 85, 0, false}), {{0xe1, xmp_block({}, true)}});
        return mpf_file(primary, {{0xe1, xmp_block({{"Primary", 0}, {"GainMap", gain_map.size()}}, true)}},
                        {{gain_map, 0}}, "");
    }
    if (kind == "mpo") {
        return mpf_file(primary, {}, {{make({64, 48, S420, false, 90, 0, false}), 0x020002}}, "");
    }
    if (kind == "motion") {
        // The literal is split because f is a hex digit and would join the escape before it. The
        // box length 0x18 matches the 24 bytes taken.
        std::string video = std::string("\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom", 24) + std::string(200, '\x5a');
        // No images are listed, so the video is a plain trailer and only the length in the XMP
        // tells where it starts, counted back from the end.
        return mpf_file(primary, {{0xe1, xmp_block({{"Primary", 0}, {"MotionPhoto", video.size()}}, false)}}, {},
                        video);
    }
    if (kind == "cmyk" || kind == "ycck") {
        return make({24, 16, kind == "cmyk" ? CMYK : YCCK_SUB, false, 90, 0, true});
    }
    if (kind == "photoshop" || kind == "photoshop-bgr") {
        std::string thumbnail = make({16, 12, S420, false, 85, 0, false});
        // The two kinds differ in the resource id alone; the thumbnail bytes are the same. The
        // 7-byte resource ahead of it brings a padding byte into play.
        uint16_t id = kind == "photoshop" ? 0x040c : 0x0409;
        return with_segments(primary, {{0xed, photoshop_block({{0x0404, std::string("\x1c\x02\x00\x00\x02\x00\x04", 7)},
                                                              {id, psd_thumbnail(thumbnail)}})}});
    }
    if (kind == "thumbnail") {
        std::string thumbnail = make({16, 12, S420, false, 85, 0, false});
        return mpf_file(primary, {{0xe1, exif_block(thumbnail, false)}},
                        {{make({32, 24, S422, false, 88, 0, false}), 0x010001}}, "trailer");
    }
    return "";
}

std::string thumbnail_of(const std::string &exif)
{
    std::string tiff = exif.substr(6);
    bool big = tiff[0] == 'M';
    size_t ifd0 = get(tiff, 4, 4, big);
    // The pointer to IFD1 sits right after IFD0's entries: with one entry, at 8 + 2 + 12 = 22.
    size_t ifd1 = get(tiff, ifd0 + 2 + 12 * get(tiff, ifd0, 2, big), 4, big);
    size_t offset = 0;
    size_t length = 0;
    for (size_t i = 0; i < get(tiff, ifd1, 2, big); i++) {
        size_t e = ifd1 + 2 + 12 * i;
        if (get(tiff, e, 2, big) == 0x0201) {
            offset = get(tiff, e + 8, 4, big);
        } else if (get(tiff, e, 2, big) == 0x0202) {
            length = get(tiff, e + 8, 4, big);
        }
    }
    // Both values stay 0 if IFD1 lacks the two tags, which gives an empty string.
    return tiff.substr(offset, length);
}

std::string psd_resources(const std::vector<psd_resource> &resources)
{
    std::string s;
    for (const psd_resource &r : resources) {
        s += "8BIM";
        put16(s, r.id, true);
        s += std::string(2, '\0');  // an empty name, padded to even
        put32(s, static_cast<uint32_t>(r.data.size()), true);
        s += r.data;
        // Data is padded to an even size, but the length written above leaves the padding out: 7
        // bytes take up 8.
        if (r.data.size() % 2 != 0) {
            s += '\0';
        }
    }
    return s;
}

std::string photoshop_block(const std::vector<psd_resource> &resources)
{
    // The count of 14 takes in the closing zero byte. read_psd_resources expects its input without
    // this prefix.
    return std::string("Photoshop 3.0\0", 14) + psd_resources(resources);
}

std::string psd_thumbnail(const std::string &thumbnail)
{
    decoded d = decode(thumbnail);
    std::string s;
    // Row bytes of a 24-bit bitmap, rounded up to a multiple of four: width 16 gives 48, width 17
    // gives 52.
    uint32_t row = static_cast<uint32_t>((d.width * 24 + 31) / 32 * 4);
    put32(s, 1, true);  // JPEG
    put32(s, static_cast<uint32_t>(d.width), true);
    put32(s, static_cast<uint32_t>(d.height), true);
    put32(s, row, true);
    put32(s, row * static_cast<uint32_t>(d.height), true);
    put32(s, static_cast<uint32_t>(thumbnail.size()), true);
    put16(s, 24, true);
    put16(s, 1, true);
    return s + thumbnail;
}

std::vector<psd_resource> read_psd_resources(const std::string &block)
{
    std::vector<psd_resource> out;
    size_t at = 0;
    while (at < block.size()) {
        // Twelve bytes is the smallest resource: signature 4, id 2, empty name 2 and length 4.
        if (block.size() - at < 12 || block.compare(at, 4, "8BIM") != 0) {
            throw std::runtime_error("not an image resource at " + std::to_string(at));
        }
        uint16_t id = static_cast<uint16_t>(get(block, at + 4, 2, true));
        // The name is a length byte and its characters, padded to even: an empty one takes 2
        // bytes, one of 4 characters takes 6.
        size_t name = 1 + static_cast<unsigned char>(block[at + 6]);
        name += name % 2;
        size_t length_at = at + 6 + name;
        size_t length = get(block, length_at, 4, true);
        size_t data = length_at + 4;
        // The padding byte has to lie inside the block too, as the next check reads it.
        if (data + length + length % 2 > block.size()) {
            throw std::runtime_error("resource " + std::to_string(id) + " runs past the end");
        }
        if (length % 2 != 0 && block[data + length] != '\0') {
            throw std::runtime_error("resource " + std::to_string(id) + " has a padding byte that is not 0");
        }
        out.push_back({id, block.substr(data, length)});
        at = data + length + length % 2;
    }
    return out;
}

}  // namespace jpeg_fixture
