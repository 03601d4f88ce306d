// What the files of the HEIF codec share: the boxes libheif does not tell,
// read by tessel (boxes.cpp), the items it copies itself
// (items.cpp) into libheif's output (merge.cpp) and the
// quantizer read from the coded data (coded.cpp).
#pragma once

#include "tessel/internal.h"

#include <libheif/heif.h>

namespace tessel_internal {

// A box: its type and body, read from [at, end).
struct heif_box {
    const unsigned char *body;  // after the header
    uint64_t size;              // of the body
    char type[5];
};

uint32_t heif_be32(const unsigned char *p);
// The box at *at, *at moved past it; false where there is none whole.
bool heif_next_box(const unsigned char **at, const unsigned char *end, heif_box *b);
bool heif_find_box(const unsigned char *from, const unsigned char *end, const char *type, heif_box *found);

// What the primary item's properties say that libheif does not: its
// orientation (irot, imir, in their order) and its chroma (from hvcC or av1C,
// of the first tile for a grid); a crop is heif_kept's.
struct heif_item_facts {
    int rotation;  // quarter turns, anticlockwise
    bool mirrored_first;
    int mirror_axis;  // -1 none, 0 top to bottom, 1 left to right
    heif_chroma chroma;
};

// The bytes of a file's mdat boxes: its coded pictures and metadata,
// without the container, which weighs much on a small trial.
size_t heif_boxes_media_bytes(const unsigned char *file, size_t size);
heif_orientation heif_boxes_orientation(const heif_item_facts *f);
// The ftyp box the file starts with, each compatible brand once (libheif
// 1.15 lists its brands again for every image it codes, the thumbnail's
// too), into to, which holds as much as the box; its size, 0 where the
// file starts with no ftyp box.
size_t heif_boxes_brands_once(const unsigned char *file, size_t size, unsigned char *to);
// Whether the ftyp box lists a brand twice.
bool heif_boxes_brands_repeat(const unsigned char *file, size_t size);
// Fails, as damage, where a top-level box runs past the end of the file.
void heif_boxes_check_top_level(const unsigned char *file, size_t size);

// ---- Items (items.cpp) ---------------------------------------------------

struct heif_extent {
    uint64_t offset;  // in the file, or in idat for construction method 1
    uint64_t length;
};

struct heif_item {
    uint32_t id;
    char type[5];
    const unsigned char *infe;  // the whole infe box
    size_t infe_size;
    int construction;  // iloc's: 0 the file, 1 idat, 2 another item
    int first_extent;
    int extent_count;
    int first_property;  // into heif_meta::associations
    int property_count;
};

struct heif_reference {
    char type[5];
    uint32_t from;
    uint32_t to;
};

struct heif_association {
    int index;  // of ipco, from 1
    bool essential;
};

// A file's meta box, read: what tessel needs to find an item's coded data
// and properties, and to copy items from one file to another.
struct heif_meta {
    const unsigned char *file;
    size_t size;
    size_t meta_at;  // the meta box, its header included
    size_t meta_size;
    uint32_t primary;
    heif_item *items;
    int item_count;
    heif_extent *extents;
    int extent_count;
    heif_reference *references;
    int reference_count;
    heif_association *associations;
    int association_count;
    const unsigned char **properties;  // ipco's boxes, whole, from index 1
    size_t *property_sizes;
    int property_count;
    const unsigned char *idat;  // its body
    size_t idat_size;
};

// Reads the meta box; fails, with doing's words, where it cannot be read.
void heif_meta_read(const unsigned char *file, size_t size, heif_meta *meta, const char *doing);
void heif_meta_free(heif_meta *meta);
const heif_item *heif_meta_item(const heif_meta *meta, uint32_t id);
// The property box of the type among the item's, or null; its size.
const unsigned char *heif_meta_property(const heif_meta *meta, const heif_item *item, const char *type, size_t *size);
// Up to max bytes of the item's data from its start, copied; how many, 0
// where they lie outside the file or in another item.
size_t heif_meta_item_data(const heif_meta *meta, const heif_item *item, unsigned char *to, size_t max);
// The item whose coded data the item's picture begins with: the item, or
// a derived picture's (a grid's) first input.
const heif_item *heif_meta_first_coded(const heif_meta *meta, uint32_t id);
// What the properties of the primary item say (boxes.cpp); the
// defaults where they are not there.
void heif_boxes_item_facts(const heif_meta *meta, bool avif, heif_item_facts *facts);

// The primary's alpha image, or null.
const heif_item *heif_meta_alpha(const heif_meta *meta);

// The items that libheif does not write and tessel copies: the primary's
// auxiliary images but alpha (gain maps, depth, mattes), the tiles they are
// made of, the metadata items that describe them, and the primary's crop.
struct heif_kept {
    const heif_meta *input;
    uint32_t *ids;  // of the input's items kept
    int count;
    const unsigned char *crop;  // the primary's clap box, or null
    size_t crop_size;
    int crop_after;  // how many of irot and imir come before it
};

// Finds what is kept; fails where it cannot be copied.
void heif_kept_find(const heif_meta *input, heif_kept *kept);
void heif_kept_free(heif_kept *kept);
bool heif_kept_has(const heif_kept *kept, uint32_t id);

// ---- Adding the kept items (merge.cpp) ---------------------------------------

// Bytes being built.
struct heif_bytes {
    unsigned char *bytes;
    size_t size;
};

// What adding the kept items holds, kept by the caller so that a failure
// on the way leaves nothing behind: libheif's output read, the new meta
// box and file, and the bookkeeping.
struct heif_added {
    heif_meta output;
    heif_bytes meta;
    heif_bytes file;  // the result
    void *pending;
    int *property_index;
};

// libheif's output with the kept items added, the primary's size as
// stored, into added->file.
void heif_kept_add(const heif_kept *kept, const unsigned char *output, size_t size, uint32_t width, uint32_t height,
                   heif_added *added);
void heif_added_free(heif_added *added);

// ---- The AV1 encoder for large pictures (aom.cpp) ---------------------------

// libaom set up for a still picture, as a libheif encoder of tessel's own,
// registered with libheif the first time; null where libheif does not take it.
heif_encoder *heif_still_av1_encoder(heif_context *context);

// ---- Coded data (coded.cpp) -----------------------------------------------

// The quantizer the item's first picture was coded with: HEVC's slice QP,
// AV1's base_q_idx; -1 where the headers cannot be followed.
int heif_coded_quantizer(const heif_meta *meta, const heif_item *item, bool avif);

// The same, and for AV1 whether its frame header allows intra block copy
// (its encoder took the picture for screen content), into intra_copy.
int heif_coded_av1_quantizer(const heif_meta *meta, const heif_item *item, bool avif, bool *intra_copy);

// The bytes the item's data take in the file.
uint64_t heif_coded_bytes(const heif_meta *meta, const heif_item *item);

// A part of the primary's picture, as stored, and the bytes its coded data
// take in the input.
struct heif_coded_part {
    int x, y, width, height;
    uint64_t bytes;
};

// Up to most of a grid's tiles that lie wholly inside its canvas, spread
// evenly over it, into parts; how many, 0 where the primary is no grid.
int heif_coded_tiles(const heif_meta *meta, heif_coded_part *parts, int most);

}  // namespace tessel_internal
