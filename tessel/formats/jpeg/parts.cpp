// The parts of a JPEG file besides its primary image, read without
// decoding: the input at positions, where each further image starts and
// ends, the MPF index that lists them and the XMP container directory that
// names them.
#include "tessel/formats/jpeg/codec.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <sys/sendfile.h>
#include <unistd.h>

using namespace tessel_internal;

namespace {

// The size of the static buffer in jpeg_input_copy, 128 KiB, for the bytes that go through user
// space.
constexpr size_t copy_bytes = size_t{1} << 17;

// The input or a block of memory, read a byte at a time through a buffer.
struct byte_reader {
    // Used only where memory is null; a scan of a memory block may pass a null input.
    const jpeg_input *input;
    const unsigned char *memory;
    // The position of the next byte, counted in the input or in memory alike. Callers move it
    // directly to skip or step back; next() copes with either.
    uint64_t at;
    uint64_t limit;
    unsigned char buffer[1 << 14];
    // The position that buffer[0] holds. With buffer_bytes at 0 no position falls inside the
    // buffer, so the first read fills it.
    uint64_t buffer_at;
    size_t buffer_bytes;
    // Names the thing being read and opens the sentence that broken() completes, so it must read
    // well before words like "has no end-of-image marker".
    const char *what;
};

[[noreturn]] void broken(const byte_reader *r, const char *why)
{
    img_error("The JPEG input is damaged: %s %s", r->what, why);
}

// Running out of bytes ends in an error, not a return value, so callers can use each result
// without a check.
int next(byte_reader *r)
{
    if (r->at >= r->limit) {
        broken(r, "has no end-of-image marker");
    }
    if (r->memory != nullptr) {
        return r->memory[r->at++];
    }
    // Tests both ends of the buffer because the position can jump ahead over a segment or back by
    // two bytes at a marker; outside the buffer, it is refilled from the current position.
    if (r->at < r->buffer_at || r->at >= r->buffer_at + r->buffer_bytes) {
        // The fill stops at limit, so bytes beyond the range under scan are not requested even
        // when the buffer has room for them.
        uint64_t left = r->limit - r->at;
        r->buffer_bytes = left < sizeof r->buffer ? static_cast<size_t>(left) : sizeof r->buffer;
        r->buffer_at = r->at;
        jpeg_input_read(r->input, r->at, r->buffer, r->buffer_bytes, r->what);
    }
    return r->buffer[r->at++ - r->buffer_at];
}

// Ignores case by lowering the data only, so word itself must be in lower case. Data shorter than
// word gives false.
bool contains(const unsigned char *data, size_t size, const char *word)
{
    size_t n = std::strlen(word);
    for (size_t i = 0; i + n <= size; i++) {
        size_t k = 0;
        while (k < n && std::tolower(data[i + k]) == word[k]) {
            k++;
        }
        if (k == n) {
            return true;
        }
    }
    return false;
}

// sizeof counts the terminating null, and the comparison in jpeg_scan_image includes it: the
// segment must hold that zero byte after the name.
const char xmp_name[] = "http://ns.adobe.com/xap/1.0/";

// The span of item (from 0) of the container directory: from its rdf:li
// to the next, or to the directory's end.
bool item_span(const char *text, size_t size, int item, size_t *from, size_t *to)
{
    const char *end = text + size;
    const char *dir = nullptr;
    // The bound leaves room for the longer of the two names, so neither comparison reads past the
    // end.
    for (const char *p = text; p + 20 <= end && dir == nullptr; p++) {
        if (std::memcmp(p, "Container:Directory", 19) == 0 || std::memcmp(p, "GContainer:Directory", 20) == 0) {
            dir = p;
        }
    }
    if (dir == nullptr) {
        return false;
    }
    // Starts below 0 so that the first rdf:li becomes item 0. For item 1, the second rdf:li sets
    // start, and the third one or the closing tag ends the span.
    int seen = -1;
    const char *start = nullptr;
    for (const char *p = dir; p + 8 <= end; p++) {
        bool li = std::memcmp(p, "<rdf:li", 7) == 0;
        bool closing = p + 10 <= end && std::memcmp(p, "</rdf:Seq>", 10) == 0;
        // Comes before the count goes up, so the rdf:li that ends the wanted item is not taken for
        // its start. Once seen equals an item from 0 up, start is set.
        if (seen == item && (li || closing)) {
            *from = static_cast<size_t>(start - text);
            *to = static_cast<size_t>(p - text);
            return true;
        }
        // The sequence closed before the wanted item appeared, so the directory has too few items.
        if (closing) {
            return false;
        }
        if (li) {
            seen++;
            start = p;
        }
    }
    return false;
}

// The value of the attribute ending in suffix (":Length=\"") within span.
bool attribute(const char *text, size_t from, size_t to, const char *suffix, size_t *value_from, size_t *value_to)
{
    // The suffix begins at the colon, so whatever namespace prefix the writer chose fits. In
    // Item:Length="123" the suffix :Length=" leaves the value span on 123.
    size_t n = std::strlen(suffix);
    for (size_t i = from; i + n <= to; i++) {
        if (std::memcmp(text + i, suffix, n) == 0) {
            size_t v = i + n;
            size_t e = v;
            while (e < to && text[e] != '"') {
                e++;
            }
            // The closing quote must lie inside the span; otherwise the value would run on into
            // the next item.
            if (e == to) {
                return false;
            }
            *value_from = v;
            *value_to = e;
            return true;
        }
    }
    return false;
}

// The value of item's attribute ending in suffix, as [*value_from, *value_to).
bool item_attribute(const char *text, size_t size, int item, const char *suffix, size_t *value_from, size_t *value_to)
{
    size_t from = 0;
    size_t to = 0;
    return item_span(text, size, item, &from, &to) && attribute(text, from, to, suffix, value_from, value_to);
}

}  // namespace

