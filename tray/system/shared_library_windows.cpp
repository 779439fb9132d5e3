#include "tray/system/shared_library.h"

#include <windows.h>

namespace korvel {

void* library_symbol(const char* library, const char* symbol) {
    HMODULE module = LoadLibraryA(library);
    return module ? reinterpret_cast<void*>(GetProcAddress(module, symbol)) : nullptr;
}

} // namespace korvel
