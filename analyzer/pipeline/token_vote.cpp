#include "analyzer/pipeline/token_vote.h"

#include "analyzer/pipeline/findings.h"
#include "analyzer/pipeline/known_names.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <set>

namespace korvel::analyzer {

namespace {

// The one clean look-alike elsewhere counts as one clean reading here; a number read with a
// letter in it counts a quarter (it is certainly wrong somewhere). Between readings that
// disagree, a reading elsewhere adds half a reading: it decides an even split, not a majority.
constexpr double ELSEWHERE_WEIGHT = 1.0;
constexpr double TIE_SHARE = 0.5;
constexpr double MALFORMED_FACTOR = 0.25;
// A status whose own reason phrase follows it on the line wins over any count of misreads.
constexpr double PHRASE_BONUS = 10.0;
// Longer pairs of lines are not aligned (a line that long is no line of text).
constexpr std::size_t MOST_ALIGNED_CELLS = 400'000;

bool is_digit(char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

bool is_space(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool atom_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '@';
}

bool all_digits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

std::string look_alike_key(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == 'r' && i + 1 < s.size() && s[i + 1] == 'n') {
            out += 'm';
            ++i;
        } else if (s[i] == 'v' && i + 1 < s.size() && s[i + 1] == 'v') {
            out += 'w';
            ++i;
        } else {
            out += look_alike(s[i]);
        }
    }
    return out;
}

// Digits, some of them perhaps read as look-alike letters (S62, 5O0, 447l).
bool number_like(const std::string& s) {
    bool digit = false;
    for (char c : s) {
        if (is_digit(c))
            digit = true;
        else if (!is_digit(look_alike(c)))
            return false;
    }
    return digit;
}

// Where an aligned reading stands at each boundary of the text: boundary i of the text lies
// between b's positions lo[i] and hi[i] (more than one where the reading has extra
// characters there).
struct Alignment {
    std::vector<std::size_t> lo, hi;
};

std::optional<Alignment> align(const std::string& a, const std::string& b) {
    const std::size_t n = a.size();
    const std::size_t m = b.size();
    // Readings of one line differ in a few places: only what lies between their common start
    // and end is aligned.
    std::size_t head = 0;
    while (head < n && head < m && a[head] == b[head])
        ++head;
    std::size_t tail = 0;
    while (tail < n - head && tail < m - head && a[n - 1 - tail] == b[m - 1 - tail])
        ++tail;
    const std::size_t an = n - head - tail;
    const std::size_t bm = m - head - tail;
    if ((an + 1) * (bm + 1) > MOST_ALIGNED_CELLS)
        return std::nullopt;
    Alignment out;
    out.lo.resize(n + 1);
    out.hi.resize(n + 1);
    for (std::size_t i = 0; i <= head; ++i)
        out.lo[i] = out.hi[i] = i;
    for (std::size_t i = n - tail; i <= n; ++i)
        out.lo[i] = out.hi[i] = i - n + m;
    const auto cost = [&](std::size_t i, std::size_t j) {
        const char x = a[head + i - 1];
        const char y = b[head + j - 1];
        return x == y ? 0 : look_alike(x) == look_alike(y) ? 1 : 2;
    };
    // Costs doubled: a look-alike substitution costs half a plain one.
    const std::size_t w = bm + 1;
    std::vector<int> d((an + 1) * w);
    for (std::size_t j = 0; j <= bm; ++j)
        d[j] = static_cast<int>(2 * j);
    for (std::size_t i = 1; i <= an; ++i) {
        d[i * w] = static_cast<int>(2 * i);
        for (std::size_t j = 1; j <= bm; ++j)
            d[i * w + j] = std::min({d[(i - 1) * w + j] + 2, d[i * w + j - 1] + 2,
                                     d[(i - 1) * w + j - 1] + cost(i, j)});
    }
    // The path back from the end; boundary head + i of a spans every b position it meets.
    std::vector<std::size_t> lo(an + 1, bm), hi(an + 1, 0);
    std::size_t i = an;
    std::size_t j = bm;
    for (;;) {
        lo[i] = std::min(lo[i], j);
        hi[i] = std::max(hi[i], j);
        if (i == 0 && j == 0)
            break;
        const int here = d[i * w + j];
        if (i > 0 && j > 0 && here == d[(i - 1) * w + j - 1] + cost(i, j)) {
            --i;
            --j;
        } else if (j > 0 && here == d[i * w + j - 1] + 2) {
            --j;
        } else {
            --i;
        }
    }
    for (std::size_t k = 0; k <= an; ++k) {
        out.lo[head + k] = head + lo[k];
        out.hi[head + k] = head + hi[k];
    }
    return out;
}

// The reading's text standing where [start, end) stands in the voted text.
std::string aligned_part(const std::string& reading, const Alignment& al, std::size_t start,
                         std::size_t end) {
    const std::size_t from = al.lo[start];
    const std::size_t to = std::max(from, al.hi[end]);
    return reading.substr(from, to - from);
}

std::string trim_to_atom(std::string s) {
    while (!s.empty() && !atom_char(s.back()))
        s.pop_back();
    std::size_t k = 0;
    while (k < s.size() && !atom_char(s[k]))
        ++k;
    s.erase(0, k);
    if (!std::all_of(s.begin(), s.end(), atom_char))
        return {}; // not one token there: this reading abstains
    return s;
}

// The path inside a run of non-blank characters: quotes, brackets and punctuation around it
// and a ":line[:column]" after it taken off. Empty span when the run holds no path.
std::pair<std::size_t, std::size_t> path_span(const std::string& text, std::size_t start,
                                              std::size_t end) {
    auto edge = [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x80 || std::string_view("\"'`*([{<,;:.)]}>").find(c) != std::string::npos;
    };
    while (start < end && edge(text[start]))
        ++start;
    for (int pass = 0; pass < 2; ++pass) {
        while (end > start && edge(text[end - 1]))
            --end;
        // ":16" or ":16:5" after a file name.
        std::size_t k = end;
        for (int part = 0; part < 2; ++part) {
            std::size_t digits = k;
            while (digits > start && is_digit(text[digits - 1]))
                --digits;
            if (digits == k || digits == start || text[digits - 1] != ':')
                break;
            k = digits - 1;
        }
        end = k;
    }
    const std::string_view path(text.data() + start, end - start);
    const bool slashed =
        path.find('/') != std::string_view::npos || path.find('\\') != std::string_view::npos;
    if (!slashed || std::none_of(path.begin(), path.end(), atom_char))
        return {0, 0};
    return {start, end};
}

std::string lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The word before position `at`, lower case, without the marks that join it to a value
// ("port=", "line:").
std::string word_before(const std::string& text, std::size_t at) {
    std::size_t end = at;
    while (end > 0 && (is_space(text[end - 1]) || text[end - 1] == '=' || text[end - 1] == ':'))
        --end;
    std::size_t start = end;
    while (start > 0 && atom_char(text[start - 1]))
        --start;
    return lower(text.substr(start, end - start));
}

enum class Rule { none, port, line_number };

// What a token at [start, end) of a line must look like, from what stands before it.
Rule rule_of(const std::string& text, std::size_t start) {
    const std::string word = word_before(text, start);
    if (word == "port")
        return Rule::port;
    if (word == "line")
        return Rule::line_number;
    if (start == 0 || text[start - 1] != ':')
        return Rule::none;
    std::size_t run = start - 1;
    while (run > 0 && !is_space(text[run - 1]) && text[run - 1] != '"' && text[run - 1] != '\'' &&
           text[run - 1] != '(')
        --run;
    const std::string before = text.substr(run, start - 1 - run);
    if (before.empty())
        return Rule::none;
    const std::string host = lower(before);
    const auto dots = std::count(host.begin(), host.end(), '.');
    const bool address = dots == 3 && std::all_of(host.begin(), host.end(),
                                                  [](char c) { return is_digit(c) || c == '.'; });
    if (host.find("://") != std::string::npos || host.ends_with("localhost") || address ||
        host.back() == ']')
        return Rule::port;
    // "orders.py:16": a file name with an extension of letters.
    const auto dot = before.rfind('.');
    if (dot != std::string::npos && dot + 1 < before.size() && before.size() - dot <= 6 &&
        std::all_of(before.begin() + static_cast<long>(dot) + 1, before.end(),
                    [](char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }))
        return Rule::line_number;
    return Rule::none;
}

bool fits(Rule rule, const std::string& form) {
    if (rule == Rule::none)
        return true;
    if (!all_digits(form) || form.front() == '0')
        return false;
    if (rule == Rule::line_number)
        return form.size() <= 7;
    return form.size() <= 5 && std::stol(form) <= 65535;
}

// Whether the reason phrase of the status `form` follows on the line. Phrases that are
// ordinary words (OK, Found, Gone, Created) do not count.
bool phrase_follows(const std::string& form, const std::string& after) {
    if (form.size() != 3 || !all_digits(form))
        return false;
    const std::string phrase = http_reason(std::stoi(form));
    if (phrase.size() < 9 && phrase.find(' ') == std::string::npos)
        return false;
    std::size_t k = 0;
    while (k < after.size() && (is_space(after[k]) || after[k] == ':' || after[k] == '-'))
        ++k;
    if (lower(after.substr(k, phrase.size())) != lower(phrase))
        return false;
    const std::size_t next = k + phrase.size();
    return next == after.size() || !std::isalpha(static_cast<unsigned char>(after[next]));
}

// Whether the token at [start, end) of the line, read as the given forms, is one the record
// may cite: a number, a path, a file or a dotted name, an identifier, a function's name.
bool key_token(const std::string& text, std::size_t start, std::size_t end,
               const std::map<std::string, double>& forms) {
    for (const auto& [form, weight] : forms)
        if (std::any_of(form.begin(), form.end(), [](char c) { return is_digit(c) || c == '_'; }))
            return true;
    const std::string atom = text.substr(start, end - start);
    if (std::any_of(atom.begin() + 1, atom.end(),
                    [](char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; }))
        return true;
    std::size_t run_start = start;
    std::size_t run_end = end;
    while (run_start > 0 && !is_space(text[run_start - 1]))
        --run_start;
    while (run_end < text.size() && !is_space(text[run_end]))
        ++run_end;
    for (std::size_t k = run_start + 1; k + 1 < run_end; ++k)
        if (std::string_view("/\\.:").find(text[k]) != std::string::npos &&
            atom_char(text[k - 1]) && atom_char(text[k + 1]))
            return true;
    if (end < text.size() && text[end] == '(')
        return true;
    static const std::vector<std::string> naming = {"in",       "def", "func", "fn",
                                                    "function", "at",  "class"};
    const std::string word = word_before(text, start);
    return std::find(naming.begin(), naming.end(), word) != naming.end();
}

struct Slot {
    std::size_t line = 0;
    std::size_t start = 0, end = 0; // in the line's voted text
    std::string current;
    std::map<std::string, double> forms; // what each reading read there, weighted
    Rule rule = Rule::none;
    std::string after; // the line's text after it
    bool numeric = false;
    bool firm = false;
    std::string settled;
    bool unsure = false;   // the OCR was not sure of it (ScreenLine::unsure)
    bool doubtful = false; // settled by places elsewhere that the OCR was not sure of
};

// Replaces [start, end) of a line's text and its marks of doubt alike: the new form is as
// unsure as anything it replaces, and unsure throughout where it was decided by readings the
// OCR was not sure of.
void replace_marked(std::string& text, std::vector<bool>& unsure, std::size_t start,
                    std::size_t end, const std::string& form, bool doubtful) {
    const std::size_t size = text.size();
    text.replace(start, end - start, form);
    if (doubtful)
        unsure.resize(size);
    if (unsure.size() < end)
        return;
    const bool doubt = doubtful || any_unsure(unsure, start, end);
    unsure.erase(unsure.begin() + static_cast<long>(start),
                 unsure.begin() + static_cast<long>(end));
    unsure.insert(unsure.begin() + static_cast<long>(start), form.size(), doubt);
}

struct PathRun {
    std::size_t line = 0;
    std::size_t run = 0; // index of the blank-separated run in the line
    std::string current;
    std::vector<std::string> read; // the path as each reading read it
    bool firm = true;
    bool unsure = false; // the OCR was not sure of some of it
};

// Whether `twice` is `once` with one glyph read a second time beside itself or a look-alike,
// before the extension, and not a digit beside a digit.
bool read_twice(const std::string& twice, const std::string& once) {
    if (twice.size() != once.size() + 1)
        return false;
    std::size_t i = 0;
    while (i < once.size() && twice[i] == once[i])
        ++i;
    if (twice.compare(i + 1, std::string::npos, once, i) != 0)
        return false;
    const std::size_t slash = twice.find_last_of("/\\");
    const std::size_t dot = twice.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash) && i > dot)
        return false;
    // The glyph at i, or the one before it, is the one read twice: both stand beside their
    // double.
    auto doubles = [&](std::size_t a, std::size_t b) {
        return b < twice.size() && look_alike(twice[a]) == look_alike(twice[b]) &&
               !(is_digit(twice[a]) && is_digit(twice[b])) && twice[a] != '/' && twice[a] != '\\' &&
               twice[a] != '.';
    };
    return doubles(i, i + 1) || (i > 0 && doubles(i - 1, i));
}

