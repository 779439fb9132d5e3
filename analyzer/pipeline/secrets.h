#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

namespace korvel::analyzer {

// Recordings show terminals and browsers with keys, tokens and passwords on them, and the
// record goes to the clipboard and to assistants in the cloud. Each secret recognised is
// replaced by its first characters (at most four, at most a quarter of it) and its kind, as in
// "AKIA…[masked AWS key]". One scan per kind, each linear in the text's length.
//
// Masks the secrets in text; returns how many masks it placed. Text already masked gets none.
std::size_t mask_secrets(std::string& text);

// The same for every string in value (object members' values, array elements, at any depth).
std::size_t mask_secrets(nlohmann::ordered_json& value);

} // namespace korvel::analyzer
