#include "analyzer/pipeline/findings.h"

#include "analyzer/pipeline/text_vote.h"
#include "analyzer/pipeline/token_vote.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <regex>
#include <set>
#include <string_view>
#include <utility>

namespace korvel::analyzer {

namespace {

// Scanned from the top both by code and by phrase. Each phrase has to stay unique, because
// find_http_statuses() also goes from a phrase back to its code.
const std::vector<std::pair<int, const char*>>& reasons() {
    static const std::vector<std::pair<int, const char*>> table = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {204, "No Content"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {304, "Not Modified"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    return table;
}

std::string lower(std::string s) {
    // The cast is needed because std::tolower() is undefined for a negative char, which a byte of
    // a UTF-8 quote or dash can be.
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(std::string s) {
    const auto not_space = [](unsigned char c) { return !std::isspace(c); };
    s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
    // The reverse search stops at the last non-space character and base() points just past it.
    // Text that is all spaces is already empty here, so this erases an empty range.
    s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
    return s;
}

// Ignores case and wants the phrase to end at a word boundary: "Found." starts with "Found",
// "Foundation" does not. Text shorter than the phrase simply compares unequal.
bool starts_with_phrase(const std::string& text, const std::string& phrase) {
    const std::string t = lower(text);
    const std::string p = lower(phrase);
    if (t.compare(0, p.size(), p) != 0)
        return false;
    return t.size() == p.size() || !std::isalpha(static_cast<unsigned char>(t[p.size()]));
}

// True for one to three words that are all button labels, such as "OK Cancel". Anything that is
// not a letter separates words, so "Retry (3)" passes too, while a single other word rejects the
// line.
bool is_button_line(const std::string& text) {
    static const std::set<std::string> buttons = {"ok",    "okay", "cancel",  "close",   "retry",
                                                  "yes",   "no",   "dismiss", "abort",   "ignore",
                                                  "apply", "help", "details", "continue"};
    std::string word;
    int words = 0;
    // The added space ends the last word, which would otherwise never be checked or counted.
    for (char c : lower(text) + " ") {
        if (std::isalpha(static_cast<unsigned char>(c))) {
            word += c;
        } else if (!word.empty()) {
            if (!buttons.count(word))
                return false;
            ++words;
            word.clear();
        }
    }
    return words > 0 && words <= 3;
}

// The words of a line, without the marks around them (an icon read as "#" before "OK").
std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> out;
    std::string word;
    for (char c : text + " ") {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            word += c;
        } else if (!word.empty()) {
            out.push_back(std::move(word));
            word.clear();
        }
    }
    return out;
}

bool same_row(const Rect& a, const Rect& b) {
    const int middle = b.y + b.height / 2;
    return middle >= a.y && middle < a.bottom();
}

// Lines read at one place more than once (blocks that overlap: a dialog's whole face and its
// text alone), each once, the reading with more confidence. Where one reading starts with a
// few marks the other lacks (the dialog's icon read as "x)"), they are left out.
constexpr std::size_t MAX_ICON_MARKS = 4;
constexpr double SAME_READING = 0.9;

std::string without_marks(const std::string& text) {
    const std::size_t space = text.find(' ');
    if (space == std::string::npos || space > MAX_ICON_MARKS)
        return text;
    const bool marks = std::any_of(text.begin(), text.begin() + static_cast<long>(space),
                                   [](unsigned char c) { return !std::isalnum(c); });
    return marks ? trim(text.substr(space + 1)) : text;
}

std::vector<std::string> once_per_place(const std::vector<const ScreenLine*>& lines) {
    std::vector<std::string> text;
    for (const ScreenLine* l : lines)
        text.push_back(trim(without_unsure_places(l->text, l->unsure)));
    std::vector<bool> dropped(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
        for (std::size_t j = i + 1; j < lines.size(); ++j) {
            if (dropped[i] || dropped[j])
                continue;
            const ScreenLine& a = *lines[i];
            const ScreenLine& b = *lines[j];
            if (!same_row(a.box, b.box) || a.box.right() <= b.box.x || b.box.right() <= a.box.x)
                continue;
            std::string ta = without_marks(text[i]);
            std::string tb = without_marks(text[j]);
            if (ta != text[i] && tb != text[j]) { // both read the marks: they are the line's
                ta = text[i];
                tb = text[j];
            }
            if (text_similarity(ta, tb) < SAME_READING)
                continue;
            const bool first = a.confidence >= b.confidence;
            text[first ? i : j] = first ? ta : tb;
            dropped[first ? j : i] = true;
        }
    std::vector<std::string> out;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (!dropped[i])
            out.push_back(std::move(text[i]));
    return out;
}

// Looser than the format table: find_errors() asks it only about lines that no format matched. The
// word boundaries keep "terror" from counting as "error".
bool reports_failure(const std::string& text) {
    static const std::regex failure(
        R"(\b(error|errors|failed|failure|fatal|denied|refused|cannot|can't|could not|unable|not found|timed out|timeout|invalid|unexpected|panic|abort(ed)?|crash(ed)?|segmentation fault|warning)\b)",
        std::regex::icase);
    return std::regex_search(text, failure);
}

} // namespace

std::string http_reason(int code) {
    for (const auto& [c, phrase] : reasons())
        if (c == code)
            return phrase;
    return {};
}

namespace {

// Reason phrases that are ordinary words too: they only confirm their own code, never correct a
// misread one.
constexpr std::string_view kWeakPhrases[] = {"OK",       "Found",    "Gone",   "Locked",
                                             "Conflict", "Accepted", "Created"};

bool is_weak_phrase(std::string_view phrase) {
    return std::find(std::begin(kWeakPhrases), std::end(kWeakPhrases), phrase) !=
           std::end(kWeakPhrases);
}

// A dialog's text: lines that appeared with its button row, at most this far above it (px of
// the frame) and reaching no further than this beside it.
constexpr int DIALOG_TEXT_ABOVE_BUTTONS = 200;
constexpr int DIALOG_TEXT_BESIDE_BUTTONS = 400;

} // namespace

std::vector<HttpFinding> find_http_statuses(const std::string& line) {
    // The digits may come back from OCR as look-alike letters (S for 5, O or @ for 0).
    static const std::regex status(
        R"((HTTP(?:/[0-9.]+)?|status(?: code)?|code|error)?[\s:]*(?:^|[^\w@])([0-9OSIl@]{3})(?=[\s:.,;)-]|$)[\s:-]*)",
        std::regex::icase);
    std::vector<HttpFinding> out;
    for (auto it = std::sregex_iterator(line.begin(), line.end(), status);
         it != std::sregex_iterator(); ++it) {
        const std::smatch& m = *it;
        const std::string raw = m[2].str();
        std::string digits = raw;
        bool looked_alike = false;
        for (char& c : digits) {
            if (std::isdigit(static_cast<unsigned char>(c)))
                continue;
            looked_alike = true;
            c = c == 'S' ? '5' : (c == 'I' || c == 'l') ? '1' : '0';
        }
        if (digits.front() < '1' || digits.front() > '5' ||
            std::count_if(raw.begin(), raw.end(),
                          [](unsigned char c) { return std::isdigit(c); }) == 0)
            continue;
        const int read = std::stoi(digits);
        const std::string after =
            line.substr(static_cast<std::size_t>(m.position(0) + m.length(0)));
        HttpFinding f;
        f.code = read;
        // A reason phrase right after the number decides: it is checked against the code,
        // and where it belongs to another code (a digit misread), the phrase wins.
        for (const auto& [code, phrase] : reasons()) {
            if (!starts_with_phrase(after, phrase))
                continue;
            const std::string p = phrase;
            if (is_weak_phrase(p) && code != read)
                continue;
            f.confirmed = code == read;
            f.corrected = code != read;
            f.code = code;
            f.reason = p;
            f.as_read = trim(m[0].str() + after.substr(0, p.size()));
            break;
        }
        if (f.reason.empty()) {
            // A bare number counts only after "HTTP" or "status".
            if (!m[1].matched || looked_alike || lower(m[1].str()) == "error" ||
                lower(m[1].str()) == "code" || http_reason(read).empty())
                continue;
            f.reason = http_reason(read);
            f.as_read = trim(m[0].str());
        }
        out.push_back(std::move(f));
    }
    return out;
}

namespace {

// What a row of the format table reads from a line.
enum class Shape {
    frame,         // one stack frame
    panic_at,      // a panic with its place; its message may be on the next line
    panic,         // a panic whose message is on its line (Go's "panic: ...")
    diagnostic,    // a compiler's or tool's message, a place when it names one
    place_of_last, // the place of the diagnostic right above (rustc's " --> file:L:C")
    stack_start,   // the header of an innermost-first stack ("goroutine 1 [running]:")
    http_client,   // "NNN Server Error: <phrase> for url: ..."
};

// Capture groups of a row's pattern; 0 where the row has no such group.
struct Groups {
    int file = 0;
    int line = 0;
    int column = 0;
    int function = 0;
    int severity = 0; // "error", "warning", "note", "fatal error"
    int code = 0;
    int message = 0; // 0: the whole match is the message
    int name = 0;    // a panic's own word for itself ("fatal error"); 0: "panic"
};

struct Format {
    const char* name;
    Shape shape;
    const char* pattern;
    Groups groups;
    bool innermost_first = false; // frames: the stack's order as printed
    bool any_case = false;
    // A place line: the row whose diagnostic it belongs to; null: the last one without a place.
    const char* place_of = nullptr;
};

// OCR reads a quote as any of these.
#define KORVEL_QUOTE "(?:'|‘|’|`|\"|\\*)"

// The error formats people show, a row each; a line is read by the first row that matches,
// so the more specific rows come first.
const std::vector<Format>& formats() {
    static const std::vector<Format> table = {
        // The quotes around the path come out of the OCR as one or two of " ' * in any mix,
        // and small text's commas as periods.
        {"Python traceback frame",
         Shape::frame,
         R"re(File\s*(?:"|'|“|”|\*)*\s*([^",*]+?)\s*(?:"|'|“|”|\*)*\s*[,.]\s*line\s+([0-9]+)(?:\s*[,.]\s*in\s+([A-Za-z_<>][\w<>.]*))?)re",
         {.file = 1, .line = 2, .function = 3},
         false,
         true},
        // .NET's names: a generic method's parameters in brackets ("Total[TItem]"), the
        // compiler's for top-level statements and local functions ("<Main>$",
        // "<<Main>$>g__Width|0_0").
        {"C# stack frame",
         Shape::frame,
         R"(\bat\s+([\w.<>`+|$\[\],]+)\([^)]*\)\s+in\s+(.+?):line\s+([0-9]+))",
         {.file = 2, .line = 3, .function = 1},
         true},
        // pytest's own traceback: "cart.py:2: in total", the test's own frame "test_cart.py:5:".
        {"pytest frame",
         Shape::frame,
         R"(^\s*(\S+?\.py):([0-9]+):(?:\s+in\s+([A-Za-z_<][\w<>.]*))?\s*$)",
         {.file = 1, .line = 2, .function = 3}},
        // Mono's: a space before the arguments, the IL offset, "file:N"; a library's frame says
        // "in <hash>:0", no line, so no frame. The offset is read with its brackets as any of
        // [ ( { and ] ) }, and a letter for a hex digit ("[0x0001T)").
        {"Mono stack frame",
         Shape::frame,
         R"(\bat\s+([^\s(]+)\s+\([^)]*\)\s+(?:[\[({]0x[0-9A-Za-z]+[\])}]\s+)?in\s+(.+?):([0-9]+)\s*$)",
         {.file = 2, .line = 3, .function = 1},
         true},
        // In a monospaced font the OCR often reads a gap after a dot or an underscore
        // ("Invoice. java:42", "node_ stack/app.js"), and in a JavaScript frame after a colon
        // ("node: internal/...", "loader: 1206:32"); a frame's place takes it, and the gap is
        // closed again (close_ocr_gaps).
        {"Java stack frame",
         Shape::frame,
         R"(\bat\s+([\w.$<>/-]+(?:\. [\w.$<>/-]+)*)\(([\w.-]+(?:[._] [\w.-]+)*):([0-9]+)\))",
         {.file = 2, .line = 3, .function = 1},
         true},
        // .NET's frame of code without debug information (the runtime's own): no place, so no
        // frame; its method's name ("ThrowHelper.ThrowNoElementsException") is no exception.
        // After Java's row, whose frames look alike with their place.
        {"C# stack frame without a place",
         Shape::frame,
         R"(^\s*at\s+([\w<>`+|$\[\],]+(?:\.[\w<>`+|$\[\],]+)+)\([^)]*\)\s*$)",
         {.function = 1},
         true},
        {"Rust backtrace frame",
         Shape::frame,
         R"(^\s*at\s+(\S+?\.rs):([0-9]+)(?::([0-9]+))?\s*$)",
         {.file = 1, .line = 2, .column = 3},
         true},
        // An extension may end in a digit the OCR added ("app.js8:4:27"): the frame is then
        // known as misread, and not taken for a place.
        {"JavaScript stack frame",
         Shape::frame,
         R"(\bat\s+(?:(?:async\s+)?((?:new\s+)?(?:[^\s()]|[._] )+(?:\s\[as\s[^\]]+\])?)\s+\()?((?:(?:[^\s()]|[._] )*[/\\])?(?:[^\s()/\\]|[._] )+\. ?[A-Za-z][A-Za-z0-9]*|node: ?[^\s()]+?): ?([0-9]+): ?([0-9]+)\)?\s*$)",
         {.file = 2, .line = 3, .column = 4, .function = 1},
         true},
        {"Go stack frame",
         Shape::frame,
         R"(^\s*((?:/|[A-Za-z]:[\\/])\S*?\.go):([0-9]+)(?:\s+\+0x[0-9a-fA-F]+)?\s*$)",
         {.file = 1, .line = 2},
         true},
        {"Go goroutine header",
         Shape::stack_start,
         R"(^\s*goroutine\s+[0-9]+\s+\[[^\]]+\]:?\s*$)",
         {},
         true},
        // Small text (9 pt at 960 px) reads "src/main. rs; 14:22;": a gap after the dot, a
        // semicolon for a colon.
        {"Rust panic",
         Shape::panic_at,
         R"(thread\s+)" KORVEL_QUOTE R"([^'"`‘’]*)" KORVEL_QUOTE
         R"(\s+panicked\s+at\s+([^\s']+?(?:\. [^\s';:]+)?)\s?[:;]\s?([0-9]+)[:;]([0-9]+)[:;]?\s*$)",
         {.file = 1, .line = 2, .column = 3}},
        {"Rust panic, before 1.73",
         Shape::panic_at,
         R"(thread\s+)" KORVEL_QUOTE R"([^'"`‘’]*)" KORVEL_QUOTE
         R"(\s+panicked\s+at\s+)" KORVEL_QUOTE R"((.*))" KORVEL_QUOTE
         R"(,\s*(\S+?):([0-9]+):([0-9]+))",
         {.file = 2, .line = 3, .column = 4, .message = 1}},
        // The runtime's own fatal errors (a deadlock, concurrent map writes) read as a panic.
        {"Go panic",
         Shape::panic,
         R"(^\s*(panic|fatal error):\s*(.+?)\s*$)",
         {.message = 2, .name = 1}},
        {"g++/clang diagnostic",
         Shape::diagnostic,
         R"(^\s*(\S+?):([0-9]+):([0-9]+):\s*(fatal error|error|warning|note):\s*(.*?)\s*$)",
         {.file = 1, .line = 2, .column = 3, .severity = 4, .message = 5}},
        {"tsc diagnostic",
         Shape::diagnostic,
         R"(^\s*(\S+?\.(?:ts|tsx|mts|cts))\(([0-9]+),([0-9]+)\):\s*(error|warning)\s+(TS[0-9]+):\s*(.*?)\s*$)",
         {.file = 1, .line = 2, .column = 3, .severity = 4, .code = 5, .message = 6}},
        // tsc's layout when it writes to a terminal ("src/a.ts:10:39 - error TS2322: ...").
        {"tsc diagnostic on a terminal",
         Shape::diagnostic,
         R"(^\s*(\S+?\.(?:ts|tsx|mts|cts)):([0-9]+):([0-9]+)\s+-\s+(error|warning)\s+(TS[0-9]+):\s*(.*?)\s*$)",
         {.file = 1, .line = 2, .column = 3, .severity = 4, .code = 5, .message = 6}},
        {"javac diagnostic",
         Shape::diagnostic,
         R"(^\s*(\S+?\.java):([0-9]+):\s*(error|warning):\s*(.*?)\s*$)",
         {.file = 1, .line = 2, .severity = 3, .message = 4}},
        // Go's compiler and vet give no severity: each is an error. A place needs its column,
        // so a log line's "main.go:12: ..." is none.
        {"Go compiler error",
         Shape::diagnostic,
         R"(^\s*(?:vet:\s*)?(\S+?\.go):([0-9]+):([0-9]+):\s+(.+?)\s*$)",
         {.file = 1, .line = 2, .column = 3, .message = 4}},
        // The linker names the source line where debug information gives it, else the section.
        {"linker undefined reference",
         Shape::diagnostic,
         R"(^\s*(?:\S*\bld:\s*)?(\S+?):(?:([0-9]+)|\([^)]*\)):\s*(undefined reference to\s.+?)\s*$)",
         {.file = 1, .line = 2, .message = 3}},
        {"Go test failure",
         Shape::diagnostic,
         R"(^\s*--- FAIL:\s*\S+(?:\s*\([0-9.]+m?s\))?\s*$)",
         {}},
        {"Go test failure place",
         Shape::place_of_last,
         R"(^\s*(\S+?_test\.go):([0-9]+):\s)",
         {.file = 1, .line = 2},
         false,
         false,
         "Go test failure"},
        // Its code's brackets come out of the OCR as ( ) or { } too ("error(E0308)").
        {"rustc diagnostic",
         Shape::diagnostic,
         R"(^\s*(error|warning)(?:[\[({](E[0-9]{4})[\])}])?:\s*(.+?)\s*$)",
         {.severity = 1, .code = 2, .message = 3}},
        {"rustc diagnostic place",
         Shape::place_of_last,
         R"(^\s*(?:--|—|-)>\s*(\S+?):([0-9]+):([0-9]+)\s*$)",
         {.file = 1, .line = 2, .column = 3}},
        // The closing bracket comes out of the OCR as ] ) or }.
        {"make failure",
         Shape::diagnostic,
         R"(\bmake(?:\[[0-9]+\])?:\s*\*\*\*\s*\[[^\])}]*[\])}]\s*Error\s+[0-9]+)",
         {}},
        {"shell command not found", Shape::diagnostic, R"(\S+:\s*command not found)", {}},
        {"shell permission denied", Shape::diagnostic, R"(\S+:\s*Permission denied)", {}},
        // A script's shell names the command that crashed after the signal ("line 3: 4321
        // Segmentation fault      ./book"): kept, as it is what crashed.
        {"segmentation fault",
         Shape::diagnostic,
         R"(Segmentation fault(?:\s*\(core dumped\))?(?:\s+(?:\.{0,2}/)?[\w.-]+(?:/[\w.-]+)*)?)",
         {}},
        {"HTTP client error",
         Shape::http_client,
         R"(([0-9OSIl@]{3})\s+(?:Client|Server)\s+Error:\s*(.+?)\s+for\s+url\b)",
         {.code = 1, .message = 2}},
        // curl --fail: the status alone, without its phrase.
        {"curl HTTP error",
         Shape::http_client,
         R"(\bcurl:\s*\(22\).*\breturned error:\s*([0-9]{3})\b)",
         {.code = 1}},
    };
    return table;
}

