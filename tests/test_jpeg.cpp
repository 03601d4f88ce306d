// JPEG through the library as tonecalc's main drives it, checked against
// libjpeg's own reading of input and output.
#include "filter_in_memory.h"
#include "psnr.h"
#include "jpeg_fixture.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <string>
#include <vector>

namespace {

using namespace jpeg_fixture;

TEST(Jpeg, EveryKindKeepsItsCodingAndComesOutCloseToTheOperation)
{
    const recipe recipes[] = {
        {40, 24, GRAY, false, 90, 0, false}, {40, 24, S444, false, 95, 0, true},
        {40, 24, S422, true, 90, 0, false},  {40, 24, S420, false, 85, 2, true},
        {40, 24, S420, true, 75, 0, true},   {17, 9, S420, false, 90, 1, false},
        {17, 9, S444, true, 90, 0, false},   {1, 1, S420, false, 90, 0, false},
        {1, 1, GRAY, true, 90, 0, true},
        // Many restart markers, across the re-coder's 64 KiB buffers.
        {400, 300, S444, false, 98, 1, false},
        // Coefficients of 9 and 10 bits, whose extra bits take two bytes in
        // the symbol file; and long runs of zeros, coded 16 at a time.
        {96, 64, S444, false, 100, 0, false}, {96, 64, S420, false, 40, 5, false},
    };
    for (const recipe &s : recipes) {
        std::string what = std::to_string(s.width) + "x" + std::to_string(s.height) + " sampling " +
                           std::to_string(s.chroma) + (s.progressive ? " progressive" : " baseline") +
                           " q" + std::to_string(s.quality);
        std::string in = make(s);
        decoded source = decode(in);
        for (float factor : {1.0f, 1.5f}) {
            filtered r = filter(in, multiply(factor));
            ASSERT_TRUE(r.ok) << what << ": " << r.error;
            decoded out = decode(r.out);
            EXPECT_EQ(out.width, source.width) << what;
            EXPECT_EQ(out.height, source.height) << what;
            EXPECT_EQ(out.components, source.components) << what;
            EXPECT_EQ(out.progressive, source.progressive) << what;
            EXPECT_EQ(out.restart_interval, source.restart_interval) << what;
            EXPECT_EQ(out.sampling, source.sampling) << what;
            EXPECT_EQ(out.tables, source.tables) << what;
            ASSERT_EQ(out.markers.size(), source.markers.size()) << what;
            for (size_t i = 0; i < source.markers.size(); i++) {
                EXPECT_EQ(out.markers[i].code, source.markers[i].code) << what << " marker " << i;
                EXPECT_EQ(out.markers[i].data, source.markers[i].data) << what << " marker " << i;
            }
            // The very file libjpeg writes with optimize_coding, which holds
            // the whole image: tonecalc's tables are made the same way.
            const byte_map map = map_of(multiply(factor));
            EXPECT_TRUE(r.out == reencode(in, map.of)) << what << " factor " << factor;
            // The exact result, and how close re-encoding may come to it.
            std::vector<uint8_t> exact;
            for (uint8_t v : source.samples) {
                exact.push_back(map.of[v]);
            }
            double least = factor == 1.0f ? 40 : 34;
            EXPECT_GE(psnr(exact, out.samples), least) << what << " factor " << factor;
        }
    }
}

// Print files: CMYK and YCCK, their samples the ink amounts (0 = none),
// written back as coded with the Adobe marker and its transform as they came.
TEST(Jpeg, CmykAndYcckComeBackAsCodedWithInkAsTheirSamples)
{
    const recipe recipes[] = {
        {40, 24, CMYK, false, 90, 0, false},      {40, 24, CMYK_SUB, false, 90, 0, true},
        {40, 24, YCCK, false, 95, 0, false},      {40, 24, YCCK_SUB, true, 85, 1, false},
        {17, 9, YCCK_SUB, false, 90, 0, false},
    };
    for (const recipe &s : recipes) {
        std::string what = "sampling " + std::to_string(s.chroma) + (s.progressive ? " progressive" : " baseline");
        std::string in = make(s);
        if (s.exif) {
            // Thumbnails are light, not ink: kept byte for byte, as every marker is checked below.
            std::string thumbnail = make({16, 12, S420, false, 85, 0, false});
            in = with_segments(in, {{0xe1, exif_block(thumbnail, false)},
                                    {0xed, photoshop_block({{0x040c, psd_thumbnail(thumbnail)}})}});
        }
        decoded source = decode(in);
        ASSERT_EQ(source.components, 4) << what;
        for (float factor : {1.0f, 1.2f, 0.0f}) {
            filtered r = filter(in, multiply(factor));
            ASSERT_TRUE(r.ok) << what << ": " << r.error;
            decoded out = decode(r.out);
            EXPECT_EQ(out.color_space, source.color_space) << what;
            EXPECT_EQ(out.sampling, source.sampling) << what;
            EXPECT_EQ(out.tables, source.tables) << what;
            EXPECT_EQ(out.progressive, source.progressive) << what;
            ASSERT_EQ(out.markers.size(), source.markers.size()) << what;
            for (size_t i = 0; i < source.markers.size(); i++) {
                EXPECT_EQ(out.markers[i].data, source.markers[i].data) << what << " marker " << i;
            }
            const byte_map map = map_of(multiply(factor));
            EXPECT_TRUE(r.out == reencode(in, map.of)) << what << " factor " << factor;
            std::vector<uint8_t> exact;
            for (uint8_t v : source.samples) {
                exact.push_back(map.of[v]);
            }
            EXPECT_GE(psnr(exact, out.samples), factor == 1.0f ? 40 : 34) << what << " factor " << factor;
        }
    }
}

TEST(Jpeg, TheInputsJfifMarkerIsNotDoubled)
{
    std::string in = make({16, 16, S420, false, 90, 0, false});
    filtered r = filter(in, multiply(1.2f));
    ASSERT_TRUE(r.ok) << r.error;
    size_t jfif = 0;
    // The search covers the raw bytes of the whole file, not the parsed markers, and restarts one
    // byte after each hit until find returns npos.
    for (size_t at = r.out.find("JFIF"); at != std::string::npos; at = r.out.find("JFIF", at + 1)) {
        jfif++;
    }
    EXPECT_EQ(jfif, 1u);
    // Start-of-image must be followed at once by the APP0 marker, the place the JFIF standard
    // gives it; compare returns 0 for equal bytes.
    EXPECT_EQ(r.out.compare(0, 4, "\xff\xd8\xff\xe0"), 0);
}

// ---- Files of several pictures --------------------------------------------


// The images the output's MPF index lists, each checked to start at a
// start-of-image marker and end at an end-of-image marker: the primary
// first, as far as its own end.
std::vector<std::string> listed_images(const std::string &out)
{
    size_t base = 0;
    std::vector<mpf_entry> entries = read_mpf(out, &base);
    std::vector<std::string> images;
    for (size_t i = 0; i < entries.size(); i++) {
        // Offsets in the index count from base, not from the start of the file. The first image is
        // the exception, as it begins at byte 0 whatever its entry says.
        size_t start = i == 0 ? 0 : base + entries[i].offset;
        EXPECT_LE(start + entries[i].size, out.size()) << "image " << i + 1;
        // An ASSERT cannot be used in a function that returns a value, so the failure is recorded
        // above and an empty list is returned, which callers notice by its size. Four bytes are
        // the least that hold both markers, and the bound also keeps image.size() - 2 from
        // wrapping.
        if (start + entries[i].size > out.size() || entries[i].size < 4) {
            return {};
        }
        std::string image = out.substr(start, entries[i].size);
        EXPECT_EQ(image.compare(0, 2, "\xff\xd8"), 0) << "image " << i + 1;
        EXPECT_EQ(image.compare(image.size() - 2, 2, "\xff\xd9"), 0) << "image " << i + 1;
        images.push_back(image);
    }
    return images;
}

// A transformed picture decodes to what libjpeg's own re-encode of the
// input picture gives, sample for sample.
void expect_transformed(const std::string &in, const std::string &out, const std::string &what)
{
    // The factor is fixed, so callers must have filtered with 1.2. Samples are compared rather
    // than bytes, so rewritten segments such as the index do not matter.
    EXPECT_EQ(decode(out).samples, decode(reencode(in, map_of(multiply(1.2f)).of)).samples) << what;
}

std::string xmp_of(const std::string &jpeg)
{
    for (const marker &m : decode(jpeg).markers) {
        // Exif data uses the same marker code 0xe1, so the signature at the start of the data
        // decides. The result includes that signature; without such a segment it is empty, and the
        // callers' checks then fail.
        if (m.code == 0xe1 && m.data.rfind("http://ns.adobe.com/xap/1.0/", 0) == 0) {
            return m.data;
        }
    }
    return "";
}

TEST(Jpeg, UltraHdrKeepsItsGainMapAndEveryOffsetTrue)
{
    std::string primary = make({64, 48, S420, false, 90, 0, false});
    // The gain map carries an XMP segment of its own, which must come through untouched like the
    // rest of its bytes.
    std::string gain_map = with_segments(make({32, 24, GRAY, false, 85, 0, false}), {{0xe1, xmp_block({}, true)}});
    std::string in = mpf_file(primary, {{0xe1, xmp_block({{"Primary", 0}, {"GainMap", gain_map.size()}}, true)}},
                              {{gain_map, 0}}, "");
    filtered r = filter(in, multiply(1.2f));
    ASSERT_TRUE(r.ok) << r.error;
    std::vector<std::string> images = listed_images(r.out);
    ASSERT_EQ(images.size(), 2u);
    EXPECT_TRUE(images[1] == gain_map);
    // With the gain map found at its listed offset, equal sums show that nothing lies between the
    // two images or after them. Re-encoding changes the primary's size, so the old offset could
    // not simply be kept.
    EXPECT_EQ(images[0].size() + gain_map.size(), r.out.size());
    expect_transformed(listed_images(in)[0], images[0], "primary");
    EXPECT_NE(xmp_of(images[0]).find("Item:Length=\"" + std::to_string(gain_map.size()) + "\""), std::string::npos);
}

TEST(Jpeg, StereoMpoHasBothViewsTransformed)
{
    std::string left = make({64, 48, S420, false, 90, 0, false});
    // The second view differs in size, sampling, coding and quality, so settings carried over from
    // the first would show. Its entry type is 0x020002, not the 0 of the gain map, and here the
    // second image must be transformed too.
    std::string right = make({48, 40, S444, true, 80, 0, true});
    std::string in = mpf_file(left, {}, {{right, 0x020002}}, "");
    filtered r = filter(in, multiply(1.2f));
    ASSERT_TRUE(r.ok) << r.error;
    std::vector<std::string> images = listed_images(r.out);
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0].size() + images[1].size(), r.out.size());
    expect_transformed(listed_images(in)[0], images[0], "left view");
    expect_transformed(right, images[1], "right view");
    EXPECT_EQ(decode(images[1]).markers.size(), decode(right).markers.size());
}

