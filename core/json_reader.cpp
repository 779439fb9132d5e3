/*
 * Turns JSON text into an ordered_json document by recursive descent, in one pass and without a
 * separate token stage. The entry points check the size first, then a Reader walks the text:
 * document() asks value() for the top value, and value() picks a parser by the first character,
 * with object() and array() calling back into it. All of them share the cursor _p: each parser
 * starts on the first character of its token and leaves _p just past it. Errors are thrown as
 * exceptions, so a caller gets a complete document or none.
 */
#include "core/json_reader.h"

#include "core/errors.h"
#include "core/record.h"

#include <charconv>
#include <cstdint>
#include <unordered_map>

namespace korvel {

namespace {

using Json = nlohmann::ordered_json;
using Object = Json::object_t;

// A strict RFC 8259 reader (the JSON text is untrusted: a service answer, the IPC file). It
// builds the document directly: members keep the order received, a repeated name keeps its
// first place and its last value (found through a hash index, so a large object stays linear),
// nesting stops at MAX_JSON_DEPTH, and every byte of the text is looked at (a NUL is not an end).
class Reader {
public:
    // Only pointers into the text are kept, so the string must outlive the Reader and stay
    // unchanged while it is read.
    explicit Reader(const std::string& text)
        : _begin(text.data()), _p(text.data()), _end(text.data() + text.size()) {}

    // See the second parse_json_body.
    void keep_only(const char* member, std::size_t keep, std::size_t* length) {
        // To be called before document(). The name is not copied, and `length` must not be null,
        // because object() writes through it once the member is found.
        _capped_member = member;
        _keep = keep;
        _length = length;
    }

    Json document() {
        // A leading byte order mark may be ignored (RFC 8259, section 8.1).
        if (_end - _p >= 3 && std::string_view(_p, 3) == "\xEF\xBB\xBF")
            _p += 3;
        // Space is skipped here and after each separator, because value() itself accepts none in
        // front of a value.
        skip_space();
        Json v = value(0);
        skip_space();
        if (_p != _end)
            fail("unexpected text after the value");
        return v;
    }

private:
    // The offset counts bytes from zero and includes a skipped byte order mark. As this never
    // returns, value() needs no result after its last call to it.
    [[noreturn]] void fail(const char* what) const {
        throw Error("parse error at byte " + std::to_string(_p - _begin) + ": " + what);
    }

    void skip_space() {
        while (_p != _end && (*_p == ' ' || *_p == '\t' || *_p == '\n' || *_p == '\r'))
            ++_p;
    }

    bool take(char c) {
        if (_p != _end && *_p == c) {
            ++_p;
            return true;
        }
        return false;
    }

    void literal(std::string_view word) {
        // The length is clamped to what is left, so a text ending in "tru" compares unequal
        // instead of being read past its end. Something like "truex" passes here and fails in the
        // caller, which finds neither a separator nor the end.
        if (std::string_view(_p, std::min<std::size_t>(_end - _p, word.size())) != word)
            fail("invalid literal");
        _p += word.size();
    }

    // `depth` is the number of containers already open around this value: 0 for the top value, 1
    // for a member of the top-level object. Only a new container raises it.
    Json value(std::size_t depth) {
        if (_p == _end)
            fail("unexpected end of text");
        switch (*_p) {
        case '{':
            return object(depth + 1);
        case '[':
            return array(depth + 1);
        case '"':
            return Json(string());
        case 't':
            literal("true");
            return Json(true);
        case 'f':
            literal("false");
            return Json(false);
        case 'n':
            literal("null");
            return Json(nullptr);
        default:
            if (*_p == '-' || (*_p >= '0' && *_p <= '9'))
                return number();
            fail("unexpected character");
        }
    }

    // Called before a container's contents are read, so the recursion stops at the limit: 512
    // nested containers pass and the 513th throws.
    void check_depth(std::size_t depth) const {
        if (depth > MAX_JSON_DEPTH)
            throw Error("JSON nesting deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels");
    }

