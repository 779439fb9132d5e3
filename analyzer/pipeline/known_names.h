#pragma once

#include "analyzer/pipeline/screen_reader.h"

#include <cstddef>
#include <optional>
#include <string_view>

namespace korvel::analyzer {

// The error name that the standard libraries and runtimes define (Python, Java, JavaScript,
// C#) which `read` is a misreading of: within a few look-alike characters of exactly one of
// them, and not one of them itself. Names the libraries do not define are never changed.
std::optional<std::string_view> known_error_name(std::string_view read);

// Writes the known name over every misread one in the line texts, one read as two words
// ("Connect tonRefusedError") too (its bytes then count as read surely). Running it again
// changes nothing. Returns how many lines changed.
std::size_t settle_known_names(ScreenReading& screen);

// Marks unsure a path's first folder read a letter off the one folder every system has at
// its root or a project first ("/tep/" for "/tmp/", "sre/" for "src/"), so that no path
// through it is cited; a frame then gives its file alone. So is a folder glued to a "$"
// ("$HOME/", or "$re/" for "src/"). Returns how many lines changed.
std::size_t doubt_known_folders(ScreenReading& screen);

} // namespace korvel::analyzer
