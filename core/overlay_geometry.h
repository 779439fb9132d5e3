#pragma once

// The two pills the tray draws on the monitor it records, in logical pixels of that monitor
// (Qt's device-independent ones) and 8-bit colours. The tray paints them from these numbers and
// the analyzer finds them in a recording by the same numbers, so neither can drift from the
// other. Plain constants: the analyzer links no Qt.

namespace korvel::overlay {

struct Rgba {
    int r = 0;
    int g = 0;
    int b = 0;
    int a = 255;
};

// Both pills stand this far in from the top and right edges of the monitor's work area. Qt's
// QRect::right() is the last column, so the gap to the right edge is one pixel more.
inline constexpr int MARGIN = 20;
inline constexpr int RIGHT_GAP = MARGIN + 1;

// The REC pill: a blinking dot, "REC" and the elapsed time, all on one baseline.
namespace rec {
inline constexpr int WIDTH = 130;
inline constexpr int HEIGHT = 36;
inline constexpr int RADIUS = 18;
inline constexpr int DOT_X = 14;
inline constexpr int DOT_Y = 11;
inline constexpr int DOT_SIZE = 14;
inline constexpr int LABEL_X = 34;
inline constexpr int TIME_X = 78;
inline constexpr int BASELINE = 25;
inline constexpr int LABEL_POINTS = 11;
inline constexpr int TIME_POINTS = 10;
inline constexpr Rgba BACKGROUND{30, 30, 30, 210};
inline constexpr Rgba DOT{255, 50, 50};
inline constexpr Rgba LABEL{255, 70, 70};
inline constexpr Rgba TIME{200, 200, 200};
// What the analyzer may take as ink, whatever font stands in: from the dot's top to just
// below the baseline, and no further right than the longest time ("1:00") reaches.
inline constexpr int INK_TOP = DOT_Y;
inline constexpr int INK_BOTTOM = BASELINE + 2;
inline constexpr int INK_RIGHT = 118;
} // namespace rec

// The status pill: a spinner and "Analyzing...", or an outcome text, on one line; a text too
// long for the pill is cut at its right edge.
namespace status {
inline constexpr int WIDTH = 260;
inline constexpr int HEIGHT = 40;
inline constexpr int RADIUS = 20;
inline constexpr int SPINNER_X = 16;
inline constexpr int SPINNER_BASELINE = 27;
inline constexpr int SPINNER_POINTS = 13;
inline constexpr int TEXT_X = 16; // an outcome text
inline constexpr int TEXT_AFTER_SPINNER = 36;
inline constexpr int TEXT_BASELINE = 26;
inline constexpr int TEXT_POINTS = 11;
inline constexpr Rgba ANALYZING_TEXT{180, 180, 255};
inline constexpr Rgba ANALYZING_BACKGROUND{30, 30, 50, 220};
inline constexpr Rgba COPIED_TEXT{100, 255, 130};
inline constexpr Rgba COPIED_BACKGROUND{20, 50, 20, 220};
inline constexpr Rgba FAILED_TEXT{255, 100, 100};
inline constexpr Rgba FAILED_BACKGROUND{50, 20, 20, 220};
// The analyzer's ink rows: from the spinner's top to the text's descenders.
inline constexpr int INK_TOP = 10;
inline constexpr int INK_BOTTOM = TEXT_BASELINE + 5;
} // namespace status

} // namespace korvel::overlay
