#pragma once

#include <QString>

namespace korvel {

// The per-user data folder and the files in it that more than one program knows.
struct Paths {
    QString korvel_dir;     // ~/.korvel
    QString recordings_dir; // ~/.korvel/recordings
    QString ipc_path;       // ~/.korvel/last_diagnosis.json
};

// Pure: the paths for a home folder.
Paths make_paths(const QString& home);

// The process's paths, computed once from the home folder on first use. Safe to read from
// any thread.
const Paths& paths();

inline const QString& KORVEL_DIR() {
    return paths().korvel_dir;
}
inline const QString& RECORDINGS_DIR() {
    return paths().recordings_dir;
}
inline const QString& IPC_PATH() {
    return paths().ipc_path;
}

// ~/.korvel/last_diagnosis.md, the Markdown when the clipboard cannot take it.
QString FALLBACK_PATH();

} // namespace korvel
