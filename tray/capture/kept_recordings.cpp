#include "tray/capture/kept_recordings.h"

#include "core/file.h"
#include "tray/config.h"
#include "tray/log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

#include <algorithm>

namespace korvel {

namespace {

// One box of the MP4 file: its type and where its content lies.
struct Box {
    QByteArray type;
    qint64 content = 0;
    qint64 end = 0;
};

// The boxes directly inside [from, to), in order; a box that runs past `to` ends the walk.
QList<Box> boxes_in(QFile& file, qint64 from, qint64 to) {
    QList<Box> boxes;
    qint64 pos = from;
    while (pos + 8 <= to) {
        if (!file.seek(pos))
            break;
        const QByteArray head = file.read(16);
        if (head.size() < 8)
            break;
        quint64 length = qFromBigEndian<quint32>(head.constData());
        qint64 header = 8;
        if (length == 1) {
            if (head.size() < 16)
                break;
            length = qFromBigEndian<quint64>(head.constData() + 8);
            header = 16;
        } else if (length == 0) {
            length = quint64(to - pos); // to the end of the enclosing box
        }
        if (length < quint64(header) || length > quint64(to - pos))
            break;
        boxes.append({head.mid(4, 4), pos + header, pos + qint64(length)});
        pos += qint64(length);
    }
    return boxes;
}

std::optional<Box> child(QFile& file, const Box& parent, const char* type) {
    for (const Box& box : boxes_in(file, parent.content, parent.end))
        if (box.type == type)
            return box;
    return std::nullopt;
}

// A 32-bit field at `offset` into a box's content (after its version and flags).
std::optional<quint32> field(QFile& file, const Box& box, qint64 offset) {
    if (box.content + offset + 4 > box.end || !file.seek(box.content + offset))
        return std::nullopt;
    const QByteArray bytes = file.read(4);
    if (bytes.size() < 4)
        return std::nullopt;
    return qFromBigEndian<quint32>(bytes.constData());
}

// A video track with at least one sample: trak > mdia > hdlr says "vide", and
// trak > mdia > minf > stbl > stsz (or stz2) counts its samples.
bool has_picture(QFile& file, const Box& moov) {
    for (const Box& trak : boxes_in(file, moov.content, moov.end)) {
        if (trak.type != "trak")
            continue;
        const std::optional<Box> mdia = child(file, trak, "mdia");
        const std::optional<Box> hdlr = mdia ? child(file, *mdia, "hdlr") : std::nullopt;
        if (!hdlr || !file.seek(hdlr->content + 8) || file.read(4) != "vide")
            continue;
        const std::optional<Box> minf = child(file, *mdia, "minf");
        const std::optional<Box> stbl = minf ? child(file, *minf, "stbl") : std::nullopt;
        if (!stbl)
            continue;
        std::optional<Box> sizes = child(file, *stbl, "stsz");
        if (!sizes)
            sizes = child(file, *stbl, "stz2");
        if (const std::optional<quint32> count = sizes ? field(file, *sizes, 8) : std::nullopt)
            if (*count > 0)
                return true;
    }
    return false;
}

} // namespace

RecordingCheck check_recording(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {RecordingCheck::UNFINISHED,
                QStringLiteral("cannot be read (%1)").arg(file.errorString())};
    const qint64 size = file.size();
    if (size == 0)
        return {RecordingCheck::UNFINISHED, QStringLiteral("is empty")};
    for (const Box& box : boxes_in(file, 0, size)) {
        if (box.type != "moov")
            continue;
        if (!has_picture(file, box))
            return {RecordingCheck::NO_PICTURE, QStringLiteral("holds no picture")};
        return {RecordingCheck::FINISHED, QString()};
    }
    return {RecordingCheck::UNFINISHED, QStringLiteral("was not finished (no moov box)")};
}

void make_recordings_private() {
    for (const QString& folder : {RECORDINGS_DIR(), damaged_dir()}) {
        const QFileInfo info(folder);
        if (!info.isDir() || info.isSymLink())
            continue;
        try {
            make_private_folder(info.filesystemAbsoluteFilePath());
        } catch (const FileError& e) {
            qCWarning(lcApp, "%s", e.what());
        }
        for (const QFileInfo& file : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden))
            if (!make_private_file(file.filesystemAbsoluteFilePath()))
                qCWarning(lcApp, "Cannot make %s private", qUtf8Printable(file.absoluteFilePath()));
    }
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
        const RecordingCheck check = check_recording(path);
        if (check.state == RecordingCheck::FINISHED) {
            result.kept << path;
            continue;
        }
        if (check.state == RecordingCheck::NO_PICTURE) {
            // Nothing to analyse and nothing of the user's to keep.
            if (QFile::remove(path))
                qCWarning(lcApp, "Kept recording %s holds no picture; removed",
                          qUtf8Printable(path));
            continue;
        }
        const QString target = damaged_target(info.fileName());
        if (QDir().mkpath(damaged_dir()) && QFile::rename(path, target)) {
            qCWarning(lcApp, "Kept recording %s %s; moved to %s", qUtf8Printable(path),
                      qUtf8Printable(check.why), qUtf8Printable(target));
            result.damaged << target;
        } else {
            // Left where it is, but still never uploaded; the next scan tries again.
            qCWarning(lcApp, "Kept recording %s %s and cannot be moved to %s", qUtf8Printable(path),
                      qUtf8Printable(check.why), qUtf8Printable(target));
        }
    }
    return result;
}

} // namespace korvel
