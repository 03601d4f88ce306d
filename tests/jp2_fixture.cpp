/*
 * Makes JPEG 2000 test data with OpenJPEG and reads such data back for comparison. A recipe drives
 * the way in: picture draws the samples, codestream codes them, and jp2_file wraps the result in
 * boxes. On the way back, decode unpacks a raw codestream or a JP2 file, then walks the markers
 * itself for details OpenJPEG does not report. Both directions go through a temporary file,
 * removed before returning. Nothing is kept between calls, so a recipe gives the same samples each
 * time.
 */
#include "jp2_fixture.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <openjpeg.h>
#include <unistd.h>

namespace jp2_fixture {

namespace {

void quiet(const char *, void *)
{
}

// OpenJPEG's file streams, on a temporary file of the bytes.
std::string temp_file(const std::string &bytes)
{
    // mkstemp rewrites the X's in place, so the name must be a writable array.
    char path[] = "/tmp/jp2_fixture_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) {
        std::abort();
    }
    // Empty input skips the write and just reserves a name, which is how codestream uses it. The
    // file stays on disk until the caller removes it.
    if (!bytes.empty() && write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        std::abort();
    }
    close(fd);
    return path;
}

std::string read_file(const std::string &path)
{
    std::string bytes;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return bytes;
    }
    char buffer[65536];
    // The last piece comes back short, then 0 ends the loop: 70000 bytes arrive as 65536, 4464 and
    // 0.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) {
        bytes.append(buffer, n);
    }
    std::fclose(f);
    return bytes;
}

std::string be32(uint32_t v)
{
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

uint32_t get16(const std::string &s, size_t at)
{
    // Plain char may be signed; without the casts a byte such as 0xff would spread ones over the
    // upper bits. Nothing checks the bounds, so the caller makes sure the bytes are there.
    return static_cast<uint32_t>(static_cast<unsigned char>(s[at])) << 8 | static_cast<unsigned char>(s[at + 1]);
}

uint32_t get32(const std::string &s, size_t at)
{
    return get16(s, at) << 16 | get16(s, at + 2);
}

}  // namespace

std::vector<uint16_t> picture(const recipe &r)
{
    std::vector<uint16_t> out(static_cast<size_t>(r.width) * r.height * r.components);
    // The largest sample value: 255 for 8 bits, 4095 for 12. Samples are uint16_t, so precision
    // can be at most 16.
    double top = std::ldexp(1.0, r.precision) - 1;
    uint32_t seed = 12345;
    for (int y = 0; y < r.height; y++) {
        for (int x = 0; x < r.width; x++) {
            seed = seed * 1103515245 + 12345;
            double grain = (static_cast<double>((seed >> 16) & 255) / 255.0 - 0.5) * 0.06;
            for (int c = 0; c < r.components; c++) {
                double v = 0.5 + 0.3 * std::sin((x + 7 * c) / 9.0) * std::cos(y / 7.0) + grain;
                // Cells of 16 by 12 pixels take turns raising one component in three: at x = 20, y
                // = 0 the sum is 1, so component 1 gets the step.
                if ((x / 16 + y / 12) % 3 == c % 3) {
                    v += 0.15;  // edges
                }
                // Wave, grain and step span 0.17 to 0.98, so the clamp matters only if their
                // amplitudes are raised.
                v = v < 0 ? 0 : v > 1 ? 1 : v;
                out[(static_cast<size_t>(y) * r.width + x) * r.components + c] =
                    static_cast<uint16_t>(std::lround(v * top));
            }
        }
    }
    return out;
}

