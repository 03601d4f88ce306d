// The boxes of a JP2 file, read by tessel: the writer copies every one of
// them byte for byte and in order, but for the codestream's and a palette's.
#include "tessel/formats/jp2/codec.h"

#include <cstring>

using namespace tessel_internal;

namespace tessel_jp2 {

namespace {

// Callers go straight on after a failed check without a return or an error code, so img_error must
// not return: a [[noreturn]] function that did would be undefined behaviour.
[[noreturn]] void damaged(const char *what)
{
    img_error("The JPEG 2000 input is damaged: %s", what);
}

// The box at offset within [offset, end); false at end.
bool next_box(const unsigned char *data, uint64_t offset, uint64_t end, jp2_box *box)
{
    // Because a box may never reach past end, adding sizes lands exactly on end after the last
    // one. An empty range yields no box at all.
    if (offset == end) {
        return false;
    }
    if (end - offset < 8) {
        damaged("a box is cut short in its header");
    }
    box->offset = offset;
    box->type = get32(data + offset + 4);
    uint64_t length = get32(data + offset);
    box->header = 8;
    // A length of 1 means the real length follows the type as 64 bits, making the header 16 bytes.
    // A length of 0 means the box runs to end, which for a box inside jp2h is the end of jp2h and
    // not of the file.
    if (length == 1) {
        if (end - offset < 16) {
            damaged("a box is cut short in its header");
        }
        length = static_cast<uint64_t>(get32(data + offset + 8)) << 32 | get32(data + offset + 12);
        box->header = 16;
    } else if (length == 0) {
        length = end - offset;
    }
    // Comparing with the bytes left, not adding length to offset, keeps a huge 64-bit length from
    // wrapping round. The lower bound makes each box at least 8 bytes, so the callers' loops
    // always advance and size - header cannot go below zero.
    if (length < box->header || length > end - offset) {
        char name[5];
        // The type comes from the input, so bytes outside printable ASCII become '?' before they
        // reach the message.
        for (int i = 0; i < 4; i++) {
            unsigned char c = data[offset + 4 + i];
            name[i] = c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
        }
        name[4] = '\0';
        img_error("The JPEG 2000 input is damaged: its '%s' box at byte %llu is %llu bytes long, and %llu are left", name,
                  static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length),
                  static_cast<unsigned long long>(end - offset));
    }
    box->size = length;
    return true;
}

// Walks the boxes inside jp2h and fills in the image header and palette fields. Boxes of other
// types are passed over. Checks that need both pclr and cmap wait until after the loop, so the two
// may come in either order.
void read_header_box(const unsigned char *data, const jp2_box *jp2h, jp2_file *file)
{
    bool ihdr = false;
    bool cmap = false;
    uint32_t cmap_channels = 0;
    const unsigned char *map = nullptr;
    jp2_box box;
    uint64_t end = jp2h->offset + jp2h->size;
    for (uint64_t at = jp2h->offset + jp2h->header; next_box(data, at, end, &box); at += box.size) {
        const unsigned char *p = data + box.offset + box.header;
        uint64_t body = box.size - box.header;
        if (box.type == box_type("ihdr")) {
            if (body != 14 || ihdr) {
                damaged("its ihdr box is not 14 bytes, or comes twice");
            }
            file->ihdr_height = get32(p);
            file->ihdr_width = get32(p + 4);
            file->ihdr_components = get16(p + 8);
            file->ihdr_bpc = p[10];
            ihdr = true;
        } else if (box.type == box_type("pclr")) {
            if (body < 3 || file->palette) {
                damaged("its pclr box is too short, or comes twice");
            }
            file->palette_entries = get16(p);
            file->palette_columns = p[2];
            if (file->palette_entries == 0 || file->palette_entries > 1024 || file->palette_columns == 0) {
                damaged("its palette has no entries or no columns, or more than 1024 entries");
            }
            // The length is checked here because the loop below reads one depth byte per column,
            // from p[3] on.
            if (file->palette_columns > components_max || body < 3 + file->palette_columns) {
                img_error("The JPEG 2000 input's palette has %u columns; 1 to %u are read", file->palette_columns,
                          components_max);
            }
            uint64_t row = 0;
            for (uint32_t i = 0; i < file->palette_columns; i++) {
                // The low seven bits hold the depth less one and the top bit marks signed values:
                // 0x07 is 8 bits unsigned, while 0x87 is refused.
                file->palette_bits[i] = (p[3 + i] & 0x7f) + 1u;
                if ((p[3 + i] & 0x80) != 0 || file->palette_bits[i] > 16 ||
                    file->palette_bits[i] != file->palette_bits[0]) {
                    img_error("The JPEG 2000 input's palette has signed columns, columns of more than 16 bits or of "
                              "different sizes, which are not read");
                }
                // Each value takes whole bytes, so 8 bits add 1 to the row and 9 bits add 2.
                row += (file->palette_bits[i] + 7) / 8;
            }
            // Three 8-bit columns and 256 entries need 3 + 3 + 3 * 256 = 774 bytes, no more and no
            // fewer.
            if (body != 3 + file->palette_columns + row * file->palette_entries) {
                damaged("its pclr box's length does not match its entries");
            }
            file->palette = true;
            // Counted from the start of the file's data, not of the box, and points at the first
            // entry, past the counts and depth bytes.
            file->pclr_offset = box.offset + box.header + 3 + file->palette_columns;
            file->pclr_size = row * file->palette_entries;
        } else if (box.type == box_type("cmap")) {
            if (body % 4 != 0 || body == 0 || body / 4 > components_max || cmap) {
                damaged("its cmap box's length is not that of 1 to 4 channels, or it comes twice");
            }
            cmap = true;
            cmap_channels = static_cast<uint32_t>(body / 4);
            // Only the place is kept, as the column count to check it against may not be known
            // yet.
            map = p;
        }
    }
    if (!ihdr) {
        damaged("its header box has no ihdr box");
    }
    file->channels = file->ihdr_components;
    if (file->palette != cmap) {
        damaged("it has a palette without a component map, or a map without a palette");
    }
    if (file->palette) {
        // Every channel a column of the palette of component 0, as a palette
        // image's writers make it.
        for (uint32_t c = 0; c < cmap_channels; c++) {
            const unsigned char *m = map + 4 * c;
            // Four bytes per channel: a 16-bit component, a mapping type and a column. 00 00 01 02
            // makes the channel column 2 of the palette.
            if (get16(m) != 0 || m[2] != 1 || m[3] >= file->palette_columns) {
                img_error("The JPEG 2000 input maps channels past its palette, or mixes paletted and direct ones, "
                          "which is not read");
            }
            file->palette_map[c] = m[3];
        }
        // The palette widens the image: one component with a 12-byte cmap gives 3 channels.
        file->channels = cmap_channels;
    }
}

}  // namespace