#undef KORVEL_QUOTE

// What marks a frame as a library's or the runtime's rather than the user's own code: a part
// of its path anywhere, the start of its path, the start of its function's name.
constexpr const char* LIBRARY_PATH_PARTS[] = {
    "site-packages", "dist-packages",      "node_modules",    "/usr/lib/",
    "/usr/lib64/",   "/usr/local/go/src/", ".cargo/registry", "/rustc/",
    "/pkg/mod/", // Go's module cache: the program's dependencies
};
// Tested at the start only, so a user's own "src/internal/a.js" is not taken for a runtime file.
constexpr const char* LIBRARY_PATH_STARTS[] = {"internal/", "node:", "<frozen "};
// The closing dot or slash is part of the test: "sun." matches a package name but leaves
// "sunrise.Main" alone.
constexpr const char* LIBRARY_FUNCTION_STARTS[] = {"java.base/", "java.",   "javax.",    "jdk.",
                                                   "sun.",       "System.", "Microsoft."};

// Takes the word as a pattern captured it, in lower case. Whatever is not a note or a warning,
// "fatal error" included, counts as an error.
Severity severity_word(const std::string& word) {
    if (word == "note")
        return Severity::note;
    if (word == "warning")
        return Severity::warning;
    return Severity::error;
}

int number(const std::smatch& m, int group) {
    if (group == 0 || !m[group].matched)
        return 0;
    const std::string digits = m[group].str();
    // More digits than a line number has, or a zero before its first digit (no runtime or
    // compiler writes one; "java:02" is a misread 92): not a place.
    constexpr std::size_t most_digits = 7;
    if (digits.size() > most_digits || (digits.size() > 1 && digits[0] == '0'))
        return 0;
    return std::stoi(digits);
}

