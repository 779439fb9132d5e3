#pragma once

#include "analyzer/pipeline/frame_select.h"
#include "analyzer/pipeline/ocr.h"
#include "analyzer/pipeline/text_vote.h"

#include <algorithm>
#include <atomic>
#include <limits>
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
    // Per byte of text, what no reading of that text was sure of (ocr.h); empty: none.
    std::vector<bool> unsure = {};
};

// Whether any byte of [start, end) is marked unsure.
inline bool any_unsure(const std::vector<bool>& unsure, std::size_t start, std::size_t end) {
    for (std::size_t i = start; i < std::min(end, unsure.size()); ++i)
        if (unsure[i])
            return true;
    return false;
}

// Marks bytes [start, end) of a text `size` bytes long unsure.
inline void mark_unsure(std::vector<bool>& unsure, std::size_t size, std::size_t start,
                        std::size_t end) {
    unsure.resize(size, false);
    std::fill(unsure.begin() + static_cast<long>(start), unsure.begin() + static_cast<long>(end),
              true);
}

struct ScreenReading {
    std::vector<ScreenLine> lines;             // in order of first appearance, then position
    std::vector<std::vector<int>> frame_lines; // per kept frame: lines present, top to bottom
    std::vector<double> frame_times;
    int blocks_read = 0;   // blocks with a row given to the OCR engine
    int blocks_reused = 0; // unchanged blocks: every row's earlier reading was reused
};

// The blocks of every kept frame and which of their lines need reading. A block is cut into
// rows of text; a row whose pixels match a row of the previous frame, at the same place or
// moved (a scrolled terminal), shares that row's earlier reading; runs of the other rows are
// the jobs given to the OCR engine.
struct BlockJob {
    std::size_t frame = 0;
    Rect box;
    std::vector<OcrLine> lines; // filled by read_jobs
    int row_height = 0;         // the frame's usual height of a row of text, for the upscaling
    Rect block;                 // the block its rows are part of, for the ground and contrast
};
// Part of a frame's block: the lines of a job's reading whose middle lies between rows top and
// bottom of the job's frame, shown here dy rows lower.
struct BlockPiece {
    std::size_t job = 0;
    bool reused = false; // read for an earlier frame
    int block = 0;       // the block's index in its frame
    int dy = 0;
    int top = std::numeric_limits<int>::min();
    int bottom = std::numeric_limits<int>::max();
};
struct ScreenPlan {
    std::vector<BlockJob> jobs;
    std::vector<std::vector<BlockPiece>> frame_blocks; // per frame, top to bottom per block
    int rows_read = 0;                                 // rows of text given to the OCR engine
    int rows_reused = 0;                               // rows whose earlier reading was reused
    int rows_skipped = 0; // rows left unread: the frame's reading bound was spent
};

// The most pixels of one frame given to the OCR engine: a full 2560x1440 screen of text. A
// frame that changed more (a video, a flood of new text) is read up to it; the rest waits for
// the next kept frame.
inline constexpr long MAX_READ_PIXELS_PER_FRAME = 2560L * 1440;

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
