#pragma once
// Screen text as the screen reader reports it, for tests that start after the OCR: one frame
// holding every line.

#include "analyzer/pipeline/screen_reader.h"

#include <string>
#include <utility>
#include <vector>

namespace korvel::analyzer::test {

inline ScreenLine line(const std::string& text, double t, int y, bool red = false) {
    ScreenLine l;
    l.text = text;
    l.readings = {{text, 90}};
    l.first_seen = l.last_seen = t;
    l.box = Rect{20, y, 300, 10};
    l.red = red;
    l.confidence = 90;
    return l;
}

// A line read differently in several frames: its text is their vote, as the screen reader
// makes it.
inline ScreenLine line_read(const std::vector<std::string>& readings, double t, int y) {
    ScreenLine l = line(readings.front(), t, y);
    l.readings.clear();
    for (const std::string& r : readings)
        l.readings.push_back({r, 90});
    l.text = vote(l.readings);
    return l;
}

inline ScreenReading screen_of(std::vector<ScreenLine> lines) {
    ScreenReading s;
    s.frame_times = {1.0};
    s.frame_lines.emplace_back();
    for (std::size_t i = 0; i < lines.size(); ++i)
        s.frame_lines[0].push_back(static_cast<int>(i));
    s.lines = std::move(lines);
    return s;
}

} // namespace korvel::analyzer::test