TEST(Jpeg, MotionPhotoKeepsItsVideoAsTheLastBytes)
{
    // The literal is split after \x18 because the f of ftyp is a hex digit and would join the
    // escape. The length 24 is given because the text holds zero bytes, at which a plain C string
    // would end.
    std::string video = std::string("\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom", 24) + std::string(3000, '\x5a');
    std::string primary = make({64, 48, S420, false, 90, 0, true});
    std::string xmp = xmp_block({{"Primary", 0}, {"MotionPhoto", video.size()}}, false);
    std::string in = mpf_file(primary, {{0xe1, xmp}}, {}, video);
    filtered r = filter(in, multiply(1.2f));
    ASSERT_TRUE(r.ok) << r.error;
    // Guards the unsigned subtraction below, which would wrap for an output shorter than the
    // video.
    ASSERT_GT(r.out.size(), video.size());
    EXPECT_TRUE(r.out.substr(r.out.size() - video.size()) == video);
    std::string out_primary = r.out.substr(0, r.out.size() - video.size());
    expect_transformed(in.substr(0, in.size() - video.size()), out_primary, "primary");
    // The video's length has not changed, so the XMP segment that records it must be the same byte
    // for byte.
    EXPECT_TRUE(xmp_of(out_primary) == xmp);
}

