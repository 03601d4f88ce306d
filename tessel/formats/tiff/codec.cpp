// TIFF through libtiff: every page, one after another as one image as tall
// as all of them and as wide as the widest, streamed a strip, a row of
// tiles or a row at a time; written back page by page with the input's
// layout and compression, and every tag that libtiff does not rebuild
// copied from the input byte for byte (tags.cpp). Pages are learned in
// pages.cpp, rows in rows.cpp, files in files.cpp.
#include "tessel/formats/tiff/codec.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

using namespace tessel_internal;

namespace {

// What a small file may make the reader loop over.
constexpr int pages_max = 4096;  // SubIFDs included
constexpr tmsize_t write_buffer_bytes = tmsize_t{1} << 20;

tiff_state *state_of(img_codec *codec)
{
    return reinterpret_cast<tiff_state *>(codec);
}

tiff_state *state_for(img_desc *desc, bool writer)
{
    codec_check_role(desc->codec, writer);
    return state_of(desc->codec);
}

tiff_state *new_state(img_stream stream, bool writer)
{
    tiff_state *state = static_cast<tiff_state *>(std::calloc(1, sizeof(tiff_state)));
    if (state == nullptr) {
        img_error("Out of memory for the TIFF image");
    }
    codec_start(&state->base, IMG_FORMAT_TIFF, stream, writer);
    return state;
}

// Learns libtiff's current directory as the next page, and its SubIFDs
// (each followed by those it chains to) as the pages after it, depth first.
void learn_current_page(tiff_state *state, int parent, int previous, int depth)
{
    TIFF *tif = state->tif;
    int i = state->page_count;
    if (i == pages_max) {
        img_error("The TIFF input has more than %d pages", pages_max);
    }
    if (i == state->page_capacity) {
        int capacity = state->page_capacity == 0 ? 16 : 2 * state->page_capacity;
        void *grown = std::realloc(state->pages, static_cast<size_t>(capacity) * sizeof(tiff_page));
        if (grown == nullptr) {
            img_error("Out of memory for the TIFF image");
        }
        state->pages = static_cast<tiff_page *>(grown);
        state->page_capacity = capacity;
    }
    tiff_page *page = &state->pages[i];
    *page = tiff_page{};
    state->page_count++;
    tiff_learn_page(state, i, page);
    page->parent = parent;
    page->previous = previous;
    for (int j = 0; j < i; j++) {
        if (state->pages[j].directory_offset == page->directory_offset) {
            img_error("The TIFF input is damaged: its directory at %llu is page %d and page %d",
                      static_cast<unsigned long long>(page->directory_offset), j + 1, i + 1);
        }
    }
    tiff_settle(state);
    tiff_check_striles(state, page, i + 1);
    // Lossless stays lossless, as the input promised.
    page->webp_lossless = page->compression == COMPRESSION_WEBP && tiff_webp_lossless(state, page);
    bool deflate = page->compression == COMPRESSION_ADOBE_DEFLATE || page->compression == COMPRESSION_DEFLATE;
    page->deflate_level = deflate ? tiff_deflate_level(state, page) : 0;
    if (page->compression == COMPRESSION_LERC) {
        page->lerc_max_error = tiff_lerc_max_error(state, page, &page->lerc_added);
    }
    tiff_settle(state);
    page->kept = tiff_read_directory(&state->tags, state->file, &state->layout, page->directory_offset,
                                     &state->all_tag_bytes, tiff_keep_copied);
    // SubIFDs (an OME-TIFF's reduced resolutions, a camera file's pictures)
    // are pages of their own, written back as SubIFDs of their page.
    uint16_t sub_count = 0;
    uint64_t *libtiffs = nullptr;
    if (TIFFGetField(tif, TIFFTAG_SUBIFD, &sub_count, &libtiffs) != 1 || sub_count == 0 || libtiffs == nullptr) {
        return;
    }
    if (depth == sub_depth_max) {
        img_error("The TIFF input's page %d has SubIFDs %d deep; at most %d are read", i + 1, depth + 1,
                  sub_depth_max);
    }
    // libtiff's array goes with the directory.
    uint64_t *subs = static_cast<uint64_t *>(std::malloc(sub_count * sizeof(uint64_t)));
    if (subs == nullptr) {
        img_error("Out of memory for the TIFF image");
    }
    std::memcpy(subs, libtiffs, sub_count * sizeof(uint64_t));
    state->subs[depth] = subs;
    // A SubIFD may chain to further ones by its next-directory field (TIFF
    // Technical Note 1): they are its page's SubIFDs too, counted in order.
    // A loop ends as a directory read twice, or at the pages' limit.
    int counted = 0;
    for (uint16_t s = 0; s < sub_count; s++) {
        int before = -1;
        for (uint64_t at = subs[s]; at != 0; counted++) {
            if (!TIFFSetSubDirectory(tif, at)) {
                tiff_settle(state);
                img_error("The TIFF input is damaged: SubIFD %d of page %d cannot be read", counted + 1, i + 1);
            }
            int here = state->page_count;
            learn_current_page(state, i, before, depth + 1);
            before = here;
            at = tiff_next_directory(state->file, &state->layout, at);
        }
    }
    std::free(subs);
    state->subs[depth] = nullptr;
}

// The thumbnail among Photoshop's image resources of the first page:
// its rows after the pages', where the image can carry them (color, as
// wide); else it is kept as it is.
void learn_thumbnail(tiff_state *state, img_desc *desc)
{
    const tiff_page *first = &state->pages[state->first_image];
    bool color = first->photometric == PHOTOMETRIC_RGB || first->photometric == PHOTOMETRIC_YCBCR || state->palette;
    for (size_t i = 0; i < first->kept.count; i++) {
        raw_entry *e = &first->kept.entries[i];
        if (e->tag != TIFFTAG_PHOTOSHOP || (e->type != TIFF_BYTE && e->type != TIFF_UNDEFINED) || e->data == nullptr) {
            continue;
        }
        exif_picture *t = &state->thumbnail;
        if (psd_picture_open(t, e->data, e->bytes, state->depth, "TIFF")) {
            if (!color || t->width > static_cast<uint32_t>(desc->width) ||
                t->height > static_cast<uint32_t>(INT32_MAX - desc->height)) {
                exif_picture_close(t);
                return;
            }
            state->resources = e;
            desc->height += static_cast<int32_t>(t->height);
        }
        return;
    }
}

void tiff_read_header(img_stream stream, img_desc *desc, const unsigned char *start, size_t got)
{
    tiff_state *state = new_state(stream, false);
    desc->codec = &state->base;
    desc->format = IMG_FORMAT_TIFF;
    state->file = tiff_seekable_input(stream, start, got, &state->own_file);
    state->layout.big_endian = start[0] == 'M';
    state->layout.big_tiff = start[2] == '+' || start[3] == '+';
    // 'c': strips as the file has them, never chopped into others.
    state->tif = tiff_open(state, "rcm");
    TIFF *tif = state->tif;
    int count = 0;
    do {
        if (count == pages_max) {
            img_error("The TIFF input has more than %d pages", pages_max);
        }
        count++;
    } while (TIFFReadDirectory(tif));
    tiff_settle(state);
    // Each page of the main chain, then its SubIFDs (and theirs) after it.
    for (int i = 0; i < count; i++) {
        if (!TIFFSetDirectory(tif, static_cast<tdir_t>(i))) {
            tiff_settle(state);
            img_error("The TIFF input is damaged: page %d cannot be read", state->page_count + 1);
        }
        learn_current_page(state, -1, -1, 0);
    }
    int64_t height = 0;
    uint32_t width = 0;
    const tiff_page *first = nullptr;
    for (int i = 0; i < state->page_count; i++) {
        const tiff_page *page = &state->pages[i];
        if (page->mask) {
            continue;
        }
        if (first == nullptr) {
            first = page;
        }
        if (page->bits != first->bits || page->samples != first->samples ||
            (page->photometric == PHOTOMETRIC_PALETTE) != (first->photometric == PHOTOMETRIC_PALETTE)) {
            img_error("The TIFF input's page %d has %u samples of %u bits a pixel and page %d %u of %u: they cannot "
                      "be one image",
                      i + 1, page->samples, page->bits, static_cast<int>(first - state->pages) + 1, first->samples,
                      first->bits);
        }
        height += page->height;
        width = page->width > width ? page->width : width;
    }
    if (height == 0 || width == 0 || first == nullptr) {
        img_error("The TIFF input has no pixels");
    }
    state->first_image = static_cast<int>(first - state->pages);
    if (height > INT32_MAX || width > INT32_MAX) {
        img_error("The TIFF input's pages are %lld rows in all; at most %d can be read",
                  static_cast<long long>(height), INT32_MAX);
    }
    state->palette = first->photometric == PHOTOMETRIC_PALETTE;
    state->bits = first->bits;
    state->depth = first->samples;
    if (state->palette) {
        // Written as RGB: 8 bits where every entry is an 8-bit value
        // widened (v x 257, as libtiff's own writers make them), else 16.
        if (!tiff_go_to_page(state, state->first_image) ||
            TIFFGetField(tif, TIFFTAG_COLORMAP, &state->colormap[0], &state->colormap[1], &state->colormap[2]) != 1) {
            img_error("The TIFF input is damaged: its palette image has no color map");
        }
        size_t entries = size_t{1} << first->bits;
        for (size_t i = 0; i < entries; i++) {
            for (int c = 0; c < 3; c++) {
                state->colormap_16 = state->colormap_16 || state->colormap[c][i] % 257 != 0;
            }
        }
        // The color maps are libtiff's, freed when another page is read:
        // they are kept here before the other pages' are compared.
        uint16_t *libtiffs[3] = {state->colormap[0], state->colormap[1], state->colormap[2]};
        state->colormap[0] = state->colormap[1] = state->colormap[2] = nullptr;
        for (int c = 0; c < 3; c++) {
            state->colormap[c] = static_cast<uint16_t *>(std::malloc(entries * 2));
            if (state->colormap[c] == nullptr) {
                img_error("Out of memory for the TIFF image");
            }
            std::memcpy(state->colormap[c], libtiffs[c], entries * 2);
        }
        for (int i = state->first_image + 1; i < state->page_count; i++) {
            if (state->pages[i].mask) {
                continue;
            }
            tiff_go_to_page(state, i);
            uint16_t *map[3];
            if (TIFFGetField(tif, TIFFTAG_COLORMAP, &map[0], &map[1], &map[2]) != 1 ||
                std::memcmp(map[0], state->colormap[0], entries * 2) != 0 ||
                std::memcmp(map[1], state->colormap[1], entries * 2) != 0 ||
                std::memcmp(map[2], state->colormap[2], entries * 2) != 0) {
                img_error("The TIFF input's page %d has a palette of its own; its pages cannot be one image", i + 1);
            }
        }
        state->bits = state->colormap_16 ? 16 : 8;
        state->depth = 3;
    }
    if (state->palette) {
        state->indices = static_cast<uint16_t *>(std::malloc(static_cast<size_t>(width) * sizeof(uint16_t)));
        if (state->indices == nullptr) {
            img_error("Out of memory for the TIFF image");
        }
        state->indices_page = -1;
    }
    desc->width = static_cast<int32_t>(width);
    desc->height = static_cast<int32_t>(height);
    desc->depth = state->depth;
    desc->max_sample = state->bits == 32 ? UINT32_MAX : (img_sample{1} << state->bits) - 1;
    desc->bytes_per_sample = state->bits <= 8 ? 1 : state->bits / 8;
    learn_thumbnail(state, desc);
    check_row_size(desc);
    state->page = -1;
    tiff_settle(state);
}

void tiff_read_row(img_desc *desc, row_block *block, const char *where)
{
    tiff_state *state = state_for(desc, false);
    state->where = where;
    if (state->thumbnail.open && desc->rows_done >= desc->height - static_cast<int32_t>(state->thumbnail.height)) {
        exif_picture_read_row(&state->thumbnail, desc, block);
        return;
    }
    while (state->page < 0 || state->pages[state->page].mask || state->page_row == state->pages[state->page].height) {
        state->page++;
        state->page_row = 0;
        if (state->page >= state->page_count) {
            img_error("All rows of the TIFF image have been read");
        }
        if (!state->pages[state->page].mask) {
            tiff_open_input_page(state, state->page);
        }
    }
    const tiff_page *page = &state->pages[state->page];
    tiff_read_held(state, page, state->page_row);
    tiff_read_page_row(state, page, state->page_row, block->io, block->samples, static_cast<uint32_t>(block->width));
    state->page_row++;
    tiff_settle(state);
}

void start_output_page(tiff_state *state, int index)
{
    TIFF *tif = state->tif;
    const tiff_page *page = &state->input->pages[index];
    uint16_t photometric = state->palette ? PHOTOMETRIC_RGB : page->photometric;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, page->width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, page->height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, state->bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, static_cast<uint16_t>(state->depth));
    TIFFSetField(tif, TIFFTAG_COMPRESSION, page->compression);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, page->planar);
    if (page->fill_order != 0) {
        TIFFSetField(tif, TIFFTAG_FILLORDER, page->fill_order);
    }
    if (page->sample_format != 0) {
        TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, page->sample_format);
    }
    if (page->has_subfile_type) {
        TIFFSetField(tif, TIFFTAG_SUBFILETYPE, page->subfile_type);
    }
    if (page->extra_count > 0) {
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, page->extra_count, page->extra);
    }
    bool predicts = page->compression == COMPRESSION_LZW || page->compression == COMPRESSION_ADOBE_DEFLATE ||
                    page->compression == COMPRESSION_DEFLATE || page->compression == COMPRESSION_LZMA ||
                    page->compression == COMPRESSION_ZSTD;
    if (page->predictor != 0 && predicts) {
        TIFFSetField(tif, TIFFTAG_PREDICTOR, page->predictor);
    }
    // Levels by measurement on photograph-like 4000 x 3000 pictures, RGB
    // and 16-bit gray, with the predictor: ZSTD at level 1 is 7 to 10 times
    // as fast as at libtiff's default and no larger (6% smaller in RGB).
    // Deflate and LZMA keep libtiff's default: their faster levels were 3
    // to 8% larger.
    if (page->compression == COMPRESSION_ZSTD) {
        TIFFSetField(tif, TIFFTAG_ZSTD_LEVEL, 1);
    }
    if (page->compression == COMPRESSION_WEBP && page->webp_lossless) {
        TIFFSetField(tif, TIFFTAG_WEBP_LOSSLESS, 1);
    }
    // Deflate at the level the input's own zlib header names, where it
    // names one other than the default.
    if (page->deflate_level != 0) {
        TIFFSetField(tif, TIFFTAG_ZIPQUALITY, page->deflate_level);
    }
    // LERC at the maximum error its first blob names, and the compression
    // after it as the input's.
    if (page->compression == COMPRESSION_LERC) {
        TIFFSetField(tif, TIFFTAG_LERC_MAXZERROR, page->lerc_max_error);
        TIFFSetField(tif, TIFFTAG_LERC_ADD_COMPRESSION, static_cast<uint32_t>(page->lerc_added));
    }
    if (page->compression == COMPRESSION_JPEG) {
        if (page->photometric == PHOTOMETRIC_YCBCR) {
            TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, page->subsampling[0], page->subsampling[1]);
        }
        TIFFSetField(tif, TIFFTAG_JPEGQUALITY, page->jpeg_quality);
        if (page->photometric == PHOTOMETRIC_YCBCR) {
            TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        }
    }
    if (page->tiled) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, page->tile_width);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, page->tile_length);
    } else {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, page->rows_per_strip);
    }
    // libtiff would gather a whole strip's coded bytes before writing them,
    // a whole image for a page of one strip; it appends to a strip as its
    // buffer fills, so a small one keeps memory flat.
    // A strip written whole has its own buffer: libdeflate codes a strip
    // only into room for all of it.
    if (!page->tiled && !tiff_strips_held(tif, page) && !TIFFWriteBufferSetup(tif, nullptr, write_buffer_bytes)) {
        tiff_settle(state);
        img_error("Out of memory for the TIFF output");
    }
    tiff_hold_for_page(state, page);
}

