#include "analyzer/pipeline/screen_reader.h"

#include "analyzer/pipeline/budget.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace korvel::analyzer {

namespace {

constexpr float MIN_CONFIDENCE = 35;
constexpr double SAME_LINE = 0.7;
// A line read again at the same place differs by encoder noise only (0-2 levels measured);
// another line there differs by a glyph or more somewhere (6 and up).
constexpr int SAME_PIXELS = 4;

std::vector<std::uint8_t> crop(const KeptFrame& f, const Rect& r) {
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(r.width) * r.height);
    for (int y = r.y; y < r.bottom(); ++y) {
        const auto* row = f.luma.data() + static_cast<std::size_t>(y) * f.width;
        out.insert(out.end(), row + r.x, row + r.right());
    }
    return out;
}

bool same_pixels(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    if (a.size() != b.size() || a.empty())
        return false;
    long diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff += std::abs(a[i] - b[i]);
    return diff <= static_cast<long>(a.size()) / 2; // mean difference under half a level
}

bool same_box(const Rect& a, const Rect& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

bool plausible(const OcrLine& line) {
    if (line.confidence < MIN_CONFIDENCE)
        return false;
    int alnum = 0;
    for (unsigned char c : line.text)
        alnum += std::isalnum(c) ? 1 : 0;
    return alnum >= 2;
}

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

} // namespace

ScreenPlan plan_screen(const std::vector<KeptFrame>& frames) {
    ScreenPlan plan;
    struct Seen {
        Rect box;
        std::vector<std::uint8_t> pixels;
        std::size_t job;
    };
    std::vector<Seen> previous;
    for (std::size_t fi = 0; fi < frames.size(); ++fi) {
        const KeptFrame& frame = frames[fi];
        std::vector<Seen> current;
        std::vector<std::pair<std::size_t, bool>> blocks;
        for (const Rect& box :
             find_text_blocks(frame.luma.data(), frame.width, frame.height, frame.width)) {
            Seen seen{box, crop(frame, box), 0};
            bool reused = false;
            for (const Seen& old : previous)
                if (same_box(old.box, box) && same_pixels(old.pixels, seen.pixels)) {
                    seen.job = old.job;
                    reused = true;
                    break;
                }
            if (!reused) {
                seen.job = plan.jobs.size();
                plan.jobs.push_back({fi, box, {}});
            }
            blocks.emplace_back(seen.job, reused);
            current.push_back(std::move(seen));
        }
        plan.frame_blocks.push_back(std::move(blocks));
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
        const auto& blocks = plan.frame_blocks[fi];
        for (std::size_t bi = 0; bi < blocks.size(); ++bi) {
            const auto [job, reused] = blocks[bi];
            if (reused)
                ++out.blocks_reused;
            else
                ++out.blocks_read;
            for (const OcrLine& line : plan.jobs[job].lines) {
                if (!plausible(line))
                    continue;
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
                    sl.block = static_cast<int>(bi);
                    out.lines.push_back(std::move(sl));
                    match = static_cast<int>(out.lines.size()) - 1;
                }
                ScreenLine& sl = out.lines[match];
                // An unchanged block's lines count once, not once per frame.
                if (!reused || sl.readings.empty())
                    sl.readings.push_back({line.text, line.confidence});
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
        plan.jobs[i].lines = ocr.read_block(frames[plan.jobs[i].frame], plan.jobs[i].box);
    }
}

ScreenReading read_screen(OcrReader& ocr, const std::vector<KeptFrame>& frames) {
    ScreenPlan plan = plan_screen(frames);
    std::atomic<std::size_t> next{0};
    read_jobs(ocr, frames, plan, next);
    return assemble_screen(plan, frames);
}

} // namespace korvel::analyzer