std::vector<std::pair<std::size_t, std::size_t>> runs_of(const std::string& text) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    for (std::size_t k = 0; k < text.size();) {
        if (is_space(text[k])) {
            ++k;
            continue;
        }
        std::size_t end = k;
        while (end < text.size() && !is_space(text[end]))
            ++end;
        out.emplace_back(k, end);
        k = end;
    }
    return out;
}

std::string winner(const Slot& s, const std::map<std::string, double>& extra) {
    std::map<std::string, double> score = s.forms;
    for (const auto& [form, weight] : extra)
        score[form] += weight;
    std::string best = s.current;
    double best_score = 0;
    for (auto& [form, weight] : score) {
        if (!fits(s.rule, form))
            continue;
        if (s.numeric && !all_digits(form))
            weight *= MALFORMED_FACTOR;
        if (phrase_follows(form, s.after))
            weight += PHRASE_BONUS;
        if (weight > best_score || (weight == best_score && form == s.current)) {
            best_score = weight;
            best = form;
        }
    }
    return best;
}

// Two files of one folder whose names differ in one round letter are one file read two ways.
// The one read less often is marked unsure, and both where they are read as often, so that no
// place through a misread name is cited. Legitimate pairs (model and modal) only lose their
// citation.
void doubt_sibling_files(ScreenReading& screen) {
    constexpr std::size_t SHORTEST = 5; // "a.c" and "o.c" are two files
    struct Name {
        std::size_t line, start, end; // the name's bytes in its line
        std::string folder, name, rest;
    };
    std::vector<Name> names;
    for (std::size_t li = 0; li < screen.lines.size(); ++li) {
        const std::string& text = screen.lines[li].text;
        for (const auto& [run_start, run_end] : runs_of(text)) {
            const auto [start, end] = path_span(text, run_start, run_end);
            const std::size_t slash = text.find_last_of("/\\", end == 0 ? 0 : end - 1);
            if (end == 0 || slash == std::string::npos || slash < start)
                continue;
            const std::size_t dot = std::min(text.find('.', slash + 1), end);
            names.push_back({li, slash + 1, dot, text.substr(start, slash + 1 - start),
                             text.substr(slash + 1, dot - slash - 1), text.substr(dot, end - dot)});
        }
    }
    std::map<std::string, std::size_t> readings; // of each whole path
    for (const Name& n : names)
        ++readings[n.folder + n.name + n.rest];
    auto count = [&](const Name& n) { return readings[n.folder + n.name + n.rest]; };
    auto siblings = [](const Name& a, const Name& b) {
        if (a.folder != b.folder || a.rest != b.rest || a.name.size() < SHORTEST ||
            letters_apart(a.name, b.name) != 1)
            return false;
        const auto [x, y] = std::mismatch(a.name.begin(), a.name.end(), b.name.begin());
        return round_letters(*x, *y);
    };
    for (const Name& n : names) {
        const bool misread = std::any_of(names.begin(), names.end(), [&](const Name& other) {
            return siblings(n, other) && count(other) >= count(n);
        });
        if (misread)
            mark_unsure(screen.lines[n.line].unsure, screen.lines[n.line].text.size(), n.start,
                        n.end);
    }
}

} // namespace

