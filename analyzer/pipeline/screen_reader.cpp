#include "analyzer/pipeline/screen_reader.h"

#include "analyzer/pipeline/budget.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>

namespace korvel::analyzer {

namespace {

constexpr float MIN_CONFIDENCE = 35;
constexpr double SAME_LINE = 0.7;
// A line read again at the same place differs by encoder noise only (0-2 levels measured);
// another line there differs by a glyph or more somewhere (6 and up).
constexpr int SAME_PIXELS = 4;

// The file of each place ("/srv/app/main.go:8" → "/srv/app/main.go") in a line's words.
std::vector<std::string> places_in(const std::string& text) {
    static const std::regex place(R"((?:^|[\s("'\[])([^\s:("'\[]*[\w-]\.[A-Za-z]+):\d+)");
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), place);
         it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1].str());
    return out;
}

bool has_text(const OcrLine& line) {
    int alnum = 0;
    for (unsigned char c : line.text)
        alnum += std::isalnum(c) ? 1 : 0;
    return alnum >= 2;
}

// In small text the engine rates some lines it read right far below MIN_CONFIDENCE, a stack's
// indented place alone ("/home/dev/inventory/main.go:12" at 14): such a line is kept when it
// is that place alone and its file was read with confidence elsewhere on the screen.
bool known_place_alone(const OcrLine& line, const std::set<std::string>& sure_files) {
    static const std::regex lone_place(R"(\s*[^\s:]+\.[A-Za-z]+:\d+(?::\d+)?\s*)");
    if (!std::regex_match(line.text, lone_place))
        return false;
    const std::vector<std::string> files = places_in(line.text);
    return files.size() == 1 && sure_files.count(files[0]) != 0;
}

// A line far lower than the lines of its frame is no text: a compiler's ~~~~~ under the code
// it blames was read as "Tale le le ded" and made the summary. Small letters alone ("an
// error") stand over half as high as a line with capitals or descenders.
constexpr int LOWEST_TEXT_PERCENT = 40;
constexpr std::size_t FEW_LINES = 3; // fewer: no measure of the frame's text

bool near(const Rect& a, const Rect& b) {
    const int cy_a = a.y + a.height / 2;
    const int cy_b = b.y + b.height / 2;
    const int h = std::max(4, std::max(a.height, b.height));
    const bool rows = std::abs(cy_a - cy_b) * 10 <= h * 6;
    const bool cols = a.x < b.right() && b.x < a.right();
    return rows && cols;
}

// The largest mean difference of any character-sized cell of a box between two frames. A log
// that scrolls puts another line at the same place with near-identical text ("batch 1010"
// where "batch 1018" was); only its pixels tell them apart.
int cell_difference(const KeptFrame& a, const KeptFrame& b, const Rect& box) {
    const int cell = std::max(3, box.height / 2);
    const int bottom = std::min({box.bottom(), a.height, b.height});
    const int right = std::min({box.right(), a.width, b.width});
    int worst = 0;
    for (int cx = std::max(0, box.x); cx < right; cx += cell) {
        long sum = 0;
        int n = 0;
        for (int y = std::max(0, box.y); y < bottom; ++y)
            for (int x = cx; x < std::min(cx + cell, right); ++x) {
                sum += std::abs(a.luma[static_cast<std::size_t>(y) * a.width + x] -
                                b.luma[static_cast<std::size_t>(y) * b.width + x]);
                ++n;
            }
        if (n > 0)
            worst = std::max(worst, static_cast<int>(sum / n));
    }
    return worst;
}

// A row of text in a block: the rows and columns its ink covers, and the rows of the block
// it stands for (from halfway to the row above to halfway to the row below).
struct TextRow {
    int top = 0, bottom = 0; // ink rows, bottom exclusive
    int left = 0, right = 0; // ink columns, right exclusive
    int tile_top = 0, tile_bottom = 0;
    std::vector<int> cells; // mean luma of character-sized cells, a cheap first comparison
    // Where its reading is: the lines of a job between src_top and src_bottom, moved dy rows
    // down since.
    bool read = false;
    std::size_t job = 0;
    int dy = 0;
    int src_top = 0, src_bottom = 0;
};

