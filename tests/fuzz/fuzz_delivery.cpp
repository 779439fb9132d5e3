// A service answer on its way to the user: parse, Markdown, IPC text. The IPC text is ASCII,
// reads back as the same members in the same order with the same number spellings, and
// writing it again gives the same bytes.
#include "core/errors.h"
#include "core/ipc.h"
#include "core/json_reader.h"
#include "core/markdown.h"

#include <cstdio>
#include <cstdlib>

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "%s\n", what);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    korvel::DiagnosisResponse record;
    try {
        record = korvel::parse_json_body(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const korvel::Error&) {
        return 0;
    }
    if (!record.is_object())
        return -1; // the service's answer must be an object; nothing else goes further
    (void)korvel::format_diagnosis_markdown(record);

    const std::string text = korvel::serialize_diagnosis(record);
    for (const char c : text)
        check(static_cast<unsigned char>(c) < 0x80, "IPC text is not ASCII");
    korvel::DiagnosisResponse again;
    try {
        again = korvel::parse_json_body(text);
    } catch (const korvel::Error& e) {
        std::fprintf(stderr, "IPC text does not read back: %s\n%s\n", e.what(), text.c_str());
        std::abort();
    }
    // ordered_json compares members in order, and number text byte for byte.
    check(again == record, "IPC text reads back as another record");
    check(korvel::serialize_diagnosis(again) == text, "IPC text is not stable");
    check(korvel::serialize_compact(again) == korvel::serialize_compact(record),
          "compact text differs");
    return 0;
}
