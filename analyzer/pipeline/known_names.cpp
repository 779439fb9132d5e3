#include "analyzer/pipeline/known_names.h"

#include "analyzer/pipeline/token_vote.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace korvel::analyzer {

namespace {

// What people's programs raise most, by the names their runtimes print. A name read within
// reach of one of these and of no other is that one: small text turns N into W, S into 5,
// O into 0 and drops an l, and an error name read wrongly is a finding invented.
constexpr std::string_view KNOWN[] = {
    // Python's built-in exceptions, then the standard library's and the commonest packages'.
    "ArithmeticError",
    "AssertionError",
    "AttributeError",
    "BlockingIOError",
    "BrokenPipeError",
    "BufferError",
    "ChildProcessError",
    "ConnectionAbortedError",
    "ConnectionError",
    "ConnectionRefusedError",
    "ConnectionResetError",
    "EOFError",
    "FileExistsError",
    "FileNotFoundError",
    "FloatingPointError",
    "ImportError",
    "IndentationError",
    "IndexError",
    "InterruptedError",
    "IsADirectoryError",
    "KeyError",
    "LookupError",
    "MemoryError",
    "ModuleNotFoundError",
    "NameError",
    "NotADirectoryError",
    "NotImplementedError",
    "OSError",
    "OverflowError",
    "PermissionError",
    "ProcessLookupError",
    "RecursionError",
    "ReferenceError",
    "RuntimeError",
    "SyntaxError",
    "SystemError",
    "TabError",
    "TimeoutError",
    "TypeError",
    "UnboundLocalError",
    "UnicodeDecodeError",
    "UnicodeEncodeError",
    "UnicodeError",
    "ValueError",
    "ZeroDivisionError",
    "JSONDecodeError",
    "CalledProcessError",
    "HTTPError",
    "URLError",
    "SSLError",
    "ProgrammingError",
    "OperationalError",
    "IntegrityError",
    "DatabaseError",
    "InterfaceError",
    "ParseError",
    "UnpicklingError",
    "PicklingError",
    "ValidationError",
    "ReadTimeoutError",
    "MaxRetryError",
    "ProtocolError",
    "ClientError",
    // Java's.
    "NullPointerException",
    "IllegalArgumentException",
    "IllegalStateException",
    "IllegalAccessException",
    "IndexOutOfBoundsException",
    "ArrayIndexOutOfBoundsException",
    "StringIndexOutOfBoundsException",
    "ClassCastException",
    "NumberFormatException",
    "ArithmeticException",
    "UnsupportedOperationException",
    "ConcurrentModificationException",
    "NoSuchElementException",
    "ClassNotFoundException",
    "NoSuchMethodException",
    "NoSuchFieldException",
    "InterruptedException",
    "IOException",
    "FileNotFoundException",
    "UncheckedIOException",
    "NoSuchFileException",
    "AccessDeniedException",
    "FileAlreadyExistsException",
    "DirectoryNotEmptyException",
    "SQLException",
    "SSLException", // a letter from SQLException: known, so neither becomes the other
    "SSLHandshakeException",
    "RuntimeException",
    "TimeoutException",
    "ExecutionException",
    "SocketException",
    "ConnectException",
    "UnknownHostException",
    "SocketTimeoutException",
    "MalformedURLException",
    "URISyntaxException",
    "DateTimeParseException",
    "StackOverflowError",
    "OutOfMemoryError",
    "NoClassDefFoundError",
    "ExceptionInInitializerError",
    "UnsatisfiedLinkError",
    "CloneNotSupportedException",
    "InvocationTargetException",
    "SecurityException",
    "EOFException",
    "ZipException",
    "JsonParseException",
    "JsonMappingException",
    "CompletionException",
    "CancellationException",
    "DataIntegrityViolationException",
    "BeanCreationException",
    // JavaScript's.
    "RangeError",
    "URIError",
    "EvalError",
    "AggregateError",
    "AbortError",
    "DOMException",
    "NetworkError",
    "SecurityError",
    "QuotaExceededError",
    "InvalidStateError",
    // C#'s.
    "NullReferenceException",
    "InvalidOperationException",
    "ArgumentException",
    "ArgumentNullException",
    "ArgumentOutOfRangeException",
    "IndexOutOfRangeException",
    "KeyNotFoundException",
    "FormatException",
    "InvalidCastException",
    "NotImplementedException",
    "NotSupportedException",
    "DivideByZeroException",
    "DirectoryNotFoundException",
    "UnauthorizedAccessException",
    "ObjectDisposedException",
    "TaskCanceledException",
    "OperationCanceledException",
    "HttpRequestException",
    "OverflowException",
    "StackOverflowException",
    "OutOfMemoryException",
    "AggregateException",
    "JsonException",
    "SqlException",
    "DbUpdateException",
    "TypeInitializationException",
    "BadImageFormatException",
    "FileLoadException",
    "PlatformNotSupportedException",
    "InvalidDataException",
    "EndOfStreamException",
};

// The packages those names are printed in ("java.lang.NullPointerException"); a package read
// with a letter too many or misread before a known name is that package.
constexpr std::string_view KNOWN_PACKAGES[] = {
    "java.lang",
    "java.io",
    "java.util",
    "java.nio.file",
    "java.net",
    "java.sql",
    "java.time",
    "java.util.concurrent",
    "java.lang.reflect",
    "javax.net.ssl",
    "System.IO",
    "System.Net.Http",
    "System.Text.Json",
    "System.Collections.Generic",
    "json.decoder",
    "requests.exceptions",
    "urllib.error",
    "urllib3.exceptions",
    "http.client",
    "subprocess",
    "sqlite3",
    "concurrent.futures",
    "asyncio.exceptions",
};
constexpr std::size_t SHORTEST_PACKAGE = 6; // shorter reads are too alike to tell

// How far a reading may stand from a name: short names are more alike, so less.
constexpr double SHORT_REACH = 1.0;
constexpr double LONG_REACH = 2.0;
constexpr std::size_t LONG_NAME = 12;
constexpr double LOOK_ALIKE_COST = 0.5;

bool word_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

std::string key_of(std::string_view s) {
    std::string out;
    for (const char c : s)
        out += look_alike(c);
    return out;
}

// Whether a word ends as an error name does: its suffix read rightly, in look-alikes, or with
// one more letter misread after its capital (TypeErrer), the capital itself read rightly.
bool error_shaped(std::string_view word) {
    const std::string key = key_of(word);
    const auto ends = [&](std::string_view suffix) {
        const std::string s = key_of(suffix);
        if (key.size() <= s.size())
            return false;
        const std::size_t at = key.size() - s.size();
        if (key[at] != s[0])
            return false;
        std::size_t misread = 0;
        for (std::size_t i = 1; i < s.size(); ++i)
            misread += key[at + i] != s[i] ? 1 : 0;
        return misread <= 1;
    };
    return ends("Error") || ends("Exception");
}

// Edit distance where a look-alike or a case change costs half.
double distance(std::string_view a, std::string_view b) {
    std::vector<double> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        row[j] = static_cast<double>(j);
    for (std::size_t i = 1; i <= a.size(); ++i) {
        double diagonal = row[0];
        row[0] = static_cast<double>(i);
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const char x = a[i - 1];
            const char y = b[j - 1];
            double swap = 1.0;
            if (x == y)
                swap = 0.0;
            else if (std::tolower(static_cast<unsigned char>(x)) ==
                         std::tolower(static_cast<unsigned char>(y)) ||
                     look_alike(x) == look_alike(y))
                swap = LOOK_ALIKE_COST;
            const double here = std::min({diagonal + swap, row[j - 1] + 1.0, row[j] + 1.0});
            diagonal = row[j];
            row[j] = here;
        }
    }
    return row[b.size()];
}

