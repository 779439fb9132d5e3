#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <QTimer>

namespace korvel::mcp {

// Tells when the file at `path` has really changed: created, replaced, rewritten or deleted.
// It watches the file's folder rather than the file, since the tray replaces the file by a
// rename, which ends a watch on the file itself; it also watches the folder's parent (or, while
// the folder does not exist, its nearest existing ancestor) so that the folder appearing,
// vanishing or moving is seen. A burst of events settles into one report, at most
// MAX_DELAY_MS after its first event; a report comes only when the bytes differ.
class FolderWatcher : public QObject {
    Q_OBJECT
public:
    static constexpr int QUIET_MS = 30;
    static constexpr int MAX_DELAY_MS = 150;

    explicit FolderWatcher(const QString& path, QObject* parent = nullptr);

    void start();
    bool exists() const { return _exists; }

signals:
    // `presence_changed`: the file appeared or went away.
    void changed(bool presence_changed);

private:
    void _on_event();
    void _rearm();
    void _settle();
    void _take_state(bool& exists, QByteArray& content_key);

    QString _path;
    QString _folder;
    QFileSystemWatcher _watcher;
    QTimer _quiet;
    QElapsedTimer _burst;
    bool _exists = false;
    QByteArray _identity;
    QByteArray _content_key;
};

} // namespace korvel::mcp
