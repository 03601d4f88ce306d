// describe: prints what an image is, as tessel reads it: its format, size,
// samples a pixel and maxval, without reading its rows.
// usage: describe [FILE]   (standard input without FILE, or with -)
#include <tessel/tessel.h>

#include <cstdio>

int main(int argc, char **argv)
{
    img_init(&argc, argv);
    if (argc > 2) {
        img_error("usage: describe [FILE]");
    }
    img_stream in = img_open_read(argc == 2 ? argv[1] : "-");
    img_desc desc;
    img_read_header(in, &desc, sizeof desc);
    static const char *const formats[] = {"?", "P1", "P2", "P3", "P4", "P5", "P6", "P7", "PNG", "JPEG", "TIFF", "WebP", "HEIF"};
    const char *format = desc.format >= IMG_FORMAT_P1 && desc.format <= IMG_FORMAT_HEIF ? formats[desc.format] : "?";
    std::printf("%s %d x %d, %u samples a pixel, maxval %u\n", format, desc.width, desc.height, desc.depth,
                desc.max_sample);
    img_close(in);
    return 0;
}