    Json object(std::size_t depth) {
        check_depth(depth);
        ++_p;
        Json result = Json::object();
        // ordered_map is a vector of pairs underneath. Working on that base gives access by
        // position and an append without the map's own linear search for the key.
        auto& members = static_cast<Object::Container&>(result.get_ref<Object&>());
        // Maps each name to its position in `members`. Positions stay valid because members are
        // only appended or overwritten, never removed.
        std::unordered_map<std::string, std::size_t> index;
        skip_space();
        if (take('}'))
            return result;
        for (;;) {
            // This is also where a trailing comma is refused: after "," the loop comes back here
            // and a "}" is not a name.
            if (_p == _end || *_p != '"')
                fail("expected a member name");
            std::string name = string();
            skip_space();
            if (!take(':'))
                fail("expected ':'");
            skip_space();
            Json v;
            // Depth 1 is the top-level object, so a member with the same name further down is read
            // in full.
            if (depth == 1 && _capped_member && name == _capped_member) {
                if (_p != _end && *_p == '[') {
                    // The same depth that value() would pass for a list, so capping does not shift
                    // the nesting limit.
                    v = array(depth + 1, _keep, _length);
                } else {
                    *_length = 0;
                    // A capped member that is no list is kept whole and reports length 0. If the
                    // name is repeated, the later value sets the length again, so it agrees with
                    // the value that is kept.
                    v = value(depth);
                }
            } else {
                v = value(depth);
            }
            // The index copies the name, which leaves the original free to be moved into
            // `members`. With {"a":1,"b":2,"a":3} the second "a" finds position 0 and replaces the
            // value there, giving a=3, b=2.
            const auto [it, inserted] = index.try_emplace(name, members.size());
            if (inserted)
                members.emplace_back(std::move(name), std::move(v));
            else
                members[it->second].second = std::move(v); // first place, last value
            skip_space();
            if (take('}'))
                return result;
            if (!take(','))
                fail("expected ',' or '}'");
            skip_space();
        }
    }

    // By default everything is kept and nothing is counted for the caller. `length`, when given,
    // is reset first so that an empty list reports 0.
    Json array(std::size_t depth, std::size_t keep = SIZE_MAX, std::size_t* length = nullptr) {
        check_depth(depth);
        ++_p;
        Json result = Json::array();
        auto& elements = result.get_ref<Json::array_t&>();
        std::size_t count = 0;
        if (length)
            *length = 0;
        skip_space();
        if (take(']'))
            return result;
        for (;;) {
            // Elements past `keep` are still parsed, since that is the only way to find where they
            // end and to check them. With keep = 2 and three elements, the counts 0 and 1 are
            // stored, 2 is dropped, and the length ends as 3.
            Json element = value(depth);
            if (count++ < keep)
                elements.push_back(std::move(element));
            if (length)
                *length = count;
            skip_space();
            if (take(']'))
                return result;
            if (!take(','))
                fail("expected ',' or ']'");
            skip_space();
        }
    }

    unsigned hex4() {
        if (_end - _p < 4)
            fail("incomplete \\u escape");
        unsigned v = 0;
        for (int i = 0; i < 4; ++i, ++_p) {
            const char c = *_p;
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= c - '0';
            else if (c >= 'a' && c <= 'f')
                v |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                v |= c - 'A' + 10;
            else
                fail("invalid \\u escape");
        }
        return v;
    }

    // Expects a code point that is no surrogate; string() has joined or refused those by then.
    // U+00E9, for example, becomes the bytes C3 A9.
    static void append_utf8(std::string& out, char32_t c) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }

    // One well-formed UTF-8 sequence (no overlong forms, no surrogates, nothing above U+10FFFF),
    // copied as it is.
    void utf8_sequence(std::string& out) {
        const auto byte = [&](std::ptrdiff_t k) { return static_cast<unsigned char>(_p[k]); };
        const unsigned char lead = byte(0);
        std::ptrdiff_t length = 0;
        unsigned char low = 0x80, high = 0xBF; // bounds of the second byte
        // Leads from 0x80 to 0xC1 match no branch: they are continuation bytes, or could only
        // begin an overlong form.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            // After E0 a second byte below A0 would encode something under U+0800, an overlong
            // form; after ED one above 9F would give a surrogate.
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            // After F0 a second byte below 90 would be overlong, and after F4 one above 8F would
            // pass U+10FFFF.
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            fail("invalid UTF-8");
        }
        // The length test must come first, as it keeps byte(1) and the loop below inside the text.
        if (_end - _p < length || byte(1) < low || byte(1) > high)
            fail("invalid UTF-8");
        for (std::ptrdiff_t k = 2; k < length; ++k)
            if ((byte(k) & 0xC0) != 0x80)
                fail("invalid UTF-8");
        out.append(_p, static_cast<std::size_t>(length));
        _p += length;
    }

