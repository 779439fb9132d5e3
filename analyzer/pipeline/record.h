#pragma once

#include "analyzer/pipeline/findings.h"
#include "analyzer/pipeline/screen_reader.h"

#include <nlohmann/json.hpp>

#include <string>

namespace korvel::analyzer {

struct RecordInput {
    double duration = 0;
    bool has_audio = false;
    std::string transcript;  // machine transcription of the sound track
    std::string description; // text parts of the upload, from the user
    std::string narration;
};

// Largest context_for_ai, in bytes: what an assistant takes in comfortably.
inline constexpr std::size_t CONTEXT_LIMIT = 8000;

// The record's text members in the order the tray reads them, then created_at; the screen's
// key tokens settled first (token_vote.h).
nlohmann::ordered_json compose_record(const ScreenReading& screen, const RecordInput& input);

// The context block: error evidence, the user's words, the timeline, the last screen, the
// transcript; each part bounded, the whole within CONTEXT_LIMIT.
std::string compose_context(const ScreenReading& screen, const Findings& findings,
                            const RecordInput& input);

// Masks the secrets in every string of the record (secrets.h), context_for_ai kept within
// CONTEXT_LIMIT (a mask is longer than a short password). Returns how many were masked.
std::size_t mask_record_secrets(nlohmann::ordered_json& record);

} // namespace korvel::analyzer