// A page of the input, its strips or tiles as they are: a mask, or a
// palette page with a color map of its own.
void copy_page_as_coded(tiff_state *state, int index, uint16_t *const *colormap)
{
    TIFF *in = state->input->tif;
    TIFF *out = state->tif;
    const tiff_page *page = &state->input->pages[index];
    // Masks are copied as the page before them ends, before the reader
    // moves on; but for masks before the first image, whose first row the
    // reader already has, and whose page is opened again below.
    uint64_t reading = TIFFCurrentDirOffset(in);
    if (!tiff_go_to_page(state->input, index)) {
        tiff_settle(state->input);
        img_error("The TIFF input is damaged: page %d cannot be read", index + 1);
    }
    TIFFSetField(out, TIFFTAG_IMAGEWIDTH, page->width);
    TIFFSetField(out, TIFFTAG_IMAGELENGTH, page->height);
    TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, page->bits);
    TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, page->samples);
    TIFFSetField(out, TIFFTAG_COMPRESSION, page->compression);
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, page->photometric);
    TIFFSetField(out, TIFFTAG_PLANARCONFIG, page->planar);
    if (page->mask || page->has_subfile_type) {
        TIFFSetField(out, TIFFTAG_SUBFILETYPE, page->subfile_type);
    }
    if (colormap != nullptr) {
        TIFFSetField(out, TIFFTAG_COLORMAP, colormap[0], colormap[1], colormap[2]);
    }
    if (page->fill_order != 0) {
        TIFFSetField(out, TIFFTAG_FILLORDER, page->fill_order);
    }
    if (page->predictor != 0 && page->compression != COMPRESSION_NONE) {
        TIFFSetField(out, TIFFTAG_PREDICTOR, page->predictor);
    }
    if (page->tiled) {
        TIFFSetField(out, TIFFTAG_TILEWIDTH, page->tile_width);
        TIFFSetField(out, TIFFTAG_TILELENGTH, page->tile_length);
    } else {
        TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, page->rows_per_strip);
    }
    uint32_t count = page->tiled ? TIFFNumberOfTiles(in) : TIFFNumberOfStrips(in);
    for (uint32_t s = 0; s < count; s++) {
        uint64_t bytes = TIFFGetStrileByteCount(in, s);
        if (bytes > held_bytes_max) {
            img_error("A strip of the TIFF input's page %d is larger than the %llu MiB allowed", index + 1,
                      static_cast<unsigned long long>(held_bytes_max >> 20));
        }
        std::free(state->strip);
        state->strip = std::malloc(bytes + 1);
        if (state->strip == nullptr) {
            img_error("Out of memory for a strip of the TIFF image");
        }
        void *data = state->strip;
        tmsize_t n = static_cast<tmsize_t>(bytes);
        bool copied = page->tiled ? TIFFReadRawTile(in, s, data, n) == n && TIFFWriteRawTile(out, s, data, n) == n
                                  : TIFFReadRawStrip(in, s, data, n) == n && TIFFWriteRawStrip(out, s, data, n) == n;
        if (!copied) {
            tiff_settle(state->input);
            tiff_settle(state);
            img_error("Cannot copy the TIFF input's page %d", index + 1);
        }
    }
    if (!TIFFWriteDirectory(out)) {
        tiff_settle(state);
        img_error("Cannot write the TIFF output: the directory of page %d", index + 1);
    }
    if (state->input->page >= 0 && reading != page->directory_offset) {
        tiff_set_input_page(state->input, state->input->page);
    }
}