// A frame's file or function without the gaps the OCR reads after a dot or an underscore.
std::string close_ocr_gaps(std::string s) {
    static const std::regex gap(R"((^node:|[._]) (?=[\w<]))");
    return std::regex_replace(s, gap, "$1");
}

// File extensions that a misread one starts with ("cart.cppil2:101" for "cart.cpp:12:16"),
// and the longer real ones that start like them.
constexpr const char* SOURCE_EXTENSIONS[] = {
    "c",  "cc", "cpp", "cxx", "h",     "hh",   "hpp", "py",  "js",   "ts",  "go",
    "rs", "rb", "php", "cs",  "java",  "kt",   "sh",  "mjs", "cjs",  "jsx", "tsx",
    "pl", "ex", "ml",  "hs",  "swift", "dart", "lua", "sql", "scala"};
constexpr const char* LONGER_EXTENSIONS[] = {
    "json", "jsonl", "pyc", "pyi",  "pyw", "pyx", "pyd",   "php5",  "phtml",  "csv", "csx",
    "rst",  "rss",   "exe", "exs",  "mli", "hxx", "shtml", "plist", "sqlite", "tsv", "cshtml",
    "css",  "htm",   "h++", "cpp2", "gox", "rsx", "mjsx",  "kts",   "javac",  "lua5"};