constexpr int INK = 32; // distance from the ground that is text: dim red on black is 50 and up
// Rows per OCR job, so that both engines share even a first frame's one big block. Cut into
// jobs of 8 rows, the first row of a job was misread more often (a traceback's line, the red
// error line of the test recording); 16 read as the whole block does.
constexpr std::size_t MAX_JOB_ROWS = 16;
// A block this many rows tall and more can hold a rule; a shorter one is a line or two.
constexpr int MIN_RULE_ROWS = 12;
constexpr int MIN_TEXT_HEIGHT = 4; // shorter ink rows are rules and underscores

int cell_width(int height) {
    return std::max(3, height / 2);
}

int ground_of(const KeptFrame& f, const Rect& b) {
    int histogram[256] = {};
    for (int y = b.y; y < b.bottom(); ++y)
        for (int x = b.x; x < b.right(); ++x)
            ++histogram[f.luma[static_cast<std::size_t>(y) * f.width + x]];
    return static_cast<int>(std::max_element(histogram, histogram + 256) - histogram);
}

// Columns with ink in nearly every pixel row of a block are a window's edge or a rule, not
// text: counted as ink they join all of the block's rows into one (a light terminal's dark
// border, kept in the block at 960 px, made its rows one 354-px row read at a tall row's
// scale).
std::vector<bool> rule_columns(const KeptFrame& f, const Rect& b, int ground) {
    std::vector<int> count(static_cast<std::size_t>(b.width));
    for (int y = b.y; y < b.bottom(); ++y) {
        const std::uint8_t* p = f.luma.data() + static_cast<std::size_t>(y) * f.width;
        for (int x = b.x; x < b.right(); ++x)
            if (std::abs(p[x] - ground) >= INK)
                ++count[static_cast<std::size_t>(x - b.x)];
    }
    std::vector<bool> rule(count.size());
    for (std::size_t i = 0; i < count.size(); ++i)
        rule[i] = b.height >= 3 * MIN_RULE_ROWS && count[i] * 10 >= b.height * 9;
    return rule;
}

std::vector<TextRow> rows_of(const KeptFrame& f, const Rect& b) {
    const int ground = ground_of(f, b);
    const std::vector<bool> rule = rule_columns(f, b, ground);
    std::vector<TextRow> rows;
    TextRow row;
    bool open = false;
    for (int y = b.y; y <= b.bottom(); ++y) {
        int left = b.right();
        int right = b.x;
        if (y < b.bottom()) {
            const std::uint8_t* p = f.luma.data() + static_cast<std::size_t>(y) * f.width;
            for (int x = b.x; x < b.right(); ++x)
                if (!rule[static_cast<std::size_t>(x - b.x)] && std::abs(p[x] - ground) >= INK) {
                    left = std::min(left, x);
                    right = x + 1;
                }
        }
        if (right > left) {
            if (!open) {
                row = TextRow{};
                row.top = y;
                row.left = left;
                row.right = right;
                open = true;
            }
            row.left = std::min(row.left, left);
            row.right = std::max(row.right, right);
        } else if (open) {
            row.bottom = y;
            rows.push_back(row);
            open = false;
        }
    }
    if (rows.empty()) // no firm ink: the block is one row
    {
        row = TextRow{};
        row.top = b.y;
        row.bottom = b.bottom();
        row.left = b.x;
        row.right = b.right();
        rows.push_back(row);
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rows[i].tile_top = i == 0 ? b.y : (rows[i - 1].bottom + rows[i].top) / 2;
        rows[i].tile_bottom =
            i + 1 == rows.size() ? b.bottom() : (rows[i].bottom + rows[i + 1].top) / 2;
        TextRow& r = rows[i];
        const int cell = cell_width(r.bottom - r.top);
        for (int cx = r.left; cx < r.right; cx += cell) {
            long sum = 0;
            int n = 0;
            for (int y = r.top; y < r.bottom; ++y)
                for (int x = cx; x < std::min(cx + cell, r.right); ++x) {
                    sum += f.luma[static_cast<std::size_t>(y) * f.width + x];
                    ++n;
                }
            r.cells.push_back(static_cast<int>(sum / n));
        }
    }
    return rows;
}