// The pages from the next one up to the next image page (or to the end),
// masks copied; returns that image page, or page_count.
int next_image_page(tiff_state *state)
{
    int next = state->page + 1;
    while (next < state->input->page_count && state->input->pages[next].mask) {
        copy_page_as_coded(state, next, nullptr);
        next++;
    }
    return next;
}

[[noreturn]] void fail_spool(void)
{
    img_error("Cannot hold the TIFF page's rows in a temporary file: %s", std::strerror(errno));
}

void tiff_write_header(img_desc *desc)
{
    tiff_state *input = state_of(desc->codec);
    if (input->base.writer) {
        img_error("The header of this TIFF image has already been written");
    }
    tiff_state *state = new_state(desc->stream, true);
    desc->codec = &state->base;
    state->input = input;
    state->layout = input->layout;
    state->palette = input->palette;
    state->colormap_16 = input->colormap_16;
    state->bits = input->bits;
    state->depth = input->depth;
    // libtiff writes where it can seek and read back: the output file
    // itself, opened again for reading too (the shell opens it write-only),
    // where standard output is a regular file written from its start; else
    // a temporary file, copied to the stream at the end.
    state->file = tiff_output_in_place(desc->stream);
    state->in_place = state->file != nullptr;
    if (state->file == nullptr) {
        state->file = std::tmpfile();
    }
    if (state->file == nullptr) {
        img_error("Cannot write a TIFF without a temporary file: %s", std::strerror(errno));
    }
    state->own_file = true;
    // A classic file cannot pass 4 GiB: where the pages uncompressed, or
    // the input itself, come near that, the output is BigTIFF.
    uint64_t raw = 0;
    for (int i = 0; i < input->page_count; i++) {
        const tiff_page *p = &input->pages[i];
        raw += static_cast<uint64_t>(p->width) * p->height * (p->mask ? 1 : state->depth) *
               (p->mask ? 1 : state->bits) / 8;
    }
    uint64_t near = uint64_t{15} << 28;  // 3.75 GiB
    if (!state->layout.big_tiff && (raw > near || tiff_size_of(input->file) > near)) {
        state->layout.big_tiff = true;
    }
    char mode[8] = "w";
    std::strcat(mode, state->layout.big_endian ? "b" : "l");
    if (state->layout.big_tiff) {
        std::strcat(mode, "8");
    }
    state->tif = tiff_open(state, mode);
    state->page = -1;
    // A palette image stays one where the caller's description is the
    // reader's: its pages' rows are held as given, and learnt from.
    // (A palette is read as 8- or 16-bit RGB.)
    if (input->palette && desc->depth == 3 && desc->max_sample == (img_sample{1} << input->bits) - 1) {
        uint32_t widest = 0;
        uint16_t bits = 1;
        for (int i = 0; i < input->page_count; i++) {
            if (!input->pages[i].mask) {
                widest = input->pages[i].width > widest ? input->pages[i].width : widest;
                bits = input->pages[i].bits > bits ? input->pages[i].bits : bits;
            }
        }
        size_t entries = size_t{1} << bits;
        state->kept_palette = true;
        state->given = std::tmpfile();
        state->given_row = static_cast<unsigned char *>(std::malloc(static_cast<size_t>(widest) * 3 * 2 + 1));
        state->seen = static_cast<bool *>(std::calloc(entries, sizeof(bool)));
        for (int c = 0; c < 3; c++) {
            state->new_map[c] = static_cast<uint16_t *>(std::calloc(entries, sizeof(uint16_t)));
        }
        if (state->given == nullptr) {
            fail_spool();
        }
        if (state->given_row == nullptr || state->seen == nullptr || state->new_map[0] == nullptr ||
            state->new_map[1] == nullptr || state->new_map[2] == nullptr) {
            img_error("Out of memory for the TIFF image");
        }
    }
}

