#pragma once

#include <QList>
#include <QString>

namespace korvel {

// The first n Unicode code points of text (an emoji counts as one; a pair is never split).
inline QString first_code_points(const QString& text, qsizetype n) {
    const QList<uint> ucs4 = text.toUcs4();
    if (ucs4.size() <= n)
        return text;
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(ucs4.constData()), n);
}

} // namespace korvel