// The text's size in a frame: the height of its lower quarter of rows, leaving out rules and
// underscores standing alone. A row holds several lines where nothing parts them: small text
// set close (9 pt at 960 px) gave rows of 6, 8, 22 and 29 px, whose median read small text at
// a tall row's scale.
int typical_height(const std::vector<std::vector<TextRow>>& block_rows) {
    std::vector<int> heights;
    for (const std::vector<TextRow>& rows : block_rows)
        for (const TextRow& r : rows)
            if (r.bottom - r.top >= MIN_TEXT_HEIGHT)
                heights.push_back(r.bottom - r.top);
    if (heights.empty())
        return 0;
    std::nth_element(heights.begin(), heights.begin() + heights.size() / 4, heights.end());
    return heights[heights.size() / 4];
}

// Whether a row's pixels are those of a row of the previous frame dy rows higher: no
// character-sized cell differs beyond encoder noise (a cell's mean alone cannot tell a b from
// a d).
bool same_row_pixels(const KeptFrame& now, const KeptFrame& before, const TextRow& row, int dy) {
    const int cell = cell_width(row.bottom - row.top);
    for (int cx = row.left; cx < row.right; cx += cell) {
        long sum = 0;
        int n = 0;
        for (int y = row.top; y < row.bottom; ++y) {
            const std::uint8_t* a = now.luma.data() + static_cast<std::size_t>(y) * now.width;
            const std::uint8_t* b =
                before.luma.data() + static_cast<std::size_t>(y - dy) * before.width;
            for (int x = cx; x < std::min(cx + cell, row.right); ++x) {
                sum += std::abs(a[x] - b[x]);
                ++n;
            }
        }
        if (sum > static_cast<long>(SAME_PIXELS) * n)
            return false;
    }
    return true;
}

// Finds the row of the previous frame this one repeats, nearest the block's usual move first,
// and takes over where its reading is; gives how far the row moved.
std::optional<int> find_earlier(TextRow& row, const KeptFrame& before, const KeptFrame& now,
                                const std::vector<TextRow>& previous, int hint) {
    std::vector<const TextRow*> candidates;
    for (const TextRow& old : previous) {
        if (old.bottom - old.top != row.bottom - row.top || old.left != row.left ||
            old.right != row.right || old.cells.size() != row.cells.size())
            continue;
        bool close = true;
        for (std::size_t i = 0; close && i < row.cells.size(); ++i)
            close = std::abs(old.cells[i] - row.cells[i]) <= SAME_PIXELS;
        if (close)
            candidates.push_back(&old);
    }
    std::sort(candidates.begin(), candidates.end(), [&](const TextRow* a, const TextRow* b) {
        return std::abs(row.top - a->top - hint) < std::abs(row.top - b->top - hint);
    });
    for (const TextRow* old : candidates) {
        const int dy = row.top - old->top;
        if (!same_row_pixels(now, before, row, dy))
            continue;
        row.read = true;
        row.job = old->job;
        row.dy = old->dy + dy;
        row.src_top = old->src_top;
        row.src_bottom = old->src_bottom;
        return dy;
    }
    return std::nullopt;
}

} // namespace