namespace tessel_internal {

void jpeg_input_read(const jpeg_input *in, uint64_t position, void *data, size_t bytes, const char *what)
{
    // Position is compared first so that the subtraction cannot wrap. Positions count from
    // in->origin, which is added only for the seek.
    if (position > in->size || bytes > in->size - position ||
        fseeko(in->file, static_cast<off_t>(in->origin + static_cast<int64_t>(position)), SEEK_SET) != 0 ||
        std::fread(data, 1, bytes, in->file) != bytes) {
        img_error("The JPEG input is damaged: %s runs past the end of the file", what);
    }
}

void jpeg_input_copy(const jpeg_input *in, uint64_t from, uint64_t to, FILE *out)
{
    // Within the kernel where both ends are files (a motion photo's video
    // may be hundreds of megabytes); through a buffer where they are not,
    // or for what the kernel did not copy.
    int in_fd = fileno(in->file);
    int out_fd = fileno(out);
    // The flush must come before the descriptor is written to directly, or bytes still held in
    // out's stdio buffer would land after the copied ones. A range past the input's size skips
    // this path and gets its error from jpeg_input_read below.
    if (in_fd >= 0 && out_fd >= 0 && from < to && to <= in->size && std::fflush(out) == 0) {
        // The kernel calls advance this offset themselves and leave the input descriptor's own
        // position alone; from is advanced beside it to record what is done.
        off_t offset = static_cast<off_t>(in->origin + static_cast<int64_t>(from));
        bool kernel_copies = true;
        while (from < to) {
            size_t want = to - from < (size_t{1} << 30) ? static_cast<size_t>(to - from) : size_t{1} << 30;
            // After the first failure copy_file_range is not tried again, and sendfile carries on
            // from the same offset.
            ssize_t n = kernel_copies ? copy_file_range(in_fd, &offset, out_fd, nullptr, want, 0) : -1;
            if (n <= 0) {
                kernel_copies = false;
                n = sendfile(out_fd, in_fd, &offset, want);
            }
            // Neither call made progress. The loop below resumes at from, so nothing is copied
            // twice or left out.
            if (n <= 0) {
                break;
            }
            from += static_cast<uint64_t>(n);
        }
    }
    static unsigned char buffer[copy_bytes];
    while (from < to) {
        size_t n = to - from < copy_bytes ? static_cast<size_t>(to - from) : copy_bytes;
        jpeg_input_read(in, from, buffer, n, "what follows its images");
        if (std::fwrite(buffer, 1, n, out) != n) {
            fail_write();
        }
        from += n;
    }
}

// Returns false only where the data does not open with a start-of-image marker; damage after that
// is an error. On true, extent->end is the position just past the end-of-image marker. Start must
// not exceed limit.
bool jpeg_scan_image(const jpeg_input *in, const unsigned char *memory, uint64_t start, uint64_t limit,
                     jpeg_extent *extent, const char *what)
{
    // Static to keep its buffer off the stack, and thus shared by all calls: every field that
    // steers reading is set again below, and one scan must finish before another starts.
    static byte_reader r;
    r.input = in;
    r.memory = memory;
    r.at = start;
    r.limit = limit;
    r.buffer_at = 0;
    r.buffer_bytes = 0;
    r.what = what;
    *extent = jpeg_extent{};
    if (limit - start < 4 || next(&r) != 0xff || next(&r) != 0xd8) {
        return false;
    }
    bool frame = false;
    for (;;) {
        if (next(&r) != 0xff) {
            broken(&r, "has bytes where a marker belongs");
        }
        int marker = next(&r);
        // Any number of 0xff fill bytes may stand before a marker's code.
        while (marker == 0xff) {
            marker = next(&r);
        }
        if (marker == 0xd9) {
            if (!frame) {
                broken(&r, "has no frame header");
            }
            extent->end = r.at;
            return true;
        }
        // These markers stand alone, with no length field after them.
        if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {
            continue;
        }
        // The length is big-endian and counts its own two bytes, so the body holds length - 2.
        uint32_t length = static_cast<uint32_t>(next(&r) << 8);
        length |= static_cast<uint32_t>(next(&r));
        if (length < 2) {
            broken(&r, "has a segment shorter than its length field");
        }
        uint64_t body = r.at;
        // The frame headers share their range with three other markers, 0xc4, 0xc8 and 0xcc, which
        // carry no dimensions.
        bool sof = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
        // Eight is the two length bytes plus the six read here. If several frame headers occur,
        // the last one's values stand.
        if (sof && length >= 8) {
            next(&r);  // precision
            extent->height = static_cast<uint32_t>(next(&r) << 8);
            extent->height |= static_cast<uint32_t>(next(&r));
            extent->width = static_cast<uint32_t>(next(&r) << 8);
            extent->width |= static_cast<uint32_t>(next(&r));
            extent->components = next(&r);
            frame = true;
        } else if (marker == 0xe1 && length - 2 > sizeof xmp_name) {
            // A length of at most 65535 leaves a body of at most 65533 bytes, which fits.
            static unsigned char xmp[65536];
            for (uint32_t i = 0; i < length - 2; i++) {
                xmp[i] = static_cast<unsigned char>(next(&r));
            }
            if (std::memcmp(xmp, xmp_name, sizeof xmp_name) == 0) {
                // Stays set once found, so a later XMP segment without these words does not undo
                // it.
                extent->gain_map = extent->gain_map || contains(xmp, length - 2, "hdrgm:") ||
                                   contains(xmp, length - 2, "gainmap");
            }
        }
        // Set from body, so the next marker is found however many bytes the branches above
        // consumed. A segment that claims to pass limit is caught by the next read.
        r.at = body + length - 2;
        if (marker == 0xda) {
            // The entropy-coded data, up to the next marker that is not a
            // restart marker or a stuffed byte.
            for (;;) {
                if (next(&r) != 0xff) {
                    continue;
                }
                int b = next(&r);
                while (b == 0xff) {
                    b = next(&r);
                }
                if (b != 0x00 && (b < 0xd0 || b > 0xd7)) {
                    // Steps back over the marker's code and the 0xff before it, so the outer loop
                    // reads the marker whole. That also handles images with several scans.
                    r.at -= 2;
                    break;
                }
            }
        }
    }
}

bool jpeg_mpf_read(const unsigned char *data, size_t size, jpeg_mpf *mpf)
{
    *mpf = jpeg_mpf{};
    if (size < 4 || std::memcmp(data, "MPF", 4) != 0) {
        return false;
    }
    // Offsets inside the index count from this TIFF header, four bytes into data.
    const unsigned char *tiff = data + 4;
    size_t bytes = size - 4;
    if (bytes < 8 || !((tiff[0] == 'I' && tiff[1] == 'I') || (tiff[0] == 'M' && tiff[1] == 'M'))) {
        img_error("The JPEG input is damaged: its MPF index has no TIFF header");
    }
    bool big = tiff[0] == 'M';
    mpf->big_endian = big;
    uint32_t ifd = get_ordered(tiff + 4, 4, big);
    uint32_t first = ifd;
    uint32_t count = 0;
    uint32_t entries_at = 0;
    uint32_t entries_bytes = 0;
    for (int visited = 0; ifd != 0; visited++) {
        // Eight IFDs are allowed. The cap also ends loops that the check further down misses, such
        // as one between the second and third.
        if (ifd < 8 || ifd > bytes || bytes - ifd < 2 || visited == 8) {
            img_error("The JPEG input is damaged: its MPF index is cut short");
        }
        size_t n = get_ordered(tiff + ifd, 2, big);
        // Twelve bytes an entry, then the four of the next IFD's offset: three entries need 40
        // bytes after the count.
        if (bytes - ifd - 2 < n * 12 + 4) {
            img_error("The JPEG input is damaged: its MPF index is cut short");
        }
        // Only the first IFD supplies the index; later ones are walked just to check that the
        // chain is sound.
        for (size_t i = 0; i < n && ifd == first; i++) {
            const unsigned char *e = tiff + ifd + 2 + 12 * i;
            uint32_t tag = get_ordered(e, 2, big);
            if (tag == 0xb001) {
                count = get_ordered(e + 8, 4, big);
            } else if (tag == 0xb002) {
                entries_bytes = get_ordered(e + 4, 4, big);
                // A value of four bytes or fewer sits in the entry itself, so its position is the
                // entry's own value field; a longer one is reached through an offset.
                entries_at = entries_bytes <= 4 ? ifd + 2 + 12 * static_cast<uint32_t>(i) + 8 : get_ordered(e + 8, 4, big);
            }
        }
        uint32_t following = get_ordered(tiff + ifd + 2 + n * 12, 4, big);
        if (following == ifd || (following == first && visited > 0)) {
            img_error("The JPEG input is damaged: the IFDs of its MPF index run in a loop");
        }
        ifd = following;
    }
    if (count == 0 || entries_bytes == 0) {
        return false;  // an image's own MPF attributes, without an index
    }
    if (count > static_cast<uint32_t>(jpeg_images_max)) {
        img_error("The JPEG input's MPF index lists %u images; at most %d are read", count, jpeg_images_max);
    }
    // The size must match exactly, 48 bytes for three images, and entries_at is compared before it
    // is subtracted.
    if (entries_bytes != 16 * count || entries_at > bytes || bytes - entries_at < entries_bytes) {
        img_error("The JPEG input is damaged: its MPF index's entries do not fit it");
    }
    mpf->count = static_cast<int>(count);
    // Counted from data rather than from the TIFF header, so jpeg_mpf_write can apply it to the
    // segment directly.
    mpf->entries_at = 4 + entries_at;
    for (uint32_t i = 0; i < count; i++) {
        const unsigned char *e = tiff + entries_at + 16 * i;
        mpf->entries[i] = {get_ordered(e, 4, big), get_ordered(e + 4, 4, big), get_ordered(e + 8, 4, big)};
        // The first entry is the primary image and is exempt from both checks; an offset of 0 is
        // normal there.
        if (i > 0 && mpf->entries[i].size == 0) {
            img_error("The JPEG input is damaged: its MPF index gives image %u a size of 0", i + 1);
        }
        if (i > 0 && mpf->entries[i].offset == 0) {
            img_error("The JPEG input is damaged: its MPF index puts image %u inside the primary image", i + 1);
        }
    }
    return true;
}

void jpeg_mpf_write(unsigned char *data, const jpeg_mpf *mpf)
{
    // Patches sizes and offsets in place and leaves the attributes and all other bytes alone. Data
    // must have the layout that mpf was read from, since entries_at and the byte order come from
    // there.
    for (int i = 0; i < mpf->count; i++) {
        unsigned char *e = data + mpf->entries_at + 16 * static_cast<size_t>(i);
        put_ordered32(e + 4, mpf->entries[i].size, mpf->big_endian);
        put_ordered32(e + 8, mpf->entries[i].offset, mpf->big_endian);
    }
}

bool jpeg_mpf_is_picture(uint32_t attribute)
{
    // Bits above these three are flags and are ignored: 0x20020002 gives format 0 and type
    // 0x020002, a picture.
    uint32_t format = attribute >> 24 & 7;
    uint32_t type = attribute & 0xffffff;
    bool picture = type == 0x010001 || type == 0x010002 ||                    // large thumbnails
                   type == 0x020001 || type == 0x020002 || type == 0x020003;  // panorama, disparity, multi-angle
    return format == 0 && picture;
}

bool jpeg_xmp_item_semantic(const unsigned char *xmp, size_t size, int item, char *semantic, size_t room)
{
    const char *text = reinterpret_cast<const char *>(xmp);
    size_t v = 0;
    size_t e = 0;
    if (!item_attribute(text, size, item, ":Semantic=\"", &v, &e)) {
        return false;
    }
    // Cuts a long value to fit with its terminator: with room for 8, MotionPhoto becomes MotionP.
    // Room must be at least 1, or room - 1 would wrap.
    size_t n = e - v < room - 1 ? e - v : room - 1;
    std::memcpy(semantic, text + v, n);
    semantic[n] = '\0';
    return true;
}

// Returns a new block that the caller must free, or null where the item has no Length attribute;
// xmp itself is not changed.
unsigned char *jpeg_xmp_with_length(const unsigned char *xmp, size_t size, int item, uint64_t length,
                                    size_t *new_size)
{
    const char *text = reinterpret_cast<const char *>(xmp);
    size_t v = 0;
    size_t e = 0;
    if (!item_attribute(text, size, item, ":Length=\"", &v, &e)) {
        return nullptr;
    }
    char digits[24];
    size_t n = static_cast<size_t>(std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(length)));
    // The padding: the white space before the packet's closing processing
    // instruction, which writers leave for edits in place.
    size_t pad_end = size;
    // Runs on after a match so that the last instruction wins. Where none follows the value,
    // pad_end stays at size, which below means no padding to use.
    for (size_t i = e; i + 10 <= size; i++) {
        if (std::memcmp(text + i, "<?xpacket ", 10) == 0) {
            pad_end = i;
        }
    }
    size_t pad_start = pad_end;
    while (pad_start > e && (text[pad_start - 1] == ' ' || text[pad_start - 1] == '\n')) {
        pad_start--;
    }
    size_t old_digits = e - v;
    size_t padding = pad_end < size ? pad_end - pad_start : 0;
    // Longer digits take their room from the padding's start, as far as it
    // goes; shorter ones give it back as spaces.
    size_t taken = n > old_digits ? (n - old_digits < padding ? n - old_digits : padding) : 0;
    // Replacing 12345 with 98 gives back three spaces and keeps the size. Replacing 98 with 12345
    // takes three from the padding; with only two there, the packet grows by one byte.
    size_t given = n < old_digits && pad_end < size ? old_digits - n : 0;
    // An upper bound, as it subtracts neither the old digits nor the padding taken; the true size
    // goes to new_size.
    unsigned char *out = static_cast<unsigned char *>(std::malloc(size + n + given));
    if (out == nullptr) {
        img_error("Out of memory for the JPEG input's XMP");
    }
    size_t at = 0;
    std::memcpy(out, xmp, v);
    at = v;
    std::memcpy(out + at, digits, n);
    at += n;
    std::memcpy(out + at, xmp + e, pad_start - e);
    at += pad_start - e;
    std::memset(out + at, ' ', given);
    at += given;
    // Skips the taken bytes at the padding's start, then copies the remaining padding and the
    // closing instruction.
    std::memcpy(out + at, xmp + pad_start + taken, size - pad_start - taken);
    at += size - pad_start - taken;
    *new_size = at;
    return out;
}

}  // namespace tessel_internal
