#pragma once

#include "core/record.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <string>

namespace korvel::mcp {

// What lies at the IPC file's path, read without trusting it: a FIFO does not block the
// reader, a huge file is not read into memory, a directory or a device is not read at all.
struct FileRead {
    enum class Kind { ABSENT, NOT_A_FILE, TOO_LARGE, FAILED, READ };
    Kind kind = Kind::ABSENT;
    std::string bytes;   // READ only
    QString problem;     // why it is not READ (except ABSENT)
    QDateTime modified;  // READ and TOO_LARGE
    QByteArray identity; // device, inode, size and change time: same identity, same bytes
};

FileRead read_bounded(const QString& path);

// The latest diagnosis as an assistant gets it.
struct LatestDiagnosis {
    enum class State { ABSENT, UNREADABLE, READY };
    State state = State::ABSENT;
    QString problem;          // UNREADABLE: what is wrong, for a person
    std::string text;         // READY: the file's text
    DiagnosisResponse record; // READY: one JSON object
    QDateTime modified;       // READY: when the tray wrote it
};

// Reads and checks the file with the tray's own size and nesting limits.
LatestDiagnosis read_latest_diagnosis(const QString& path);

} // namespace korvel::mcp