ScreenPlan plan_screen(const std::vector<KeptFrame>& frames) {
    ScreenPlan plan;
    std::vector<TextRow> previous;
    for (std::size_t fi = 0; fi < frames.size(); ++fi) {
        const KeptFrame& frame = frames[fi];
        std::vector<TextRow> current;
        std::vector<BlockPiece> pieces;
        long budget = MAX_READ_PIXELS_PER_FRAME;
        const std::vector<Rect> blocks =
            find_text_blocks(frame.luma.data(), frame.width, frame.height, frame.width);
        std::vector<std::vector<TextRow>> block_rows;
        for (const Rect& block : blocks)
            block_rows.push_back(rows_of(frame, block));
        const int row_height = typical_height(block_rows);
        for (std::size_t bi = 0; bi < blocks.size(); ++bi) {
            const Rect& block = blocks[bi];
            std::vector<TextRow>& rows = block_rows[bi];
            const KeptFrame* before = fi > 0 ? &frames[fi - 1] : nullptr;
            int hint = 0; // rows of a block mostly move together
            for (TextRow& row : rows)
                if (before)
                    if (const std::optional<int> moved =
                            find_earlier(row, *before, frame, previous, hint))
                        hint = *moved;
            // Runs of rows without an earlier reading become jobs, a few rows each, so that both
            // engines share even the first frame's one big block.
            for (std::size_t ri = 0; ri < rows.size();) {
                TextRow& row = rows[ri];
                if (row.read) {
                    pieces.push_back(
                        {row.job, true, static_cast<int>(bi), row.dy, row.src_top, row.src_bottom});
                    ++plan.rows_reused;
                    ++ri;
                    continue;
                }
                std::size_t end = ri + 1;
                while (end < rows.size() && !rows[end].read && end - ri < MAX_JOB_ROWS)
                    ++end;
                const int top = rows[ri].tile_top;
                const int bottom = rows[end - 1].tile_bottom;
                const Rect box{block.x, top, block.width, bottom - top};
                const long area = static_cast<long>(box.width) * box.height;
                if (area > budget) {
                    plan.rows_skipped += static_cast<int>(end - ri);
                    ri = end;
                    continue;
                }
                budget -= area;
                const std::size_t job = plan.jobs.size();
                plan.jobs.push_back({fi, box, {}, row_height, block});
                pieces.push_back({job, false, static_cast<int>(bi)});
                for (std::size_t k = ri; k < end; ++k) {
                    rows[k].read = true;
                    rows[k].job = job;
                    rows[k].dy = 0;
                    rows[k].src_top = rows[k].tile_top;
                    rows[k].src_bottom = rows[k].tile_bottom;
                }
                plan.rows_read += static_cast<int>(end - ri);
                ri = end;
            }
            for (TextRow& row : rows)
                if (row.read) // a row left unread is read when it is seen again
                    current.push_back(std::move(row));
        }
        plan.frame_blocks.push_back(std::move(pieces));
        previous = std::move(current);
    }
    return plan;
}

