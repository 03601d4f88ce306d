// A format's module: the shared object that holds a format whose libraries
// cost at start-up, opened by the core (modules.cpp) the first time its
// format is met. It hands over its entry of the list of formats.
#include "tessel/internal.h"

extern "C" const tessel_internal::format_codec *tessel_module_codec(void)
{
    return &tessel_internal::TESSEL_MODULE_CODEC;
}
