#include "core/ipc.h"

#include "core/errors.h"
#include "core/paths.h"

#include "core/file.h"
#include "core/json_reader.h"

#include <QDir>
#include <QFileInfo>

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace korvel {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Where the text goes: a string, or only a count of its bytes (to refuse a record that is too
// large before building any of its text, and to build the text in one allocation otherwise).
class Out {
public:
    explicit Out(std::string* text) : _text(text) {}
    void operator+=(char c) {
        if (_text)
            *_text += c;
        ++_size;
    }
    void operator+=(std::string_view s) {
        if (_text)
            _text->append(s);
        _size += s.size();
    }
    void append(std::size_t n, char c) {
        if (_text)
            _text->append(n, c);
        _size += n;
    }
    std::size_t size() const { return _size; }

private:
    std::string* _text;
    std::size_t _size = 0;
};

void append_u_escape(Out& out, char32_t unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += kHex[(unit >> shift) & 0xF];
}

// Decodes one UTF-8 sequence at `i` and advances past it. Bytes that are not well-formed
// UTF-8 (only possible for records built in code; the parser rejects them) give U+FFFD, one
// byte at a time.
char32_t next_code_point(const std::string& s, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    const std::size_t length = (lead & 0xE0) == 0xC0   ? 2
                               : (lead & 0xF0) == 0xE0 ? 3
                               : (lead & 0xF8) == 0xF0 ? 4
                                                       : 0;
    constexpr char32_t lowest[] = {0, 0, 0x80, 0x800, 0x10000};
    char32_t c = lead & (0x7F >> length);
    bool ok = length != 0 && i + length <= s.size();
    for (std::size_t k = 1; ok && k < length; ++k) {
        ok = (byte(i + k) & 0xC0) == 0x80;
        c = (c << 6) | (byte(i + k) & 0x3F);
    }
    ok = ok && c >= lowest[length] && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
    i += ok ? length : 1;
    return ok ? c : 0xFFFD;
}

// A JSON string in ASCII: short escapes where JSON has them, \u escapes for the other
// control characters and for everything from U+007F up, surrogate pairs above U+FFFF.
void append_string(Out& out, const std::string& s) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const char32_t c = next_code_point(s, i);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || (c >= 0x7F && c <= 0xFFFF)) {
                append_u_escape(out, c);
            } else if (c > 0xFFFF) {
                const char32_t v = c - 0x10000;
                append_u_escape(out, 0xD800 + (v >> 10));
                append_u_escape(out, 0xDC00 + (v & 0x3FF));
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

// Raised as soon as the text passes its limit, so a deep, wide record costs at most the limit
// in time and memory instead of ~512 times its body.
struct TooLarge {};

class Writer {
public:
    Writer(std::string* text, std::size_t limit) : out(text), _limit(limit) {}
    Out out;
    void check() const {
        if (out.size() > _limit)
            throw TooLarge{};
    }

private:
    std::size_t _limit;
};

// A negative level is the compact form: no line ends, no indentation.
void append_indent(Out& out, int level) {
    if (level > 0)
        out.append(static_cast<std::size_t>(level) * 2, ' ');
}

void append_value(Writer& w, const DiagnosisResponse& value, int level) {
    Out& out = w.out;
    switch (value.type()) {
    case DiagnosisResponse::value_t::object: {
        if (value.empty()) {
            out += "{}";
            return;
        }
        const bool compact = level < 0;
        const int inner = compact ? level : level + 1;
        out += compact ? "{" : "{\n";
        std::size_t left = value.size();
        for (auto it = value.begin(); it != value.end(); ++it) {
            append_indent(out, inner);
            append_string(out, it.key());
            out += compact ? ":" : ": ";
            append_value(w, it.value(), inner);
            w.check();
            out += --left ? (compact ? "," : ",\n") : (compact ? "" : "\n");
        }
        append_indent(out, level);
        out += '}';
        return;
    }
    case DiagnosisResponse::value_t::array: {
        if (value.empty()) {
            out += "[]";
            return;
        }
        const bool compact = level < 0;
        const int inner = compact ? level : level + 1;
        out += compact ? "[" : "[\n";
        std::size_t left = value.size();
        for (const auto& element : value) {
            append_indent(out, inner);
            append_value(w, element, inner);
            w.check();
            out += --left ? (compact ? "," : ",\n") : (compact ? "" : "\n");
        }
        append_indent(out, level);
        out += ']';
        return;
    }
    case DiagnosisResponse::value_t::string:
        append_string(out, value.get_ref<const std::string&>());
        return;
    case DiagnosisResponse::value_t::binary:
        // Only number text is held this way; anything else has no JSON form of its own.
        if (const auto text = number_text(value))
            out += std::string_view(*text);
        else
            out += "null";
        return;
    case DiagnosisResponse::value_t::discarded:
        out += "null";
        return;
    default:
        // Literals and numbers: the library's shortest form that reads back as the same value.
        out += std::string_view(value.dump(-1, ' ', true));
        return;
    }
}

std::size_t text_size(const DiagnosisResponse& value, int level, std::size_t limit) {
    try {
        Writer count(nullptr, limit);
        append_value(count, value, level);
        count.check();
        return count.out.size();
    } catch (const TooLarge&) {
        throw TextTooLarge();
    }
}

std::string serialize(const DiagnosisResponse& value, int level, std::size_t limit) {
    const std::size_t size = text_size(value, level, limit);
    std::string text;
    text.reserve(size);
    Writer write(&text, SIZE_MAX);
    append_value(write, value, level);
    return text;
}

} // namespace

std::string serialize_diagnosis(const DiagnosisResponse& diagnosis, std::size_t limit) {
    return serialize(diagnosis, 0, limit);
}

std::size_t diagnosis_text_size(const DiagnosisResponse& diagnosis, std::size_t limit) {
    return text_size(diagnosis, 0, limit);
}

std::string serialize_compact(const DiagnosisResponse& value, std::size_t limit) {
    return serialize(value, -1, limit);
}

void write_diagnosis(const DiagnosisResponse& diagnosis) {
    write_diagnosis_text(serialize_diagnosis(diagnosis));
}

void write_diagnosis_text(const std::string& text) {
    const QString target = IPC_PATH();
    const QFileInfo info(target);
    const QString temporary =
        QDir(info.absolutePath()).filePath(info.completeBaseName() + QStringLiteral(".tmp"));
    const auto native = [](const QString& path) {
        return std::filesystem::path(path.toStdU16String());
    };
    try {
        make_private_folder(native(info.absolutePath()));
        replace_file(native(target), native(temporary), text, /*text_mode=*/true);
    } catch (const FileError& e) {
        throw Error(std::string("Could not write the diagnosis file: ") + e.what());
    }
}

DiagnosisResponse parse_diagnosis_text(const std::string& text) {
    return parse_json_body(text, MAX_IPC_TEXT_BYTES);
}

} // namespace korvel
