#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvel::analyzer {

// Input that cannot be analysed (not a video, a video without frames): the caller answers
// with a 4xx and stores nothing.
class BadInput : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct PipelineOptions {
    std::string tessdata_dir;     // empty: Tesseract's default
    std::string speech_model_dir; // empty: the en-us model of the speech package
    bool speech = true;           // false: no transcription (tests that only need the screen)
};

class Budget;

struct AnalysisRequest {
    std::string video_path;
    std::string description; // optional text parts of the upload
    std::string narration;
    Budget* budget = nullptr; // what the analysis may spend (budget.h); null: a fresh one
};

// Loads the models once; analyze() runs one analysis at a time (the caller serialises).
class Pipeline {
public:
    // Throws std::runtime_error when a model cannot be loaded.
    explicit Pipeline(const PipelineOptions& options);
    ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // The diagnosis record: summary, what_i_see, what_i_hear, diagnosis, likely_cause,
    // suggested_fix, confidence, context_for_ai, created_at, then the analyzer's own members,
    // the last secrets_masked: every string is masked (secrets.h) before the record is returned.
    // Throws BadInput for input that cannot be analysed (OverBudget, one kind of it, for media
    // over a bound), Cancelled when the request's budget is cancelled.
    nlohmann::ordered_json analyze(const AnalysisRequest& request);

    // Every line of screen text the last analysis read (voted), in order of appearance: the
    // record only holds what fits its context; the benchmark measures recall on all of it.
    const std::vector<std::string>& last_screen_lines() const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

} // namespace korvel::analyzer
