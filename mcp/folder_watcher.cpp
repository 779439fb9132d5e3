#include "mcp/folder_watcher.h"

#include "mcp/diagnosis_file.h"
#include "mcp/log.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace korvel::mcp {

FolderWatcher::FolderWatcher(const QString& path, QObject* parent)
    : QObject(parent), _path(QFileInfo(path).absoluteFilePath()),
      _folder(QFileInfo(_path).absolutePath()) {
    _quiet.setSingleShot(true);
    connect(&_quiet, &QTimer::timeout, this, &FolderWatcher::_settle);
    connect(&_watcher, &QFileSystemWatcher::directoryChanged, this, &FolderWatcher::_on_event);
    connect(&_watcher, &QFileSystemWatcher::fileChanged, this, &FolderWatcher::_on_event);
}

void FolderWatcher::start() {
    _rearm();
    _take_state(_exists, _content_key);
}

void FolderWatcher::_on_event() {
    // A watch may have ended with its folder; set the watches up again before anything else
    // can happen there unseen.
    _rearm();
    if (!_burst.isValid())
        _burst.start();
    const int left = int(std::max<qint64>(0, MAX_DELAY_MS - _burst.elapsed()));
    _quiet.start(std::min(QUIET_MS, left));
}

void FolderWatcher::_rearm() {
    QStringList wanted;
    if (QFileInfo(_folder).isDir()) {
        wanted << _folder;
        if (QFileInfo(_path).isFile())
            wanted << _path; // sees rewrites in place too
    }
    // The parent of the folder, or while it is missing the nearest ancestor that exists.
    for (QString dir = QFileInfo(_folder).absolutePath();;) {
        if (QFileInfo(dir).isDir()) {
            wanted << dir;
            break;
        }
        const QString up = QFileInfo(dir).absolutePath();
        if (up == dir)
            break;
        dir = up;
    }
    // Everything again from scratch: a folder deleted and made anew is a new watch.
    const QStringList old = _watcher.files() + _watcher.directories();
    if (!old.isEmpty())
        _watcher.removePaths(old);
    const QStringList failed = _watcher.addPaths(wanted);
    for (const QString& path : failed)
        qCWarning(lc_mcp, "Cannot watch %s", qUtf8Printable(path));
}

void FolderWatcher::_take_state(bool& exists, QByteArray& content_key) {
    const QFileInfo info(_path);
    exists = info.exists() || info.isSymLink();
    FileRead file = read_bounded(_path);
    // The same file identity means the same bytes; only a new identity costs a hash.
    if (!_identity.isEmpty() && file.identity == _identity) {
        content_key = _content_key;
        return;
    }
    _identity = file.identity;
    switch (file.kind) {
    case FileRead::Kind::ABSENT:
        content_key = QByteArray();
        return;
    case FileRead::Kind::READ:
        content_key =
            "bytes:" + QCryptographicHash::hash(
                           QByteArrayView(file.bytes.data(), qsizetype(file.bytes.size())),
                           QCryptographicHash::Sha256);
        return;
    default:
        // Not readable as a whole: its identity stands for its content.
        content_key = "other:" + file.identity + ':' + file.problem.toUtf8();
        return;
    }
}

void FolderWatcher::_settle() {
    _burst.invalidate();
    bool exists = false;
    QByteArray key;
    _take_state(exists, key);
    if (exists == _exists && key == _content_key) {
        qCDebug(lc_mcp, "The diagnosis file is unchanged");
        return;
    }
    const bool presence_changed = exists != _exists;
    _exists = exists;
    _content_key = key;
    emit changed(presence_changed);
}

} // namespace korvel::mcp