TEST(Jpeg, ExifThumbnailAndPreviewAreTransformed)
{
    std::string thumbnail = make({16, 12, S420, false, 85, 0, false});
    std::string preview = make({32, 24, S422, false, 88, 0, false});
    for (bool big : {false, true}) {
        std::string primary = make({64, 48, S420, false, 90, 0, false});
        // One file holds pictures in three places: the primary, the thumbnail within its Exif
        // segment, and the preview as a second listed image. The four bytes after them belong to
        // no image and must stay last.
        std::string in = mpf_file(primary, {{0xe1, exif_block(thumbnail, big)}}, {{preview, 0x010001}}, "tail");
        filtered r = filter(in, multiply(1.2f));
        ASSERT_TRUE(r.ok) << r.error;
        std::vector<std::string> images = listed_images(r.out);
        ASSERT_EQ(images.size(), 2u);
        EXPECT_EQ(r.out.substr(r.out.size() - 4), "tail");
        marker exif = decode(images[0]).markers.at(0);
        ASSERT_EQ(exif.data.rfind("Exif", 0), 0u);
        expect_transformed(thumbnail, thumbnail_of(exif.data), "thumbnail");
        expect_transformed(preview, images[1], "preview");
    }
}

// A thumbnail that no longer fits in its 64 KB segment is encoded again a
// little coarser until it does: the thumbnail still shows the new picture.
TEST(Jpeg, AThumbnailThatNoLongerFitsIsMadeCoarser)
{
    // Its Huffman tables already optimal, as the output's are, so that the
    // brighter picture takes more bytes.
    std::string thumbnail = reencode(make({160, 120, S444, false, 95, 0, false}), map_of(multiply(1.0f)).of);
    // A segment's 16-bit length counts its own two bytes, which leaves 65533 for data. The padding
    // is worked out to leave 16 of those free, so a thumbnail that grows by more has no room. The
    // unpadded block must itself be below that limit, or the subtraction wraps.
    size_t padding = 65533 - exif_block(thumbnail, false).size() - 16;
    std::string in = mpf_file(make({64, 48, S420, false, 90, 0, false}), {{0xe1, exif_block(thumbnail, false, padding)}},
                              {}, "");
    filtered r = filter(in, multiply(1.5f));
    ASSERT_TRUE(r.ok) << r.error;
    marker exif = decode(r.out).markers.at(0);
    ASSERT_EQ(exif.data.rfind("Exif", 0), 0u);
    EXPECT_LE(exif.data.size(), 65533u);
    decoded before = decode(thumbnail);
    decoded after = decode(thumbnail_of(exif.data));
    ASSERT_EQ(after.width, before.width);
    // No quantization step may become finer, and at least one must become larger. Without this
    // flag, unchanged tables would pass as well.
    bool coarser = false;
    for (size_t t = 0; t < before.tables.size(); t++) {
        for (size_t k = 0; k < 64; k++) {
            EXPECT_GE(after.tables[t][k], before.tables[t][k]);
            coarser = coarser || after.tables[t][k] > before.tables[t][k];
        }
    }
    EXPECT_TRUE(coarser);
    std::vector<uint8_t> exact;
    for (uint8_t v : before.samples) {
        exact.push_back(static_cast<uint8_t>(std::min<uint32_t>(apply_operation(multiply(1.5f), v), 255)));
    }
    // The bar is lower than the 34 used for factor 1.5 above, since coarser tables lose more.
    EXPECT_GE(psnr(exact, after.samples), 25);
}