// The entry of `list` nearest to `read`, how near, and how near the next one is.
struct Nearest {
    std::string_view name;
    double best = std::numeric_limits<double>::max();
    double second = std::numeric_limits<double>::max();
    bool unique_within(double reach) const {
        return !name.empty() && best <= reach && second > best;
    }
};

template <std::size_t N>
Nearest nearest(std::string_view read, const std::string_view (&list)[N], std::size_t widest_gap) {
    Nearest n;
    for (const std::string_view known : list) {
        const std::size_t longer = std::max(known.size(), read.size());
        const std::size_t shorter = std::min(known.size(), read.size());
        if (longer - shorter > widest_gap)
            continue;
        const double d = distance(read, known);
        if (d < n.best) {
            n.second = n.best;
            n.best = d;
            n.name = known;
        } else if (d < n.second) {
            n.second = d;
        }
    }
    return n;
}

// Writes `settled` over text [begin, end); its bytes count as read surely. Marks that stop
// before `end` stop before `begin` too: what followed was sure already.
void settle_span(std::string& text, std::vector<bool>& unsure, std::size_t begin, std::size_t end,
                 std::string_view settled) {
    text.replace(begin, end - begin, settled);
    if (unsure.size() >= end) {
        unsure.erase(unsure.begin() + static_cast<long>(begin),
                     unsure.begin() + static_cast<long>(end));
        unsure.insert(unsure.begin() + static_cast<long>(begin), settled.size(), false);
    } else if (unsure.size() > begin) {
        unsure.resize(begin);
    }
}

