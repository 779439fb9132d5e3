/*
 * A recursive descent parser in which one position, _i, moves forward through the text. Each
 * reading method starts at its first character, appends the normalized form to the caller's string
 * and leaves _i just after what it read. A false return travels straight up to run(), which drops
 * the partial output, so nothing is rewound. Strings are decoded to code points first and escaped
 * again by write_text(), which gives different spellings of the same text one form.
 */
#pragma once

// A second, deliberately plain reading of RFC 8259 that the fuzz targets compare the reader
// against. It shares no code with the reader. Besides accepting or refusing, it writes the
// value in the form serialize_compact gives (members in first place with their last value,
// text in ASCII with lower-case \u escapes, numbers exactly as received), and it reports the
// deepest nesting, so that the comparison covers values as well as acceptance.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace reference {

// depth counts open containers at the deepest point: 0 for a plain 7, 1 for [] and 2 for [[1]].
struct Result {
    std::string compact;
    std::size_t depth = 0;
};

class Parser {
public:
    // Holds a view and not a copy, so the text must outlive the parser.
    explicit Parser(std::string_view s) : _s(s) {}

    std::optional<Result> run() {
        if (_s.substr(0, 3) == "\xEF\xBB\xBF") // a leading byte order mark may be ignored
            _i = 3;
        ws();
        std::string out;
        if (!value(out, 0))
            return std::nullopt;
        ws();
        // Anything left after the value and its trailing whitespace refuses the text, as in "1 2".
        if (_i != _s.size())
            return std::nullopt;
        return Result{out, _max_depth};
    }

private:
    std::string_view _s;
    std::size_t _i = 0;
    std::size_t _max_depth = 0;

    // The cast keeps bytes from 0x80 up positive, so -1 can only mean the end of the text. A zero
    // byte is returned as 0 and is not taken for the end.
    int peek() const { return _i < _s.size() ? static_cast<unsigned char>(_s[_i]) : -1; }
    void ws() {
        while (peek() == 0x20 || peek() == 0x09 || peek() == 0x0A || peek() == 0x0D)
            ++_i;
    }

    // depth is the number of containers already open around this value. It is compared on entry to
    // a container, so an empty one counts as well.
    bool value(std::string& out, std::size_t depth) {
        const int c = peek();
        if (c == '{' || c == '[') {
            if (depth + 1 > _max_depth)
                _max_depth = depth + 1;
            if (depth + 1 > 100000)
                return false; // far past any limit; keeps this parser's own stack safe
            return c == '{' ? object(out, depth + 1) : array(out, depth + 1);
        }
        if (c == '"') {
            std::u32string text;
            if (!string(text))
                return false;
            write_text(out, text);
            return true;
        }
        for (const char* word : {"true", "false", "null"}) {
            const std::string_view w(word);
            // Only the word itself is matched. For "truex" this succeeds and leaves the x, which
            // the caller then refuses.
            if (_s.substr(_i, w.size()) == w) {
                _i += w.size();
                out += w;
                return true;
            }
        }
        // Whatever is left must be a number; number() refuses every other character and the end of
        // the text.
        return number(out);
    }

    bool object(std::string& out, std::size_t depth) {
        ++_i;
        std::vector<std::pair<std::string, std::string>> members; // escaped name, value text
        ws();
        if (peek() == '}') {
            ++_i;
            out += "{}";
            return true;
        }
        for (;;) {
            ws();
            // Also reached after a comma, so {"a":1,} is refused here.
            if (peek() != '"')
                return false;
            std::u32string name;
            if (!string(name))
                return false;
            std::string key;
            write_text(key, name);
            ws();
            if (peek() != ':')
                return false;
            ++_i;
            ws();
            std::string v;
            if (!value(v, depth))
                return false;
            bool replaced = false;
            for (auto& m : members)
                if (m.first == key) {
                    m.second = v;
                    replaced = true;
                }
            if (!replaced)
                members.emplace_back(key, v);
            ws();
            if (peek() == ',') {
                ++_i;
                continue;
            }
            if (peek() != '}')
                return false;
            ++_i;
            break;
        }
        out += '{';
        for (std::size_t k = 0; k < members.size(); ++k) {
            out += k ? "," : "";
            out += members[k].first + ":" + members[k].second;
        }
        out += '}';
        return true;
    }

    bool array(std::string& out, std::size_t depth) {
        ++_i;
        ws();
        out += '[';
        if (peek() == ']') {
            ++_i;
            out += ']';
            return true;
        }
        for (bool first = true;; first = false) {
            ws();
            if (!first)
                out += ',';
            // After a comma a value has to follow, so [1,] fails here on the closing bracket.
            if (!value(out, depth))
                return false;
            ws();
            if (peek() == ',') {
                ++_i;
                continue;
            }
            if (peek() != ']')
                return false;
            ++_i;
            out += ']';
            return true;
        }
    }

    static bool is_digit(int c) { return c >= '0' && c <= '9'; }

    bool number(std::string& out) {
        const std::size_t start = _i;
        if (peek() == '-')
            ++_i;
        // A leading zero stands alone. "01" is read as 0, and the 1 left over is refused by the
        // caller.
        if (peek() == '0') {
            ++_i;
        } else if (is_digit(peek())) {
            while (is_digit(peek()))
                ++_i;
        } else {
            return false;
        }
        if (peek() == '.') {
            ++_i;
            if (!is_digit(peek()))
                return false;
            while (is_digit(peek()))
                ++_i;
        }
        if (peek() == 'e' || peek() == 'E') {
            ++_i;
            if (peek() == '+' || peek() == '-')
                ++_i;
            if (!is_digit(peek()))
                return false;
            while (is_digit(peek()))
                ++_i;
        }
        // Copied as spelled, so 1.0, 1e0 and -0 stay different texts.
        out += _s.substr(start, _i - start);
        return true;
    }

