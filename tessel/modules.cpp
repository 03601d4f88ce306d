// Opening a format's module. Modules are looked for only where the program
// or the library lies, never at a path compiled in: the folder named by
// TESSEL_MODULE_PATH, the program's bin folder's sibling lib/tessel (as
// installed, so that a prefix can move, and as the build tree mirrors it),
// and tessel/ beside a shared libtessel. A build tree or a configured
// prefix may be a folder others can write, where a planted module would run
// as whoever reads a file of its format.
#include "tessel/internal.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <fcntl.h>
#include <sys/stat.h>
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

// Opens the module at path for loading, or ends the run where it may have
// been planted: a file that someone other than root or this user owns, or
// that anyone may write, is not run. The checks are made on the open file,
// which is the one loaded, so that it cannot be swapped in between.
int open_trusted(const char *path, const char *name)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat about;
    if (fd < 0 || fstat(fd, &about) != 0) {
        img_error("Cannot load %s support: %s: %s", name, path, std::strerror(errno));
    }
    if (about.st_uid != 0 && about.st_uid != geteuid()) {
        img_error("Cannot load %s support: %s belongs to another user, so it is not run", name, path);
    }
    if ((about.st_mode & S_IWOTH) != 0) {
        img_error("Cannot load %s support: %s can be written by anyone, so it is not run", name, path);
    }
    return fd;
}

}  // namespace

namespace tessel_internal {

const format_codec *module_open(const char *module, const char *name)
{
    char program[PATH_MAX] = "";
    ssize_t n = readlink("/proc/self/exe", program, sizeof program - 1);
    program[n > 0 ? n : 0] = '\0';
    folder_of(program);
    // Beside the library only where it is a shared object of its own (the
    // program's own map has no name): a static one lies in the program.
    char library[PATH_MAX] = "";
    Dl_info here;
    struct link_map *map = nullptr;
    if (dladdr1(reinterpret_cast<void *>(&module_open), &here, reinterpret_cast<void **>(&map), RTLD_DL_LINKMAP) != 0 &&
        map != nullptr && map->l_name != nullptr && map->l_name[0] == '/') {
        std::snprintf(library, sizeof library, "%s", map->l_name);
        folder_of(library);
    }
    // Ignored where the program runs with privileges its user lacks.
    const char *chosen = secure_getenv("TESSEL_MODULE_PATH");
    char candidates[3][PATH_MAX];
    // A path too long for PATH_MAX, or a place that does not apply, is none to try.
    int lengths[3] = {
        chosen != nullptr && chosen[0] != '\0' ? std::snprintf(candidates[0], PATH_MAX, "%s/%s.so", chosen, module) : -1,
        program[0] != '\0' ? std::snprintf(candidates[1], PATH_MAX, "%s/%s/%s.so", program, TESSEL_MODULES_FROM_BINDIR, module)
                           : -1,
        library[0] != '\0' ? std::snprintf(candidates[2], PATH_MAX, "%s/tessel/%s.so", library, module) : -1,
    };
    for (int i = 0; i < 3; i++) {
        const char *path = candidates[i];
        if (lengths[i] < 0 || lengths[i] >= PATH_MAX || access(path, F_OK) != 0) {
            continue;
        }
        int fd = open_trusted(path, name);
        char opened[64];
        std::snprintf(opened, sizeof opened, "/proc/self/fd/%d", fd);
        void *handle = dlopen(opened, RTLD_NOW | RTLD_LOCAL);
        close(fd);
        if (handle == nullptr) {
            // dlerror names the file as it was opened: give its path instead.
            const char *why = dlerror();
            size_t prefix = std::strlen(opened);
            if (why != nullptr && std::strncmp(why, opened, prefix) == 0) {
                img_error("Cannot load %s support: %s%s", name, path, why + prefix);
            }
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
