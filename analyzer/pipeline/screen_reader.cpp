#include "analyzer/pipeline/screen_reader.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace korvel::analyzer {

namespace {

constexpr float MIN_CONFIDENCE = 35;
constexpr double SAME_LINE = 0.7;

struct BlockMemory {
    Rect box;
    std::vector<std::uint8_t> pixels;
    std::vector<OcrLine> lines;
};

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

} // namespace

ScreenReading read_screen(OcrReader& ocr, const std::vector<KeptFrame>& frames) {
    ScreenReading out;
    std::vector<BlockMemory> memory; // blocks of the previous frame
    for (std::size_t fi = 0; fi < frames.size(); ++fi) {
        const KeptFrame& frame = frames[fi];
        out.frame_times.push_back(frame.time);
        std::vector<BlockMemory> current;
        std::vector<int> present;
        const std::vector<Rect> blocks =
            find_text_blocks(frame.luma.data(), frame.width, frame.height, frame.width);
        for (std::size_t bi = 0; bi < blocks.size(); ++bi) {
            BlockMemory mem{blocks[bi], crop(frame, blocks[bi]), {}};
            bool reused = false;
            for (const BlockMemory& old : memory)
                if (same_box(old.box, mem.box) && same_pixels(old.pixels, mem.pixels)) {
                    mem.lines = old.lines;
                    reused = true;
                    break;
                }
            if (reused)
                ++out.blocks_reused;
            else {
                mem.lines = ocr.read_block(frame, mem.box);
                ++out.blocks_read;
            }
            for (const OcrLine& line : mem.lines) {
                if (!plausible(line))
                    continue;
                // The same line as before: same place, near-identical text, not yet matched
                // in this frame.
                int match = -1;
                for (int li = static_cast<int>(out.lines.size()) - 1; li >= 0; --li) {
                    ScreenLine& sl = out.lines[li];
                    if (std::find(present.begin(), present.end(), li) != present.end())
                        continue;
                    if (near(sl.box, line.box) &&
                        text_similarity(sl.readings.back().text, line.text) >= SAME_LINE) {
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
                if (!reused)
                    sl.readings.push_back({line.text, line.confidence});
                else if (sl.readings.empty())
                    sl.readings.push_back({line.text, line.confidence});
                sl.last_seen = frame.time;
                sl.box = line.box;
                sl.red = sl.red || line.red;
                present.push_back(match);
            }
            current.push_back(std::move(mem));
        }
        std::sort(present.begin(), present.end(), [&](int a, int b) {
            const Rect& ra = out.lines[a].box;
            const Rect& rb = out.lines[b].box;
            return ra.y != rb.y ? ra.y < rb.y : ra.x < rb.x;
        });
        out.frame_lines.push_back(std::move(present));
        memory = std::move(current);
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

} // namespace korvel::analyzer
