#pragma once

#include <optional>
#include <utility>
#include <vector>

namespace korvel::analyzer {

// At terminal sizes in a recording the OCR engine reads a zero drawn with a dot or a slash
// inside, and an 8, as 6. The three differ in shape where the engine does not look: a 6 is
// open at the upper right, an 8 narrows at its middle, a zero keeps both sides to the middle.
// Where the ink is spread at a screen's own size, a face's 3 with narrow openings is read as
// 8 too: a 3 is open on the left through both its bowls.
enum class RoundDigit { Unknown, Zero, Three, Six, Eight };

// `ink` is a width x height patch around one glyph, row by row: each pixel's distance from
// the ground (0 = ground, larger = more ink). Unknown when the patch holds no single
// digit-shaped glyph.
RoundDigit round_digit_shape(const std::vector<int>& ink, int width, int height);

// In small text the engine reads a 6 as 5 ("line 16" as 15): a 6's lower bowl is closed on
// the left, where a 5's opens.
bool closed_lower_left(const std::vector<int>& ink, int width, int height);

// At a screen's own size on a light ground the engine reads a c as e (`src` as `sre`), and in
// small text an m as e. An e has a bar across its middle; a c has none, and its middle holds
// only its left stroke.
enum class OpenLetter { Unknown, E, C };

// The same patch as above. Unknown when the shape is neither that of an e nor of a c.
OpenLetter e_or_c_shape(const std::vector<int>& ink, int width, int height);

// In a proportional face at 14 px, read at the small text's scale, the engine reads a
// path's slash kerned against its neighbours as f ("fvar/lib/ledgerfaccounts.db"). A slash is
// one thin stroke running down to the left; an f has a bar across and a straight stem.
bool slash_shape(const std::vector<int>& ink, int width, int height);

// In some faces the engine reads a colon as i, a period as a colon or a hyphen, a 1 as i and
// an i as 1, l or t. They differ in the parts of their ink one above the other: the runs of
// rows holding firm ink (half the glyph's peak), top down, as first row and rows, with the
// glyph's own box (empty for a patch without ink).
struct DotParts {
    std::vector<std::pair<int, int>> parts;
    int top = 0;
    int width = 0;
    int height = 0;
};
DotParts dot_parts(const std::vector<int>& ink, int width, int height);

// A colon ("src/cart.tsi3:3", "run.shi line 3"): two dots alike one above the other; an i's
// stem under its dot is most of its height.
bool colon_shape(const DotParts& d);

// A period (":/run.sh", "-/crash"): one dot alone, as wide as tall; the row its ink starts at
// in the patch, none where the glyph shows anything else.
std::optional<int> lone_dot_top(const DotParts& d);

// In two or more parts (an i's dot over its stem); a 1 read as i among digits is one part.
bool dotted(const DotParts& d);

// An i ("database 1s locked", "Matn.java"): a small dot over a stem at least half its height
// and three times the dot's; a 1, l or t has no part apart above.
bool i_shape(const DotParts& d);

} // namespace korvel::analyzer
