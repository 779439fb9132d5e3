#pragma once

#include "analyzer/pipeline/frame_select.h"
#include "analyzer/pipeline/ocr.h"
#include "analyzer/pipeline/text_vote.h"

#include <string>
#include <vector>

namespace korvel::analyzer {

// One line of screen text followed across the kept frames: the same place, near-identical
// readings. Its text is the vote of those readings.
struct ScreenLine {
    std::string text;
    std::vector<Reading> readings;
    double first_seen = 0;
    double last_seen = 0;
    Rect box;       // where it was last seen
    int block = -1; // index of its block in the frame it first appeared in
    bool red = false;
    float confidence = 0;
};

struct ScreenReading {
    std::vector<ScreenLine> lines;             // in order of first appearance, then position
    std::vector<std::vector<int>> frame_lines; // per kept frame: lines present, top to bottom
    std::vector<double> frame_times;
    int blocks_read = 0;   // blocks given to the OCR engine
    int blocks_reused = 0; // unchanged blocks whose earlier reading was reused
};

// Reads every kept frame block by block. A block whose pixels did not change since the
// previous frame is not read again.
ScreenReading read_screen(OcrReader& ocr, const std::vector<KeptFrame>& frames);

} // namespace korvel::analyzer
