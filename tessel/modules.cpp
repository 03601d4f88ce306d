// Opening a format's module: found beside the program as installed (its
// bin folder's sibling lib/tessel, so that a prefix can move), beside a
// shared libtessel, in the folder it was installed to, and in the build
// tree, where the tests run it.
#include "tessel/internal.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <unistd.h>

using namespace tessel_internal;

namespace {

typedef const format_codec *(*module_entry)(void);

// The folder of path, without its last name.
void folder_of(char *path)
{
    char *slash = std::strrchr(path, '/');
    if (slash != nullptr) {
        *slash = '\0';
    }
}

}  // namespace

namespace tessel_internal {

const format_codec *module_open(const char *module, const char *name)
{
    char program[PATH_MAX] = "";
    ssize_t n = readlink("/proc/self/exe", program, sizeof program - 1);
    program[n > 0 ? n : 0] = '\0';
    folder_of(program);
    char library[PATH_MAX] = "";
    Dl_info here;
    if (dladdr(reinterpret_cast<void *>(&module_open), &here) != 0 && here.dli_fname != nullptr) {
        std::snprintf(library, sizeof library, "%s", here.dli_fname);
        folder_of(library);
    }
    char candidates[4][PATH_MAX];
    // A path too long for PATH_MAX is none to try.
    int lengths[4] = {
        std::snprintf(candidates[0], PATH_MAX, "%s/%s/%s.so", program, TESSEL_MODULES_FROM_BINDIR, module),
        std::snprintf(candidates[1], PATH_MAX, "%s/tessel/%s.so", library, module),
        std::snprintf(candidates[2], PATH_MAX, "%s/%s.so", TESSEL_MODULES_INSTALLED, module),
        std::snprintf(candidates[3], PATH_MAX, "%s/%s.so", TESSEL_MODULES_BUILT, module),
    };
    for (int i = 0; i < 4; i++) {
        const char *path = candidates[i];
        if (lengths[i] < 0 || lengths[i] >= PATH_MAX || access(path, F_OK) != 0) {
            continue;
        }
        void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char *why = dlerror();
            img_error("Cannot load %s support: %s", name, why != nullptr ? why : std::strerror(errno));
        }
        module_entry entry = reinterpret_cast<module_entry>(dlsym(handle, "tessel_module_codec"));
        if (entry == nullptr) {
            img_error("Cannot load %s support: %s has no tessel_module_codec", name, path);
        }
        return entry();
    }
    img_error("The input is a %s image, and %s support is not installed", name, name);
}

}  // namespace tessel_internal
