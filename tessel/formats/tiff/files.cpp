// TIFF's files: libtiff reads and writes through a FILE* of tessel's, its
// errors and warnings are noted and reported once, a pipe is read through a
// temporary file, and the output goes to its file in place or is copied out.
#include "tessel/formats/tiff/codec.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tessel_internal;

namespace {

constexpr tmsize_t single_allocation_max = tmsize_t{256} << 20;
constexpr size_t copy_bytes = size_t{1} << 17;

tmsize_t file_read(thandle_t handle, void *data, tmsize_t size)
{
    return static_cast<tmsize_t>(std::fread(data, 1, static_cast<size_t>(size), static_cast<FILE *>(handle)));
}

tmsize_t file_write(thandle_t handle, void *data, tmsize_t size)
{
    return static_cast<tmsize_t>(std::fwrite(data, 1, static_cast<size_t>(size), static_cast<FILE *>(handle)));
}

toff_t file_seek(thandle_t handle, toff_t offset, int whence)
{
    FILE *file = static_cast<FILE *>(handle);
    if (offset > static_cast<toff_t>(INT64_MAX) || fseeko(file, static_cast<off_t>(offset), whence) != 0) {
        return static_cast<toff_t>(-1);
    }
    return static_cast<toff_t>(ftello(file));
}

int file_close(thandle_t)
{
    return 0;  // the codec closes its files itself
}

toff_t file_size(thandle_t handle)
{
    FILE *file = static_cast<FILE *>(handle);
    std::fflush(file);
    struct stat info;
    return fstat(fileno(file), &info) == 0 ? static_cast<toff_t>(info.st_size) : 0;
}

// No mapping: libtiff's default maps the whole input, and memory would grow with the file.
int file_map(thandle_t, void **, toff_t *)
{
    return 0;
}

void file_unmap(thandle_t, void *, toff_t) {}

void format_message(char *out, size_t size, const char *module, const char *format, va_list args)
{
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    // The module is libtiff's function, or the name the file was opened by.
    bool named = module != nullptr && module[0] != '\0' && std::strcmp(module, "input") != 0 &&
                 std::strcmp(module, "output") != 0;
    if (named) {
        std::snprintf(out, size, "%s: %s", module, text);
    } else {
        std::snprintf(out, size, "%s", text);
    }
}

// libtiff's errors and warnings are noted, and libtiff goes on to return
// its failure and free what it made; tiff_settle then reports the first of
// them. Ending the run from inside libtiff would leave its state behind.
int noted(TIFF *, void *user, const char *module, const char *format, va_list args)
{
    tiff_state *state = static_cast<tiff_state *>(user);
    if (!state->noted) {
        format_message(state->message, sizeof state->message, module, format, args);
        state->noted = true;
    }
    return 1;
}

// A warning that loses nothing prints nothing: an unknown tag, which is
// then copied. Every other warning of the reader is taken as damage, as a
// strip that decodes short is; the writer's, about what it was given, are
// not.
int warned(TIFF *tif, void *user, const char *module, const char *format, va_list args)
{
    tiff_state *state = static_cast<tiff_state *>(user);
    if (state->base.writer || std::strstr(format, "Unknown field with tag") != nullptr) {
        return 1;
    }
    return noted(tif, user, module, format, args);
}

}  // namespace

namespace tessel_internal {

void tiff_settle(const tiff_state *state)
{
    if (state->noted) {
        img_error(state->base.writer ? "Cannot write the TIFF output: %s" : "The TIFF input is damaged: %s",
                  state->message);
    }
}

TIFF *tiff_open(tiff_state *state, const char *mode)
{
    bool writer = state->base.writer;
    TIFFOpenOptions *options = TIFFOpenOptionsAlloc();
    if (options == nullptr) {
        img_error("Out of memory for the TIFF image");
    }
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, single_allocation_max);
    TIFFOpenOptionsSetErrorHandlerExtR(options, noted, state);
    TIFFOpenOptionsSetWarningHandlerExtR(options, warned, state);
    TIFF *tif = TIFFClientOpenExt(writer ? "output" : "input", mode, state->file, file_read, file_write, file_seek,
                                  file_close, file_size, file_map, file_unmap, options);
    TIFFOpenOptionsFree(options);
    state->tif = tif;  // released with the state, should tiff_settle end the run
    tiff_settle(state);
    if (tif == nullptr) {
        img_error(writer ? "Cannot write the TIFF output" : "The TIFF input is damaged: it cannot be opened");
    }
    return tif;
}

uint64_t tiff_size_of(FILE *file)
{
    struct stat info;
    std::fflush(file);
    return fstat(fileno(file), &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

FILE *tiff_seekable_input(img_stream stream, const unsigned char *start, size_t got, bool *own)
{
    struct stat info;
    if (fstat(fileno(stream), &info) == 0 && S_ISREG(info.st_mode) && fseeko(stream, 0, SEEK_SET) == 0) {
        *own = false;
        return stream;
    }
    // A pipe: libtiff seeks, so the input goes to a temporary file first.
    FILE *spool = std::tmpfile();
    if (spool == nullptr) {
        img_error("Cannot read a TIFF from a pipe without a temporary file: %s", std::strerror(errno));
    }
    *own = true;
    unsigned char buffer[copy_bytes];
    if (std::fwrite(start, 1, got, spool) != got) {
        img_error("Cannot read a TIFF from a pipe: the temporary file refused it: %s", std::strerror(errno));
    }
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, stream)) > 0;) {
        if (std::fwrite(buffer, 1, n, spool) != n) {
            img_error("Cannot read a TIFF from a pipe: the temporary file refused it: %s", std::strerror(errno));
        }
    }
    if (std::ferror(stream)) {
        fail_read(stream, "");
    }
    if (std::fflush(spool) != 0 || fseeko(spool, 0, SEEK_SET) != 0) {
        img_error("Cannot read a TIFF from a pipe: the temporary file refused it: %s", std::strerror(errno));
    }
    return spool;
}

// stream opened again for reading and writing, where it is a regular file
// that nothing has been written to and is not appended to; else null.
FILE *tiff_output_in_place(img_stream stream)
{
    int fd = fileno(stream);
    struct stat info;
    if (fd < 0 || std::fflush(stream) != 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size != 0 ||
        lseek(fd, 0, SEEK_CUR) != 0) {
        return nullptr;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_APPEND) != 0) {
        return nullptr;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    FILE *file = std::fopen(path, "r+");
    if (file != nullptr) {
        struct stat same;
        // The very file, not another one in its place.
        if (fstat(fileno(file), &same) != 0 || same.st_dev != info.st_dev || same.st_ino != info.st_ino) {
            std::fclose(file);
            return nullptr;
        }
    }
    return file;
}

// The output, whole, from its temporary file to the stream; written in
// place, the stream's own position is moved to its end.
void tiff_copy_out(tiff_state *state)
{
    if (state->in_place) {
        if (std::fflush(state->file) != 0) {
            fail_write();
        }
        if (lseek(fileno(state->base.stream), 0, SEEK_END) < 0) {
            fail_write();
        }
        return;
    }
    if (std::fflush(state->file) != 0 || fseeko(state->file, 0, SEEK_SET) != 0) {
        img_error("Cannot write the TIFF output to a temporary file: %s", std::strerror(errno));
    }
    unsigned char buffer[copy_bytes];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, state->file)) > 0;) {
        if (std::fwrite(buffer, 1, n, state->base.stream) != n) {
            fail_write();
        }
    }
    if (std::ferror(state->file)) {
        img_error("Cannot read back the TIFF output's temporary file: %s", std::strerror(errno));
    }
}

}  // namespace tessel_internal