char look_alike(char c) {
    switch (c) {
    case 'O':
    case 'o':
    case '6':
    case '8':
    case '@':
    case 'D':
    case 'Q':
    case 'B':
        return '0';
    case 'l':
    case 'I':
    case 'i':
    case '|':
    case '!':
        return '1';
    case 'S':
    case 's':
        return '5';
    case 'Z':
    case 'z':
        return '2';
    case 'g':
    case 'q':
        return '9';
    case 'C':
    case 'V':
    case 'W':
    case 'X':
    case 'K':
    case 'P':
    case 'U':
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    default:
        return c;
    }
}

bool confusable(const std::string& a, const std::string& b) {
    return a != b && look_alike_key(a) == look_alike_key(b);
}

bool round_letters(char a, char b) {
    constexpr std::string_view ROUND = "aceo";
    return a != b && ROUND.find(a) != std::string_view::npos &&
           ROUND.find(b) != std::string_view::npos;
}

std::size_t letters_apart(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return std::string_view::npos;
    std::size_t differ = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        differ += a[i] != b[i] ? 1 : 0;
    return differ;
}

std::size_t settle_tokens(ScreenReading& screen) {
    std::vector<std::string> before;
    for (const ScreenLine& line : screen.lines)
        before.push_back(line.text);
    std::vector<Slot> slots;
    std::vector<PathRun> paths;
    for (std::size_t li = 0; li < screen.lines.size(); ++li) {
        const ScreenLine& line = screen.lines[li];
        const std::string& text = line.text;
        // Each distinct reading aligned once, with the weight of every frame that read it.
        std::vector<Reading> readings;
        std::vector<double> weights;
        for (const Reading& r : line.readings) {
            std::size_t k = 0;
            while (k < readings.size() && readings[k].text != r.text)
                ++k;
            if (k == readings.size()) {
                readings.push_back(r);
                weights.push_back(0);
            }
            weights[k] += (r.confidence + 1.0) / 101.0;
        }
        if (readings.empty()) {
            readings.push_back({text, line.confidence, line.unsure});
            weights.push_back((line.confidence + 1.0) / 101.0);
        }
        std::vector<std::optional<Alignment>> aligned;
        for (const Reading& r : readings)
            aligned.push_back(align(text, r.text));

        const std::size_t first_slot = slots.size();
        for (std::size_t k = 0; k < text.size();) {
            if (!atom_char(text[k])) {
                ++k;
                continue;
            }
            std::size_t end = k;
            while (end < text.size() && atom_char(text[end]))
                ++end;
            Slot s;
            s.line = li;
            s.start = k;
            s.end = end;
            s.current = text.substr(k, end - k);
            for (std::size_t ri = 0; ri < readings.size(); ++ri) {
                if (!aligned[ri])
                    continue;
                const std::string form =
                    trim_to_atom(aligned_part(readings[ri].text, *aligned[ri], k, end));
                if (!form.empty())
                    s.forms[form] += weights[ri];
            }
            k = end;
            if (!key_token(text, s.start, s.end, s.forms))
                continue;
            s.rule = rule_of(text, s.start);
            s.after = text.substr(s.end);
            for (const auto& [form, weight] : s.forms)
                s.numeric = s.numeric || all_digits(form);
            s.numeric = s.numeric || number_like(s.current);
            s.unsure = any_unsure(line.unsure, s.start, s.end);
            s.firm = s.forms.size() == 1 && s.forms.begin()->first == s.current &&
                     fits(s.rule, s.current) && (!number_like(s.current) || all_digits(s.current));
            s.settled = winner(s, {});
            slots.push_back(std::move(s));
        }

        const auto runs = runs_of(text);
        for (std::size_t ri = 0; ri < runs.size(); ++ri) {
            const auto [start, end] = path_span(text, runs[ri].first, runs[ri].second);
            if (start == end)
                continue;
            PathRun p;
            p.line = li;
            p.run = ri;
            p.current = text.substr(start, end - start);
            p.unsure = any_unsure(line.unsure, start, end);
            for (std::size_t si = first_slot; si < slots.size(); ++si)
                if (slots[si].start >= start && slots[si].end <= end)
                    p.firm = p.firm && slots[si].firm;
            for (std::size_t k = 0; k < readings.size(); ++k) {
                if (!aligned[k])
                    continue;
                const std::string part = aligned_part(readings[k].text, *aligned[k], start, end);
                const auto [ps, pe] = path_span(part, 0, part.size());
                if (ps != pe && std::none_of(part.begin(), part.end(), is_space))
                    p.read.push_back(part.substr(ps, pe - ps));
            }
            paths.push_back(std::move(p));
        }
    }

    // The other places on screen. A number that every frame read with a letter in it takes the
    // one look-alike the screen shows cleanly elsewhere (none where several would do: a log's
    // numbers in sequence look alike); frames that split evenly are decided by the reading the
    // screen shows cleanly elsewhere. Nothing else changes a token from elsewhere.
    std::map<std::string, std::set<std::string>> firm_by_key;
    std::set<std::string> firm_forms;
    std::set<std::string> surely_read; // firm forms read surely at some place
    for (const Slot& s : slots)
        if (s.firm && s.current.size() >= 3) {
            firm_by_key[look_alike_key(s.current)].insert(s.current);
            firm_forms.insert(s.current);
            if (!s.unsure)
                surely_read.insert(s.current);
        }
    for (Slot& s : slots) {
        if (s.firm || s.forms.empty())
            continue;
        std::map<std::string, double> elsewhere;
        const bool misread =
            s.numeric && std::none_of(s.forms.begin(), s.forms.end(),
                                      [](const auto& f) { return all_digits(f.first); });
        if (misread) {
            std::set<std::string> alike;
            for (const auto& [form, weight] : s.forms)
                if (const auto it = firm_by_key.find(look_alike_key(form)); it != firm_by_key.end())
                    alike.insert(it->second.begin(), it->second.end());
            if (alike.size() == 1)
                elsewhere[*alike.begin()] = ELSEWHERE_WEIGHT;
        } else {
            double total = 0;
            for (const auto& [form, weight] : s.forms)
                total += weight;
            for (const auto& [form, weight] : s.forms)
                if (firm_forms.count(form))
                    elsewhere[form] = TIE_SHARE * total / static_cast<double>(s.forms.size());
        }
        if (!elsewhere.empty()) {
            const std::string own = s.settled;
            s.settled = winner(s, elsewhere);
            s.doubtful = s.settled != own && !surely_read.count(s.settled);
        }
    }

    std::vector<std::string> texts;
    std::vector<std::vector<bool>> marks;
    for (const ScreenLine& line : screen.lines) {
        texts.push_back(line.text);
        marks.push_back(line.unsure);
    }
    // Right to left within a line, so that earlier spans stay where they were.
    for (auto it = slots.rbegin(); it != slots.rend(); ++it) {
        if (it->settled == it->current)
            continue;
        replace_marked(texts[it->line], marks[it->line], it->start, it->end, it->settled,
                       it->doubtful);
    }

    // A path shown whole elsewhere wins over a look-alike whose frames did not agree.
    std::map<std::string, int> firm_paths;
    std::set<std::string> sure_paths;
    for (const PathRun& p : paths)
        if (p.firm) {
            ++firm_paths[p.current];
            if (!p.unsure)
                sure_paths.insert(p.current);
        }
    // Where a path run stands in its line's text now (empty: nowhere).
    auto span_now = [&](const PathRun& p) -> std::pair<std::size_t, std::size_t> {
        const auto runs = runs_of(texts[p.line]);
        if (p.run >= runs.size())
            return {0, 0};
        return path_span(texts[p.line], runs[p.run].first, runs[p.run].second);
    };
    for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
        if (it->firm)
            continue;
        std::string& text = texts[it->line];
        const auto [start, end] = span_now(*it);
        if (start == end)
            continue;
        const std::string now = text.substr(start, end - start);
        std::string best;
        int best_count = 0;
        bool tie = false;
        for (const auto& [path, count] : firm_paths) {
            // Only a path some frame read here: two files may have look-alike names.
            if (std::find(it->read.begin(), it->read.end(), path) == it->read.end())
                continue;
            if (count > best_count) {
                best = path;
                best_count = count;
                tie = false;
            } else if (count == best_count) {
                tie = true;
            }
        }
        if (best_count == 0 || tie || best == now || firm_paths.count(now))
            continue;
        replace_marked(text, marks[it->line], start, end, best, !sure_paths.count(best));
    }

    // One glyph read twice beside itself or a look-alike ("srcc/cart.ts", "/usr/1lib/" for
    // the "src/cart.ts", "/usr/lib/" the screen shows elsewhere as often or more): a path read
    // so is the other. Not in an extension (foo.c and foo.cc are two files), nor a digit
    // beside a digit (v1 and v11 are two folders).
    for (const PathRun& p : paths) {
        std::string& text = texts[p.line];
        const auto [start, end] = span_now(p);
        if (start == end)
            continue;
        const std::string now = text.substr(start, end - start);
        const auto found = firm_paths.find(now);
        const int now_count = found == firm_paths.end() ? 0 : found->second;
        std::string once;
        bool several = false;
        for (const auto& [path, count] : firm_paths)
            if (count >= now_count && read_twice(now, path)) {
                several = !once.empty();
                once = path;
            }
        if (once.empty() || several)
            continue;
        replace_marked(text, marks[p.line], start, end, once, !sure_paths.count(once));
    }

    // A period read as a comma ("src/cart,ts:10:39" where the screen shows "src/cart.ts"
    // elsewhere): no file's name holds a comma before letters.
    for (const PathRun& p : paths) {
        std::string& text = texts[p.line];
        const auto [start, end] = span_now(p);
        const std::string now = text.substr(start, end - start);
        std::string dotted = now;
        for (std::size_t k = 1; k + 1 < dotted.size(); ++k)
            if (dotted[k] == ',' && atom_char(dotted[k - 1]) &&
                std::isalpha(static_cast<unsigned char>(dotted[k + 1])))
                dotted[k] = '.';
        if (dotted != now && firm_paths.count(dotted))
            replace_marked(text, marks[p.line], start, end, dotted, !sure_paths.count(dotted));
    }

    for (std::size_t li = 0; li < screen.lines.size(); ++li) {
        screen.lines[li].text = std::move(texts[li]);
        screen.lines[li].unsure = std::move(marks[li]);
    }
    settle_known_names(screen);
    doubt_known_folders(screen);
    doubt_sibling_files(screen);
    // Counted by line: a path taken whole may undo what the vote of one of its parts did.
    std::size_t changed = 0;
    for (std::size_t li = 0; li < screen.lines.size(); ++li)
        changed += before[li] != screen.lines[li].text ? 1 : 0;
    return changed;
}

} // namespace korvel::analyzer