// The Photoshop APP13's thumbnail resource of the output's primary, and the
// resources around it, each checked to be as long as it says.
std::vector<psd_resource> photoshop_resources(const std::string &jpeg)
{
    for (const marker &m : decode(jpeg).markers) {
        if (m.code == 0xed && m.data.rfind(std::string("Photoshop 3.0\0", 14), 0) == 0) {
            return read_psd_resources(m.data.substr(14));
        }
    }
    return {};
}

double channel_mean(const std::vector<uint8_t> &samples, size_t channel)
{
    double sum = 0;
    for (size_t i = channel; i < samples.size(); i += 3) {
        sum += samples[i];
    }
    return sum / static_cast<double>(samples.size() / 3);
}

void without_blue(const img_desc *desc, img_row row, int32_t)
{
    for (int32_t x = 0; desc->depth == 3 && x < desc->width; x++) {
        row[x][2] = 0;
    }
}

// Photoshop's own thumbnail (resource 0x040C, or 0x0409 stored blue first)
// is transformed as the Exif one is, and the lengths of the resource, the
// segment and the resource's padding are made true; the other resources
// stay byte for byte, and one that no longer fits is made coarser.
TEST(Jpeg, PhotoshopThumbnailIsTransformedWithItsLengthsTrue)
{
    struct psd_case {
        uint16_t id;
        bool full;  // the segment all but full, so that the brighter thumbnail no longer fits
    };
    const std::string small = make({16, 12, S420, false, 85, 0, false});
    // Optimal tables already, as the output's are, so that brighter is larger.
    const std::string large = reencode(make({160, 120, S444, false, 95, 0, false}), map_of(multiply(1.0f)).of);
    const std::string digest(16, '\x5c');
    for (const psd_case &c : {psd_case{0x040c, false}, psd_case{0x0409, false}, psd_case{0x040c, true}}) {
        std::string what = "resource " + std::to_string(c.id) + (c.full ? " full" : "");
        const std::string &thumbnail = c.full ? large : small;
        std::string iptc("\x1c\x02\x00\x00\x02\x00\x04", 7);  // odd: a padding byte follows
        if (c.full) {
            size_t base = photoshop_block({{0x0404, iptc}, {c.id, psd_thumbnail(thumbnail)}, {0x0425, digest}}).size();
            iptc += std::string(65533 - 16 - base, '\x20');
        }
        std::vector<psd_resource> resources = {{0x0404, iptc}, {c.id, psd_thumbnail(thumbnail)}, {0x0425, digest}};
        std::string in = with_segments(make({64, 48, S420, false, 90, 0, false}), {{0xed, photoshop_block(resources)}});
        float factor = c.full ? 1.5f : 1.2f;
        filtered r = filter(in, multiply(factor));
        ASSERT_TRUE(r.ok) << what << ": " << r.error;
        std::vector<psd_resource> got = photoshop_resources(r.out);
        ASSERT_EQ(got.size(), 3u) << what;
        EXPECT_TRUE(got[0].id == 0x0404 && got[0].data == iptc) << what;
        EXPECT_TRUE(got[2].id == 0x0425 && got[2].data == digest) << what;
        ASSERT_EQ(got[1].id, c.id) << what;
        const std::string &header = got[1].data;
        ASSERT_GT(header.size(), 28u) << what;
        EXPECT_EQ(header.substr(0, 20), resources[1].data.substr(0, 20)) << what;
        EXPECT_EQ(header.substr(24, 4), resources[1].data.substr(24, 4)) << what;
        uint32_t compressed = static_cast<uint32_t>(static_cast<unsigned char>(header[20]) << 24 |
                                                    static_cast<unsigned char>(header[21]) << 16 |
                                                    static_cast<unsigned char>(header[22]) << 8 |
                                                    static_cast<unsigned char>(header[23]));
        EXPECT_EQ(compressed, header.size() - 28) << what;
        decoded after = decode(header.substr(28));
        decoded before = decode(thumbnail);
        if (!c.full) {
            EXPECT_EQ(after.samples, decode(reencode(thumbnail, map_of(multiply(factor)).of)).samples) << what;
            // What the caller sets blue lands where each resource keeps it.
            filtered blue = filter_with(in, multiply(1.0f), without_blue);
            ASSERT_TRUE(blue.ok) << what << ": " << blue.error;
            std::vector<uint8_t> samples = decode(photoshop_resources(blue.out).at(1).data.substr(28)).samples;
            size_t stored_blue = c.id == 0x0409 ? 0 : 2;
            EXPECT_LT(channel_mean(samples, stored_blue), 8) << what;
            EXPECT_GT(channel_mean(samples, 2 - stored_blue), 40) << what;
            continue;
        }
        bool coarser = false;
        for (size_t t = 0; t < before.tables.size(); t++) {
            for (size_t k = 0; k < 64; k++) {
                EXPECT_GE(after.tables[t][k], before.tables[t][k]) << what;
                coarser = coarser || after.tables[t][k] > before.tables[t][k];
            }
        }
        EXPECT_TRUE(coarser) << what;
        std::vector<uint8_t> exact;
        for (uint8_t v : before.samples) {
            exact.push_back(map_of(multiply(factor)).of[v]);
        }
        EXPECT_GE(psnr(exact, after.samples), 25) << what;
    }
}

