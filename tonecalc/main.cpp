// tonecalc: one arithmetic operation on every sample of an image, streamed
// row by row from a file or standard input to standard output.
#include "tonecalc/tonecalc.h"

#include <cstdlib>

int main(int argc, char **argv)
{
    filter_settings settings;
    img_desc in_desc;
    img_desc out_desc;

    img_init(&argc, argv);
    read_settings(argc, argv, &settings);
    img_stream in_stream = img_open_read(settings.input_spec);
    img_read_header(in_stream, &in_desc, sizeof in_desc);
    img_row in_row = img_alloc_row(&in_desc);
    out_desc = in_desc;
    out_desc.stream = stdout;
    img_write_header(&out_desc);
    img_row out_row = img_alloc_row(&out_desc);

    for (int32_t row = 0; row < in_desc.height; row++) {
        img_read_row(&in_desc, in_row);
        transform_row(settings, in_desc, out_desc, in_row, out_row);
        img_write_row(&out_desc, out_row);
    }

    img_free_row(out_row);
    img_free_row(in_row);
    img_close(in_desc.stream);
    img_close(out_desc.stream);
    std::exit(0);
}
