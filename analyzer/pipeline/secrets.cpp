#include "analyzer/pipeline/secrets.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

namespace korvel::analyzer {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// Characters a mask keeps of its secret: at most this many, and at most a quarter of it, so
// that a short password gives little away.
constexpr std::size_t KEPT_CHARACTERS = 4;
// The shortest value after a name such as "password=" that is taken for a secret ("pw: -").
constexpr std::size_t MIN_ASSIGNED = 3;
// The shortest credential after a bare "Bearer": prose says "bearer token".
constexpr std::size_t MIN_BEARER = 8;
// How far back from '=' or ':' a name is read, and how far a URL's user:password part is
// looked for: bounds that keep every scan linear in the text.
constexpr std::size_t NAME_LIMIT = 64;
constexpr std::size_t USERINFO_LIMIT = 256;
// The words between BEGIN and PRIVATE KEY ("RSA ", "OPENSSH ", "ENCRYPTED ").
constexpr std::size_t KEY_TYPE_LIMIT = 32;

// What every mask holds after the characters it keeps.
constexpr std::string_view MASK_MARK = "…[masked";

bool letter(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool digit(unsigned char c) {
    return c >= '0' && c <= '9';
}
bool upper_or_digit(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || digit(c);
}
bool alnum(unsigned char c) {
    return letter(c) || digit(c);
}
bool word_char(unsigned char c) {
    return alnum(c) || c == '_';
}
bool base64url(unsigned char c) {
    return word_char(c) || c == '-';
}
bool alnum_dash(unsigned char c) {
    return alnum(c) || c == '-';
}
bool token68(unsigned char c) {
    return base64url(c) || c == '.' || c == '~' || c == '+' || c == '/' || c == '=';
}
bool name_char(unsigned char c) {
    return word_char(c) || c == '-' || c == '.';
}
bool blank(unsigned char c) {
    return c == ' ' || c == '\t';
}
bool space(unsigned char c) {
    return blank(c) || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool quote(unsigned char c) {
    return c == '"' || c == '\'' || c == '`';
}
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

enum class Shape {
    PREFIXED,      // one of the words, then min_body..max_body body characters, a word of its own
    JWT,           // "eyJ" and base64url (a header of min_body at least), then ".payload.signature"
    PRIVATE_KEY,   // the body after "-----BEGIN … PRIVATE KEY-----" up to its END line, or to the
                   // text's end when the END line is not shown
    BEARER,        // "Bearer <credential>", the credential with digits or mixed case
    AUTHORIZATION, // "Authorization: [scheme] <value>", to the line's end or the closing quote
    URL_PASSWORD,  // the password in "scheme://user:password@host"
    ASSIGNMENT,    // "<name> = <value>", also ':', ":=", "=>" and quotes, where the name (lower
                   // case, without '_', '-', '.') ends in one of the words: DB_PASSWORD, apiKey
};

struct SecretPattern {
    const char* kind; // named in the mask
    Shape shape;
    std::vector<std::string_view> words;
    bool (*body)(unsigned char) = nullptr;
    std::size_t min_body = 0;
    std::size_t max_body = 0;
};

// One row per kind. Where the matches of several rows overlap they become one mask named after
// the first of those rows: the value of GITHUB_TOKEN=ghp_… is a GitHub token.
const std::vector<SecretPattern>& patterns() {
    static const std::vector<SecretPattern> table = {
        {"private key", Shape::PRIVATE_KEY, {"PRIVATE KEY"}},
        {"JWT", Shape::JWT, {"eyJ"}, base64url, 10},
        {"AWS key", Shape::PREFIXED, {"AKIA", "ASIA"}, upper_or_digit, 16, 16},
        {"Google API key", Shape::PREFIXED, {"AIza"}, base64url, 35, 35},
        {"GitHub token",
         Shape::PREFIXED,
         {"ghp_", "gho_", "ghu_", "ghs_", "ghr_", "github_pat_"},
         word_char,
         20,
         255},
        {"GitLab token", Shape::PREFIXED, {"glpat-"}, base64url, 20, 255},
        {"Slack token",
         Shape::PREFIXED,
         {"xoxb-", "xoxp-", "xoxa-", "xoxr-", "xoxs-", "xoxo-", "xoxe-", "xoxe.", "xapp-"},
         alnum_dash,
         10,
         255},
        // Publishable keys (pk_live_…) are public by design, in every page that takes payments.
        {"Stripe key",
         Shape::PREFIXED,
         {"sk_live_", "sk_test_", "rk_live_", "rk_test_"},
         alnum,
         16,
         255},
        {"bearer token", Shape::BEARER, {"bearer"}},
        {"authorization", Shape::AUTHORIZATION, {"authorization"}},
        {"URL password", Shape::URL_PASSWORD, {"://"}},
        {"AWS secret key", Shape::ASSIGNMENT, {"secretaccesskey"}},
        {"password", Shape::ASSIGNMENT, {"password", "passwd", "passphrase"}},
        {"secret", Shape::ASSIGNMENT, {"secret", "secretkey", "privatekey"}},
        {"token", Shape::ASSIGNMENT, {"token"}},
        {"API key", Shape::ASSIGNMENT, {"apikey"}},
    };
    return table;
}

struct Match {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t row = 0;
};

struct Text {
    std::string_view text;
    std::string_view lower; // the same text with ASCII letters in lower case
    std::size_t size() const { return text.size(); }
    unsigned char operator[](std::size_t i) const { return static_cast<unsigned char>(text[i]); }
};

// Where a value that starts at `from` ends: the first character the predicate stops at, or
// the text's end. A value turned down must not hide a secret that starts inside it
// ("Authorization: $AUTH ... Authorization: <key>"), so candidates overlap; asked again from
// inside the stretch it last scanned, it answers without scanning, which keeps every scan
// linear in the text. Positions asked for only grow.
class ValueEnd {
public:
    template <typename Stop> std::size_t operator()(const Text& t, std::size_t from, Stop stop) {
        if (from < from_ || from > end_) {
            from_ = end_ = from;
            while (end_ < t.size() && !stop(t[end_]))
                ++end_;
        }
        return end_;
    }

private:
    std::size_t from_ = npos;
    std::size_t end_ = npos;
};

// One ValueEnd per character a value ends at: none (a bare value), or its closing quote.
class ValueEnds {
public:
    ValueEnd& closed_by(unsigned char closing) {
        return ends_[closing == '"' ? 1 : closing == '\'' ? 2 : closing == '`' ? 3 : 0];
    }

private:
    ValueEnd ends_[4];
};

bool continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// A mask placed before: the secret's first characters, then the mark. A secret that only
// holds an older mask further on (a private key to the text's end) is still masked.
bool masked_already(std::string_view secret) {
    const std::size_t mark = secret.find(MASK_MARK);
    return mark != npos &&
           static_cast<std::size_t>(std::count_if(secret.begin(), secret.begin() + mark,
                                                  [](char c) { return !continuation(c); })) <=
               KEPT_CHARACTERS;
}

// Adds a match unless it only holds a mask placed before. Says whether it did: a finder looks
// no further inside a match that will be masked, and only then.
bool add(const Text& t, std::vector<Match>& out, Match m) {
    if (masked_already(t.text.substr(m.begin, m.end - m.begin)))
        return false;
    out.push_back(m);
    return true;
}

// A value that hides nothing: a reference or template ($TOKEN, ${X}, <token>, {{ x }}, %(x)s),
// a word for no value, one character repeated (****), punctuation only.
bool hides_nothing(std::string_view v, std::size_t min_size) {
    if (v.empty() || v.size() < min_size)
        return true;
    const char first = v.front();
    if (first == '$' || first == '<' || first == '{' || first == '%')
        return true;
    if (v.find_first_not_of(first) == npos)
        return true;
    if (std::none_of(v.begin(), v.end(), [](unsigned char c) { return alnum(c) || c >= 0x80; }))
        return true;
    if (v.size() <= 9) {
        std::string word(v);
        std::transform(word.begin(), word.end(), word.begin(), lower);
        for (const char* nothing : {"null", "none", "nil", "true", "false", "undefined"})
            if (word == nothing)
                return true;
    }
    return false;
}

// Code rather than a value: "os.environ", "settings.SECRET_KEY" (a dotted name; the caller
// checks for a call or an index after it).
bool dotted_name(std::string_view v) {
    bool part_start = true;
    int dots = 0;
    for (const unsigned char c : v) {
        if (c == '.') {
            if (part_start)
                return false;
            part_start = true;
            ++dots;
        } else if (part_start ? (letter(c) || c == '_') : word_char(c)) {
            part_start = false;
        } else {
            return false;
        }
    }
    return dots > 0 && !part_start;
}

// Whether a mask placed before ends at `pos`: its mark and a kind's name in brackets.
bool mask_ends_at(std::string_view text, std::size_t pos) {
    static const std::vector<std::string> tails = [] {
        std::vector<std::string> out;
        for (const SecretPattern& p : patterns())
            out.push_back(std::string(MASK_MARK) + ' ' + p.kind + ']');
        return out;
    }();
    if (pos == 0 || text[pos - 1] != ']')
        return false;
    return std::any_of(tails.begin(), tails.end(), [&](const std::string& tail) {
        return pos >= tail.size() && text.compare(pos - tail.size(), tail.size(), tail) == 0;
    });
}

void find_prefixed(const Text& t, const SecretPattern& p, std::size_t row,
                   std::vector<Match>& out) {
    // The prefixes in the order they stand in the text, all of them in one pass: a prefix
    // inside a run already looked at is part of that run (in a run too long to be a token,
    // "xoxa-…xapp-…", no part is one either), so each character is looked at once.
    std::vector<std::size_t> next(p.words.size());
    for (std::size_t w = 0; w < p.words.size(); ++w)
        next[w] = t.text.find(p.words[w]);
    std::size_t scanned = 0;
    while (true) {
        std::size_t w = 0;
        for (std::size_t k = 1; k < next.size(); ++k)
            if (next[k] < next[w])
                w = k;
        const std::size_t at = next[w];
        if (at == npos)
            return;
        next[w] = t.text.find(p.words[w], at + 1);
        if (at < scanned || (at > 0 && word_char(t[at - 1])))
            continue;
        const std::size_t body = at + p.words[w].size();
        std::size_t end = body;
        while (end < t.size() && p.body(t[end]))
            ++end;
        scanned = end;
        if (end - body < p.min_body || end - body > p.max_body || (end < t.size() && alnum(t[end])))
            continue;
        // A run that reaches an older mask went on under it: masked, the secret inside a run
        // too long to be a token ("xoxa-…glpat-…") shortened it, and it is still no token.
        if (t.text.compare(end, MASK_MARK.size(), MASK_MARK) == 0)
            continue;
        // So did a run that an older mask ends just before, through the run's own characters:
        // the prefix stood inside a run too long to be a token whose start that mask took
        // ("xapp-glpat-…" masked as a Slack token, the second glpat- further on).
        std::size_t from = at;
        while (from > 0 && p.body(t[from - 1]))
            --from;
        if (mask_ends_at(t.text, from))
            continue;
        add(t, out, {at, end, row});
    }
}

void find_jwts(const Text& t, const SecretPattern& p, std::size_t row, std::vector<Match>& out) {
    const auto run_end = [&](std::size_t i) {
        while (i < t.size() && base64url(t[i]))
            ++i;
        return i;
    };
    for (const std::string_view word : p.words) {
        for (std::size_t at = t.text.find(word); at != npos; at = t.text.find(word, at + 1)) {
            // Only at a run's start: the scans below then cover each character once.
            if (at > 0 && (base64url(t[at - 1]) || t[at - 1] == '.'))
                continue;
            std::size_t end = run_end(at);
            if (end - at < p.min_body)
                continue;
            int parts = 1;
            while (end < t.size() && t[end] == '.') {
                const std::size_t next = run_end(end + 1);
                const std::size_t length = next - end - 1;
                if (length == 0) {
                    parts += parts == 2; // an unsigned token ends with its dot
                    break;
                }
                ++parts;
                end = next;
            }
            if (parts >= 3)
                add(t, out, {at, end, row});
        }
    }
}

// The "-----BEGIN RSA PRIVATE KEY-----" line around the "PRIVATE KEY" at key, led by word
// (BEGIN or END): from its first dash to the end of its last.
std::optional<Match> key_line(const Text& t, std::size_t key, std::string_view word) {
    std::size_t w = key;
    while (w > 0 && key - w <= KEY_TYPE_LIMIT && (upper_or_digit(t[w - 1]) || t[w - 1] == ' '))
        --w;
    const std::string_view lead = t.text.substr(w, key - w);
    if (lead.substr(0, word.size()) != word || lead.size() == word.size() ||
        lead[word.size()] != ' ' || w == 0 || t[w - 1] != '-')
        return std::nullopt;
    while (w > 0 && t[w - 1] == '-')
        --w;
    std::size_t end = key + std::string_view("PRIVATE KEY").size();
    if (t.text.substr(end, 6) == " BLOCK")
        end += 6;
    while (end < t.size() && t[end] == '-')
        ++end;
    return Match{w, end, 0};
}

void find_private_keys(const Text& t, const SecretPattern& p, std::size_t row,
                       std::vector<Match>& out) {
    const std::string_view key = p.words.front();
    std::size_t from = 0;
    while (true) {
        const std::size_t at = t.text.find(key, from);
        if (at == npos)
            return;
        const std::optional<Match> begin = key_line(t, at, "BEGIN");
        if (!begin) {
            from = at + 1;
            continue;
        }
        std::optional<Match> end_line;
        for (std::size_t k = begin->end; !end_line && (k = t.text.find(key, k)) != npos; ++k)
            end_line = key_line(t, k, "END");
        std::size_t body = begin->end;
        while (body < t.size() && space(t[body]))
            ++body;
        std::size_t end = end_line ? end_line->begin : t.size();
        while (end > body && space(t[end - 1]))
            --end;
        if (end > body)
            add(t, out, {body, end, row});
        if (!end_line)
            return; // the rest of the text is the key
        from = end_line->end;
    }
}

void find_bearers(const Text& t, const SecretPattern& p, std::size_t row, std::vector<Match>& out) {
    const std::string_view word = p.words.front();
    for (std::size_t at = t.lower.find(word); at != npos; at = t.lower.find(word, at + 1)) {
        if (at > 0 && alnum(t[at - 1]))
            continue;
        std::size_t begin = at + word.size();
        if (begin >= t.size() || !blank(t[begin]))
            continue;
        while (begin < t.size() && blank(t[begin]))
            ++begin;
        std::size_t run = begin;
        while (run < t.size() && token68(t[run]))
            ++run;
        std::size_t end = run;
        while (end > begin && t[end - 1] == '.') // a sentence's full stop
            --end;
        const std::string_view credential = t.text.substr(begin, end - begin);
        const bool digits = std::any_of(credential.begin(), credential.end(), digit);
        const bool letters = std::any_of(credential.begin(), credential.end(), letter);
        const bool inner_capital =
            credential.size() > 1 &&
            std::any_of(credential.begin() + 1, credential.end(),
                        [](unsigned char c) { return c >= 'A' && c <= 'Z'; });
        const bool small = std::any_of(credential.begin(), credential.end(),
                                       [](unsigned char c) { return c >= 'a' && c <= 'z'; });
        if (credential.size() >= MIN_BEARER &&
            ((digits && letters) || (credential.size() >= 20 && inner_capital && small)) &&
            add(t, out, {begin, end, row})) {
            at = std::max(at, end - 1);
        } else if (run > begin + word.size()) {
            // Turned down ("Bearer auth/Bearer <key>"): another "bearer " can only end this run.
            at = std::max(at, run - word.size() - 1);
        }
    }
}

void find_authorizations(const Text& t, const SecretPattern& p, std::size_t row,
                         std::vector<Match>& out) {
    const std::string_view word = p.words.front();
    ValueEnds value_ends;
    std::size_t trimmed_from = npos;
    std::size_t trimmed = 0;
    for (std::size_t at = t.lower.find(word); at != npos; at = t.lower.find(word, at + 1)) {
        if (at > 0 && alnum(t[at - 1]))
            continue;
        // -H "Authorization: Bearer x": the header ends at the quote that opened it.
        unsigned char closing = at > 0 && quote(t[at - 1]) ? t[at - 1] : 0;
        std::size_t i = at + word.size();
        if (closing && i < t.size() && t[i] == closing) { // "Authorization": "…"
            closing = 0;
            ++i;
        }
        while (i < t.size() && blank(t[i]))
            ++i;
        if (i >= t.size() || (t[i] != ':' && t[i] != '='))
            continue;
        ++i;
        while (i < t.size() && blank(t[i]))
            ++i;
        if (i < t.size() && quote(t[i]))
            closing = t[i++];
        std::size_t end = value_ends.closed_by(closing)(t, i, [closing](unsigned char c) {
            return c == '\n' || c == '\r' || (closing && c == closing);
        });
        const std::size_t stop = end;
        if (trimmed_from != end) {
            trimmed_from = trimmed = end;
            while (trimmed > 0 && blank(t[trimmed - 1]))
                --trimmed;
        }
        end = std::max(i, trimmed);
        // The scheme stays; a word alone ("Authorization: required") hides nothing.
        std::size_t scheme = i;
        while (scheme < end && letter(t[scheme]))
            ++scheme;
        if (scheme == end)
            continue;
        if (scheme > i && blank(t[scheme])) {
            i = scheme;
            while (i < end && blank(t[i]))
                ++i;
        }
        if (!hides_nothing(t.text.substr(i, end - i), 1) && add(t, out, {i, end, row}))
            at = std::max(at, stop - 1);
    }
}

void find_url_passwords(const Text& t, const SecretPattern& p, std::size_t row,
                        std::vector<Match>& out) {
    const std::string_view word = p.words.front();
    for (std::size_t at = t.text.find(word); at != npos; at = t.text.find(word, at + 1)) {
        if (at == 0 || !alnum(t[at - 1]))
            continue;
        const std::size_t user = at + word.size();
        std::size_t colon = npos;
        std::size_t end = user;
        for (; end < t.size() && end - user < USERINFO_LIMIT; ++end) {
            const unsigned char c = t[end];
            if (c == '@' || c == '/' || c == '?' || c == '#' || c == '<' || c == '>' || space(c) ||
                quote(c))
                break;
            if (c == ':' && colon == npos)
                colon = end;
        }
        if (end >= t.size() || t[end] != '@' || colon == npos)
            continue;
        if (!hides_nothing(t.text.substr(colon + 1, end - colon - 1), 1))
            add(t, out, {colon + 1, end, row});
    }
}

// Whether the name in [begin, end), in lower case and without '_', '-' and '.', ends in word.
bool name_ends_in(const Text& t, std::size_t begin, std::size_t end, std::string_view word) {
    std::size_t w = word.size();
    for (std::size_t k = end; k > begin && w > 0; --k)
        if (alnum(t[k - 1]) && t.lower[k - 1] != word[--w])
            return false;
    return w == 0;
}

bool value_stop(unsigned char c) {
    return space(c) || quote(c) || c == ';' || c == '&' || c == ',' || c == '(' || c == ')' ||
           c == '[' || c == ']' || c == '{' || c == '}' || c == '<' || c == '>';
}

void find_assignments(const Text& t, const SecretPattern& p, std::size_t row,
                      std::vector<Match>& out) {
    const auto separator = [&](std::size_t from) {
        while (from < t.size() && t[from] != '=' && t[from] != ':')
            ++from;
        return from < t.size() ? from : npos;
    };
    ValueEnds value_ends;
    std::size_t next = 0;
    for (std::size_t at = separator(next); at != npos; at = separator(next)) {
        next = at + 1;
        const unsigned char before = at > 0 ? t[at - 1] : 0;
        const unsigned char after = at + 1 < t.size() ? t[at + 1] : 0;
        std::size_t i = at + 1;
        if (t[at] == '=') {
            // Comparisons (==, !=, <=, >=) and the second half of :=.
            if (after == '=' || before == '=' || before == '!' || before == '<' || before == '>' ||
                before == ':')
                continue;
            if (after == '>')
                ++i;
        } else {
            if (after == ':' || before == ':') // std::string, crate::path
                continue;
            if (after == '=')
                ++i;
        }

        std::size_t name_end = at;
        while (name_end > 0 && at - name_end < NAME_LIMIT && blank(t[name_end - 1]))
            --name_end;
        if (name_end > 0 && quote(t[name_end - 1]))
            --name_end;
        // Only the name's end counts: a longer run of name characters is looked at no further.
        std::size_t name = name_end;
        while (name > 0 && name_end - name < NAME_LIMIT && name_char(t[name - 1]))
            --name;
        if (name == name_end)
            continue;
        const bool named = std::any_of(p.words.begin(), p.words.end(), [&](std::string_view w) {
            return name_ends_in(t, name, name_end, w);
        });
        if (!named)
            continue;

        while (i < t.size() && blank(t[i]))
            ++i;
        std::size_t begin = i;
        std::size_t end = i;
        if (i < t.size() && quote(t[i])) {
            const unsigned char closing = t[i];
            begin = i + 1;
            end = value_ends.closed_by(closing)(
                t, begin, [closing](unsigned char c) { return c == closing || c == '\n'; });
        } else {
            end = value_ends.closed_by(0)(t, begin, value_stop);
            // password = getpass.getpass(), token = os.environ["TOKEN"]: code, not a value.
            const bool code = (end < t.size() && (t[end] == '(' || t[end] == '[')) ||
                              dotted_name(t.text.substr(begin, end - begin));
            if (code)
                continue;
        }
        // A value turned down is looked into further: "PASSWORD=$PW:API_TOKEN=<key>".
        const std::string_view value = t.text.substr(begin, end - begin);
        if (hides_nothing(value, MIN_ASSIGNED) || value == t.text.substr(name, name_end - name) ||
            !add(t, out, {begin, end, row}))
            continue;
        next = std::max(next, end);
    }
}

void find(const Text& t, std::size_t row, std::vector<Match>& out) {
    const SecretPattern& p = patterns()[row];
    switch (p.shape) {
    case Shape::PREFIXED:
        return find_prefixed(t, p, row, out);
    case Shape::JWT:
        return find_jwts(t, p, row, out);
    case Shape::PRIVATE_KEY:
        return find_private_keys(t, p, row, out);
    case Shape::BEARER:
        return find_bearers(t, p, row, out);
    case Shape::AUTHORIZATION:
        return find_authorizations(t, p, row, out);
    case Shape::URL_PASSWORD:
        return find_url_passwords(t, p, row, out);
    case Shape::ASSIGNMENT:
        return find_assignments(t, p, row, out);
    }
}

// How many bytes of a secret its mask keeps: its first characters (whole UTF-8 sequences).
std::size_t kept_bytes(std::string_view secret) {
    const std::size_t characters = static_cast<std::size_t>(
        std::count_if(secret.begin(), secret.end(), [](char c) { return !continuation(c); }));
    std::size_t keep = std::min(KEPT_CHARACTERS, characters / 4);
    std::size_t end = 0;
    for (; keep > 0 && end < secret.size(); --keep) {
        ++end;
        while (end < secret.size() && continuation(secret[end]))
            ++end;
    }
    return end;
}

std::string mask_of(std::string_view secret, std::size_t kept, const char* kind) {
    std::string mask(secret.substr(0, kept));
    mask += MASK_MARK;
    mask += ' ';
    mask += kind;
    mask += ']';
    return mask;
}

} // namespace

std::size_t mask_secrets(std::string& text) {
    if (text.empty())
        return 0;
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), lower);
    const Text t{text, lowered};