    // Serves both member names and string values; the caller has already seen the opening quote.
    std::string string() {
        ++_p; // the opening quote
        std::string out;
        for (;;) {
            if (_p == _end)
                fail("unterminated string");
            // Where char is signed, bytes from 0x80 up would be negative and pass for control
            // characters without this cast.
            const unsigned char c = static_cast<unsigned char>(*_p);
            if (c == '"') {
                ++_p;
                return out;
            }
            if (c < 0x20)
                fail("control character in a string");
            if (c >= 0x80) {
                utf8_sequence(out);
                continue;
            }
            if (c != '\\') {
                // Plain ASCII: copy the run in one go.
                const char* run = _p;
                // The first byte is already known to be plain, so the run is never empty and the
                // outer loop moves forward.
                while (_p != _end && static_cast<unsigned char>(*_p) >= 0x20 &&
                       static_cast<unsigned char>(*_p) < 0x80 && *_p != '"' && *_p != '\\')
                    ++_p;
                out.append(run, static_cast<std::size_t>(_p - run));
                continue;
            }
            ++_p;
            if (_p == _end)
                fail("unterminated string");
            switch (*_p++) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                char32_t unit = hex4();
                if (unit >= 0xDC00 && unit <= 0xDFFF)
                    fail("lone low surrogate");
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    // Text is kept as UTF-8, which cannot hold half a pair.
                    if (_end - _p < 2 || _p[0] != '\\' || _p[1] != 'u')
                        fail("lone high surrogate");
                    _p += 2;
                    const char32_t low = hex4();
                    if (low < 0xDC00 || low > 0xDFFF)
                        fail("lone high surrogate");
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(out, unit);
                break;
            }
            default:
                // The switch has already stepped past the character, so go back one to report its
                // own position.
                --_p;
                fail("invalid escape");
            }
        }
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    Json number() {
        const char* start = _p;
        take('-');
        // After "0" the number may only go on with a fraction or an exponent. In "012" it ends at
        // the zero, and the caller then refuses the "1".
        if (take('0')) {
            // no further integer digits after a leading zero
        } else if (_p != _end && digit(*_p) && *_p != '0') {
            while (_p != _end && digit(*_p))
                ++_p;
        } else {
            fail("invalid number");
        }
        bool whole = true;
        if (take('.')) {
            whole = false;
            if (_p == _end || !digit(*_p))
                fail("invalid number");
            while (_p != _end && digit(*_p))
                ++_p;
        }
        if (_p != _end && (*_p == 'e' || *_p == 'E')) {
            whole = false;
            ++_p;
            if (!take('+'))
                take('-');
            if (_p == _end || !digit(*_p))
                fail("invalid number");
            while (_p != _end && digit(*_p))
                ++_p;
        }
        const std::string_view text(start, static_cast<std::size_t>(_p - start));
        // Integers that 64 bits hold are written back the same; every other number keeps its
        // text, so that its value and spelling survive (a double would turn 1.50 into 1.5).
        if (whole && text != "-0") {
            // The sign picks the type, so values up to 18446744073709551615 fit the unsigned one.
            // One more overflows, from_chars reports an error, and the number falls through to the
            // text form. "-0" skips this because an integer would lose its sign.
            if (text[0] == '-') {
                std::int64_t v = 0;
                const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
                if (r.ec == std::errc() && r.ptr == text.data() + text.size())
                    return Json(v);
            } else {
                std::uint64_t v = 0;
                const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
                if (r.ec == std::errc() && r.ptr == text.data() + text.size())
                    return Json(v);
            }
        }
        return number_from_text(std::string(text));
    }

    const char* _begin;
    const char* _p;
    const char* _end;
    // Null means that no member is capped, and then _keep and _length are not used.
    const char* _capped_member = nullptr;
    std::size_t _keep = SIZE_MAX;
    std::size_t* _length = nullptr;
};

// A body of exactly `limit` bytes passes. The message rounds the limit down to whole MiB.
void check_size(const std::string& body, std::size_t limit = MAX_JSON_BYTES) {
    if (body.size() > limit)
        throw Error("JSON text larger than " + std::to_string(limit / (1024 * 1024)) + " MiB");
}

} // namespace

nlohmann::ordered_json parse_json_body(const std::string& body) {
    check_size(body);
    return Reader(body).document();
}

// Only the size limit changes; the nesting limit stays the same.
nlohmann::ordered_json parse_json_body(const std::string& body, std::size_t size_limit) {
    check_size(body, size_limit);
    return Reader(body).document();
}

nlohmann::ordered_json parse_json_body(const std::string& body, const char* member,
                                       std::size_t keep, std::size_t* length) {
    // A body refused here leaves `*length` untouched. Past this point it starts at 0, which is
    // what a document without the member reports; after a parse error it may hold a partial count.
    check_size(body);
    *length = 0;
    Reader reader(body);
    reader.keep_only(member, keep, length);
    return reader.document();
}

} // namespace korvel