std::string codestream(const recipe &r, const std::vector<uint16_t> &samples)
{
    opj_cparameters_t p;
    opj_set_default_encoder_parameters(&p);
    p.tcp_numlayers = static_cast<int>(r.rates.size());
    for (size_t l = 0; l < r.rates.size(); l++) {
        p.tcp_rates[l] = r.rates[l];
    }
    p.cp_disto_alloc = 1;
    p.irreversible = r.reversible ? 0 : 1;
    if (r.tile_width > 0) {
        p.tile_size_on = OPJ_TRUE;
        p.cp_tdx = r.tile_width;
        p.cp_tdy = r.tile_height;
    }
    p.prog_order = static_cast<OPJ_PROG_ORDER>(r.progression);
    p.numresolution = r.resolutions;
    p.cblockw_init = r.block;
    p.cblockh_init = r.block;
    p.mode = r.mode;
    p.csty = (r.sop ? 2 : 0) | (r.eph ? 4 : 0);
    if (r.precinct > 0) {
        p.csty |= 1;
        // One size is given, for the highest resolution; OpenJPEG halves it for each lower one.
        p.res_spec = 1;
        p.prcw_init[0] = r.precinct;
        p.prch_init[0] = r.precinct;
    }
    if (r.tile_parts != 0) {
        p.tp_on = 1;
        p.tp_flag = r.tile_parts;
    }
    // The colour transform mixes the first three components, so it is off with fewer.
    p.tcp_mct = r.components >= 3 && r.mct ? 1 : 0;
    std::string comment = r.comment;
    p.cp_comment = comment.empty() ? nullptr : comment.data();
    std::vector<opj_image_cmptparm_t> parts(r.components);
    for (opj_image_cmptparm_t &c : parts) {
        c = opj_image_cmptparm_t{};
        // A step of 1 means no subsampling, so each component holds width * height samples; decode
        // counts on the same.
        c.dx = c.dy = 1;
        c.w = r.width;
        c.h = r.height;
        c.x0 = r.x0;
        c.y0 = r.y0;
        c.prec = r.precision;
    }
    opj_image_t *image = opj_image_create(r.components, parts.data(),
                                          r.components >= 3 ? OPJ_CLRSPC_SRGB : OPJ_CLRSPC_GRAY);
    image->x0 = r.x0;
    image->y0 = r.y0;
    image->x1 = r.x0 + r.width;
    image->y1 = r.y0 + r.height;
    size_t n = static_cast<size_t>(r.width) * r.height;
    for (int c = 0; c < r.components; c++) {
        for (size_t i = 0; i < n; i++) {
            image->comps[c].data[i] = samples[i * r.components + c];
        }
    }
    opj_codec_t *codec = opj_create_compress(OPJ_CODEC_J2K);
    opj_set_info_handler(codec, quiet, nullptr);
    opj_set_warning_handler(codec, quiet, nullptr);
    opj_setup_encoder(codec, &p, image);
    std::vector<const char *> options;
    if (r.tlm) {
        options.push_back("TLM=YES");
    }
    if (r.plt) {
        options.push_back("PLT=YES");
    }
    // The option list ends with a null pointer, so a size above 1 means at least one real option.
    // The call belongs after opj_setup_encoder and before opj_start_compress.
    options.push_back(nullptr);
    if (options.size() > 1) {
        opj_encoder_set_extra_options(codec, options.data());
    }
    std::string path = temp_file("");
    opj_stream_t *stream = opj_stream_create_default_file_stream(path.c_str(), OPJ_FALSE);
    bool ok = opj_start_compress(codec, image, stream) && opj_encode(codec, stream) && opj_end_compress(codec, stream);
    // Destroying the stream flushes and closes the file; reading it sooner could miss its tail.
    opj_stream_destroy(stream);
    opj_destroy_codec(codec);
    opj_image_destroy(image);
    std::string bytes = ok ? read_file(path) : "";
    std::remove(path.c_str());
    return bytes;
}

std::string box_bytes(const box &b)
{
    // The length covers its own four bytes and the type, so a 4-byte body is written as 12. The
    // body must be bare content: boxes returns bodies with the header still on, which would be
    // wrapped twice.
    return be32(static_cast<uint32_t>(b.body.size() + 8)) + b.type + b.body;
}

std::string jp2_file(const recipe &r, const std::string &codestream, const std::vector<box> &header_extra,
                     const std::vector<box> &before, const std::vector<box> &after, const std::string &brand)
{
    std::string ihdr = be32(r.height) + be32(r.width) + std::string{static_cast<char>(r.components >> 8),
                                                                      static_cast<char>(r.components)};
    ihdr += static_cast<char>(r.precision - 1);
    // The explicit length keeps the zero bytes, which would end a plain literal.
    ihdr += std::string("\x07\x00\x00", 3);
    std::string colr = std::string("\x01\x00\x00", 3) + be32(r.components >= 3 ? 16 : 17);
    std::string header = box_bytes({"ihdr", ihdr}) + box_bytes({"colr", colr});
    for (const box &b : header_extra) {
        header += box_bytes(b);
    }
    // The signature and ftyp boxes have to come first, in this order. ftyp holds the brand, a
    // minor version of 0 and a compatibility list of that same brand.
    std::string file = box_bytes({"jP  ", "\r\n\x87\n"}) + box_bytes({"ftyp", brand + be32(0) + brand}) +
                       box_bytes({"jp2h", header});
    for (const box &b : before) {
        file += box_bytes(b);
    }
    file += box_bytes({"jp2c", codestream});
    for (const box &b : after) {
        file += box_bytes(b);
    }
    return file;
}

std::vector<box> boxes(const std::string &jp2)
{
    std::vector<box> out;
    for (size_t at = 0; at + 8 <= jp2.size();) {
        size_t length = get32(jp2, at);
        if (length == 0) {
            length = jp2.size() - at;
        }
        // A length below 8 cannot cover the box header, and one past the end is cut short; either
        // ends the walk and keeps the boxes found so far.
        if (length < 8 || length > jp2.size() - at) {
            break;
        }
        out.push_back({jp2.substr(at + 4, 4), jp2.substr(at, length)});
        at += length;
    }
    return out;
}

std::string codestream_of(const std::string &file)
{
    // A JP2 file starts with the high byte of a box length, 0, and a codestream with 0xff, so
    // whatever does not start with 0 is handed back as it is.
    if (file.size() < 4 || file[0] != 0) {
        return file;
    }
    for (const box &b : boxes(file)) {
        if (b.type == "jp2c") {
            return b.body.substr(8);
        }
    }
    return "";
}