ScreenReading assemble_screen(const ScreenPlan& plan, const std::vector<KeptFrame>& frames) {
    ScreenReading out;
    for (std::size_t fi = 0; fi < frames.size(); ++fi) {
        const KeptFrame& frame = frames[fi];
        out.frame_times.push_back(frame.time);
        std::vector<int> present;
        const std::vector<BlockPiece>& pieces = plan.frame_blocks[fi];
        // Which lines of each piece are its text, judged once: those in the piece read with
        // confidence, then low-rated places alone whose file those show.
        std::vector<std::vector<bool>> kept(pieces.size());
        std::vector<std::pair<std::size_t, std::size_t>> rated_low; // piece, line
        std::set<std::string> sure_files;
        for (std::size_t pi = 0; pi < pieces.size(); ++pi) {
            const std::vector<OcrLine>& lines = plan.jobs[pieces[pi].job].lines;
            for (std::size_t k = 0; k < lines.size(); ++k) {
                const int middle = lines[k].box.y + lines[k].box.height / 2;
                const bool inside =
                    middle >= pieces[pi].top && middle < pieces[pi].bottom && has_text(lines[k]);
                const bool confident = inside && lines[k].confidence >= MIN_CONFIDENCE;
                kept[pi].push_back(confident);
                if (confident)
                    for (std::string& file : places_in(lines[k].text))
                        sure_files.insert(std::move(file));
                else if (inside)
                    rated_low.emplace_back(pi, k);
            }
        }
        for (const auto& [pi, k] : rated_low)
            kept[pi][k] = known_place_alone(plan.jobs[pieces[pi].job].lines[k], sure_files);
        std::vector<int> heights;
        for (std::size_t pi = 0; pi < pieces.size(); ++pi)
            for (std::size_t k = 0; k < kept[pi].size(); ++k)
                if (kept[pi][k])
                    heights.push_back(plan.jobs[pieces[pi].job].lines[k].box.height);
        int lowest_text = 0;
        if (heights.size() >= FEW_LINES) {
            std::nth_element(heights.begin(), heights.begin() + heights.size() / 2, heights.end());
            lowest_text = heights[heights.size() / 2] * LOWEST_TEXT_PERCENT;
        }
        for (std::size_t pi = 0; pi < pieces.size(); ++pi) {
            const BlockPiece& piece = pieces[pi];
            // A block counts once: read when any of its rows was.
            if (pi + 1 == pieces.size() || pieces[pi + 1].block != piece.block) {
                bool read = false;
                for (std::size_t k = pi + 1; k-- > 0 && pieces[k].block == piece.block;)
                    read = read || !pieces[k].reused;
                ++(read ? out.blocks_read : out.blocks_reused);
            }
            for (std::size_t k = 0; k < kept[pi].size(); ++k) {
                OcrLine line = plan.jobs[piece.job].lines[k];
                if (!kept[pi][k] || line.box.height * 100 < lowest_text)
                    continue;
                line.box.y += piece.dy;
                // The same line as before: same place, near-identical text and pixels, not
                // yet matched in this frame.
                int match = -1;
                for (int li = static_cast<int>(out.lines.size()) - 1; li >= 0; --li) {
                    ScreenLine& sl = out.lines[li];
                    if (std::find(present.begin(), present.end(), li) != present.end())
                        continue;
                    if (near(sl.box, line.box) &&
                        text_similarity(sl.readings.back().text, line.text) >= SAME_LINE &&
                        cell_difference(frames[sl.frame], frame, line.box) <= SAME_PIXELS) {
                        match = li;
                        break;
                    }
                }
                if (match < 0) {
                    ScreenLine sl;
                    sl.first_seen = frame.time;
                    sl.block = piece.block;
                    out.lines.push_back(std::move(sl));
                    match = static_cast<int>(out.lines.size()) - 1;
                }
                ScreenLine& sl = out.lines[match];
                // A line unchanged in place counts once, not once per frame; one that moved
                // counts as read again there.
                if (!piece.reused || piece.dy != 0 || sl.readings.empty())
                    sl.readings.push_back({line.text, line.confidence, line.unsure});
                sl.last_seen = frame.time;
                sl.frame = fi;
                sl.box = line.box;
                sl.red = sl.red || line.red;
                present.push_back(match);
            }
        }
        std::sort(present.begin(), present.end(), [&](int a, int b) {
            const Rect& ra = out.lines[a].box;
            const Rect& rb = out.lines[b].box;
            return ra.y != rb.y ? ra.y < rb.y : ra.x < rb.x;
        });
        out.frame_lines.push_back(std::move(present));
    }
    for (ScreenLine& sl : out.lines) {
        sl.text = vote(sl.readings);
        // A byte is sure where any reading of the same text was sure of it.
        bool first = true;
        for (const Reading& r : sl.readings) {
            if (r.text != sl.text)
                continue;
            if (first || r.unsure.empty())
                sl.unsure = r.unsure;
            else if (!sl.unsure.empty())
                for (std::size_t i = 0; i < sl.unsure.size(); ++i)
                    sl.unsure[i] = sl.unsure[i] && i < r.unsure.size() && r.unsure[i];
            first = false;
        }
        if (std::find(sl.unsure.begin(), sl.unsure.end(), true) == sl.unsure.end())
            sl.unsure.clear();
        float sum = 0;
        for (const Reading& r : sl.readings)
            sum += r.confidence;
        sl.confidence = sl.readings.empty() ? 0 : sum / static_cast<float>(sl.readings.size());
    }
    return out;
}

void read_jobs(OcrReader& ocr, const std::vector<KeptFrame>& frames, ScreenPlan& plan,
               std::atomic<std::size_t>& next, const Budget* budget) {
    for (std::size_t i = next++; i < plan.jobs.size(); i = next++) {
        if (budget)
            budget->check();
        plan.jobs[i].lines = ocr.read_block(frames[plan.jobs[i].frame], plan.jobs[i].box,
                                            plan.jobs[i].row_height, plan.jobs[i].block);
    }
}

ScreenReading read_screen(OcrReader& ocr, const std::vector<KeptFrame>& frames) {
    ScreenPlan plan = plan_screen(frames);
    std::atomic<std::size_t> next{0};
    read_jobs(ocr, frames, plan, next);
    return assemble_screen(plan, frames);
}

} // namespace korvel::analyzer
