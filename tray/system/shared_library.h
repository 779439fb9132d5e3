#pragma once

// Looking up a function in a system library at run time, one implementation per platform.
// No Qt here.

namespace korvel {

// The address of `symbol` in the shared library at `library`, or nullptr when the library
// cannot be loaded or lacks it. The library stays loaded for the life of the process.
void* library_symbol(const char* library, const char* symbol);

} // namespace korvel
