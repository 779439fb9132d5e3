#include "analyzer/pipeline/findings.h"

#include <algorithm>
#include <cctype>
#include <regex>
#include <set>
#include <utility>

namespace korvel::analyzer {

namespace {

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
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(std::string s) {
    const auto not_space = [](unsigned char c) { return !std::isspace(c); };
    s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
    s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
    return s;
}

bool starts_with_phrase(const std::string& text, const std::string& phrase) {
    const std::string t = lower(text);
    const std::string p = lower(phrase);
    if (t.compare(0, p.size(), p) != 0)
        return false;
    return t.size() == p.size() || !std::isalpha(static_cast<unsigned char>(t[p.size()]));
}

bool is_button_line(const std::string& text) {
    static const std::set<std::string> buttons = {"ok",    "okay", "cancel",  "close",   "retry",
                                                  "yes",   "no",   "dismiss", "abort",   "ignore",
                                                  "apply", "help", "details", "continue"};
    std::string word;
    int words = 0;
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
            // Short phrases are ordinary words too; they only confirm their own code.
            const std::string p = phrase;
            const bool weak = p == "OK" || p == "Found" || p == "Gone" || p == "Locked" ||
                              p == "Conflict" || p == "Accepted" || p == "Created";
            if (weak && code != read)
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

Findings find_errors(const ScreenReading& screen) {
    // The quotes around the path come out of the OCR as one or two of " ' * in any mix.
    static const std::regex python_frame(
        R"re(File\s*(?:"|'|“|”|\*)*\s*([^",*]+?)\s*(?:"|'|“|”|\*)*\s*,\s*line\s+([0-9]+)(?:\s*,\s*in\s+([A-Za-z_<>][\w<>.]*))?)re",
        std::regex::icase);
    static const std::regex java_frame(R"(\bat\s+([\w.$<>]+)\(([\w.-]+):([0-9]+)\))");
    static const std::regex file_line(
        R"(([A-Za-z0-9_./\\-]+\.(?:py|js|mjs|cjs|ts|tsx|jsx|java|kt|go|rs|rb|php|cs|cpp|cc|cxx|c|h|hpp|swift|scala|dart|lua|pl|ex|exs)):([0-9]+))");
    static const std::regex exception(
        R"(\b((?:[a-z_][\w]*\.)*[A-Z]\w*(?:Error|Exception|Fault|Panic|Interrupt))\b(?:\s*:\s*(.*))?)");

    Findings f;
    std::set<std::string> seen;
    auto once = [&](const std::string& key) { return seen.insert(key).second; };

    for (const ScreenLine& line : screen.lines) {
        const std::string& text = line.text;
        if (text.find("Traceback") != std::string::npos)
            f.traceback = true;
        std::smatch m;
        bool is_frame = false;
        if (std::regex_search(text, m, python_frame)) {
            is_frame = true;
            if (once("frame " + m[1].str() + ":" + m[2].str()))
                f.frames.push_back(
                    {trim(m[1].str()), std::stoi(m[2].str()), m[3].str(), line.first_seen});
        } else if (std::regex_search(text, m, java_frame)) {
            is_frame = true;
            if (once("frame " + m[2].str() + ":" + m[3].str()))
                f.frames.push_back(
                    {m[2].str(), std::stoi(m[3].str()), m[1].str(), line.first_seen});
        } else if (std::regex_search(text, m, file_line)) {
            is_frame = true;
            if (once("frame " + m[1].str() + ":" + m[2].str()))
                f.frames.push_back({m[1].str(), std::stoi(m[2].str()), {}, line.first_seen});
        }
        if (std::regex_search(text, m, exception) && m[1].str() != "Traceback") {
            const std::string message = trim(m[2].str());
            if (once("exception " + m[1].str() + ": " + message))
                f.exceptions.push_back({m[1].str(), message, line.first_seen});
        }
        for (HttpFinding& h : find_http_statuses(text)) {
            h.time = line.first_seen;
            if (once("http " + std::to_string(h.code)))
                f.http.push_back(std::move(h));
        }
        if (line.red && once("red " + text))
            f.red_lines.push_back(text);
        else if (!is_frame && reports_failure(text) && once("error " + text))
            f.error_lines.push_back(text);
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
            for (int li : present) {
                const ScreenLine& l = screen.lines[li];
                if (li == bi || l.first_seen != button.first_seen || l.box.y >= button.box.y ||
                    button.box.y - l.box.bottom() > 200 || l.box.right() < button.box.x - 400 ||
                    l.box.x > button.box.right() + 400)
                    continue;
                d.text.push_back(l.text);
            }
            if (d.text.empty() || !once("dialog " + d.text.front()))
                continue;
            d.title = d.text.front();
            f.dialogs.push_back(std::move(d));
        }
    }
    return f;
}

} // namespace korvel::analyzer