bool source_extension(const std::string& ext) {
    const std::string e = lower(ext);
    return std::any_of(std::begin(SOURCE_EXTENSIONS), std::end(SOURCE_EXTENSIONS),
                       [&](const char* known) { return e == known; });
}

// Whether a file's name without its extension is a Python module's special name misread:
// with its underscores unequal ("_init__" for "__init__") or its word a letter off ("__tnit__").
bool misread_special_name(const std::string& stem) {
    const std::size_t lead = stem.find_first_not_of('_');
    const std::size_t last = stem.find_last_not_of('_');
    if (lead == 0 || lead == std::string::npos || last + 1 == stem.size())
        return false;
    const std::size_t trail = stem.size() - 1 - last;
    const std::string word = stem.substr(lead, last + 1 - lead);
    if (!std::all_of(word.begin(), word.end(), [](unsigned char c) { return std::isalpha(c); }))
        return false;
    if (lead != trail)
        return true;
    constexpr std::string_view special[] = {"init", "main"};
    return std::any_of(std::begin(special), std::end(special), [&](std::string_view known) {
        const std::size_t differ = letters_apart(word, known);
        return differ == 1 || (differ == 0 && lead != 2);
    });
}

// Whether a file name's extension is a source file's with letters the OCR added after it: no
// file is named so, and a place citing it would point at nothing.
bool mangled_extension(const std::string& file) {
    // A period read twice, as a comma beside it: no file is named so.
    if (file.find(",.") != std::string::npos || file.find(".,") != std::string::npos)
        return true;
    const std::size_t slash = file.find_last_of("/\\");
    const std::size_t dot = file.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return false;
    // Or twice as a period, inside the name ("_init_..py" for "__init__.py"); a parent
    // folder's "../" is no name.
    const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
    if (dot > name + 1 && file[dot - 1] == '.' && file[dot - 2] != '.')
        return true;
    // Or with a gap read before it ("_init_ .py"): a name ends in no space.
    if (dot > name && file[dot - 1] == ' ')
        return true;
    if (misread_special_name(file.substr(name, dot - name)))
        return true;
    const std::string ext = lower(file.substr(dot + 1));
    // An object file has no lines: "stock.o:11" is a misread "stock.c:11".
    if (ext == "o" || ext == "obj")
        return true;
    if (source_extension(ext))
        return false;
    for (const char* known : LONGER_EXTENSIONS)
        if (ext == known)
            return false;
    // A long one with one letter misread ("UnixException.jave:106"), or only round letters
    // (a, c, e, o: "Main.jove:9"): the short ones lie a letter apart from each other (js, ts,
    // cs, rs), the long ones from nothing in use.
    constexpr std::size_t long_extension = 4;
    auto one_letter_off = [&](std::string_view known) {
        if (ext.size() < long_extension || known.size() != ext.size())
            return false;
        std::size_t differ = 0;
        bool round = true;
        for (std::size_t i = 0; i < ext.size(); ++i)
            if (ext[i] != known[i]) {
                if (!std::isalpha(static_cast<unsigned char>(ext[i])) ||
                    !std::isalpha(static_cast<unsigned char>(known[i])))
                    return false;
                ++differ;
                round = round && round_letters(ext[i], known[i]);
            }
        return differ == 1 || (differ > 1 && round);
    };
    if (std::any_of(std::begin(SOURCE_EXTENSIONS), std::end(SOURCE_EXTENSIONS), one_letter_off) ||
        std::any_of(std::begin(LONGER_EXTENSIONS), std::end(LONGER_EXTENSIONS), one_letter_off))
        return true;
    constexpr std::size_t most_added = 3;
    for (const char* known : SOURCE_EXTENSIONS) {
        const std::string k = known;
        if (k.size() >= 2 && ext.size() > k.size() && ext.size() <= k.size() + most_added &&
            ext.compare(0, k.size(), k) == 0)
            return true;
    }
    return false;
}

} // namespace

std::string without_mangled_places(const std::string& text) {
    static const std::regex place(R"([\w.~/\\-]+\.[A-Za-z0-9]+(?::[0-9]+)+:?)");
    std::string out;
    std::size_t from = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), place);
         it != std::sregex_iterator(); ++it) {
        const std::string token = it->str();
        const std::string file = token.substr(0, token.find(':'));
        if (!mangled_extension(file))
            continue;
        out += text.substr(from, static_cast<std::size_t>(it->position()) - from);
        out += "(unreadable place)";
        from = static_cast<std::size_t>(it->position() + it->length());
    }
    return from == 0 ? text : out + text.substr(from);
}

std::string without_unsure_places(const std::string& text, const std::vector<bool>& unsure) {
    if (std::find(unsure.begin(), unsure.end(), true) == unsure.end())
        return text;
    // A run of the characters places, paths, addresses and qualified names are made of.
    auto part = [](unsigned char c) {
        return std::isalnum(c) ||
               std::string_view("_.~/\\:-@$").find(static_cast<char>(c)) != std::string_view::npos;
    };
    static const std::regex error_name(
        R"((?:[A-Za-z_]\w*\.)*[A-Z]\w*(?:Error|Exception|Fault|Panic|Interrupt))");
    std::string out;
    std::size_t from = 0;
    for (std::size_t k = 0; k < text.size();) {
        if (!part(static_cast<unsigned char>(text[k]))) {
            ++k;
            continue;
        }
        std::size_t end = k;
        while (end < text.size() && part(static_cast<unsigned char>(text[end])))
            ++end;
        std::size_t start = k;
        k = end;
        // The punctuation that ends a sentence or leads to a message stays.
        while (end > start &&
               std::string_view(".:,-").find(text[end - 1]) != std::string_view::npos)
            --end;
        if (end == start || !any_unsure(unsure, start, end))
            continue;
        const std::string run = text.substr(start, end - start);
        const bool name = std::regex_match(run, error_name);
        // A path, a place with its line, a dotted name or address; not a bare word or number.
        bool place = false;
        for (std::size_t c = 0; c < run.size() && !place; ++c) {
            const bool inside = c > 0 && c + 1 < run.size();
            place =
                run[c] == '/' || run[c] == '\\' ||
                (inside && run[c] == '.' && std::isalnum(static_cast<unsigned char>(run[c - 1])) &&
                 std::isalnum(static_cast<unsigned char>(run[c + 1]))) ||
                (inside && run[c] == ':' && std::isdigit(static_cast<unsigned char>(run[c + 1])));
        }
        if (!name && !place)
            continue;
        out += text.substr(from, start - from);
        out += name ? "(unreadable name)" : "(unreadable place)";
        from = end;
    }
    return from == 0 ? text : out + text.substr(from);
}

