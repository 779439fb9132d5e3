#pragma once

#include <QString>

#include <stdexcept>
#include <string>

namespace korvel {

// A failure whose text is shown to the user or logged as it stands (UTF-8).
class Error : public std::runtime_error {
public:
    explicit Error(const QString& text) : std::runtime_error(text.toStdString()) {}
    explicit Error(const std::string& text) : std::runtime_error(text) {}
    QString text() const { return QString::fromUtf8(what()); }
};

inline QString error_text(const std::exception& e) {
    return QString::fromUtf8(e.what());
}

} // namespace korvel
