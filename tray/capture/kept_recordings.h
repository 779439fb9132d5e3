#pragma once

#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

namespace korvel {

// What a recording file holds, read from its MP4 boxes without decoding anything.
struct RecordingCheck {
    enum State {
        FINISHED,   // an index (the moov box, written when a recording ends in order) and a
                    // video track with at least one picture
        NO_PICTURE, // finished, but without a single picture (a stop right after the start)
        UNFINISHED, // empty, unreadable, or without its index
    };
    State state = UNFINISHED;
    QString why; // for a person: what is wrong; empty when FINISHED
};
RecordingCheck check_recording(const QString& path);

// The recordings left in RECORDINGS_DIR (kept after a failed analysis, or finished on the way
// out), newest first.
struct KeptRecordings {
    QStringList kept;    // finished MP4s that can be analysed
    QStringList damaged; // moved to the "damaged" sub-folder by this scan, new paths
};

// Looks at every "dalvo_*.mp4" in RECORDINGS_DIR except the busy ones (being recorded or
// uploaded). Damaged files are moved to RECORDINGS_DIR/damaged, so they are never uploaded
// and reported only once; files without a single picture are removed.
KeptRecordings scan_kept_recordings(const QSet<QString>& busy);

QString damaged_dir();

// Narrows the recordings folder, its damaged sub-folder (0700) and every file in them (0600):
// recordings an older version left readable by others.
void make_recordings_private();

} // namespace korvel
