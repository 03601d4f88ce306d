// Start-up and the one road every failure takes.
#include "tessel/internal.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

using namespace tessel_internal;

namespace {

const char *program_name = "tessel";
std::jmp_buf *error_jump = nullptr;
char last_error[1024];

}  // namespace

void img_init(int *argc, char **argv)
{
    if (*argc > 0 && argv[0] != nullptr && argv[0][0] != '\0') {
        const char *slash = std::strrchr(argv[0], '/');
        program_name = slash != nullptr ? slash + 1 : argv[0];
    }
    // A closed descriptor 0, 1 or 2 would be handed to the next file we open,
    // and image data would go where messages belong. /dev/null opened for
    // reading fills the gap: reads see an empty input, writes fail loudly.
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            if (open("/dev/null", O_RDONLY) != fd) {
                std::_Exit(1);
            }
        }
    }
    // Nothing has been read or written yet, as setvbuf needs.
    static char input_buffer[stream_buffer_bytes];
    static char output_buffer[stream_buffer_bytes];
    std::setvbuf(stdin, input_buffer, _IOFBF, sizeof input_buffer);
    std::setvbuf(stdout, output_buffer, _IOFBF, sizeof output_buffer);
}

void img_error(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    if (error_jump != nullptr) {
        std::vsnprintf(last_error, sizeof last_error, format, args);
        va_end(args);
        std::longjmp(*error_jump, 1);
    }
    std::fprintf(stderr, "%s: ", program_name);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    std::exit(1);
}

void img_error_jump_to(std::jmp_buf *target)
{
    error_jump = target;
}

const char *img_last_error(void)
{
    return last_error;
}