// What a row of a palette page says of each index's new color: one color
// an index, or the page is written in RGB. Rows must come as the reader's
// did, each after it was read.
void learn_colors(tiff_state *state, const tiff_page *page, const row_block *block)
{
    const tiff_state *input = state->input;
    if (input->indices_page != state->page || input->indices_row != state->page_row) {
        state->mixed = true;
        return;
    }
    size_t entries = size_t{1} << page->bits;
    for (uint32_t x = 0; x < page->width && !state->mixed; x++) {
        uint16_t i = input->indices[x];
        if (i >= entries) {
            state->mixed = true;
            break;
        }
        for (int c = 0; c < 3; c++) {
            img_sample v = block->samples[3 * static_cast<size_t>(x) + static_cast<size_t>(c)];
            // A map of 8-bit values widened (v x 257) keeps that form.
            uint16_t entry = state->colormap_16 ? static_cast<uint16_t>(v) : static_cast<uint16_t>(v * 257);
            if (!state->seen[i]) {
                state->new_map[c][i] = entry;
            } else if (state->new_map[c][i] != entry) {
                state->mixed = true;
            }
        }
        state->seen[i] = true;
    }
}

// A palette page's end: its strips or tiles as coded with a color map of
// the new colors (entries no pixel uses as they were), or, where an index
// came out as two colors, the rows as given in RGB.
void finish_palette_page(tiff_state *state, const img_desc *desc, row_block *block)
{
    const tiff_page *page = &state->input->pages[state->page];
    if (!state->mixed) {
        size_t entries = size_t{1} << page->bits;
        for (size_t i = 0; i < entries; i++) {
            for (int c = 0; c < 3; c++) {
                state->new_map[c][i] = state->seen[i] ? state->new_map[c][i] : state->input->colormap[c][i];
            }
        }
        copy_page_as_coded(state, state->page, state->new_map);
        return;
    }
    start_output_page(state, state->page);
    size_t row_bytes = static_cast<size_t>(page->width) * 3 * desc->bytes_per_sample;
    if (std::fflush(state->given) != 0 || std::fseek(state->given, 0, SEEK_SET) != 0) {
        fail_spool();
    }
    for (uint32_t r = 0; r < page->height; r++) {
        if (std::fread(state->given_row, 1, row_bytes, state->given) != row_bytes) {
            fail_spool();
        }
        expand_raw(state->given_row, block->samples, static_cast<size_t>(page->width) * 3, desc->bytes_per_sample);
        tiff_write_page_row(state, page, r, desc, block);
        tiff_settle(state);
    }
    if (!TIFFWriteDirectory(state->tif)) {
        tiff_settle(state);
        img_error("Cannot write the TIFF output: the directory of page %d", state->page + 1);
    }
}