// The most pictures a file may have: a full MPF index and both thumbnails.
TEST(Jpeg, AFullIndexAndBothThumbnailsAreAllTransformed)
{
    std::string thumbnail = make({8, 8, S420, false, 85, 0, false});
    std::vector<image> previews(63, image{make({8, 8, S420, false, 80, 0, false}), 0x010001});
    std::vector<marker> segments = {{0xe1, exif_block(thumbnail, false)},
                                    {0xed, photoshop_block({{0x040c, psd_thumbnail(thumbnail)}})}};
    std::string in = mpf_file(make({16, 16, S420, false, 90, 0, false}), segments, previews, "");
    filtered r = filter(in, multiply(1.2f));
    ASSERT_TRUE(r.ok) << r.error;
    std::vector<std::string> images = listed_images(r.out);
    ASSERT_EQ(images.size(), 64u);
    expect_transformed(previews[62].jpeg, images[63], "last preview");
    expect_transformed(thumbnail, photoshop_resources(images[0]).at(0).data.substr(28), "Photoshop thumbnail");
}

// Resources that Photoshop split over two segments, one running on into the
// next, are kept as they are, not taken for damage.
TEST(Jpeg, PhotoshopResourcesSplitOverTwoSegmentsAreKept)
{
    std::string thumbnail = psd_thumbnail(make({16, 12, S420, false, 85, 0, false}));
    std::string block = photoshop_block({{0x0404, std::string(100, '\x1c')}, {0x040c, thumbnail}});
    std::vector<marker> segments = {{0xed, block.substr(0, 64)},
                                    {0xed, std::string("Photoshop 3.0\0", 14) + block.substr(64)}};
    filtered r = filter(with_segments(make({32, 24, S420, false, 90, 0, false}), segments), multiply(1.2f));
    ASSERT_TRUE(r.ok) << r.error;
    std::vector<marker> out = decode(r.out).markers;
    ASSERT_EQ(out.size(), 3u);  // the fixture's JFIF after them
    EXPECT_TRUE(out[0].data == segments[0].data && out[1].data == segments[1].data);
}

