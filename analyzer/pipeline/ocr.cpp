#include "analyzer/pipeline/ocr.h"

#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <stdexcept>

namespace korvel::analyzer {

namespace {

// At recording width terminal text is 5 px wide a character: 3x reads dim (red) lines that
// 2x loses, for about the same time.
constexpr int SCALE = 3;
constexpr int GAIN = 3; // ink at a third of the block's contrast is already full black

// Bilinear enlargement of a crop as dark ink on white: the distance from the ground,
// amplified so that dim text (red on black reaches a quarter of white's luma) binarises as
// firmly as bright text.
std::vector<std::uint8_t> upscale(const KeptFrame& f, const Rect& b, int ground) {
    int range = 1;
    for (int y = b.y; y < b.bottom(); ++y)
        for (int x = b.x; x < b.right(); ++x)
            range = std::max(range,
                             std::abs(f.luma[static_cast<std::size_t>(y) * f.width + x] - ground));
    range = std::min(range, 255);
    const int w = b.width * SCALE;
    const int h = b.height * SCALE;
    std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h);
    auto at = [&](int x, int y) {
        x = std::clamp(x, 0, b.width - 1) + b.x;
        y = std::clamp(y, 0, b.height - 1) + b.y;
        return std::abs(static_cast<int>(f.luma[static_cast<std::size_t>(y) * f.width + x]) -
                        ground);
    };
    for (int y = 0; y < h; ++y) {
        // Source position of the output pixel's centre, in quarter pixels.
        const int sy4 = (2 * y + 1) * 2 / SCALE - 2;
        const int y0 = sy4 >> 2;
        const int fy = sy4 & 3;
        for (int x = 0; x < w; ++x) {
            const int sx4 = (2 * x + 1) * 2 / SCALE - 2;
            const int x0 = sx4 >> 2;
            const int fx = sx4 & 3;
            const int top = at(x0, y0) * (4 - fx) + at(x0 + 1, y0) * fx;
            const int bottom = at(x0, y0 + 1) * (4 - fx) + at(x0 + 1, y0 + 1) * fx;
            const int ink = (top * (4 - fy) + bottom * fy + 8) / 16;
            const int v = 255 - std::min(255, ink * 255 * GAIN / range);
            out[static_cast<std::size_t>(y) * w + x] = static_cast<std::uint8_t>(v);
        }
    }
    return out;
}

// The ground is the block's most common luma: a block can reach past a dialog's edge onto
// the darker screen around it, so its border rows do not tell.
int ground_level(const KeptFrame& f, const Rect& b) {
    int histogram[256] = {};
    for (int y = b.y; y < b.bottom(); ++y)
        for (int x = b.x; x < b.right(); ++x)
            ++histogram[f.luma[static_cast<std::size_t>(y) * f.width + x]];
    return static_cast<int>(std::max_element(histogram, histogram + 256) - histogram);
}

bool is_red(const KeptFrame& f, const Rect& r) {
    const int cw = f.width / 2;
    const int ch = f.height / 2;
    long red = 0;
    long n = 0;
    for (int y = r.y / 2; y < std::min(ch, r.bottom() / 2); ++y)
        for (int x = r.x / 2; x < std::min(cw, r.right() / 2); ++x) {
            ++n;
            if (f.chroma_v[static_cast<std::size_t>(y) * cw + x] >= 165)
                ++red;
        }
    return n > 0 && red * 100 >= n * 6;
}

} // namespace

struct OcrReader::Impl {
    tesseract::TessBaseAPI api;
};

OcrReader::OcrReader(const std::string& tessdata_dir) : _impl(std::make_unique<Impl>()) {
    if (_impl->api.Init(tessdata_dir.empty() ? nullptr : tessdata_dir.c_str(), "eng",
                        tesseract::OEM_LSTM_ONLY) != 0)
        throw std::runtime_error("the OCR model (eng) cannot be loaded");
    _impl->api.SetPageSegMode(tesseract::PSM_SINGLE_BLOCK);
    // Screen text: no dictionary pressure towards words that are not there.
    _impl->api.SetVariable("load_system_dawg", "0");
    _impl->api.SetVariable("load_freq_dawg", "0");
    _impl->api.SetVariable("debug_file", "/dev/null");
}

OcrReader::~OcrReader() {
    _impl->api.End();
}

std::vector<OcrLine> OcrReader::read_block(const KeptFrame& frame, const Rect& block) {
    const std::vector<std::uint8_t> image = upscale(frame, block, ground_level(frame, block));
    auto& api = _impl->api;
    api.SetImage(image.data(), block.width * SCALE, block.height * SCALE, 1, block.width * SCALE);
    api.SetSourceResolution(140);
    std::vector<OcrLine> lines;
    if (api.Recognize(nullptr) != 0)
        return lines;
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (!it)
        return lines;
    const auto level = tesseract::RIL_TEXTLINE;
    do {
        std::unique_ptr<char[]> text(it->GetUTF8Text(level));
        if (!text)
            continue;
        std::string s(text.get());
        while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
            s.pop_back();
        if (s.empty())
            continue;
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        it->BoundingBox(level, &x0, &y0, &x1, &y1);
        OcrLine line;
        line.text = std::move(s);
        line.confidence = it->Confidence(level);
        line.box =
            Rect{block.x + x0 / SCALE, block.y + y0 / SCALE, (x1 - x0) / SCALE, (y1 - y0) / SCALE};
        line.red = is_red(frame, line.box);
        lines.push_back(std::move(line));
    } while (it->Next(level));
    api.Clear();
    return lines;
}

} // namespace korvel::analyzer