// A row of a palette page: held as given, and learnt from.
void hold_palette_row(tiff_state *state, const img_desc *desc, row_block *block)
{
    const tiff_page *page = &state->input->pages[state->page];
    if (state->page_row == 0) {
        state->mixed = false;
        std::memset(state->seen, 0, (size_t{1} << page->bits) * sizeof(bool));
        if (std::fflush(state->given) != 0 || std::fseek(state->given, 0, SEEK_SET) != 0) {
            fail_spool();
        }
    }
    size_t n = static_cast<size_t>(page->width) * 3;
    check_samples(desc, block, narrow_raw(block->samples, state->given_row, n, desc->bytes_per_sample));
    if (std::fwrite(state->given_row, 1, n * desc->bytes_per_sample, state->given) != n * desc->bytes_per_sample) {
        fail_spool();
    }
    if (!state->mixed) {
        learn_colors(state, page, block);
    }
}

// The pages and the thumbnail are in: the directories made whole, the
// output where it goes.
void finish_output(tiff_state *state)
{
    TIFFFlush(state->tif);
    tiff_settle(state);
    TIFFClose(state->tif);
    state->tif = nullptr;
    tiff_merge_tags(state);
    tiff_copy_out(state);
}

void write_thumbnail_row(tiff_state *state, const img_desc *desc, const row_block *block)
{
    exif_picture *in = &state->input->thumbnail;
    if (!state->thumbnail.open) {
        exif_picture_start(&state->thumbnail, in);
    }
    exif_picture_write_row(&state->thumbnail, desc, block);
    if (desc->rows_done + 1 < desc->height) {
        return;
    }
    size_t size = 0;
    state->new_resources = exif_picture_finish(&state->thumbnail, in, &size);
    raw_entry *e = state->input->resources;
    e->data = state->new_resources;
    e->bytes = size;
    e->count = size;
    finish_output(state);
}

