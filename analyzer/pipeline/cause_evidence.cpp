/*
 * Looks on the screen for a value or key that could explain an exception, and words it as a
 * sentence with a confidence. A KeyError goes to a search for keys spelt nearly alike. For other
 * exceptions, the name and message give the values worth looking for, a table of patterns finds
 * them in the lines seen up to the error, and a second pass over the lines checks whether other
 * text uses the same name. One candidate survives, and an empty result means that nothing fitted.
 */
#include "analyzer/pipeline/cause_evidence.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <regex>
#include <vector>

namespace korvel::analyzer {

namespace {

// What a screen line can show and an exception can call for; the two are matched by this value.
// none stands for None, null, nil and undefined alike.
enum class Value { empty, zero, none };

const char* value_text(Value v) {
    return v == Value::empty ? "an empty list" : v == Value::zero ? "a zero" : "a missing value";
}

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// Drops the qualifier, so "java.lang.NullPointerException" compares as "NullPointerException" and
// "self.orders" is looked up as "orders". A name without a dot comes back whole.
std::string last_part(const std::string& name) {
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(dot + 1);
}

// The values that would explain an exception, from its name and message.
std::vector<Value> explaining(const ExceptionFinding& e) {
    // Several values may come out, and their order carries no meaning: the caller only tests
    // membership, and the pattern table's order decides which is tried first.
    const std::string name = last_part(e.name);
    const std::string& m = e.message;
    std::vector<Value> out;
    if (name == "ZeroDivisionError" || name == "ArithmeticException" ||
        (name == "panic" && contains(m, "divide by zero"))) {
        out.push_back(Value::empty); // a mean over an empty list divides by its length
        out.push_back(Value::zero);
    }
    if (name == "IndexError" || name == "StatisticsError" || name == "StopIteration" ||
        name == "NoSuchElementException" || name == "IndexOutOfBoundsException" ||
        name == "ArrayIndexOutOfBoundsException" ||
        (name == "ValueError" && contains(m, "empty")) ||
        (name == "panic" && (contains(m, "index out of") || contains(m, "empty"))))
        out.push_back(Value::empty);
    // The message has to settle it for AttributeError and TypeError, which have many other causes;
    // NullPointerException says enough by its name.
    if (((name == "AttributeError" || name == "TypeError") && contains(m, "NoneType")) ||
        name == "NullPointerException" ||
        (name == "TypeError" && (contains(m, "of undefined") || contains(m, "of null"))))
        out.push_back(Value::none);
    // Empty for an exception that none of the tests know, which ends the search before a line is
    // read.
    return out;
}

// One way a line can show a value. name_group is the capture group holding the value's name, so it
// must follow the groups when a regex is edited: the quote before a name is group 1, the name
// group 2.
struct Pattern {
    Value value;
    std::regex regex;
    int name_group; // 0: the line names no value
};

const std::vector<Pattern>& patterns() {
    // Compiled once, on first use, since building a std::regex is costly. Order matters: a line is
    // settled by the first wanted pattern that holds.
    static const std::vector<Pattern> table = [] {
        std::vector<Pattern> p;
        // orders = []   "orders": []   orders: []   (a source file, a JSON file, a debug print)
        p.push_back({Value::empty,
                     std::regex(R"re((?:^|[^\w\]])(["']?)([A-Za-z_][\w.]*)\1\s*[:=]\s*\[\s*\])re"),
                     2});
        // A bare [] on its line: a program printed an empty list.
        p.push_back({Value::empty, std::regex(R"(^\s*\[\s*\]\s*$)"), 0});
        // loaded 0 orders
        p.push_back(
            {Value::empty,
             std::regex(
                 R"(\b(?:found|loaded|read|got|fetched|returned|received)\s+0\s+([A-Za-z_]\w*))",
                 std::regex::icase),
             1});
        // The lookahead refuses numbers that only start with a zero: "total = 0" and "total =
        // 0.00" match, "rate = 0.5" and "mask = 0x1F" do not.
        p.push_back(
            {Value::zero,
             std::regex(
                 R"re((?:^|[^\w\]])(["']?)([A-Za-z_][\w.]*)\1\s*[:=]\s*0(?:\.0+)?(?![\w.]))re"),
             2});
        p.push_back(
            {Value::none,
             std::regex(
                 R"re((?:^|[^\w\]])(["']?)([A-Za-z_][\w.]*)\1\s*[:=]\s*(?:None|null|nil|undefined)\b)re"),
             2});
        return p;
    }();
    return table;
}

// Finds the word standing alone, trying each occurrence: in "reorders = orders[0]" the first
// "orders" fails on the letter before it and the second counts. The word must not be empty, which
// the caller checks.
bool has_word(const std::string& text, const std::string& word) {
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        const auto word_char = [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
        };
        const bool left = at == 0 || !word_char(text[at - 1]);
        const std::size_t end = at + word.size();
        const bool right = end >= text.size() || !word_char(text[end]);
        if (left && right)
            return true;
    }
    return false;
}

std::string mmss(double t) {
    char buf[16];
    // Rounds to the nearest second before splitting, so 59.6 gives "1:00" and not "0:60"; negative
    // times become 0.
    const int s = std::max(0, static_cast<int>(t + 0.5));
    std::snprintf(buf, sizeof buf, "%d:%02d", s / 60, s % 60);
    return buf;
}

// A key spelt another way: the same letters once case, '_' and '-' are set aside.
std::string key_letters(const std::string& key) {
    std::string out;
    for (char c : key)
        if (c != '_' && c != '-')
            out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A KeyError whose key the data on screen spells another way ("customerId" for
// "customer_id"): the data shown before the error, with that key in it.
std::optional<CauseEvidence> misspelt_key(const ScreenReading& screen,
                                          const ExceptionFinding& exception) {
    // The message of a KeyError is the key as Python prints it, quotes included; they are stripped
    // to compare bare keys.
    std::string missing = exception.message;
    while (!missing.empty() && (missing.front() == '\'' || missing.front() == '"'))
        missing.erase(missing.begin());
    while (!missing.empty() && (missing.back() == '\'' || missing.back() == '"'))
        missing.pop_back();
    // With fewer than three letters, such as "id", a match would say too little.
    if (missing.empty() || key_letters(missing).size() < 3)
        return std::nullopt;
    static const std::regex key(R"re(["']([A-Za-z_][\w-]*)["']\s*:)re");
    std::optional<CauseEvidence> best;
    for (const ScreenLine& line : screen.lines) {
        if (line.first_seen > exception.time)
            continue;
        for (auto it = std::sregex_iterator(line.text.begin(), line.text.end(), key);
             it != std::sregex_iterator(); ++it) {
            const std::string found = (*it)[1].str();
            // The exact key is no misspelling, so the search moves on to the next key in the line.
            if (found == missing || key_letters(found) != key_letters(missing))
                continue;
            // The latest line wins, and on equal times the one further on in the list, as nearest
            // to the error.
            if (!best || line.first_seen >= best->time) {
                const std::string quoted = without_unsure_places(line.text, line.unsure);
                best = CauseEvidence{quoted, found, line.first_seen, true, {}};
                best->sentence = "The screen showed \"" + quoted + "\" at " +
                                 mmss(line.first_seen) +
                                 ", before the error: the data has the key '" + found +
                                 "' where the code asks for '" + missing +
                                 "', the likely cause (confidence: medium; read from the screen, "
                                 "not traced through the program).";
            }
            break;
        }
    }
    return best;
}

} // namespace

std::optional<CauseEvidence> cause_on_screen(const ScreenReading& screen,
                                             const ExceptionFinding& exception) {
    // Returned even when nothing is found: explaining() has no entry for KeyError.
    if (last_part(exception.name) == "KeyError")
        return misspelt_key(screen, exception);
    const std::vector<Value> wanted = explaining(exception);
    if (wanted.empty())
        return std::nullopt;
    std::optional<CauseEvidence> best;
    // Kept beside best, as CauseEvidence has no field for the kind of value the sentence must
    // name.
    Value best_value = Value::empty;
    for (std::size_t li = 0; li < screen.lines.size(); ++li) {
        const ScreenLine& line = screen.lines[li];
        // What led up to the error: on screen no later than the error itself.
        if (line.first_seen > exception.time)
            continue;
        for (const Pattern& p : patterns()) {
            if (std::find(wanted.begin(), wanted.end(), p.value) == wanted.end())
                continue;
            std::smatch m;
            if (!std::regex_search(line.text, m, p.regex))
                continue;
            CauseEvidence e;
            // The patterns search the raw text; only the quotation leaves out what was read with
            // doubt.
            e.line = without_unsure_places(line.text, line.unsure);
            e.time = line.first_seen;
            // A bare [] gives no name, so it can never be linked and stays at low confidence.
            e.name = p.name_group ? last_part(m[p.name_group].str()) : std::string();
            // The failing code on screen uses the name: another line, at the error's time or
            // between the two, that is not itself such a value.
            if (!e.name.empty())
                for (std::size_t oi = 0; oi < screen.lines.size() && !e.linked; ++oi) {
                    const ScreenLine& other = screen.lines[oi];
                    // With "orders = []" seen at 4 s and the error at 5 s, "total / len(orders)"
                    // seen at 5 s links them. A repeat of the same text or another "orders = []"
                    // does not, as neither uses the value. The 0.01 s is slack for times that
                    // differ slightly.
                    e.linked = oi != li && other.first_seen >= line.first_seen &&
                               other.first_seen <= exception.time + 0.01 &&
                               has_word(other.text, e.name) && other.text != line.text &&
                               !std::regex_search(other.text, p.regex);
                }
            // A zero or a None is common text; only one the failing code uses counts.
            if (p.value != Value::empty && !e.linked)
                continue;
            // A link outweighs time: a linked line at 3 s beats an unlinked one at 8 s. Between
            // equals, the later line wins.
            const bool better = !best || (e.linked && !best->linked) ||
                                (e.linked == best->linked && e.time >= best->time);
            if (better) {
                best = std::move(e);
                best_value = p.value;
            }
            // One candidate per line. A zero or None rejected above uses continue instead, so
            // later patterns still get their turn.
            break;
        }
    }
    if (!best)
        return std::nullopt;
    // Worded only now, for the line that won.
    std::string& s = best->sentence;
    s = "The screen showed \"" + best->line + "\" at " + mmss(best->time) + ", before the error";
    if (best->linked)
        s += ", and the code on screen uses " + best->name + ": " + value_text(best_value) +
             " there is the likely cause (confidence: medium; read from the screen, not traced "
             "through the program).";
    else
        s += std::string(": ") + value_text(best_value) +
             " there may be the cause (confidence: low; nothing on screen ties it to the "
             "failing line).";
    return best;
}

} // namespace korvel::analyzer
