#include "analyzer/pipeline/speech.h"

#include "analyzer/pipeline/budget.h"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>

namespace korvel::analyzer {

namespace {

constexpr std::size_t RATE = 16000;
constexpr std::size_t WINDOW = RATE / 100 * 3; // 30 ms

} // namespace

std::vector<std::pair<std::size_t, std::size_t>>
speech_segments(const std::vector<std::int16_t>& audio, double max_seconds) {
    // Per-window loudness; the threshold follows the quiet floor of this recording.
    std::vector<double> rms;
    // Only full windows of 480 samples are measured, so audio shorter than that yields no
    // segments.
    for (std::size_t at = 0; at + WINDOW <= audio.size(); at += WINDOW) {
        double sum = 0;
        for (std::size_t i = at; i < at + WINDOW; ++i)
            sum += static_cast<double>(audio[i]) * audio[i];
        rms.push_back(std::sqrt(sum / WINDOW));
    }
    std::vector<std::pair<std::size_t, std::size_t>> segments;
    if (rms.empty())
        return segments;
    std::vector<double> sorted = rms;
    std::sort(sorted.begin(), sorted.end());
    // The tenth-percentile window stands for background noise: a floor of 200 gives a threshold of
    // 600, while a floor of 50 gives 150 and is raised to 300, so near-silence is not taken for
    // speech.
    const double floor = sorted[sorted.size() / 10];
    const double threshold = std::max(300.0, floor * 3);
    const std::size_t pause = 10; // windows (300 ms) of quiet that end an utterance
    const auto longest = static_cast<std::size_t>(max_seconds * 100 / 3);

    std::size_t start = 0;
    std::size_t quiet = 0;
    bool in_speech = false;
    for (std::size_t w = 0; w < rms.size(); ++w) {
        const bool loud = rms[w] >= threshold;
        if (!in_speech) {
            if (loud) {
                in_speech = true;
                // Backs up three windows (90 ms) to keep a soft onset; the test stops the unsigned
                // subtraction from wrapping near the beginning.
                start = w > 3 ? w - 3 : 0;
                quiet = 0;
            }
            continue;
        }
        quiet = loud ? 0 : quiet + 1;
        if (quiet >= pause || w - start >= longest) {
            segments.emplace_back(start * WINDOW, std::min(audio.size(), (w + 1) * WINDOW));
            in_speech = false;
        }
    }
    // Speech still open when the audio ends has met no closing pause, so it runs to the last
    // sample, including any remainder shorter than a window.
    if (in_speech)
        segments.emplace_back(start * WINDOW, audio.size());
    return segments;
}

struct SpeechRecognizer::Impl {
    cmd_ln_t* config = nullptr;
    ps_decoder_t* decoder = nullptr;
};

SpeechRecognizer::SpeechRecognizer(const std::string& model_dir) : _impl(std::make_unique<Impl>()) {
    const std::filesystem::path dir =
        model_dir.empty() ? std::filesystem::path("/usr/share/pocketsphinx/model/en-us")
                          : std::filesystem::path(model_dir);
    const std::string hmm = (dir / "en-us").string();
    const std::string lm = (dir / "en-us.lm.bin").string();
    const std::string dict = (dir / "cmudict-en-us.dict").string();
    for (const std::string& p : {hmm, lm, dict})
        if (!std::filesystem::exists(p))
            throw std::runtime_error("the speech model is missing: " + p);
    // The decoder's own log would fill the service's standard error.
    err_set_logfp(nullptr);
    // The argument list is variadic and must end with the null pointer.
    _impl->config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(),
                                "-dict", dict.c_str(), "-logfn", "/dev/null", nullptr);
    if (!_impl->config)
        throw std::runtime_error("the speech model's settings were refused");
    _impl->decoder = ps_init(_impl->config);
    // A constructor that throws never reaches the destructor, and Impl holds raw pointers, so the
    // configuration is released here.
    if (!_impl->decoder) {
        cmd_ln_free_r(_impl->config);
        throw std::runtime_error("the speech model cannot be loaded");
    }
}

// Defined here because unique_ptr needs the complete Impl type to delete it.
SpeechRecognizer::~SpeechRecognizer() {
    ps_free(_impl->decoder);
    cmd_ln_free_r(_impl->config);
}

std::string SpeechRecognizer::transcribe(const std::vector<std::int16_t>& audio,
                                         const Budget* budget) {
    std::string text;
    for (const auto& [begin, end] : speech_segments(audio)) {
        if (budget)
            budget->check();
        if (ps_start_utt(_impl->decoder) < 0)
            continue;
        // The whole utterance in one call: the decoder then normalises the cepstrum over this
        // utterance's own sound. Fed in pieces it starts from the model's prior, which a few
        // seconds of a quiet or synthetic voice never overcome (a short narration came out as
        // noise). A segment is at most a few seconds of decoding, so the budget is checked
        // between segments.
        ps_process_raw(_impl->decoder, audio.data() + begin, end - begin, FALSE, TRUE);
        ps_end_utt(_impl->decoder);
        int32 score = 0;
        const char* hyp = ps_get_hyp(_impl->decoder, &score);
        if (hyp && *hyp) {
            if (!text.empty())
                text += ' ';
            text += hyp;
        }
    }
    return text;
}

} // namespace korvel::analyzer