decoded decode(const std::string &file, int layers)
{
    decoded d;
    bool raw = file.size() >= 2 && static_cast<unsigned char>(file[0]) == 0xff;
    std::string path = temp_file(file);
    opj_codec_t *codec = opj_create_decompress(raw ? OPJ_CODEC_J2K : OPJ_CODEC_JP2);
    opj_set_info_handler(codec, quiet, nullptr);
    opj_set_warning_handler(codec, quiet, nullptr);
    opj_set_error_handler(codec, quiet, nullptr);
    opj_dparameters_t p;
    opj_set_default_decoder_parameters(&p);
    p.flags |= OPJ_DPARAMETERS_IGNORE_PCLR_CMAP_CDEF_FLAG;
    p.cp_layer = static_cast<OPJ_UINT32>(layers);
    opj_setup_decoder(codec, &p);
    opj_stream_t *stream = opj_stream_create_default_file_stream(path.c_str(), OPJ_TRUE);
    opj_image_t *image = nullptr;
    if (opj_read_header(stream, codec, &image)) {
        // Coding parameters come from the default tile and its first component; tiles or
        // components coded differently are not told apart.
        opj_codestream_info_v2_t *info = opj_get_cstr_info(codec);
        d.tile_width = static_cast<int>(info->tdx);
        d.tile_height = static_cast<int>(info->tdy);
        d.tiles_across = static_cast<int>(info->tw);
        d.tiles_down = static_cast<int>(info->th);
        d.tile_x0 = static_cast<int>(info->tx0);
        d.tile_y0 = static_cast<int>(info->ty0);
        const opj_tile_info_v2_t *t = &info->m_default_tile_info;
        d.progression = t->prg;
        d.layers = static_cast<int>(t->numlayers);
        d.mct = static_cast<int>(t->mct);
        d.csty = static_cast<int>(t->csty);
        const opj_tccp_info_t *c = &t->tccp_info[0];
        d.resolutions = static_cast<int>(c->numresolutions);
        // Code-block sizes are exponents here: a recipe's 64 reads back as 6.
        d.block_width = static_cast<int>(c->cblkw);
        d.block_height = static_cast<int>(c->cblkh);
        d.mode = static_cast<int>(c->cblksty);
        d.reversible = static_cast<int>(c->qmfbid);
        for (uint32_t i = 0; i < c->numresolutions; i++) {
            d.precincts.push_back(static_cast<int>(c->prcw[i]));
            d.precincts.push_back(static_cast<int>(c->prch[i]));
        }
        opj_destroy_cstr_info(&info);
        // After a failed decode the coding parameters above stay filled, while the size and
        // samples keep their empty defaults.
        d.ok = opj_decode(codec, stream, image) && opj_end_decompress(codec, stream);
    }
    if (d.ok) {
        d.width = static_cast<int>(image->x1 - image->x0);
        d.height = static_cast<int>(image->y1 - image->y0);
        d.x0 = static_cast<int>(image->x0);
        d.y0 = static_cast<int>(image->y0);
        d.components = static_cast<int>(image->numcomps);
        d.precision = static_cast<int>(image->comps[0].prec);
        size_t n = static_cast<size_t>(d.width) * d.height;
        d.samples.resize(n * d.components);
        for (int k = 0; k < d.components; k++) {
            for (size_t i = 0; i < n; i++) {
                d.samples[i * d.components + k] = static_cast<uint16_t>(image->comps[k].data[i]);
            }
        }
    }
    opj_image_destroy(image);
    opj_stream_destroy(stream);
    opj_destroy_codec(codec);
    std::remove(path.c_str());
    // The markers OpenJPEG does not tell: tile-parts, TLM, PLT, comments.
    std::string cs = codestream_of(file);
    size_t at = 2;
    while (at + 4 <= cs.size() && get16(cs, at) != 0xff90) {
        uint32_t marker = get16(cs, at);
        uint32_t length = get16(cs, at + 2);
        if (marker == 0xff55) {
            d.tlm = true;
        } else if (marker == 0xff64) {
            // The segment length counts itself and a two-byte registration field: for the text
            // "abc" it is 7, leaving 3 bytes from at + 6.
            d.comments.push_back(cs.substr(at + 6, length - 4));
        }
        at += 2 + length;
    }
    while (at + 12 <= cs.size() && get16(cs, at) == 0xff90) {
        d.tile_parts++;
        // The tile-part length counts from its SOT marker, so adding it to at lands on the next
        // SOT or the end marker.
        uint32_t part = get32(cs, at + 6);
        // The SOT segment takes 12 bytes with its marker; the tile-part header runs on from there
        // to SOD, 0xff93.
        size_t m = at + 12;
        while (m + 4 <= cs.size() && get16(cs, m) != 0xff93) {
            d.plt = d.plt || get16(cs, m) == 0xff58;
            m += 2 + get16(cs, m + 2);
        }
        // Zero means this tile-part reaches the end of the codestream, so no other can follow.
        if (part == 0) {
            break;
        }
        at += part;
    }
    return d;
}

}  // namespace jp2_fixture