    // Reads exactly four digits of either case: 00e9 gives 14 * 16 + 9 = 233. Fewer than four is a
    // failure.
    bool hex(std::uint32_t& v) {
        v = 0;
        for (int k = 0; k < 4; ++k) {
            const int c = peek();
            int d = -1;
            if (is_digit(c))
                d = c - '0';
            else if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            if (d < 0)
                return false;
            v = v * 16 + static_cast<std::uint32_t>(d);
            ++_i;
        }
        return true;
    }

    // Decodes one UTF-8 character by its value; forms that are overlong, surrogates or beyond
    // U+10FFFF are refused.
    bool utf8(std::u32string& text) {
        const int b0 = peek();
        int n = 0;
        std::uint32_t cp = 0;
        // The lead byte tells how many continuation bytes follow. C3 A9 gives n = 1 and (0x03 <<
        // 6) | 0x29 = 0xE9. A continuation byte in first place matches no pattern and is refused.
        if ((b0 & 0xE0) == 0xC0) {
            n = 1;
            cp = static_cast<std::uint32_t>(b0 & 0x1F);
        } else if ((b0 & 0xF0) == 0xE0) {
            n = 2;
            cp = static_cast<std::uint32_t>(b0 & 0x0F);
        } else if ((b0 & 0xF8) == 0xF0) {
            n = 3;
            cp = static_cast<std::uint32_t>(b0 & 0x07);
        } else {
            return false;
        }
        ++_i;
        for (int k = 0; k < n; ++k) {
            const int b = peek();
            if (b < 0 || (b & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | static_cast<std::uint32_t>(b & 0x3F);
            ++_i;
        }
        // Indexed by the number of continuation bytes, the smallest value that needs that many. C0
        // AF decodes to 0x2F, below 0x80, and is refused as overlong.
        static const std::uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
        if (cp < smallest[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        text += static_cast<char32_t>(cp);
        return true;
    }

    // The caller has checked that _i is at the opening quote. On success _i is just past the
    // closing one.
    bool string(std::u32string& text) {
        ++_i;
        for (;;) {
            const int c = peek();
            if (c < 0)
                return false;
            if (c == '"') {
                ++_i;
                return true;
            }
            // Raw control characters, a line break among them, must be escaped inside a string.
            // 0x7F is not one of these and is accepted.
            if (c < 0x20)
                return false;
            if (c >= 0x80) {
                if (!utf8(text))
                    return false;
                continue;
            }
            ++_i;
            if (c != '\\') {
                text += static_cast<char32_t>(c);
                continue;
            }
            // e is -1 when the text ends after the backslash. The search below is then skipped and
            // the test for u refuses it.
            const int e = peek();
            ++_i;
            // The two strings run in parallel: n is at index 5 in the first, and the line feed is
            // at index 5 in the second.
            const std::string_view simple = "\"\\/bfnrt";
            const std::u32string meaning = U"\"\\/\b\f\n\r\t";
            const auto at = e < 0 ? std::string_view::npos : simple.find(static_cast<char>(e));
            if (at != std::string_view::npos) {
                text += meaning[at];
                continue;
            }
            if (e != 'u')
                return false;
            std::uint32_t u = 0;
            if (!hex(u))
                return false;
            if (u >= 0xD800 && u <= 0xDBFF) {
                std::uint32_t low = 0;
                if (peek() != '\\')
                    return false;
                ++_i;
                if (peek() != 'u')
                    return false;
                ++_i;
                if (!hex(low) || low < 0xDC00 || low > 0xDFFF)
                    return false;
                // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
            } else if (u >= 0xDC00 && u <= 0xDFFF) {
                return false; // text is UTF-8 and cannot hold half a pair
            }
            text += static_cast<char32_t>(u);
        }
    }

    static void unit(std::string& out, std::uint32_t u) {
        static const char digits[] = "0123456789abcdef";
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4)
            out += digits[(u >> shift) & 0xF];
    }

    static void write_text(std::string& out, const std::u32string& text) {
        out += '"';
        for (const char32_t c : text) {
            switch (c) {
            case U'"':
                out += "\\\"";
                break;
            case U'\\':
                out += "\\\\";
                break;
            case U'\b':
                out += "\\b";
                break;
            case U'\f':
                out += "\\f";
                break;
            case U'\n':
                out += "\\n";
                break;
            case U'\r':
                out += "\\r";
                break;
            case U'\t':
                out += "\\t";
                break;
            default:
                if (c >= 0x20 && c < 0x7F) {
                    out += static_cast<char>(c);
                } else if (c <= 0xFFFF) {
                    unit(out, c);
                } else {
                    // The reverse of the pairing in string(): 0x1F600 less 0x10000 is 0xF600,
                    // whose upper bits give D83D and lower ten bits DE00.
                    unit(out, 0xD800 + ((c - 0x10000) >> 10));
                    unit(out, 0xDC00 + ((c - 0x10000) & 0x3FF));
                }
            }
        }
        out += '"';
    }
};

// Makes a new Parser for each text, because the position and the deepest nesting are not reset
// between runs.
inline std::optional<Result> parse(std::string_view text) {
    return Parser(text).run();
}

} // namespace reference