// The runtimes' own entry that `read` is, if it is one.
std::optional<std::string_view> known_entry(std::string_view read) {
    const auto* it = std::find(std::begin(KNOWN), std::end(KNOWN), read);
    return it == std::end(KNOWN) ? std::nullopt : std::optional<std::string_view>(*it);
}

} // namespace

std::optional<std::string_view> known_error_name(std::string_view read) {
    if (read.size() < 6 || !error_shaped(read) || known_entry(read))
        return std::nullopt;
    const Nearest n = nearest(read, KNOWN, static_cast<std::size_t>(LONG_REACH));
    if (!n.unique_within(n.name.size() < LONG_NAME ? SHORT_REACH : LONG_REACH))
        return std::nullopt;
    return n.name;
}

namespace {

// Where the package printed before a name that starts at `name`, right after a dot, starts;
// none when there is none or it is a known one.
std::optional<std::size_t> unknown_package_before(const std::string& text, std::size_t name) {
    if (name < 2 || text[name - 1] != '.')
        return std::nullopt;
    const std::size_t dot = name - 1;
    std::size_t start = dot;
    while (start > 0 && (word_char(text[start - 1]) || text[start - 1] == '.'))
        --start;
    const std::string_view read = std::string_view(text).substr(start, dot - start);
    if (read.size() < SHORTEST_PACKAGE ||
        std::find(std::begin(KNOWN_PACKAGES), std::end(KNOWN_PACKAGES), read) !=
            std::end(KNOWN_PACKAGES))
        return std::nullopt;
    return start;
}

// The package printed before a known error name that starts at `name`, right after a dot,
// settled to the one known package within an edit of it. The new end of the package (where
// the dot now stands), or none when it stays as read.
std::optional<std::size_t> settle_package_before(std::string& text, std::vector<bool>& unsure,
                                                 std::size_t name) {
    const std::optional<std::size_t> start = unknown_package_before(text, name);
    if (!start)
        return std::nullopt;
    const std::size_t dot = name - 1;
    const std::string_view read = std::string_view(text).substr(*start, dot - *start);
    const Nearest n = nearest(read, KNOWN_PACKAGES, static_cast<std::size_t>(SHORT_REACH));
    if (!n.unique_within(SHORT_REACH))
        return std::nullopt;
    settle_span(text, unsure, *start, dot, n.name);
    return *start + n.name.size();
}

// The package before an error name at [name, name_end) read within two edits of a standard
// one and not settled to it ("jove.lang.TllegelSteteException"): what was read there is poor,
// so the package is marked unsure, and the name too unless it is a known one. Whether it did.
bool doubt_package_before(const std::string& text, std::vector<bool>& unsure, std::size_t name,
                          std::size_t name_end, bool known_name) {
    const std::optional<std::size_t> start = unknown_package_before(text, name);
    if (!start)
        return false;
    const std::size_t dot = name - 1;
    const std::string_view read = std::string_view(text).substr(*start, dot - *start);
    const Nearest n = nearest(read, KNOWN_PACKAGES, static_cast<std::size_t>(LONG_REACH));
    if (n.name.empty() || n.best > LONG_REACH)
        return false;
    mark_unsure(unsure, text.size(), *start, known_name ? dot : name_end);
    return true;
}

// Folders every system has at its root, and that projects have first in a relative path.
// Not "app": a URL's "/api/" is a letter off it.
constexpr std::string_view ROOT_FOLDERS[] = {
    "bin",  "boot", "dev", "etc",  "home", "lib", "lib32", "lib64", "media", "mnt", "opt",
    "proc", "root", "run", "sbin", "srv",  "sys", "tmp",   "usr",   "var",   "src"};
constexpr std::string_view PROJECT_FOLDERS[] = {"src", "lib",     "test", "tests",
                                                "pkg", "include", "cmd",  "bin"};

// Whether `read` is a letter off exactly one folder of [begin, end) (the same length, one
// letter another), and none of them itself.
bool one_letter_off_one(std::string_view read, const std::string_view* begin,
                        const std::string_view* end) {
    int found = 0;
    for (const std::string_view* known = begin; known != end; ++known) {
        if (*known == read)
            return false;
        found += letters_apart(read, *known) == 1 ? 1 : 0;
    }
    return found == 1;
}

} // namespace

