#include "tray/kept_recordings.h"

#include "tray/config.h"
#include "tray/log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <algorithm>

namespace korvel {

std::optional<QString> unfinished_mp4(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot be read (%1)").arg(file.errorString());
    const qint64 size = file.size();
    if (size == 0)
        return QStringLiteral("is empty");
    // Walk the top-level boxes: each starts with its length and type.
    qint64 pos = 0;
    while (pos + 8 <= size) {
        if (!file.seek(pos))
            break;
        const QByteArray head = file.read(16);
        if (head.size() < 8)
            break;
        quint64 length = qFromBigEndian<quint32>(head.constData());
        if (length == 1) {
            if (head.size() < 16)
                break;
            length = qFromBigEndian<quint64>(head.constData() + 8);
        } else if (length == 0) {
            length = quint64(size - pos); // to the end of the file
        }
        if (length < 8 || length > quint64(size - pos))
            break;
        if (head.mid(4, 4) == "moov")
            return std::nullopt;
        pos += qint64(length);
    }
    return QStringLiteral("was not finished (no moov box)");
}

QString damaged_dir() {
    return QDir(RECORDINGS_DIR()).filePath(QStringLiteral("damaged"));
}

namespace {

// A free name in the damaged folder: the file's own, or with a number added.
QString damaged_target(const QString& name) {
    const QDir dir(damaged_dir());
    QString target = dir.filePath(name);
    const QFileInfo info(name);
    for (int n = 2; QFileInfo::exists(target); ++n)
        target = dir.filePath(
            QStringLiteral("%1_%2.%3").arg(info.completeBaseName()).arg(n).arg(info.suffix()));
    return target;
}

} // namespace

KeptRecordings scan_kept_recordings(const QSet<QString>& busy) {
    KeptRecordings result;
    const QDir dir(RECORDINGS_DIR());
    QFileInfoList files = dir.entryInfoList({QStringLiteral("dalvo_*.mp4")}, QDir::Files);
    // Newest first: by the time written, then by name (which holds the start time).
    std::sort(files.begin(), files.end(), [](const QFileInfo& a, const QFileInfo& b) {
        const QDateTime ta = a.lastModified();
        const QDateTime tb = b.lastModified();
        return ta != tb ? ta > tb : a.fileName() > b.fileName();
    });
    for (const QFileInfo& info : files) {
        const QString path = info.absoluteFilePath();
        if (busy.contains(path))
            continue;
        const std::optional<QString> why = unfinished_mp4(path);
        if (!why) {
            result.kept << path;
            continue;
        }
        const QString target = damaged_target(info.fileName());
        if (QDir().mkpath(damaged_dir()) && QFile::rename(path, target)) {
            qCWarning(lcApp, "Kept recording %s %s; moved to %s", qUtf8Printable(path),
                      qUtf8Printable(*why), qUtf8Printable(target));
            result.damaged << target;
        } else {
            // Left where it is, but still never uploaded; the next scan tries again.
            qCWarning(lcApp, "Kept recording %s %s and cannot be moved to %s", qUtf8Printable(path),
                      qUtf8Printable(*why), qUtf8Printable(target));
        }
    }
    return result;
}

} // namespace korvel
