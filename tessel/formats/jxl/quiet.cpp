// Standard error kept off while libjxl works (codec.h says why).
#include "tessel/formats/jxl/codec.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace tessel_internal {

quiet_stderr jxl_quiet_begin()
{
    std::fflush(stderr);
    quiet_stderr q = {dup(STDERR_FILENO), -1};
    q.quiet = q.saved < 0 ? -1 : open("/dev/null", O_WRONLY);
    if (q.quiet >= 0) {
        dup2(q.quiet, STDERR_FILENO);
    }
    return q;
}

void jxl_quiet_end(quiet_stderr q)
{
    if (q.quiet >= 0) {
        dup2(q.saved, STDERR_FILENO);
        close(q.quiet);
    }
    if (q.saved >= 0) {
        close(q.saved);
    }
}

} // namespace tessel_internal