void tiff_write_row(img_desc *desc, row_block *block)
{
    tiff_state *state = state_for(desc, true);
    const tiff_page *pages = state->input->pages;
    const exif_picture *thumbnail = &state->input->thumbnail;
    int32_t page_rows = desc->height - (thumbnail->open ? static_cast<int32_t>(thumbnail->height) : 0);
    if (desc->rows_done >= page_rows) {
        write_thumbnail_row(state, desc, block);
        return;
    }
    if (state->page < 0) {
        state->page = next_image_page(state);
        if (!state->kept_palette) {
            start_output_page(state, state->page);
        }
    }
    if (state->kept_palette) {
        hold_palette_row(state, desc, block);
    } else {
        tiff_write_page_row(state, &pages[state->page], state->page_row, desc, block);
    }
    state->page_row++;
    tiff_settle(state);
    if (state->page_row < pages[state->page].height) {
        return;
    }
    // The page is done: its directory, then any masks after it, before the
    // reader opens the next page.
    if (state->kept_palette) {
        finish_palette_page(state, desc, block);
    } else if (!TIFFWriteDirectory(state->tif)) {
        tiff_settle(state);
        img_error("Cannot write the TIFF output: the directory of page %d", state->page + 1);
    }
    state->page = next_image_page(state);
    state->page_row = 0;
    if (desc->rows_done + 1 < page_rows) {
        if (state->page >= state->input->page_count) {
            img_error("The TIFF image has more rows than its pages");
        }
        if (!state->kept_palette) {
            start_output_page(state, state->page);
        }
        return;
    }
    if (desc->rows_done + 1 == page_rows && page_rows < desc->height) {
        return;  // the thumbnail's rows follow
    }
    finish_output(state);
}

