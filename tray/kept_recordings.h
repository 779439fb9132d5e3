#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace korvel {

// Why a file is not a finished MP4 (empty, unreadable, or without its index, the moov box,
// which ffmpeg writes only when a recording ends in order); nothing when it is one.
std::optional<QString> unfinished_mp4(const QString& path);

// The recordings left in RECORDINGS_DIR (kept after a failed analysis, or finished on the way
// out), newest first.
struct KeptRecordings {
    QStringList kept;    // finished MP4s that can be analysed
    QStringList damaged; // moved to the "damaged" sub-folder by this scan, new paths
};

// Looks at every "dalvo_*.mp4" in RECORDINGS_DIR except the busy ones (being recorded or
// uploaded). Damaged files are moved to RECORDINGS_DIR/damaged, so they are never uploaded
// and reported only once.
KeptRecordings scan_kept_recordings(const QSet<QString>& busy);

QString damaged_dir();

} // namespace korvel
