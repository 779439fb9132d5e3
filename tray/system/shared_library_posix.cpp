#include "tray/system/shared_library.h"

#include <dlfcn.h>

namespace korvel {

void* library_symbol(const char* library, const char* symbol) {
    // Closing the library gains nothing: the frameworks stay loaded in any case.
    void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    return handle ? dlsym(handle, symbol) : nullptr;
}

} // namespace korvel
