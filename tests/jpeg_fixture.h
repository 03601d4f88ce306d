// JPEG test images made and read with libjpeg itself, independently of the
// library under test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace jpeg_fixture {

// CMYK and YCCK (Adobe transform 0 and 2) hold ink from a naive conversion
// of the color picture, stored inverted as Photoshop stores it; _SUB
// subsamples the second and third channels 2 x 2. TWO is two channels of
// no color space, which no reader takes.
enum sampling { GRAY, S444, S422, S420, CMYK, CMYK_SUB, YCCK, YCCK_SUB, TWO };

struct recipe {
    int width;
    int height;
    sampling chroma;
    bool progressive;
    int quality;
    unsigned restart_interval;  // in MCUs, 0 for none
    bool exif;                  // an APP1 Exif block and a comment
};

// A smooth picture with an edge and some noise, as recipe says.
std::string make(const recipe &s);

struct marker {
    int code;
    std::string data;
};

// What a JPEG is made of, as libjpeg reads it, and its decoded pixels.
struct decoded {
    int width = 0;
    int height = 0;
    int components = 0;
    int color_space = 0;  // libjpeg's J_COLOR_SPACE of the file
    bool progressive = false;
    unsigned restart_interval = 0;
    std::vector<int> sampling;             // h, v of each component
    std::vector<std::vector<int>> tables;  // quantization tables in use, 64 values each
    std::vector<marker> markers;           // APPn and COM, in order
    std::vector<uint8_t> samples;  // CMYK as ink amounts, 0 = none
};
decoded decode(const std::string &jpeg);

// What libjpeg itself makes of jpeg with every sample s (CMYK: ink) mapped to map[s]:
// decoded, then encoded with its tables, sampling, mode, restart interval
// and markers, and optimize_coding.
std::string reencode(const std::string &jpeg, const uint8_t map[256]);

// ---- Files of several pictures, as phones and cameras write them ----------

// jpeg with segments inserted right after its start-of-image marker.
std::string with_segments(const std::string &jpeg, const std::vector<marker> &segments);

// An Exif APP1's data (from "Exif\0\0" on), big- or little-endian, whose
// IFD1 names thumbnail as its JPEG; the thumbnail lies at the block's end,
// after padding bytes that nothing names.
std::string exif_block(const std::string &thumbnail, bool big_endian, size_t padding = 0);

// An XMP APP1's data with a container directory: one item a semantic,
// with Item:Length where length is not 0; hdrgm says gain map.
struct xmp_item {
    std::string semantic;
    size_t length;
};
std::string xmp_block(const std::vector<xmp_item> &items, bool hdrgm);

// An MPF image after the primary and its MP type (0x020002 disparity,
// 0x010001 a preview, 0 undefined, as a gain map's).
struct image {
    std::string jpeg;
    uint32_t type;
};

// A file: primary with segments (before the MPF APP2, which is made for
// the images), the images after it, then trailer. With no images, no
// MPF segment.
std::string mpf_file(const std::string &primary, const std::vector<marker> &segments,
                     const std::vector<image> &images, const std::string &trailer);

// The MPF index of a file's primary as its own parse reads it: entries
// and the file position its offsets count from; empty where there is none.
struct mpf_entry {
    uint32_t attribute;
    uint32_t size;
    uint32_t offset;
};
std::vector<mpf_entry> read_mpf(const std::string &file, size_t *base);

// Small files of each kind phones and cameras write: "ultrahdr" (a gray
// gain map after the primary, XMP naming it), "mpo" (a stereo pair),
// "motion" (a video after the JPEG, XMP naming it), "thumbnail" (an Exif
// thumbnail, an MPF preview and a trailer), and as print software writes
// them: "cmyk", "ycck" (subsampled), "photoshop" (an APP13 of IPTC and a
// thumbnail resource), "photoshop-bgr" (the old resource); empty for
// another kind.
std::string phone_file(const std::string &kind);

// The JPEG thumbnail an Exif APP1's data names, through IFD1.
std::string thumbnail_of(const std::string &exif);

// ---- Photoshop's image resources ----------------------------------------

struct psd_resource {
    uint16_t id;
    std::string data;
};
// The resources as Photoshop writes them: "8BIM", the id, an empty name,
// the length and the data, padded to an even length.
std::string psd_resources(const std::vector<psd_resource> &resources);
// A Photoshop APP13's data: "Photoshop 3.0\0", then the resources.
std::string photoshop_block(const std::vector<psd_resource> &resources);
// A thumbnail resource's data (0x040C, 0x0409): its 28-byte header for the
// JPEG thumbnail, then the thumbnail.
std::string psd_thumbnail(const std::string &thumbnail);
// The resources of a run of them, each as its length says; throws where
// one runs past the end, a padding byte is not 0, or bytes are left over.
std::vector<psd_resource> read_psd_resources(const std::string &block);

}  // namespace jpeg_fixture
