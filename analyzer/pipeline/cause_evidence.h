#pragma once

#include "analyzer/pipeline/findings.h"
#include "analyzer/pipeline/screen_reader.h"

#include <optional>
#include <string>

namespace korvel::analyzer {

// What the screen showed before an exception that would explain it: an empty list before an
// IndexError, a zero or an empty list before a division by zero, a None before an attribute
// of NoneType, a key the data spells another way before a KeyError. Only a line read on
// screen before the error counts, and the sentence says how
// sure it is: "medium" when the failing code on screen uses the same name, else "low"; a
// zero or a None that nothing on screen ties to the failure is not mentioned at all.
struct CauseEvidence {
    std::string line; // the screen line, as read
    std::string name; // the name it gives the value; empty when it names none
    double time = 0;
    bool linked = false; // another line of the error's lead-up uses the name
    std::string sentence;
};

std::optional<CauseEvidence> cause_on_screen(const ScreenReading& screen,
                                             const ExceptionFinding& exception);

} // namespace korvel::analyzer