namespace {

std::string directory_of(const std::string& file) {
    const std::size_t slash = file.find_last_of('/');
    return slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
}

std::vector<std::string> parts_of(const std::string& dir) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : dir) {
        if (c == '/') {
            parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    return parts;
}

std::size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Two directories the OCR read from one: all parts alike but one, and that one a letter or
// two apart ("node:interngl/modules/cjs/" and "node:internal/modules/cjs/"), or a few
// letters apart all along a long one.
bool same_directory_misread(const std::string& a, const std::string& b) {
    if (a == b)
        return false;
    // Small text misreads glyphs all along ("fusr/Lib/pythond.11/" for "/usr/lib/python3.11/"):
    // one edit in eight characters, counted over the whole directory.
    constexpr std::size_t chars_per_misread = 8;
    const std::size_t shorter = std::min(a.size(), b.size());
    if (shorter >= 2 * chars_per_misread && edit_distance(a, b) <= shorter / chars_per_misread)
        return true;
    const std::vector<std::string> pa = parts_of(a);
    const std::vector<std::string> pb = parts_of(b);
    if (pa.size() != pb.size())
        return false;
    int differing = 0;
    for (std::size_t i = 0; i < pa.size(); ++i) {
        if (pa[i] == pb[i])
            continue;
        constexpr std::size_t most_misread = 2;
        if (++differing > 1 || pa[i].size() < 3 || edit_distance(pa[i], pb[i]) > most_misread)
            return false;
    }
    return differing == 1;
}

// Frames whose directories are one directory read two ways take the form more frames read;
// where neither is read more often, the frames name the file alone: a misread directory
// points at nothing, and which reading is right cannot be told.
void settle_frame_directories(std::vector<StackFrame>& frames) {
    std::vector<std::string> dirs;
    for (const StackFrame& s : frames)
        dirs.push_back(directory_of(s.file));
    auto support = [&](const std::string& d) { return std::count(dirs.begin(), dirs.end(), d); };
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const std::string& own = dirs[i];
        if (own.empty())
            continue;
        std::string best;
        for (const std::string& other : dirs)
            if (same_directory_misread(own, other) &&
                (best.empty() || support(other) > support(best)))
                best = other;
        if (best.empty() || support(best) < support(own))
            continue;
        StackFrame& s = frames[i];
        const std::string base = s.file.substr(own.size());
        // One directory read two ways: a library's when either reading is one's, even where
        // only the file's name is left to cite.
        const bool library = s.library || is_library_frame({best + base, s.line, s.function});
        s.file = support(best) > support(own) ? best + base : base;
        s.library = library || is_library_frame(s);
    }
}

// Empty when the row has no such group or the group did not take part, so optional parts such as a
// function name need no check by the caller.
std::string group(const std::smatch& m, int g) {
    return g == 0 || !m[g].matched ? std::string() : trim(m[g].str());
}

// Refers to a row of formats() without owning it; that table is static and outlives this one.
struct CompiledFormat {
    const Format* format;
    std::regex pattern;
};

// Built once, on first use, because compiling a regex costs far more than a search with it. The
// rows keep the order of formats(), on which the first-match rule in find_errors() depends.
const std::vector<CompiledFormat>& compiled_formats() {
    static const std::vector<CompiledFormat> compiled = [] {
        std::vector<CompiledFormat> out;
        for (const Format& f : formats())
            out.push_back({&f, std::regex(f.pattern, f.any_case ? std::regex::icase
                                                                : std::regex::ECMAScript)});
        return out;
    }();
    return compiled;
}

// The lines that follow a line on the line right below it, starting at its left edge (indices
// into the screen's lines; npos: none).
struct LineRest {
    // The rest of a line the terminal wrapped: the line reaches the right edge of the frame's
    // text and breaks inside a word ("... Connection re" / "fused: ...").
    std::size_t wrapped = std::string::npos;
    // The line below one ending in a colon: the sentence goes on there.
    std::size_t continued = std::string::npos;
};

std::vector<LineRest> rests_of_lines(const ScreenReading& screen) {
    constexpr std::size_t shortest_wrapped = 40; // characters: a terminal's line, not a label
    std::vector<LineRest> rest(screen.lines.size());
    for (const std::vector<int>& present : screen.frame_lines) {
        int right = 0;
        for (int li : present)
            right = std::max(right, screen.lines[static_cast<std::size_t>(li)].box.right());
        for (std::size_t i = 0; i + 1 < present.size(); ++i) {
            const ScreenLine& a = screen.lines[static_cast<std::size_t>(present[i])];
            const ScreenLine& b = screen.lines[static_cast<std::size_t>(present[i + 1])];
            if (a.text.empty() || b.text.empty())
                continue;
            LineRest& r = rest[static_cast<std::size_t>(present[i])];
            const int glyph = std::max(1, a.box.width / static_cast<int>(a.text.size()));
            const bool below = b.box.y > a.box.y && b.box.y - a.box.bottom() <= a.box.height;
            const bool same_left = std::abs(b.box.x - a.box.x) <= glyph;
            if (!below || !same_left)
                continue;
            const unsigned char last = static_cast<unsigned char>(a.text.back());
            const unsigned char next = static_cast<unsigned char>(b.text.front());
            const bool full = a.box.right() >= right - glyph;
            const bool in_word = (std::isalpha(last) && std::islower(next)) ||
                                 (std::isdigit(last) && std::isdigit(next));
            const auto below_index = static_cast<std::size_t>(present[i + 1]);
            if (a.text.size() >= shortest_wrapped && full && in_word &&
                r.wrapped == std::string::npos)
                r.wrapped = below_index;
            if (last == ':' && r.continued == std::string::npos)
                r.continued = below_index;
        }
    }
    return rest;
}

// A line's marks of doubt, one per byte of its text.
std::vector<bool> marks_of(const ScreenLine& line) {
    std::vector<bool> marks = line.unsure;
    marks.resize(line.text.size());
    return marks;
}

// Whether a group of a match holds a byte the OCR was not sure of.
bool unsure_group(const std::smatch& m, int g, const std::vector<bool>& marks) {
    if (g == 0 || !m[g].matched)
        return false;
    const auto start = static_cast<std::size_t>(m.position(g));
    return any_unsure(marks, start, start + static_cast<std::size_t>(m.length(g)));
}

// What of a file group the OCR was not sure of: nothing, only its directory
// ("«sre»/Billing.java": the file alone can still be cited), or its name.
enum class FileDoubt { None, Directory, Name };
FileDoubt file_doubt(const std::smatch& m, int g, const std::vector<bool>& marks) {
    if (!unsure_group(m, g, marks))
        return FileDoubt::None;
    const auto start = static_cast<std::size_t>(m.position(g));
    const std::string file = m[g].str();
    const std::size_t slash = file.find_last_of("/\\");
    return slash != std::string::npos && !any_unsure(marks, start + slash + 1, start + file.size())
               ? FileDoubt::Directory
               : FileDoubt::Name;
}

// The text of a group (0: the whole match), trimmed, with the places in it the OCR was not
// sure of left unreadable.
std::string sure_group(const std::smatch& m, int g, const std::vector<bool>& marks) {
    if (!m[g].matched)
        return {};
    const auto start = static_cast<std::size_t>(m.position(g));
    const auto end = start + static_cast<std::size_t>(m.length(g));
    const std::vector<bool> part(marks.begin() + static_cast<long>(std::min(start, marks.size())),
                                 marks.begin() + static_cast<long>(std::min(end, marks.size())));
    return trim(without_unsure_places(m[g].str(), part));
}

