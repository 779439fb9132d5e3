/*
 * Turns a screen reading and the user's own words into the diagnosis record and the bounded text
 * context handed on with it. Findings are drawn from a settled copy of the reading, the strongest
 * one is chosen to lead, and fixed advice tables supply its likely cause and suggested fix. The
 * context is built from the full set of findings, including those that did not lead, with a byte
 * share for each section. Masking runs afterwards on the finished record and cuts the context
 * again, since a mask can be longer than what it replaces.
 */
#include "analyzer/pipeline/record.h"

#include "analyzer/pipeline/cause_evidence.h"
#include "analyzer/pipeline/secrets.h"
#include "analyzer/pipeline/token_vote.h"
#include "core/utc_time.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>
#include <map>
#include <set>

namespace korvel::analyzer {

namespace {

struct Advice {
    const char* cause;
    const char* fix;
};

// What the common exceptions usually mean, keyed by the name's last part.
const std::map<std::string, Advice>& exception_advice() {
    // Built on the first call and kept for the life of the program, so references and iterators
    // into it stay valid. A key must hold no dot, because the lookup uses only what follows the
    // name's last dot.
    static const std::map<std::string, Advice> table = {
        {"ZeroDivisionError",
         {"A division's divisor is zero: a value used as a divisor (often from input or "
          "configuration) is 0 and is not checked before dividing.",
          "Validate the divisor before dividing (reject or handle 0), and find where the zero "
          "value comes from."}},
        {"KeyError",
         {"A dictionary lookup used a key that is not present, typically input missing a field "
          "or a misspelt key.",
          "Check that the key exists (dict.get with a default, or validate the input) and "
          "confirm the key's spelling."}},
        {"IndexError",
         {"A sequence was indexed past its end, often an empty list or an off-by-one loop.",
          "Check the sequence's length before indexing and review the loop bounds."}},
        {"TypeError",
         {"A value of the wrong type reached an operation (for example None, or a string "
          "where a number was expected).",
          "Trace where the value comes from and convert or validate it; check for None."}},
        {"AttributeError",
         {"An attribute or method was used on an object that does not have it, often None "
          "returned where an object was expected.",
          "Check the object for None before use and confirm the attribute's name and type."}},
        {"ValueError",
         {"A function received a value of the right type but an invalid content (for example "
          "a number parsed from text that is not one).",
          "Validate or sanitise the input before converting it, and handle the error."}},
        {"NameError",
         {"A name is used before it is defined, or is misspelt.",
          "Define or import the name, or correct its spelling."}},
        {"FileNotFoundError",
         {"A file or folder the program opens does not exist at the path it uses (often a "
          "relative path or a missing configuration file).",
          "Check the path, the working folder and that the file is created or installed."}},
        {"PermissionError",
         {"The program lacks the rights to open or change a file or resource.",
          "Check the file's owner and permissions, or run with an account that has access."}},
        {"ModuleNotFoundError",
         {"A module is not installed in the environment that runs the program.",
          "Install the module in the active environment, or fix the import name."}},
        {"ImportError",
         {"A module or a name inside it cannot be imported (missing, renamed or circular "
          "import).",
          "Check the installed version and the import statement."}},
        {"ConnectionRefusedError",
         {"Nothing is listening at the address the program connects to.",
          "Start the service or correct the host and port."}},
        {"TimeoutError",
         {"An operation took longer than its limit, often a slow or unreachable service.",
          "Check the remote service and network, or raise the time limit."}},
        {"RecursionError",
         {"A function calls itself without reaching its end condition.",
          "Fix the recursion's end condition or rewrite it as a loop."}},
        {"JSONDecodeError",
         {"Text parsed as JSON is not valid JSON (often an empty or HTML error response).",
          "Log the raw text before parsing and check what the source really sent."}},
        {"UnicodeDecodeError",
         {"Bytes were decoded with the wrong text encoding.",
          "Open or decode the data with its real encoding (often UTF-8)."}},
        {"AssertionError",
         {"An assertion in the code failed: a condition the code relies on does not hold.",
          "Check the asserted condition's inputs at that line."}},
        {"NullPointerException",
         {"A null reference was used as an object.",
          "Check the value for null where it is produced, or initialise it."}},
        {"fatal error",
         {"The Go runtime stopped the program in a state it cannot go on from: every goroutine "
          "waiting on another (a deadlock), maps written concurrently, memory exhausted.",
          "Read the message and the goroutines' stacks; for a deadlock, find what each one waits "
          "for and who should have sent or unlocked it."}},
        {"panic",
         {"The program stopped on a panic: a case it does not recover from (an unwrap of an "
          "error or empty value, an index out of range, a division by zero, a nil pointer).",
          "Read the panic's message and handle that case where it happened instead of "
          "panicking."}},
    };
    return table;
}

// "json.decoder.JSONDecodeError" gives "JSONDecodeError", while a name without a dot, such as
// "panic", comes back whole.
std::string last_part(const std::string& name) {
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(dot + 1);
}

// What an HTTP status says went wrong, and what to do about it: the first row whose range holds
// the code gives both.
struct HttpAdvice {
    // Both ends of the range are inclusive; a row for a single status has them equal.
    int low;
    int high;
    const char* cause;
    const char* fix;
};

constexpr const char* kServerFix =
    "Look at the server's log at the time of the request for the underlying error.";
constexpr const char* kAccountFix = "Sign in again or check the account's permissions.";
constexpr const char* kRequestFix = "Check the request's content against what the server expects.";

// Order decides here: single codes must stand before the ranges that contain them. 404 stops at
// its own row, 418 falls through to 400-499, and 505 reaches the last row. A range moved to the
// top would hide the specific advice below it.
constexpr HttpAdvice kHttpAdvice[] = {
    {500, 500,
     "The server failed while handling the request (an unhandled error in the server's code).",
     kServerFix},
    {502, 502, "A gateway or proxy could not get a (timely) answer from the server behind it.",
     kServerFix},
    {504, 504, "A gateway or proxy could not get a (timely) answer from the server behind it.",
     kServerFix},
    {503, 503, "The service is down, overloaded or in maintenance.", kServerFix},
    {401, 401, "The request lacks valid credentials (missing or expired sign-in/token).",
     kAccountFix},
    {403, 403, "The credentials are valid but do not allow this action.", kAccountFix},
    {404, 404,
     "The address requested does not exist on the server (wrong URL or missing resource).",
     "Check the URL and that the resource exists."},
    {429, 429, "Too many requests in a short time: a rate limit was hit.",
     "Wait and retry with back-off, or lower the request rate."},
    {400, 499, "The server refused the request as sent (a client-side problem with the request).",
     kRequestFix},
    {500, std::numeric_limits<int>::max(), "The server side failed.", kServerFix},
};

// Null for codes below 400, which no row covers. The pointer is into the constant table and stays
// valid.
const HttpAdvice* http_advice(int code) {
    for (const HttpAdvice& row : kHttpAdvice) {
        if (code >= row.low && code <= row.high)
            return &row;
    }
    return nullptr;
}

// A code without a row gives an empty cause, unlike http_fix, which falls back to the general
// request advice.
std::string http_cause(int code) {
    const HttpAdvice* advice = http_advice(code);
    return advice ? advice->cause : std::string();
}

std::string http_fix(int code) {
    const HttpAdvice* advice = http_advice(code);
    return advice ? advice->fix : kRequestFix;
}

// Minutes are not carried into hours: 75.6 seconds rounds to 76 and gives "1:16", and 3725 gives
// "62:05". Negative times give "0:00".
std::string mmss(double t) {
    char buf[16];
    const int s = std::max(0, static_cast<int>(t + 0.5));
    std::snprintf(buf, sizeof buf, "%d:%02d", s / 60, s % 60);
    return buf;
}

// Gives for example "app.py:12 in main", or only "app.py:12" when the function is not known.
std::string frame_text(const StackFrame& f) {
    std::string s = f.file + ":" + std::to_string(f.line);
    if (!f.function.empty())
        s += " in " + f.function;
    return s;
}

// Accepts both kinds of separator, since the screen may show Windows or Unix paths whatever system
// this runs on.
std::string base_name(const std::string& path) {
    const auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

const char* severity_text(Severity s) {
    return s == Severity::error ? "error" : s == Severity::warning ? "warning" : "note";
}

// Empty without a file, so callers test the file before they write "at". A column of zero or less
// is left out: "main.cpp:12:5" becomes "main.cpp:12".
std::string diagnostic_place(const DiagnosticFinding& d) {
    if (d.file.empty())
        return {};
    std::string s = d.file + ":" + std::to_string(d.line);
    if (d.column > 0)
        s += ":" + std::to_string(d.column);
    return s;
}

std::string diagnostic_text(const DiagnosticFinding& d) {
    std::string s = d.format + " " + severity_text(d.severity);
    if (!d.code.empty())
        s += " " + d.code;
    if (!d.file.empty())
        s += " at " + diagnostic_place(d);
    return s + ": " + d.message;
}

// A dialog as the record tells it: its text and the buttons it offers.
std::string dialog_text(const DialogFinding& d) {
    std::string s = "\"" + d.message + "\"";
    if (!d.buttons.empty()) {
        s += d.buttons.size() == 1 ? " with the button " : " with the buttons ";
        for (std::size_t i = 0; i < d.buttons.size(); ++i)
            s += (i == 0 ? "" : ", ") + d.buttons[i];
    }
    return s;
}

// The message line that matters most: errors over warnings over notes, red over plain, the
// newest over older ones. Null when there is none.
const std::string* lead_line(const Findings& f) {
    // The result points into the findings, so it is valid only as long as they are.
    const std::string* best = nullptr;
    std::pair<Severity, bool> best_rank{};
    auto consider = [&](const std::vector<std::string>& lines, bool red) {
        for (const std::string& l : lines) {
            // Pairs compare severity first and colour second, so a plain error outranks a red
            // warning, and red only decides between equal severities. With >= a later line of
            // equal rank replaces an earlier one, which is how the newest wins.
            const std::pair<Severity, bool> rank{severity_of(l), red};
            if (!best || rank >= best_rank) {
                best = &l;
                best_rank = rank;
            }
        }
    };
    // Red lines go first, yet a plain line of the same severity cannot displace one, because its
    // rank is lower on colour.
    consider(f.red_lines, true);
    consider(f.error_lines, false);
    return best;
}

// A corrected status says what was really read; only one that was neither corrected nor confirmed
// gets the note on the missing phrase. The doubt thus travels with the text into the summary, the
// diagnosis and the context.
std::string http_text(const HttpFinding& h) {
    std::string s = "HTTP " + std::to_string(h.code) + " " + h.reason;
    if (h.corrected)
        s += " (read as \"" + h.as_read + "\"; the reason phrase belongs to " +
             std::to_string(h.code) + ")";
    else if (!h.confirmed)
        s += " (reason phrase not on screen)";
    return s;
}

// Appends text cut at a line end so that section stays within limit bytes.
void append_bounded(std::string& out, const std::string& text, std::size_t limit) {
    if (text.size() <= limit) {
        out += text;
        return;
    }
    // Looks backwards from the limit for a line end. With "aaa\nbbb\nccc" and a limit of 8 the cut
    // falls at 7 and keeps "aaa\nbbb". Without a line end, or with one only at the very start, the
    // cut is made at the limit itself, so that a single long line still leaves something.
    std::size_t cut = text.rfind('\n', limit);
    if (cut == std::string::npos || cut == 0)
        cut = limit;
    out += text.substr(0, cut);
    out += "\n[…]\n";
}

// The whole context cut at a line end to CONTEXT_LIMIT, without trailing line ends.
std::string within_context_limit(std::string text) {
    if (text.size() > CONTEXT_LIMIT) {
        std::string cut;
        // The cut marker is added after the limit has been applied and takes 7 bytes, as its
        // ellipsis is three bytes in UTF-8. Asking for 8 bytes less keeps text and marker together
        // under CONTEXT_LIMIT.
        append_bounded(cut, text, CONTEXT_LIMIT - 8);
        text = std::move(cut);
    }
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// Keeps quoted speech and narration on one line inside a sentence; each line end becomes one
// space, so the length is unchanged.
std::string one_line(std::string s) {
    std::replace(s.begin(), s.end(), '\n', ' ');
    return s;
}

} // namespace

// Expects a reading whose tokens are already settled. The numbers in frame_lines index
// screen.lines, and frame_times must have an entry for each entry of frame_lines.
std::string compose_context(const ScreenReading& screen, const Findings& f,
                            const RecordInput& input) {
    std::string errors;
    if (f.any()) {
        errors += "## Errors seen on screen\n";
        for (const ExceptionFinding& e : f.exceptions)
            errors += "- [" + mmss(e.time) + "] exception " + e.name +
                      (e.message.empty() ? "" : ": " + e.message) + "\n";
        if (!f.frames.empty()) {
            // The order is stated because the two kinds of stack run in opposite directions, and a
            // reader who assumed the wrong one would take the outermost call for the failing one.
            errors += std::string("- stack frames") +
                      (f.innermost_first ? " (innermost first)"
                       : f.traceback     ? " (traceback, most recent call last)"
                                         : "") +
                      ":\n";
            for (const StackFrame& s : f.frames)
                errors += "  - " + frame_text(s) + (s.library ? " [library]" : "") + "\n";
        }
        for (const DiagnosticFinding& d : f.diagnostics)
            errors += "- [" + mmss(d.time) + "] " + diagnostic_text(d) + "\n";
        for (const HttpFinding& h : f.http)
            errors += "- [" + mmss(h.time) + "] " + http_text(h) + "\n";
        for (const DialogFinding& d : f.dialogs)
            errors += "- [" + mmss(d.time) + "] dialog " + dialog_text(d) + "\n";
        for (const std::string& r : f.red_lines)
            errors += "- red text: " + r + "\n";
        for (const std::string& r : f.error_lines)
            errors += "- " + r + "\n";
        errors += "\n";
    }

    std::string user;
    if (!input.description.empty())
        user += "## The user's description\n" + input.description + "\n\n";
    if (!input.narration.empty())
        user += "## The user's narration\n" + input.narration + "\n\n";

    // What appeared when: each frame's lines that were not on screen before.
    std::string timeline;
    // Keyed by text and kept across all frames, so a line that vanishes and comes back later, or
    // scrolls to another place, is listed only where it first appeared.
    std::set<std::string> shown;
    for (std::size_t fi = 0; fi < screen.frame_lines.size(); ++fi) {
        std::string entry;
        for (int li : screen.frame_lines[fi]) {
            const ScreenLine& l = screen.lines[li];
            // The empty test comes first so that blank lines never enter the set; insert() then
            // both records the text and tells whether it was new.
            if (l.text.empty() || !shown.insert(l.text).second)
                continue;
            entry += "  " + l.text + (l.red ? "   [red]" : "") + "\n";
        }
        // A frame that brought nothing new gets no heading of its own.
        if (!entry.empty())
            timeline += "[" + mmss(screen.frame_times[fi]) + "] new on screen:\n" + entry;
    }
    if (!timeline.empty())
        timeline = "## Timeline of screen text (OCR, voted across frames)\n" + timeline + "\n";

    std::string last;
    // The final frame is given in full, even though the timeline has its lines already: the
    // timeline tells when text appeared, not what was still there at the end.
    if (!screen.frame_lines.empty()) {
        for (int li : screen.frame_lines.back())
            last += screen.lines[li].text + "\n";
        if (!last.empty())
            last = "## Last screen state\n" + last + "\n";
    }

    std::string speech;
    if (!input.transcript.empty())
        speech = "## Speech (machine transcription, low reliability)\n" + input.transcript + "\n";
    else if (input.has_audio)
        speech = "## Speech\nThe sound track held no recognisable speech.\n";

    // Most important first; each part has a share, and what a part leaves goes to the timeline.
    std::string out;
    append_bounded(out, errors, 2500);
    append_bounded(out, user, 1500);
    // Space kept back for the two sections after the timeline, each at its own cap, plus 16 bytes
    // for their two possible cut markers of 7 bytes. A last screen of 5000 bytes with 300 bytes of
    // speech reserves 2000 + 300 + 16 = 2316.
    const std::size_t tail =
        std::min<std::size_t>(last.size(), 2000) + std::min<std::size_t>(speech.size(), 1200) + 16;
    // These sizes are unsigned, so the comparison must come before the subtraction; otherwise a
    // full context would wrap round to a huge room instead of none.
    const std::size_t room =
        CONTEXT_LIMIT > out.size() + tail ? CONTEXT_LIMIT - out.size() - tail : 0;
    append_bounded(out, timeline, room);
    append_bounded(out, last, 2000);
    append_bounded(out, speech, 1200);
    return within_context_limit(std::move(out));
}

nlohmann::ordered_json compose_record(const ScreenReading& read, const RecordInput& input) {
    // Every place the record cites a token (findings, frames, where to start, the summary, the
    // context) takes its settled form.
    ScreenReading screen = read;
    // Works on the copy, as the caller's reading is const. It must run before find_errors, whose
    // findings carry text taken from the lines.
    settle_tokens(screen);
    const Findings f = find_errors(screen);
    const int seconds = static_cast<int>(input.duration + 0.5);
    // A line counts its spaces plus one, so "exit code 1" gives three. Each followed line is
    // counted, including repeats of the same text, unlike the distinct lines counted for
    // what_i_see.
    std::size_t words = 0;
    for (const ScreenLine& l : screen.lines)
        words += static_cast<std::size_t>(std::count(l.text.begin(), l.text.end(), ' ')) + 1;

    // May be null. An error with a file is set apart because it can outrank an exception below and
    // is enough for high confidence.
    const DiagnosticFinding* diag = lead_diagnostic(f);
    const bool placed_error = diag && diag->severity == Severity::error && !diag->file.empty();
    // The last exception found is the candidate to lead. Like the other pointers here it refers
    // into f, which must outlive them; clearing it only stops it leading, and the context still
    // lists it.
    const ExceptionFinding* exc = f.exceptions.empty() ? nullptr : &f.exceptions.back();
    // A bare name (no message, no place, no stack) is a type a line mentions ("symbol: class
    // ParseError", a quoted "throw ParseError(...)") more often than one raised: a compiler's
    // error with its place is the stronger evidence.
    if (exc && placed_error && exc->message.empty() && exc->line == 0 && f.frames.empty())
        exc = nullptr;
    // The newest error leads: a build that failed after the program's last run is the problem
    // now, not that run's exception.
    if (exc && placed_error && diag->order > exc->order)
        exc = nullptr;
    // Any of these three can be null, for instance when no stack was on screen, so each use below
    // tests first.
    const StackFrame* top = innermost_frame(f);
    const StackFrame* caller = caller_of_innermost(f);
    const StackFrame* start = start_frame(f);
    // The innermost frame's place was misread: the innermost one read is its caller, and the
    // summary names no place rather than that caller's as where the error was.
    const StackFrame* not_raising = nullptr;
    if (f.innermost_unreadable && top) {
        caller = top;
        top = nullptr;
        // Where what was read shows a library's frame, the user's own frames stand.
        if (!f.innermost_unreadable_library)
            not_raising = caller;
    }
    // A panic names its own place: that is where it happened, whatever the stack shows.
    StackFrame panic_place;
    if (exc && exc->line > 0) {
        // The library flag starts false and is set on the next line, because is_library_frame
        // judges the frame once its place is filled in.
        panic_place = {exc->file, exc->line, {}, exc->time, false};
        panic_place.library = is_library_frame(panic_place);
        // Read before top is replaced on the next line. With a readable innermost frame and the
        // panic in the user's own code, the stack's caller is dropped. It stays when the panic
        // lies in a library, or when the innermost frame was unreadable and caller is the nearest
        // frame known.
        caller = top && !panic_place.library ? nullptr : caller;
        top = &panic_place;
        // The user's own start frame is kept when the panic's place is inside a library; with no
        // such frame, the library's place is better than none.
        if (!panic_place.library || !start)
            start = &panic_place;
    }
    // The first failing status is taken, and later ones replace it only when confirmed. For an
    // unconfirmed 500, a confirmed 404 and an unconfirmed 502 the result is 404: the last
    // confirmed one, or else the first. Codes below 400 are passed over.
    const HttpFinding* http = nullptr;
    for (const HttpFinding& h : f.http)
        if (h.code >= 400 && (!http || h.confirmed))
            http = &h;
    const std::string* message_line = lead_line(f);

    // One branch below fills all four texts, tried from the strongest evidence to the weakest:
    // exception, compiler error with its place, HTTP failure, dialog, other diagnostic, message
    // line, then text without any error, then no text at all. Moving a branch changes which
    // finding leads the record.
    std::string summary;
    std::string diagnosis;
    std::string cause;
    std::string fix;
    if (exc) {
        summary = exc->name + (exc->message.empty() ? "" : ": " + exc->message);
        // Compares addresses, not contents: start is left out when it is the very frame that
        // stands in for an unreadable innermost one, because naming it here would claim the error
        // was raised there.
        if (start && start != not_raising)
            summary += " at " + base_name(start->file) + ":" + std::to_string(start->line);
        diagnosis = "The program stopped with " + exc->name +
                    (exc->message.empty() ? "" : " (\"" + exc->message + "\")");
        // With top cleared, the diagnosis says that the innermost frame could not be read, and the
        // next step still adds its caller, as in "(called from app.py:12 in main)".
        if (top)
            diagnosis += ", raised in " + frame_text(*top);
        else if (caller)
            diagnosis += ", raised where the screen's innermost frame could not be read";
        if (caller)
            diagnosis += " (called from " + frame_text(*caller) + ")";
        diagnosis += ".";
        // Only the last part of the name is looked up, so a qualified name finds the same advice
        // as the bare one. Names outside the table get general wording built from the name itself.
        const auto advice = exception_advice().find(last_part(exc->name));
        if (advice != exception_advice().end()) {
            cause = advice->second.cause;
            fix = advice->second.fix;
        } else {
            cause = "The code raised " + exc->name + " and nothing handled it.";
            fix = "Read the exception's message and the code at the innermost frame.";
        }
        // What led up to the error, where the screen shows it.
        if (const auto evidence = cause_on_screen(screen, *exc))
            cause += " " + evidence->sentence;
        // Unlike the summary, this also uses a frame that only called the failing one: it is a
        // sound place to begin reading, though not where the error was raised.
        if (start)
            fix += " Start at " + frame_text(*start) + ".";
        if (http)
            diagnosis += " The screen also shows " + http_text(*http) + ".";
    } else if (placed_error) {
        // A compiler's error names its place: stronger evidence than a status or a dialog.
        summary = std::string(severity_text(diag->severity)) +
                  (diag->code.empty() ? "" : " " + diag->code) + ": " + diag->message + " at " +
                  base_name(diag->file) + ":" + std::to_string(diag->line);
        diagnosis = "A build failed: " + diagnostic_text(*diag) + ".";
        cause = "The code at that place does not compile as written: " + diag->message + ".";
        fix = "Start at " + diagnostic_place(*diag) +
              "; the first error often causes the ones after it.";
        if (http)
            diagnosis += " The screen also shows " + http_text(*http) + ".";
    } else if (http) {
        summary = http_text(*http);
        diagnosis = "A request failed with " + http_text(*http) + ".";
        // The choice of http admits only codes from 400 up, and the table covers all of those, so
        // the cause is never empty here.
        cause = http_cause(http->code);
        fix = http_fix(http->code);
    } else if (!f.dialogs.empty()) {
        // The last dialog found leads; the others still appear in what_i_see and in the context.
        const DialogFinding& d = f.dialogs.back();
        summary = "Error dialog: " + d.message;
        diagnosis = "A dialog reported a problem: " + dialog_text(d) + ".";
        cause = "The dialog's text is the best evidence; the recording shows no further detail.";
        fix = "Follow the dialog's message; if unclear, reproduce with logging enabled.";
    } else if (diag && (!message_line || diag->severity >= severity_of(*message_line))) {
        // Errors with a file were handled further up, so an error here has none, and the place
        // added below serves warnings and notes only. A diagnostic less severe than the leading
        // message line does not get here: a warning gives way to a line that reports an error.
        const bool error = diag->severity == Severity::error;
        summary = std::string(error ? "" : "Compiler ") + severity_text(diag->severity) +
                  (diag->code.empty() ? "" : " " + diag->code) + ": " + diag->message;
        if (!diag->file.empty())
            summary += " at " + base_name(diag->file) + ":" + std::to_string(diag->line);
        diagnosis = error ? "A command failed: " + diagnostic_text(*diag) + "."
                          : "The screen shows a " + std::string(severity_text(diag->severity)) +
                                ", no error: " + diagnostic_text(*diag) + ".";
        cause = error ? "Not determined from the recording alone; the command's message is the "
                        "evidence."
                      : "Not determined: a warning alone does not stop a program.";
        fix = error ? "Fix what the message names, then run the command again."
                    : "Check whether the " + std::string(severity_text(diag->severity)) +
                          (diag->file.empty() ? "" : " at " + diagnostic_place(*diag)) +
                          " matters for the problem seen.";
    } else if (message_line) {
        // Reached when no diagnostic exists or when this line is more severe than it. The cause
        // stays undetermined, since a bare message names neither a place nor a known kind of
        // failure.
        const std::string& line = *message_line;
        summary = "Error message on screen: " + line;
        diagnosis = "The screen shows an error message: \"" + line + "\".";
        cause = "Not determined from the recording alone; the message above is the evidence.";
        fix = "Search the program's log and documentation for the message.";
    } else if (!screen.lines.empty()) {
        summary = "A " + std::to_string(seconds) + "-second recording with no error text found";
        diagnosis = "No error message, exception or failing status was recognised on screen.";
        cause = "Not determined: the screen text shows no failure.";
        fix = "Describe the problem in words, or record the moment the error appears.";
    } else {
        summary = "A " + std::to_string(seconds) + "-second recording with no readable text";
        diagnosis = "No text could be read on screen.";
        cause = "Not determined.";
        fix = "Record again with the problem visible on screen.";
    }
    // When an exception leads, the status shown beside it is a second clue, so its meaning is
    // added to the cause. When the status itself leads, its cause is already there.
    if (exc && http && !cause.empty())
        cause += " " + http_cause(http->code);

    // A line that scrolled is followed at each place it stood; it counts once.
    std::set<std::string> distinct;
    for (const ScreenLine& l : screen.lines)
        distinct.insert(l.text);
    std::string see = "A " + std::to_string(seconds) + "-second screen recording; " +
                      std::to_string(distinct.size()) + " lines of text read from " +
                      std::to_string(screen.frame_times.size()) + " settled screens.";
    // Asked for again because top may have been cleared or pointed at the panic's place, while
    // this text reports the stack as it was read.
    const StackFrame* innermost = innermost_frame(f);
    // A recognised traceback is reported even when none of its frames could be read; the count is
    // then 0.
    if (f.traceback || !f.frames.empty())
        see += std::string(f.innermost_first ? " A stack trace (innermost first) with "
                                             : " A traceback with ") +
               std::to_string(f.frames.size()) + " stack frames" +
               (f.innermost_unreadable ? ", the innermost one not readable"
                : innermost            ? ", innermost " + frame_text(*innermost)
                                       : std::string()) +
               ".";
    // Names only an exception that still leads; one set aside in favour of a compiler error is
    // left to the context.
    if (exc)
        see +=
            " The exception " + exc->name + (exc->message.empty() ? "" : ": " + exc->message) + ".";
    // append() rather than chains of +: GCC 12 warns falsely (-Wrestrict) on the latter here.
    for (const HttpFinding& h : f.http)
        see.append(" ").append(http_text(h)).append(".");
    if (diag)
        see.append(" ").append(diagnostic_text(*diag)).append(".");
    for (const DialogFinding& d : f.dialogs)
        see.append(" A dialog ").append(dialog_text(d)).append(".");
    for (const std::string& r : f.red_lines)
        see.append(" Red text: \"").append(r).append("\".");
    // The opening of the last screen is quoted only when none of the findings above had anything
    // to report. The size tests come before back(), which needs a frame to exist.
    if (!exc && !http && !diag && f.dialogs.empty() && f.red_lines.empty() &&
        !screen.frame_lines.empty() && !screen.frame_lines.back().empty()) {
        see += " Last screen begins: \"";
        std::string first;
        for (int li : screen.frame_lines.back()) {
            // Tested before a line is added, so the quote can run past 160 but no line is broken.
            // At 150 characters a line of 40 is still added with its separator, making 193, and
            // the next pass stops.
            if (first.size() > 160)
                break;
            first += (first.empty() ? "" : " / ") +
                     without_mangled_places(
                         without_unsure_places(screen.lines[li].text, screen.lines[li].unsure));
        }
        see += first + "\".";
    }

    // Separates three cases: words recognised, a sound track without recognised words, and no
    // sound track. The user's narration is added to whichever applies.
    std::string hear;
    if (!input.transcript.empty())
        hear = "Machine transcription (low reliability): \"" + one_line(input.transcript) + "\"";
    else if (input.has_audio)
        hear = "The sound track held no recognisable speech.";
    else
        hear = "The recording has no sound track.";
    if (!input.narration.empty())
        hear += " The user's narration: \"" + one_line(input.narration) + "\"";

    // Honest about how much was found: an exception located in code, or a status whose
    // phrase agrees, is strong evidence; an error message alone is less; nothing read is none.
    std::string confidence;
    // top is null when the innermost frame could not be read, so such an exception rates only
    // medium unless a confirmed status lifts it. A panic that names its own place has set top and
    // counts as located.
    if ((exc && top) || (http && http->confirmed) ||
        (diag && diag->severity == Severity::error && !diag->file.empty()))
        confidence = "high";
    else if (f.any())
        confidence = "medium";
    else if (!screen.lines.empty() || !input.transcript.empty() || !input.description.empty())
        confidence = "low";
    else
        confidence = "none";

    // ordered_json keeps the order of insertion, so the order of these assignments is the order in
    // which the members are written out.
    nlohmann::ordered_json record;
    record["summary"] = summary;
    record["what_i_see"] = see;
    record["what_i_hear"] = hear;
    record["diagnosis"] = diagnosis;
    record["likely_cause"] = cause;
    record["suggested_fix"] = fix;
    record["confidence"] = confidence;
    // Gets the full findings rather than the one chosen to lead, so a wrong choice above does not
    // hide the other evidence.
    record["context_for_ai"] = compose_context(screen, f, input);
    record["created_at"] = utc_now_iso();
    record["words_read"] = words;
    return record;
}

std::size_t mask_record_secrets(nlohmann::ordered_json& record) {
    const std::size_t masked = mask_secrets(record);
    // With nothing masked, the context is still as it was composed, within its limit. The presence
    // test matters because operator[] on a missing member would add a null one, and the type test
    // because get_ref throws on a value that is not a string.
    if (masked > 0 && record.contains("context_for_ai") && record["context_for_ai"].is_string()) {
        // A reference into the record itself, so the shortened text is written back in place.
        std::string& context = record["context_for_ai"].get_ref<std::string&>();
        context = within_context_limit(std::move(context));
    }
    return masked;
}

} // namespace korvel::analyzer
