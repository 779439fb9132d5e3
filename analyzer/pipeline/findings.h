#pragma once

#include "analyzer/pipeline/screen_reader.h"

#include <string>
#include <vector>

namespace korvel::analyzer {

struct StackFrame {
    std::string file;
    int line = 0;
    std::string function; // empty when the frame does not name it
    double time = 0;
};

struct ExceptionFinding {
    std::string name;    // ZeroDivisionError, java.lang.NullPointerException, ...
    std::string message; // what follows "Name:" on its line
    double time = 0;
};

struct HttpFinding {
    int code = 0;
    std::string reason;     // the standard reason phrase of code
    std::string as_read;    // the text as read on screen
    bool confirmed = false; // the phrase on screen matches the code
    bool corrected = false; // the code read did not match its phrase; code is the phrase's
    double time = 0;
};

struct DialogFinding {
    std::string title; // its first line of text
    std::vector<std::string> text;
    double time = 0;
};

// Error evidence found in the voted screen text, each list in order of appearance.
struct Findings {
    bool traceback = false;
    std::vector<ExceptionFinding> exceptions;
    std::vector<StackFrame> frames;
    std::vector<HttpFinding> http;
    std::vector<std::string> red_lines;
    std::vector<std::string> error_lines; // other lines that report a failure
    std::vector<DialogFinding> dialogs;
    bool any() const {
        return !exceptions.empty() || !frames.empty() || !http.empty() || !red_lines.empty() ||
               !error_lines.empty() || !dialogs.empty();
    }
};

Findings find_errors(const ScreenReading& screen);

// The standard reason phrase of an HTTP status, empty when the code is not a known one.
std::string http_reason(int code);

// Every HTTP status that one line of text mentions, checked against its reason phrase.
std::vector<HttpFinding> find_http_statuses(const std::string& line);

} // namespace korvel::analyzer