// Node prints where an uncaught error was thrown above it: the place alone on a line, the
// source line, a caret under the column (a row the OCR leaves out) and a blank row, then the
// error. The place of the error at line `li`, where the lines above it show that layout.
std::optional<std::pair<std::string, int>> node_error_place(const ScreenReading& screen,
                                                            std::size_t li) {
    if (li < 2)
        return std::nullopt;
    const ScreenLine& header = screen.lines[li - 2];
    const ScreenLine& source = screen.lines[li - 1];
    const ScreenLine& error = screen.lines[li];
    static const std::regex place(R"(^\s*(\S+\.(?:js|mjs|cjs|ts|jsx|tsx)):([0-9]+)\s*$)");
    std::smatch m;
    if (!std::regex_match(header.text, m, place) || unsure_group(m, 0, marks_of(header)))
        return std::nullopt;
    // In that order down the screen, the place and the error at one left edge, the caret's
    // row and the blank one between the source line and the error.
    const int row = std::max(1, source.box.height);
    const bool layout = header.box.bottom() <= source.box.y + row / 2 &&
                        error.box.y - source.box.bottom() >= row &&
                        std::abs(header.box.x - error.box.x) <= row;
    if (!layout)
        return std::nullopt;
    return std::pair<std::string, int>{m[1].str(), number(m, 2)};
}

// The first row of the format table that reads the line.
const Format* first_format(const std::string& text, std::smatch& m) {
    for (const CompiledFormat& c : compiled_formats())
        if (std::regex_search(text, m, c.pattern))
            return c.format;
    return nullptr;
}

} // namespace

bool is_library_frame(const StackFrame& frame) {
    for (const char* part : LIBRARY_PATH_PARTS)
        if (frame.file.find(part) != std::string::npos)
            return true;
    for (const char* start : LIBRARY_PATH_STARTS)
        if (frame.file.rfind(start, 0) == 0)
            return true;
    for (const char* start : LIBRARY_FUNCTION_STARTS)
        if (frame.function.rfind(start, 0) == 0)
            return true;
    // Python's own library wherever the interpreter is installed (/usr/local in containers,
    // ~/.pyenv/versions/..., C:\Python311\Lib).
    // Its folder named for the version is the library's wherever it stands, also with the 3
    // misread (pythond.11).
    static const std::regex python_library(
        R"([\\/]lib[\\/]python[23](?:\.[0-9]+)?[\\/]|[\\/]python[0-9a-z]?\.[0-9]{1,2}[\\/]|\\python[23][0-9]*\\lib\\)",
        std::regex::icase);
    return std::regex_search(frame.file, python_library);
}

// The pointer leads into f.frames and is good only as long as that list is neither changed nor
// destroyed. The same goes for the other functions here that return a frame.
const StackFrame* innermost_frame(const Findings& f) {
    if (f.frames.empty())
        return nullptr;
    return f.innermost_first ? &f.frames.front() : &f.frames.back();
}

// With three frames this is index 1 in either order; with four it is index 1 when the innermost
// comes first and index 2 when it comes last.
const StackFrame* caller_of_innermost(const Findings& f) {
    if (f.frames.size() < 2)
        return nullptr;
    return f.innermost_first ? &f.frames[1] : &f.frames[f.frames.size() - 2];
}

const StackFrame* start_frame(const Findings& f) {
    // An error class's constructor ("at new ValidationError (...)") is where the error was
    // made, not where the code went wrong: that is its caller, which threw it.
    static const std::regex constructs_error(R"(^new\s+\S*(?:Error|Exception)$)");
    const std::size_t n = f.frames.size();
    for (std::size_t i = 0; i < n; ++i) {
        const StackFrame& s = f.innermost_first ? f.frames[i] : f.frames[n - 1 - i];
        if (!s.library && !std::regex_match(s.function, constructs_error))
            return &s;
    }
    return innermost_frame(f);
}

const DiagnosticFinding* lead_diagnostic(const Findings& f) {
    const DiagnosticFinding* best = nullptr;
    for (const DiagnosticFinding& d : f.diagnostics) {
        // A piece of the same message (a line the OCR also read in parts, where wide gaps split
        // it) tells less than the whole and is no newer message.
        if (best && d.format == best->format && d.severity == best->severity && d.file.empty() &&
            d.message.size() < best->message.size() &&
            best->message.find(d.message) != std::string::npos)
            continue;
        // Later ones win ties: the newest message.
        if (!best || d.severity > best->severity ||
            (d.severity == best->severity && (!d.file.empty() || best->file.empty())))
            best = &d;
    }
    return best;
}

// Tested from grave to mild, so "warning: build failed" is an error. "note" counts only at the
// start of the line, where it is a label and not an ordinary word.
Severity severity_of(const std::string& text) {
    static const std::regex grave(
        R"(\b(error|errors|failed|failure|fatal|denied|refused|panic|panicked|abort(ed)?|crash(ed)?|segmentation fault|exception)\b)",
        std::regex::icase);
    static const std::regex warning(R"(\bwarn(ing)?\b)", std::regex::icase);
    static const std::regex note(R"(^\s*note\b)", std::regex::icase);
    if (std::regex_search(text, grave))
        return Severity::error;
    if (std::regex_search(text, warning))
        return Severity::warning;
    if (std::regex_search(text, note))
        return Severity::note;
    // Text with none of these words, such as "cannot open file", is taken as an error.
    return Severity::error;
}

