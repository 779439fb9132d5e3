#pragma once

#include "analyzer/pipeline/frame_select.h"
#include "analyzer/pipeline/ocr.h"
#include "analyzer/pipeline/text_vote.h"

#include <atomic>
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
    std::size_t frame = 0; // the kept frame of its last reading
};

struct ScreenReading {
    std::vector<ScreenLine> lines;             // in order of first appearance, then position
    std::vector<std::vector<int>> frame_lines; // per kept frame: lines present, top to bottom
    std::vector<double> frame_times;
    int blocks_read = 0;   // blocks given to the OCR engine
    int blocks_reused = 0; // unchanged blocks whose earlier reading was reused
};

// The blocks of every kept frame and which of them need reading: a block whose pixels did not
// change since the previous frame shares the earlier block's reading.
struct BlockJob {
    std::size_t frame = 0;
    Rect box;
    std::vector<OcrLine> lines; // filled by read_jobs
};
struct ScreenPlan {
    std::vector<BlockJob> jobs;
    std::vector<std::vector<std::pair<std::size_t, bool>>> frame_blocks; // job, reused
};

ScreenPlan plan_screen(const std::vector<KeptFrame>& frames);

class Budget;

// Reads jobs until none is left; several threads may share one plan, each with its own reader
// and the same counter. With a budget, it is checked before each block (Budget::check throws).
void read_jobs(OcrReader& ocr, const std::vector<KeptFrame>& frames, ScreenPlan& plan,
               std::atomic<std::size_t>& next, const Budget* budget = nullptr);

// Follows the lines across frames once every job is read.
ScreenReading assemble_screen(const ScreenPlan& plan, const std::vector<KeptFrame>& frames);

// All three on the calling thread.
ScreenReading read_screen(OcrReader& ocr, const std::vector<KeptFrame>& frames);

} // namespace korvel::analyzer
