// Screen text on its way into the record: masking never crashes, leaves valid UTF-8 valid, and
// masking its own output again changes nothing.
#include "analyzer/pipeline/secrets.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "%s\n", what);
        std::abort();
    }
}

bool valid_utf8(const std::string& s) {
    try {
        (void)nlohmann::json(s).dump();
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::string text = input;
    const std::size_t masked = korvel::analyzer::mask_secrets(text);
    check(masked == 0 ? text == input : text != input, "count and text disagree");
    check(!valid_utf8(input) || valid_utf8(text), "masking broke a UTF-8 sequence");
    const std::string once = text;
    check(korvel::analyzer::mask_secrets(text) == 0 && text == once, "masked text masked again");
    return 0;
}
