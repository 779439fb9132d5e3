#pragma once

#include "analyzer/pipeline/screen_reader.h"

#include <string>
#include <vector>

namespace korvel::analyzer {

enum class Severity { note, warning, error };

struct StackFrame {
    std::string file;
    int line = 0;         // always a real line: a frame without one is not a frame
    std::string function; // empty when the frame does not name it
    double time = 0;
    bool library = false; // in a library or the runtime, not the user's own code
};

struct ExceptionFinding {
    std::string name;    // ZeroDivisionError, java.lang.NullPointerException, panic, ...
    std::string message; // what follows "Name:" on its line
    double time = 0;
    std::string file; // where a panic says it happened; empty when it names no place
    int line = 0;
    std::size_t order = 0; // its line's index in the screen's lines: a later one is newer
};

// A compiler's or a tool's message: g++/clang, rustc, tsc, javac, make, the shell.
struct DiagnosticFinding {
    std::string format; // the row of the format table that read it
    Severity severity = Severity::error;
    std::string file; // empty when the message names no place
    int line = 0;
    int column = 0;
    std::string code; // E0308, TS2345; empty when none
    std::string message;
    double time = 0;
    std::size_t order = 0; // its line's index in the screen's lines: a later one is newer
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
    std::string title;                // its first line of text
    std::vector<std::string> text;    // its lines of text, top to bottom, each once
    std::string message;              // those lines as one text
    std::vector<std::string> buttons; // as read, left to right
    double time = 0;
};

// Error evidence found in the voted screen text, each list in order of appearance.
struct Findings {
    bool traceback = false;
    bool innermost_first = false; // the stack is printed innermost first (all but Python)
    // The innermost frame line's place was misread, so no frame in `frames` is where the error
    // was raised (innermost_frame gives the innermost one read); and whether what was read of
    // it shows a library's frame (is_library_frame), so that the user's own frames stand.
    bool innermost_unreadable = false;
    bool innermost_unreadable_library = false;
    std::vector<ExceptionFinding> exceptions;
    std::vector<StackFrame> frames;
    std::vector<DiagnosticFinding> diagnostics;
    std::vector<HttpFinding> http;
    std::vector<std::string> red_lines;
    std::vector<std::string> error_lines; // other lines that report a failure
    std::vector<DialogFinding> dialogs;
    bool any() const {
        return !exceptions.empty() || !frames.empty() || !http.empty() || !red_lines.empty() ||
               !error_lines.empty() || !dialogs.empty() || !diagnostics.empty();
    }
};

Findings find_errors(const ScreenReading& screen);

// A line to quote, each "file:line" in it whose file the OCR misread (an extension with letters
// added: "cart.cppil2:101") replaced by "(unreadable place)".
std::string without_mangled_places(const std::string& text);

// A line's text with each place, path, address or error name in it that holds a byte the OCR
// was not sure of (`unsure`, per byte of text) given as "(unreadable place)" or
// "(unreadable name)": what was not read surely is not cited as read.
std::string without_unsure_places(const std::string& text, const std::vector<bool>& unsure);

// Whether a frame is in a library or the runtime (site-packages, node_modules, /rustc/, ...).
bool is_library_frame(const StackFrame& frame);

// The innermost frame of the stack on screen and the one that called it; null when none.
const StackFrame* innermost_frame(const Findings& f);
const StackFrame* caller_of_innermost(const Findings& f);

// Where to start reading: the innermost frame in the user's own code, else the innermost.
const StackFrame* start_frame(const Findings& f);

// The message that matters most: errors over warnings over notes, one with a place over one
// without, the newest over older ones; null when there is none.
const DiagnosticFinding* lead_diagnostic(const Findings& f);

// How grave a line of text that reports a failure is, from its words.
Severity severity_of(const std::string& text);

// The standard reason phrase of an HTTP status, empty when the code is not a known one.
std::string http_reason(int code);

// Every HTTP status that one line of text mentions, checked against its reason phrase.
std::vector<HttpFinding> find_http_statuses(const std::string& line);

} // namespace korvel::analyzer
