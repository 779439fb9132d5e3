#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvel::analyzer {

class Budget;

// PocketSphinx with the en-us model, loaded once. Not thread-safe: one transcription at a time.
class SpeechRecognizer {
public:
    // model_dir: the folder holding "en-us/", "en-us.lm.bin" and "cmudict-en-us.dict";
    // empty: the speech package's folder. Throws std::runtime_error when it cannot load.
    explicit SpeechRecognizer(const std::string& model_dir);
    ~SpeechRecognizer();
    SpeechRecognizer(const SpeechRecognizer&) = delete;
    SpeechRecognizer& operator=(const SpeechRecognizer&) = delete;

    // Transcribes 16-kHz mono audio; quiet stretches split it into utterances. Empty text when
    // nothing was said. With a budget, it is checked before each utterance is decoded
    // (Budget::check throws; the recognizer stays usable).
    std::string transcribe(const std::vector<std::int16_t>& audio, const Budget* budget = nullptr);

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

// Start and end samples of the stretches of audio loud enough to hold speech, split at pauses
// and at most max_seconds long each.
std::vector<std::pair<std::size_t, std::size_t>>
speech_segments(const std::vector<std::int16_t>& audio, double max_seconds = 10);

} // namespace korvel::analyzer
