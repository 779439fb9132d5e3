#pragma once

#include "analyzer/pipeline/frame_select.h"
#include "analyzer/pipeline/text_blocks.h"

#include <memory>
#include <string>
#include <vector>

namespace korvel::analyzer {

struct OcrLine {
    std::string text;
    float confidence = 0; // 0..100
    Rect box;             // in frame pixels
    bool red = false;     // drawn mostly in red
    // Per byte of text, what the reading is not sure of (empty: none): in small text, a round
    // digit whose shape does not bear out what the engine read (see read_block).
    std::vector<bool> unsure = {};
};

// The upscaling read_block uses for rows of text that tall.
int upscale_for(int row_height);

// A line's addresses with their port whose dots the engine read as commas in places
// ("127,0.0,1:5432" → "127.0.0.1:5432").
std::string dotted_addresses(const std::string& text);

// Whether a digit the engine read between two digits of a word, boxed `here` between its
// neighbours' boxes, is the seam between those two read as a third glyph ("88" as "688"):
// narrower than both, it lies mostly inside one and reaches the other. read_block leaves such
// a glyph out where the word's ink shows one glyph fewer than the engine read.
bool seam_glyph(const Rect& prev, const Rect& here, const Rect& next);

// Where a monospaced line's words start, given its glyphs' boxes left to right and where the
// engine started words. A space in such a line is an empty cell, so the glyphs either side
// of it stand two cells apart, centre to centre; a word start the engine put between
// neighbouring cells is none (it parts a narrow glyph with room on both sides from the next:
// "notes.txt" read "notes. txt", "node:internal" as "node: internal"). A line whose glyphs do
// not keep one pitch (a proportional font) is left as read.
std::vector<bool> cell_word_starts(const std::vector<Rect>& glyphs, std::vector<bool> starts);

// A digit the engine reads as 6, 8 or @ where the glyph's shape says otherwise (see
// glyph_shape.h), judged on a block's own pixels (`ink`, the block `b`, the glyph's `box` in
// it). `borne_out` tells whether the shape says the digit the engine read. Where it says
// another digit (given back instead) or cannot tell, the two readings of the glyph do not
// agree. An @ is judged only after a digit or dash and not before a letter. In `small` text
// (read at 3x) a zero's shape wins over an 8, and a 0 read where the shape says a 6 or an 8,
// or a 5 closed on the left like a 6, stays as read, not borne out; at a screen's own size the
// engine's 8 and 0 stand. Glyphs that are not judged are borne out.
std::string reshape_digit(const std::string& read, const std::vector<int>& ink, const Rect& b,
                          const Rect& box, bool after_digit, bool before_letter, bool small,
                          bool& borne_out);

// Which glyphs of a line (texts, boxes, where words start) are a quote mark read a second time
// from the ink of the quote before it: a bold quote is wide enough for the engine to give it
// two overlapping boxes ("''cuont'"); so is a period read as a comma and a period
// ("cart,.ts"), and a one-stroke glyph read as two ("ts:10" as "tsii10", an i over the 1's
// flag). Quotes, points and strokes written twice stand in cells of their own.
// Strokes only when `strokes` (text at a screen's own size).
std::vector<bool> doubled_glyphs(const std::vector<std::string>& glyphs,
                                 const std::vector<Rect>& boxes, const std::vector<bool>& starts,
                                 bool strokes);

// Which glyphs of a line (its glyphs' texts left to right, and where its words start) are
// strokes the engine confuses, read where the word's letters say it cannot have seen them: a
// capital I or L beside another before a small letter ("ILlegalStateException" for
// "IllegalStateException": a name seldom starts with two one-stroke capitals and a small
// letter), a bar or backslash between letters ("I\legal"), and a zero or one alone among
// letters beside an l, I, O or o ("translateTol0Exception") or starting a folder's name before
// small letters ("/usr/1ib/"), and a zero between capitals ("JS0MPecodeError"). The text stays
// as read; such a glyph is only not sure.
std::vector<bool> stroke_doubts(const std::vector<std::string>& glyphs,
                                const std::vector<bool>& starts);

// Which bytes of a line read in small text are a file name whose period the engine dropped:
// a path's last name without a period that ends in the letters of a document's or source
// file's extension ("/srv/reports/q4-summaryods" for "q4-summary.ods"; a period there is one
// grey pixel). Few names without a period end so, and a period dropped would be a file
// invented.
std::vector<bool> lost_period_doubts(const std::string& text);

// One Tesseract engine, loaded once. Not thread-safe: one reader per thread.

class OcrReader {
public:
    explicit OcrReader(const std::string& tessdata_dir);
    ~OcrReader();
    OcrReader(const OcrReader&) = delete;
    OcrReader& operator=(const OcrReader&) = delete;

    // Reads one block of a frame, upscaled (at recording width, text is too small for the
    // engine otherwise; by less when its rows of text are row_height pixels tall and more,
    // 0: not known); light text on dark ground is inverted first.
    // The ground and the contrast are those of `levels` when given (the whole block that a
    // few rows are read from).
    std::vector<OcrLine> read_block(const KeptFrame& frame, const Rect& block, int row_height = 0,
                                    const Rect& levels = {});

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

} // namespace korvel::analyzer