// Records every top-level box in file order and checks that order: signature, ftyp, then a jp2h
// before the single jp2c. Boxes of other types are recorded without a look at their contents. The
// contents of jp2h go to read_header_box.
void read_boxes(const unsigned char *data, size_t size, jp2_file *file)
{
    *file = jp2_file{};
    jp2_box box;
    bool header = false;
    bool codestream = false;
    for (uint64_t at = 0; next_box(data, at, size, &box); at += box.size) {
        // Checked before the store, so a full table stops the read instead of being overrun.
        if (file->box_count == sizeof file->boxes / sizeof file->boxes[0]) {
            img_error("The JPEG 2000 input has more than %zu boxes, which are not read",
                      sizeof file->boxes / sizeof file->boxes[0]);
        }
        uint32_t index = file->box_count++;
        file->boxes[index] = box;
        const unsigned char *p = data + box.offset + box.header;
        uint64_t body = box.size - box.header;
        if (index == 0) {
            continue;  // the signature, told already
        }
        if (index == 1) {
            // The eight bytes asked for cover the brand, read next from the first four.
            if (box.type != box_type("ftyp") || body < 8) {
                damaged("its second box is not a file type box");
            }
            uint32_t brand = get32(p);
            if (brand == box_type("jpx ")) {
                img_error("The JPEG 2000 input is a JPX file, which is not read");
            }
            if (brand == box_type("jph ")) {
                img_error("The JPEG 2000 input is a High-Throughput (HTJ2K) file, which OpenJPEG does not write");
            }
            if (brand != box_type("jp2 ")) {
                img_error("The JPEG 2000 input is of the brand '%c%c%c%c', not JP2, which is not read",
                          static_cast<char>(p[0]), static_cast<char>(p[1]), static_cast<char>(p[2]),
                          static_cast<char>(p[3]));
            }
            continue;
        }
        if (box.type == box_type("jp2h")) {
            if (header) {
                damaged("it has two header boxes");
            }
            read_header_box(data, &box, file);
            file->header_box = index;
            header = true;
        } else if (box.type == box_type("jp2c")) {
            if (!header) {
                damaged("its codestream comes before its header box");
            }
            if (codestream) {
                img_error("The JPEG 2000 input holds more than one codestream, which is not read");
            }
            file->codestream_box = index;
            codestream = true;
        }
    }
    // Also catches empty input, for which the loop never runs.
    if (file->box_count < 2) {
        damaged("it has no file type box after its signature");
    }
    // No such check is needed for the header box, since a codestream is accepted only after one.
    if (!codestream) {
        damaged("it has no codestream box");
    }
}

}  // namespace tessel_jp2
