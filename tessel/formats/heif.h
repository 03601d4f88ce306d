// What the files of the HEIF codec share: the boxes libheif does not tell,
// read by tessel (heif_boxes.cpp).
#pragma once

#include "tessel/internal.h"

#include <libheif/heif.h>

namespace tessel_internal {

// What the primary item's properties say that libheif does not: its
// orientation (irot, imir, in their order), its chroma (from hvcC or av1C,
// of the first tile for a grid) and whether it is cropped (clap).
struct heif_item_facts {
    int rotation;  // quarter turns, anticlockwise
    bool mirrored_first;
    int mirror_axis;  // -1 none, 0 top to bottom, 1 left to right
    heif_chroma chroma;
    bool cropped;
};

// The bytes of a file's mdat boxes: its coded pictures and metadata,
// without the container, which weighs much on a small trial.
size_t heif_boxes_media_bytes(const unsigned char *file, size_t size);
// What the properties of the file's primary item say; the defaults where
// the boxes are not there.
void heif_boxes_item_facts(const unsigned char *file, size_t size, bool avif, heif_item_facts *facts);
heif_orientation heif_boxes_orientation(const heif_item_facts *f);

}  // namespace tessel_internal
