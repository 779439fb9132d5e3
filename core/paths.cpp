/*
 * Joins names onto the home folder as text, so nothing here is created or checked on disk;
 * FALLBACK_PATH builds its string anew at each call, the others refer into one static.
 */
#include "core/paths.h"

#include <QDir>

namespace korvel {

Paths make_paths(const QString& home) {
    Paths p;
    p.korvel_dir = QDir(home).absoluteFilePath(QStringLiteral(".korvel"));
    p.recordings_dir = QDir(p.korvel_dir).absoluteFilePath(QStringLiteral("recordings"));
    p.ipc_path = QDir(p.korvel_dir).absoluteFilePath(QStringLiteral("last_diagnosis.json"));
    return p;
}

const Paths& paths() {
    static const Paths loaded = make_paths(QDir::homePath());
    return loaded;
}

QString FALLBACK_PATH() {
    return QDir(KORVEL_DIR()).filePath(QStringLiteral("last_diagnosis.md"));
}

} // namespace korvel