    std::vector<Match> found;
    for (std::size_t row = 0; row < patterns().size(); ++row)
        find(t, row, found);
    if (found.empty())
        return 0;
    std::sort(found.begin(), found.end(), [](const Match& a, const Match& b) {
        return a.begin != b.begin ? a.begin < b.begin : a.row < b.row;
    });
    // Overlapping matches become one mask, which keeps no more of any of them than that one's
    // own mask would: "Authorization: =abc" must not keep a short password's whole value.
    struct Mask {
        Match match;
        std::size_t kept_end = 0;
    };
    const auto kept_end = [&](const Match& m) {
        return m.begin + kept_bytes(t.text.substr(m.begin, m.end - m.begin));
    };
    std::vector<Mask> masks;
    for (const Match& m : found) {
        if (!masks.empty() && m.begin < masks.back().match.end) {
            Mask& last = masks.back();
            last.match.end = std::max(last.match.end, m.end);
            last.match.row = std::min(last.match.row, m.row);
            last.kept_end = std::min(last.kept_end, kept_end(m));
        } else {
            masks.push_back({m, kept_end(m)});
        }
    }

    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (const Mask& mask : masks) {
        const Match& m = mask.match;
        out.append(text, copied, m.begin - copied);
        out += mask_of(t.text.substr(m.begin, m.end - m.begin), mask.kept_end - m.begin,
                       patterns()[m.row].kind);
        copied = m.end;
    }
    out.append(text, copied, npos);
    text = std::move(out);
    return masks.size();
}

std::size_t mask_secrets(nlohmann::ordered_json& value) {
    if (value.is_string())
        return mask_secrets(value.get_ref<std::string&>());
    std::size_t count = 0;
    if (value.is_object() || value.is_array())
        for (nlohmann::ordered_json& item : value)
            count += mask_secrets(item);
    return count;
}

} // namespace korvel::analyzer
