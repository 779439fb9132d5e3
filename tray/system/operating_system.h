#pragma once

#include <QString>

namespace korvel {

// The systems the program tells apart. OTHER is any other Unix (BSDs and the like), which
// follows the Linux rules wherever a rule exists for it.
enum class OperatingSystem { LINUX, MACOS, WINDOWS, OTHER };

// The system the program runs on, read once. Code that branches on the system takes the value
// as a parameter (or through a test seam), so tests cover every branch on any system.
OperatingSystem running_os();

// The running system's own name: "Linux", "Darwin", "Windows", or another kernel's name
// ("FreeBSD"); empty when it cannot be read.
QString running_os_name();

} // namespace korvel
