/*
 * Runs an image through the library's reader, the filter operation and the writer, and returns the
 * written bytes with either success or the error text. The entry points for strings and paths only
 * open an input stream and hand it to filter_stream, which closes it. The remaining functions
 * build settings and tabulate an operation over the 8-bit samples.
 */
#include "filter_in_memory.h"

#include <cstdio>
#include <cstdlib>

filtered filter(const std::string &in, filter_settings settings)
{
    return filter_with(in, settings, nullptr);
}

// The main loop on input, which is closed after.
filtered filter_stream(FILE *input, filter_settings settings, row_change change, bool *turned,
                       std::vector<std::vector<img_sample>> *rows)
{
    filtered result{false, "", ""};
    char *text = nullptr;
    size_t size = 0;
    FILE *output = open_memstream(&text, &size);
    // Static, so the values survive the jump back to setjmp, after which changed locals would be
    // indeterminate. It also means that calls must not overlap.
    static img_desc in_desc;
    static img_desc out_desc;
    static img_row in_row;
    static img_row out_row;
    // The last call left pointers to freed rows here. A failure before the allocations would free
    // them again.
    in_row = out_row = nullptr;
    std::jmp_buf failed;
    img_error_jump_to(&failed);
    if (setjmp(failed) == 0) {
        img_read_header(input, &in_desc, sizeof in_desc);
        if (turned != nullptr) {
            *turned = img_rows_top_down(&in_desc);
        }
        in_row = img_alloc_row(&in_desc);
        out_desc = in_desc;
        out_desc.stream = output;
        img_write_header(&out_desc);
        out_row = img_alloc_row(&out_desc);
        for (int32_t row = 0; row < in_desc.height; row++) {
            img_read_row(&in_desc, in_row);
            if (rows != nullptr) {
                // Copies the row as one block, relying on its samples lying contiguously from the
                // first tuple on.
                rows->emplace_back(in_row[0], in_row[0] + static_cast<size_t>(in_desc.width) * in_desc.depth);
            }
            transform_row(settings, in_desc, out_desc, in_row, out_row);
            if (change != nullptr) {
                change(&out_desc, out_row, row);
            }
            img_write_row(&out_desc, out_row);
        }
        result.ok = true;
    } else {
        result.error = img_last_error();
    }
    // The jump target lives in this frame, so it is withdrawn before returning.
    img_error_jump_to(nullptr);
    img_free_row(out_row);
    img_free_row(in_row);
    img_close(input);
    // A memory stream brings text and size up to date only on a flush or close, so this comes
    // before they are read. After a failure, out holds whatever was written until then.
    img_close(output);
    result.out.assign(text, size);
    std::free(text);
    return result;
}

filtered filter_with(const std::string &in, filter_settings settings, row_change change)
{
    return filter_stream(fmemopen(const_cast<char *>(in.data()), in.size(), "rb"), settings, change, nullptr, nullptr);
}

filtered filter_file(const std::string &path, filter_settings settings)
{
    return filter_stream(img_open_read(path.c_str()), settings, nullptr, nullptr, nullptr);
}

filter_settings multiply(float factor)
{
    filter_settings settings{};
    settings.operation = OP_MULTIPLY;
    settings.param.factor = factor;
    return settings;
}

filter_settings add(int32_t offset)
{
    filter_settings settings{};
    settings.operation = OP_ADD;
    settings.param.offset = offset;
    return settings;
}

byte_map map_of(filter_settings settings)
{
    byte_map map;
    for (int v = 0; v < 256; v++) {
        img_sample s = apply_operation(settings, static_cast<img_sample>(v));
        // Samples are wider than a byte, so a result of 300 is stored as 255 instead of wrapping
        // to 44.
        map.of[v] = static_cast<uint8_t>(s < 255 ? s : 255);
    }
    return map;
}