// A Pixel writes its primary's size short; the output's is true.
TEST(Jpeg, AnMpfIndexWithAShortPrimarySizeIsReadByItsMarkers)
{
    std::string primary = make({64, 48, S420, false, 90, 0, false});
    std::string gain_map = make({32, 24, GRAY, false, 85, 0, false});
    std::string in = mpf_file(primary, {}, {{gain_map, 0}}, "");
    size_t base = 0;
    read_mpf(in, &base);
    // The primary's size is the first entry's second field.
    size_t field = in.find(std::string("\x20\x03\0\0", 4), base) + 4;
    // The true size has to be read before the loop below overwrites it, since listed_images relies
    // on the index.
    uint32_t size = static_cast<uint32_t>(listed_images(in)[0].size() - 307);
    for (int i = 0; i < 4; i++) {
        // The highest byte goes first: a size of 0x00000A5C is stored as 00 00 0A 5C.
        in[field + static_cast<size_t>(i)] = static_cast<char>(size >> (24 - 8 * i));
    }
    filtered r = filter(in, multiply(1.2f));
    ASSERT_TRUE(r.ok) << r.error;
    std::vector<std::string> images = listed_images(r.out);
    ASSERT_EQ(images.size(), 2u);
    EXPECT_TRUE(images[1] == gain_map);
    // Had the short size been carried into the output, the first image would end 307 bytes early
    // and the sum would not reach the file's size.
    EXPECT_EQ(images[0].size() + gain_map.size(), r.out.size());
}

#if defined(EXIFTOOL)
// exiftool, an independent reader, finds the same images at the offsets.
TEST(Jpeg, ExiftoolReadsTheOutputsImages)
{
    std::string gain_map = make({32, 24, GRAY, false, 85, 0, false});
    std::string in = mpf_file(make({64, 48, S420, false, 90, 0, false}), {}, {{gain_map, 0}}, "");
    filtered r = filter(in, multiply(1.2f));
    ASSERT_TRUE(r.ok) << r.error;
    std::string path = testing::TempDir() + "exiftool_input.jpg";
    FILE *file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(r.out.data(), 1, r.out.size(), file);
    // Closing flushes the buffered bytes, so the whole file is on disk before exiftool opens it.
    std::fclose(file);
    std::string command = std::string(EXIFTOOL) + " -b -MPImage2 " + path;
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string image;
    char buffer[4096];
    // The pipe is read to its end before pclose, so exiftool can write the whole image and exit; n
    // is the count of bytes read, which may be below the buffer's size.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        image.append(buffer, n);
    }
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_TRUE(image == gain_map) << image.size() << " bytes against " << gain_map.size();
    std::remove(path.c_str());
}
#endif

}  // namespace
