#pragma once

#include <string>
#include <vector>

namespace korvel::analyzer {

// Similarity of two texts, 0..1 (1 - edit distance / longer length).
double text_similarity(const std::string& a, const std::string& b);

struct Reading {
    std::string text;
    float confidence = 0;
    std::vector<bool> unsure = {}; // per byte of text, what the OCR was not sure of; empty: none
};

// The reading most in agreement with the others, weighted by confidence: a digit misread in
// one frame (500 read as 508) loses to the frames that read it right.
std::string vote(const std::vector<Reading>& readings);

} // namespace korvel::analyzer