Findings find_errors(const ScreenReading& screen) {
    // A class's member after the name ("UnixException.translateToIOException", the dot read
    // as a comma at times) is code naming the class, not an exception reported.
    static const std::regex exception(
        R"(\b((?:[a-z_][\w]*\.)*[A-Z]\w*(?:Error|Exception|Fault|Panic|Interrupt))\b(?![.,] ?[a-z_]\w*)(?:\s*:\s*(.*))?)");

    Findings f;
    std::set<std::string> seen;
    auto once = [&](const std::string& key) { return seen.insert(key).second; };
    // A panic whose message is on the next line, and the diagnostic a place line belongs to.
    std::size_t waiting_panic = std::string::npos;
    std::size_t last_diagnostic = std::string::npos;
    // The stack reported is the one of the newest exception: a cause printed below its
    // exception ("Caused by:"), a traceback printed while handling another. Frames after an
    // exception that came after the stack so far start a new stack; so does a traceback's
    // header after one. A scrolled copy of a line is no new one (once), so it starts nothing.
    std::size_t exceptions_outside_frames = 0;
    std::size_t exceptions_at_last_frame = 0;
    bool new_traceback = false;
    // With every goroutine shown, the first is the one that panicked; the next header ends its
    // stack until another panic.
    bool stack_ended = false;
    // The first frame line whose place the OCR misread since the last frame kept (after how
    // many exceptions, and whether it shows a library's frame): on the innermost side of its
    // stack it is where the error was, and no frame kept is.
    struct Misread {
        bool seen = false;
        std::size_t exceptions = 0;
        bool library = false;
    };
    Misread misread_since_kept;

    // What the OCR was not sure of (ScreenLine::unsure) is not cited: a place, a line number
    // or a name holding such a byte is left out, quoted text gives it as unreadable.
    const std::vector<LineRest> rests = rests_of_lines(screen);
    std::vector<bool> unsure_directories; // per frame found
    std::set<std::string> stack_frames;   // the places of the stack's frames
    for (std::size_t li = 0; li < screen.lines.size(); ++li) {
        const ScreenLine& line = screen.lines[li];
        const std::string& text = line.text;
        const std::vector<bool> marks = marks_of(line);
        // A message the terminal wrapped is read whole.
        std::string whole = text;
        std::vector<bool> whole_marks = marks;
        if (rests[li].wrapped != std::string::npos) {
            const ScreenLine& rest = screen.lines[rests[li].wrapped];
            whole += rest.text;
            const std::vector<bool> more = marks_of(rest);
            whole_marks.insert(whole_marks.end(), more.begin(), more.end());
        }
        if (text.find("Traceback") != std::string::npos) {
            f.traceback = true;
            new_traceback = new_traceback || exceptions_outside_frames > exceptions_at_last_frame;
        }
        if (waiting_panic < f.exceptions.size()) {
            // The panic's message, whatever words it holds (an error type's name among them).
            f.exceptions[waiting_panic].message = trim(without_unsure_places(text, marks));
            waiting_panic = std::string::npos;
            continue;
        }
        std::smatch m;
        const Format* format = first_format(text, m);
        const std::vector<bool>* match_marks = &marks;
        // A sentence wrapped after a colon (a dialog's "Could not save /srv/x.ods:" over
        // "Permission denied (error 13)."): the two lines read as one where neither alone is
        // a known format.
        const std::string next = rests[li].continued == std::string::npos
                                     ? std::string()
                                     : screen.lines[rests[li].continued].text;
        std::smatch alone;
        const std::string joined = next.empty() ? std::string() : text + " " + next;
        std::vector<bool> joined_marks;
        if (!format && !next.empty() && !first_format(next, alone)) {
            format = first_format(joined, m);
            joined_marks = marks;
            joined_marks.push_back(false);
            const std::vector<bool> more = marks_of(screen.lines[rests[li].continued]);
            joined_marks.insert(joined_marks.end(), more.begin(), more.end());
            match_marks = &joined_marks;
        }
        if (format) {
            const Groups& g = format->groups;
            const std::vector<bool>& mk = *match_marks;
            switch (format->shape) {
            case Shape::frame: {
                StackFrame s{close_ocr_gaps(group(m, g.file)), number(m, g.line),
                             close_ocr_gaps(group(m, g.function)), line.first_seen, false};
                if (unsure_group(m, g.function, mk))
                    s.function.clear();
                // A directory not read surely leaves the file alone (once the frames'
                // directories are settled: it still counts as one reading of them); an
                // unsure file name or line number, no frame.
                bool unsure_directory = false;
                // A line number given but not read: a leading zero, or a byte not sure.
                const std::string given = g.line ? m[g.line].str() : std::string();
                bool misread = s.line == 0 && !given.empty() && given != "0";
                const FileDoubt doubt = file_doubt(m, g.file, mk);
                unsure_directory = doubt == FileDoubt::Directory;
                if (doubt == FileDoubt::Name) {
                    s.line = 0;
                    misread = true;
                }
                if (unsure_group(m, g.line, mk)) {
                    s.line = 0;
                    misread = true;
                }
                const bool mangled = s.line > 0 && mangled_extension(s.file);
                misread = misread || mangled;
                if (!stack_ended && s.line > 0 && !mangled) {
                    // A frame is the stack's once; a new stack (a stack printed again after
                    // its exception, as Mono does, or a cause's) holds the frames it shows,
                    // also those an earlier stack had.
                    const bool newer_exception =
                        exceptions_outside_frames > exceptions_at_last_frame;
                    if (new_traceback || (format->innermost_first && newer_exception)) {
                        f.frames.clear();
                        unsure_directories.clear();
                        stack_frames.clear();
                    }
                    new_traceback = false;
                    exceptions_at_last_frame = exceptions_outside_frames;
                    if (!stack_frames.insert(s.file + ":" + std::to_string(s.line)).second)
                        break;
                    s.library = is_library_frame(s);
                    f.innermost_first = format->innermost_first;
                    if (!format->innermost_first) {
                        f.innermost_unreadable = false;
                    } else if (f.frames.empty()) {
                        f.innermost_unreadable =
                            misread_since_kept.seen &&
                            misread_since_kept.exceptions == exceptions_outside_frames;
                        f.innermost_unreadable_library =
                            f.innermost_unreadable && misread_since_kept.library;
                    }
                    misread_since_kept = {};
                    f.frames.push_back(std::move(s));
                    unsure_directories.push_back(unsure_directory);
                } else if (!stack_ended && misread && once("unreadable frame " + text)) {
                    // Not a frame without a line number (Mono's "in <hash>:0"): one misread.
                    const bool library = is_library_frame(s);
                    if (!misread_since_kept.seen)
                        misread_since_kept = {true, exceptions_outside_frames, library};
                    if (!format->innermost_first && !f.frames.empty()) {
                        f.innermost_unreadable = true;
                        f.innermost_unreadable_library = library;
                    }
                }
                break;
            }
            case Shape::stack_start:
                if (!f.frames.empty() && exceptions_outside_frames == exceptions_at_last_frame) {
                    if (once("stack start " + text))
                        stack_ended = true;
                    break;
                }
                f.innermost_first = format->innermost_first;
                break;
            case Shape::panic_at:
            case Shape::panic: {
                ExceptionFinding e{g.name ? group(m, g.name) : "panic",
                                   g.message ? sure_group(m, g.message, mk) : std::string(),
                                   line.first_seen, close_ocr_gaps(group(m, g.file)),
                                   number(m, g.line)};
                if (e.line == 0 || unsure_group(m, g.file, mk) || unsure_group(m, g.line, mk)) {
                    e.file.clear();
                    e.line = 0;
                }
                if (once("panic " + text)) {
                    ++exceptions_outside_frames;
                    stack_ended = false;
                    f.exceptions.push_back(std::move(e));
                    f.exceptions.back().order = li;
                    if (format->shape == Shape::panic_at && f.exceptions.back().message.empty())
                        waiting_panic = f.exceptions.size() - 1;
                }
                break;
            }
            case Shape::diagnostic: {
                DiagnosticFinding d;
                d.format = format->name;
                d.severity = g.severity ? severity_word(m[g.severity].str()) : Severity::error;
                d.line = number(m, g.line);
                d.file = d.line > 0 ? group(m, g.file) : std::string();
                // A directory not read surely leaves the file alone.
                const FileDoubt doubt = file_doubt(m, g.file, mk);
                if (doubt == FileDoubt::Directory && !d.file.empty())
                    d.file = d.file.substr(d.file.find_last_of("/\\") + 1);
                if (mangled_extension(d.file) || doubt == FileDoubt::Name ||
                    unsure_group(m, g.line, mk)) {
                    d.file.clear();
                    d.line = 0;
                }
                d.column = d.line > 0 && !unsure_group(m, g.column, mk) ? number(m, g.column) : 0;
                d.code = unsure_group(m, g.code, mk) ? std::string() : group(m, g.code);
                d.message = without_mangled_places(sure_group(m, g.message, mk));
                d.time = line.first_seen;
                d.order = li;
                if (once("diagnostic " + text)) {
                    f.diagnostics.push_back(std::move(d));
                    last_diagnostic = f.diagnostics.size() - 1;
                }
                break;
            }
            case Shape::place_of_last:
                if (last_diagnostic < f.diagnostics.size() &&
                    f.diagnostics[last_diagnostic].file.empty() && number(m, g.line) > 0 &&
                    (!format->place_of ||
                     f.diagnostics[last_diagnostic].format == format->place_of)) {
                    DiagnosticFinding& d = f.diagnostics[last_diagnostic];
                    if (unsure_group(m, g.file, mk) || unsure_group(m, g.line, mk))
                        break;
                    d.file = group(m, g.file);
                    d.line = number(m, g.line);
                    d.column = unsure_group(m, g.column, mk) ? 0 : number(m, g.column);
                }
                break;
            case Shape::http_client:
                // Checked as a status line: the phrase decides over a misread code.
                for (HttpFinding& h :
                     find_http_statuses("HTTP " + m[g.code].str() + " " +
                                        (g.message ? m[g.message].str() : std::string()))) {
                    h.time = line.first_seen;
                    h.as_read = trim(m[0].str());
                    if (once("http " + std::to_string(h.code)))
                        f.http.push_back(std::move(h));
                }
                break;
            }
        }
        // A compiler's message names types, not a raised exception ("unreported exception
        // IOException", "cannot find name 'ValidationError'"); so does a frame, its class's
        // ("at sun.nio.fs.UnixException.translateToIOException(...)", "at new ParseError").
        const bool about_code =
            format && (format->shape == Shape::diagnostic ||
                       format->shape == Shape::place_of_last || format->shape == Shape::frame);
        if (!about_code && std::regex_search(whole, m, exception) && m[1].str() != "Traceback" &&
            !unsure_group(m, 1, whole_marks)) {
            const std::string message = without_mangled_places(sure_group(m, 2, whole_marks));
            // A log line's place right before the exception's name is where it was raised
            // ("ERROR [worker] worker.py:88 ConnectionRefusedError: ..."); small text may read
            // a gap after its dot ("worker. py:88"), taken only before a source file's extension.
            static const std::regex place_before(
                R"(([\w.~/\\-]+\.)( ?)([A-Za-z]+):([0-9]+):?\s*$)");
            const std::string before = whole.substr(0, static_cast<std::size_t>(m.position(1)));
            std::smatch p;
            std::string file;
            int at = 0;
            if (std::regex_search(before, p, place_before) &&
                (p[2].length() == 0 || source_extension(p[3].str())) &&
                !mangled_extension(p[1].str() + p[3].str()) && !unsure_group(p, 1, whole_marks) &&
                !unsure_group(p, 3, whole_marks) && !unsure_group(p, 4, whole_marks)) {
                file = p[1].str() + p[3].str();
                at = number(p, 4);
            }
            if (at == 0)
                if (const std::optional<std::pair<std::string, int>> place =
                        node_error_place(screen, li)) {
                    file = place->first;
                    at = place->second;
                }
            // A test runner names the exception again below it: its place alone ("cart.py:2:
            // AttributeError"), or its message cut short in a summary line ("FAILED ... -
            // AttributeError: 'dict' object has no attrib..."); a part of the line read again
            // elsewhere holds the start of its message. That is the same exception.
            ExceptionFinding* again = nullptr;
            if (!f.exceptions.empty() && f.exceptions.back().name == m[1].str()) {
                ExceptionFinding& last = f.exceptions.back();
                std::string start = message;
                if (start.size() > 3 && start.compare(start.size() - 3, 3, "...") == 0)
                    start.resize(start.size() - 3);
                const bool cut = !start.empty() && start.size() < last.message.size() &&
                                 last.message.compare(0, start.size(), start) == 0;
                if ((message.empty() && at > 0 && last.line == 0) || cut)
                    again = &last;
            }
            if (again) {
                if (at > 0 && again->line == 0) {
                    again->file = file;
                    again->line = at;
                }
            } else if (once("exception " + m[1].str() + ": " + message)) {
                ++exceptions_outside_frames;
                stack_ended = false;
                f.exceptions.push_back(
                    {m[1].str(), message, line.first_seen, at > 0 ? file : std::string(), at, li});
            }
        }
        for (HttpFinding& h : find_http_statuses(text)) {
            h.time = line.first_seen;
            if (once("http " + std::to_string(h.code)))
                f.http.push_back(std::move(h));
        }
        const std::string quoted =
            without_mangled_places(without_unsure_places(whole, whole_marks));
        if (line.red && once("red " + quoted))
            f.red_lines.push_back(quoted);
        else if (!format && reports_failure(whole) && once("error " + quoted))
            f.error_lines.push_back(quoted);
    }
    settle_frame_directories(f.frames);
    for (std::size_t i = 0; i < f.frames.size(); ++i) {
        StackFrame& s = f.frames[i];
        const std::size_t slash = s.file.find_last_of("/\\");
        if (unsure_directories[i] && slash != std::string::npos)
            s.file = s.file.substr(slash + 1);
    }

    // A status and its phrase wrapped onto two lines ("answered 500" / "Internal Server
    // Error."): read each line together with the one right below it.
    for (std::size_t fi = 0; fi < screen.frame_lines.size(); ++fi) {
        const std::vector<int>& present = screen.frame_lines[fi];
        for (std::size_t i = 0; i + 1 < present.size(); ++i) {
            const ScreenLine& a = screen.lines[present[i]];
            const ScreenLine& b = screen.lines[present[i + 1]];
            const bool below = b.box.y >= a.box.y && b.box.y - a.box.bottom() <= a.box.height &&
                               b.box.x < a.box.right() && a.box.x < b.box.right();
            if (!below)
                continue;
            for (HttpFinding& h : find_http_statuses(a.text + " " + b.text)) {
                h.time = b.first_seen;
                if (once("http " + std::to_string(h.code)))
                    f.http.push_back(std::move(h));
            }
        }
    }

    // A dialog: lines that appeared together with a button row right below them.
    for (std::size_t fi = 0; fi < screen.frame_lines.size(); ++fi) {
        const std::vector<int>& present = screen.frame_lines[fi];
        for (int bi : present) {
            const ScreenLine& button = screen.lines[bi];
            if (!is_button_line(button.text))
                continue;
            DialogFinding d;
            d.time = button.first_seen;
            // Its buttons: every button line of the row, read as one line or one each.
            std::vector<const ScreenLine*> row{&button};
            for (int li : present) {
                const ScreenLine& l = screen.lines[li];
                if (li != bi && l.first_seen == button.first_seen && is_button_line(l.text) &&
                    same_row(l.box, button.box))
                    row.push_back(&l);
            }
            // Stable: of two readings at one place, each is the leftmost when its turn comes.
            std::stable_sort(row.begin(), row.end(), [](const ScreenLine* a, const ScreenLine* b) {
                return a->box.x < b->box.x;
            });
            if (row.front() != &button)
                continue; // the row is read from its leftmost button
            Rect buttons = button.box;
            for (const ScreenLine* l : row)
                buttons.width = std::max(buttons.right(), l->box.right()) - buttons.x;
            for (const std::string& labels : once_per_place(row))
                for (std::string& word : words_of(labels))
                    d.buttons.push_back(std::move(word));
            std::vector<const ScreenLine*> text;
            for (int li : present) {
                const ScreenLine& l = screen.lines[li];
                if (l.first_seen != button.first_seen || l.box.y >= buttons.y ||
                    buttons.y - l.box.bottom() > DIALOG_TEXT_ABOVE_BUTTONS ||
                    l.box.right() < buttons.x - DIALOG_TEXT_BESIDE_BUTTONS ||
                    l.box.x > buttons.right() + DIALOG_TEXT_BESIDE_BUTTONS)
                    continue;
                text.push_back(&l);
            }
            for (const std::string& t : once_per_place(text))
                d.text.push_back(without_mangled_places(t));
            if (d.text.empty() || !once("dialog " + d.text.front()))
                continue;
            d.title = d.text.front();
            for (const std::string& t : d.text)
                d.message += (d.message.empty() ? "" : " ") + t;
            f.dialogs.push_back(std::move(d));
        }
    }
    return f;
}

} // namespace korvel::analyzer
