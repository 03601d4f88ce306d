// The thumbnail of the primary's Photoshop APP13 ("Photoshop 3.0", then
// image resources): a picture of the scene like the Exif thumbnail, read
// from the segment and put back in a segment of true lengths.
#include "tessel/formats/jpeg/codec.h"

#include <cstdlib>
#include <cstring>

using namespace tessel_internal;

namespace {

constexpr size_t name_bytes = sizeof jpeg_photoshop_name;

}  // namespace

namespace tessel_internal {

void jpeg_learn_photoshop(jpeg_state *state)
{
    // Every resource is checked, whatever becomes of the thumbnail. Where
    // Photoshop split them over several segments (past 64 KB), a resource
    // may run on into the next: those are kept as they are.
    if (state->psd == nullptr || state->psd_segments > 1 ||
        !psd_find_thumbnail(state->psd + name_bytes, state->psd_size - name_bytes, &state->psd_where, "JPEG")) {
        return;
    }
    const psd_thumbnail *t = &state->psd_where;
    jpeg_extent x;
    // A CMYK file's thumbnail is light, not ink, and Photoshop gives a gray
    // image a color thumbnail: kept as they are, where the Exif
    // thumbnail's colors would be refused.
    if (state->in.num_components == 4 ||
        !jpeg_scan_image(nullptr, state->psd + name_bytes + t->jpeg, 0, t->jpeg_length, &x,
                         "its Photoshop thumbnail") ||
        (x.components != 1 && x.components != 3) || x.width == 0 || x.height == 0 ||
        (x.components == 3 && state->in.num_components == 1)) {
        state->psd_where = psd_thumbnail{};
        return;
    }
    if (uint64_t{x.width} * x.height * static_cast<uint64_t>(state->in.num_components) > jpeg_thumbnail_bytes_max) {
        img_error("The JPEG input's Photoshop thumbnail needs more than %llu MiB decoded",
                  static_cast<unsigned long long>(jpeg_thumbnail_bytes_max >> 20));
    }
    state->assembled = true;
    state->pictures[state->picture_count++] = {jpeg_photoshop_part, x.width, x.height};
}

const unsigned char *jpeg_photoshop_jpeg(const jpeg_state *state)
{
    return state->psd + name_bytes + state->psd_where.jpeg;
}

void jpeg_swap_blue(unsigned char *samples, size_t pixels)
{
    for (size_t i = 0; i < pixels; i++) {
        unsigned char red = samples[3 * i];
        samples[3 * i] = samples[3 * i + 2];
        samples[3 * i + 2] = red;
    }
}

bool jpeg_photoshop_segment(jpeg_state *state, const jpeg_state *input, const unsigned char *jpeg, size_t bytes,
                            size_t room)
{
    size_t n = 0;
    unsigned char *block = psd_with_thumbnail(input->psd + name_bytes, input->psd_size - name_bytes,
                                              &input->psd_where, jpeg, bytes, &n);
    if (n + name_bytes > room) {
        std::free(block);
        return false;
    }
    std::free(state->new_psd);
    state->new_psd = static_cast<unsigned char *>(std::malloc(n + name_bytes));
    if (state->new_psd == nullptr) {
        std::free(block);
        img_error("Out of memory for the JPEG image's Photoshop segment");
    }
    std::memcpy(state->new_psd, input->psd, name_bytes);
    std::memcpy(state->new_psd + name_bytes, block, n);
    state->new_psd_size = n + name_bytes;
    std::free(block);
    return true;
}

}  // namespace tessel_internal
