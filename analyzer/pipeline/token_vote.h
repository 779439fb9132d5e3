#pragma once

#include "analyzer/pipeline/screen_reader.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace korvel::analyzer {

// The representative of a character's class of look-alikes (O, o, 0, 6, 8 and @ are one).
char look_alike(char c);

// Whether two different texts differ only by characters the OCR engine confuses (0/O/6/8/@,
// 1/l/I, 5/S, 2/Z, 9/g, rn/m): the same text read twice, as opposed to two texts.
bool confusable(const std::string& a, const std::string& b);

// Whether a and b are two different round letters (a, c, e, o), which small text reads as one
// another (decoder's e as c, java's a as o).
bool round_letters(char a, char b);

// How many places two texts of one length differ in; npos for texts of different lengths.
std::size_t letters_apart(std::string_view a, std::string_view b);

// Settles the key tokens of every line (numbers, ports, HTTP statuses, paths, file:line,
// identifiers) by a vote over the line's readings in every frame, then over the places the
// same token stands elsewhere on screen, and writes the settled forms into the line texts.
// A token whose readings agree is never changed by another place's reading (two ports that
// look alike stay two ports); a settled form is always one some frame read. Running it again
// changes nothing. Error names read within a few look-alikes of a name the runtimes define
// take that name (known_names.h). Returns how many lines changed.
std::size_t settle_tokens(ScreenReading& screen);

} // namespace korvel::analyzer