std::size_t doubt_known_folders(ScreenReading& screen) {
    constexpr std::size_t SHORTEST = 3; // "mp/" is no folder to judge
    std::size_t changed = 0;
    for (ScreenLine& line : screen.lines) {
        const std::string& text = line.text;
        bool line_changed = false;
        const auto path_starts_after = [&](std::size_t k) {
            return k == 0 ||
                   std::string_view(" \t\"'`([<=").find(text[k - 1]) != std::string_view::npos;
        };
        for (std::size_t k = 0; k < text.size(); ++k) {
            // A folder glued to a "$" is a variable's value, or an s the OCR read as "$"
            // ("$re/Billing.java" for "src/"): either way no folder a reader can find.
            if (text[k] == '$' && path_starts_after(k)) {
                std::size_t end = k + 1;
                while (end < text.size() &&
                       (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_'))
                    ++end;
                const bool named =
                    end > k + 1 &&
                    !std::isdigit(static_cast<unsigned char>(text[k + 1])); // not "$5/month"
                if (named && end < text.size() && text[end] == '/' &&
                    !any_unsure(line.unsure, k + 1, end)) {
                    mark_unsure(line.unsure, text.size(), k + 1, end);
                    line_changed = true;
                }
                continue;
            }
            // Where a path starts: the line's start or after a blank, quote or bracket.
            if (!path_starts_after(k))
                continue;
            const bool root = text[k] == '/';
            const std::size_t from = root ? k + 1 : k;
            std::size_t end = from;
            while (end < text.size() && std::islower(static_cast<unsigned char>(text[end])))
                ++end;
            if (end - from < SHORTEST || end >= text.size() || text[end] != '/')
                continue;
            const std::string_view folder = std::string_view(text).substr(from, end - from);
            const bool misread =
                root ? one_letter_off_one(folder, std::begin(ROOT_FOLDERS), std::end(ROOT_FOLDERS))
                     : one_letter_off_one(folder, std::begin(PROJECT_FOLDERS),
                                          std::end(PROJECT_FOLDERS));
            if (!misread || any_unsure(line.unsure, from, end))
                continue;
            mark_unsure(line.unsure, text.size(), from, end);
            line_changed = true;
        }
        changed += line_changed ? 1 : 0;
    }
    return changed;
}

namespace {

// Where the word of letters right before the word at `k`, one blank between, starts.
std::optional<std::size_t> word_before(const std::string& text, std::size_t k) {
    if (k < 2 || text[k - 1] != ' ')
        return std::nullopt;
    std::size_t start = k - 1;
    while (start > 0 && std::isalpha(static_cast<unsigned char>(text[start - 1])))
        --start;
    if (start == k - 1 || (start > 0 && word_char(text[start - 1])))
        return std::nullopt;
    return start;
}

} // namespace

std::size_t settle_known_names(ScreenReading& screen) {
    std::size_t changed = 0;
    for (ScreenLine& line : screen.lines) {
        std::string& text = line.text;
        bool line_changed = false;
        for (std::size_t k = 0; k < text.size();) {
            if (!word_char(text[k])) {
                ++k;
                continue;
            }
            std::size_t end = k;
            while (end < text.size() && word_char(text[end]))
                ++end;
            std::string_view word = std::string_view(text).substr(k, end - k);
            // A gap read inside a name ("Connect tonRefusedError"): the word before it and
            // the rest are one name when together they are a known one.
            if (const std::optional<std::size_t> before = word_before(text, k);
                before && error_shaped(word) && !known_entry(word)) {
                const std::string joined = text.substr(*before, k - 1 - *before).append(word);
                std::optional<std::string_view> name = known_entry(joined);
                if (!name)
                    name = known_error_name(joined);
                if (name) {
                    settle_span(text, line.unsure, *before, end, *name);
                    k = *before;
                    end = k + name->size();
                    word = *name;
                    line_changed = true;
                }
            }
            if (const std::optional<std::string_view> name = known_error_name(word)) {
                settle_span(text, line.unsure, k, end, *name);
                word = *name;
                line_changed = true;
            }
            // Settling the package moves the name: its length is taken first.
            const std::size_t length = word.size();
            const bool known = known_entry(word).has_value();
            if (known) {
                if (const std::optional<std::size_t> dot =
                        settle_package_before(text, line.unsure, k)) {
                    k = *dot + 1 + length;
                    line_changed = true;
                    continue;
                }
            }
            if (error_shaped(word))
                doubt_package_before(text, line.unsure, k, k + length, known);
            k += length;
        }
        changed += line_changed ? 1 : 0;
    }
    return changed;
}

} // namespace korvel::analyzer