void tiff_release(img_codec *codec)
{
    tiff_state *state = state_of(codec);
    if (state->tif != nullptr) {
        TIFFCleanup(state->tif);
    }
    if (state->own_file && state->file != nullptr) {
        std::fclose(state->file);
    }
    tiff_tag_free_all(&state->tags);
    tiff_strip_decoder_free(state->strips);
    std::free(state->strip);
    std::free(state->pages);
    for (uint64_t *subs : state->subs) {
        std::free(subs);
    }
    if (!state->base.writer) {
        for (int c = 0; c < 3; c++) {
            std::free(state->colormap[c]);
        }
    }
    std::free(state->indices);
    for (int c = 0; c < 3; c++) {
        std::free(state->new_map[c]);
    }
    std::free(state->seen);
    std::free(state->given_row);
    if (state->given != nullptr) {
        std::fclose(state->given);
    }
    tiff_release_held(state);
    exif_picture_close(&state->thumbnail);
    std::free(state->new_resources);
    std::free(state);
}

bool tiff_valid(const img_desc *desc)
{
    uint32_t bytes = desc->bytes_per_sample;
    img_sample m = desc->max_sample;
    bool bits = m == 1 || m == 3 || m == 15 || m == 255 || m == 65535 || m == UINT32_MAX;
    return bits && bytes == (m <= 255 ? 1u : m <= 65535 ? 2u : 4u) && codec_known(desc->codec, IMG_FORMAT_TIFF);
}

}  // namespace

namespace tessel_internal {

const format_codec tiff_codec = {
    IMG_FORMAT_TIFF, IMG_FORMAT_TIFF, tiff_read_header, tiff_valid,   raw_io_bytes, tiff_write_header,
    tiff_read_row,   tiff_write_row,  tiff_release,     nullptr, nullptr,
};

}  // namespace tessel_internal
