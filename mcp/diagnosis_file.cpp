/*
 * Reads the IPC file within a size limit and turns it into a checked record. read_bounded opens
 * the path first and then examines the open descriptor, so type, size and times belong to the file
 * the bytes come from, even if the path is replaced meanwhile. read_latest_diagnosis builds on it:
 * an absent file stays ABSENT, and text that is not one JSON object ends as UNREADABLE.
 */
#include "mcp/diagnosis_file.h"

#include "core/errors.h"
#include "core/ipc.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvel::mcp {

namespace {

QString too_large_text() {
    return QStringLiteral("is larger than %1 MiB").arg(MAX_IPC_TEXT_BYTES / (1024 * 1024));
}

// Closes the file on each return path of its user. Copying is deleted because two owners would
// close the same number twice, the second time perhaps on a file opened since.
class Descriptor {
public:
    explicit Descriptor(int fd) : _fd(fd) {}
    ~Descriptor() {
        if (_fd >= 0)
            ::close(_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return _fd; }

private:
    int _fd;
};

} // namespace

FileRead read_bounded(const QString& path) {
    FileRead result;
    // O_NONBLOCK: opening a FIFO put in the file's place must not wait for a writer.
    Descriptor fd(
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        // ENOTDIR means that a parent in the path is not a folder, so the file cannot exist
        // either: both leave the default kind, ABSENT.
        if (errno == ENOENT || errno == ENOTDIR)
            return result;
        result.kind = FileRead::Kind::FAILED;
        result.problem = QStringLiteral("cannot be opened: ") + qt_error_string(errno);
        return result;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        result.kind = FileRead::Kind::FAILED;
        result.problem = QStringLiteral("cannot be examined: ") + qt_error_string(errno);
        return result;
    }
    // Filled in before the type check, so a folder or device has an identity too.
    result.identity = QByteArray::number(qulonglong(st.st_dev)) + ':' +
                      QByteArray::number(qulonglong(st.st_ino)) + ':' +
                      QByteArray::number(qlonglong(st.st_size)) + ':' +
                      QByteArray::number(qlonglong(st.st_mtim.tv_sec)) + '.' +
                      QByteArray::number(qlonglong(st.st_mtim.tv_nsec)) + ':' +
                      QByteArray::number(qlonglong(st.st_ctim.tv_sec)) + '.' +
                      QByteArray::number(qlonglong(st.st_ctim.tv_nsec));
    if (!S_ISREG(st.st_mode)) {
        result.kind = FileRead::Kind::NOT_A_FILE;
        result.problem = S_ISDIR(st.st_mode) ? QStringLiteral("is a folder, not a file")
                                             : QStringLiteral("is not a regular file");
        return result;
    }
    result.modified =
        QDateTime::fromSecsSinceEpoch(st.st_mtim.tv_sec).addMSecs(st.st_mtim.tv_nsec / 1000000);
    if (std::size_t(st.st_size) > MAX_IPC_TEXT_BYTES) {
        result.kind = FileRead::Kind::TOO_LARGE;
        result.problem = too_large_text();
        return result;
    }
    // The file may grow while it is read: never take more than the limit and one byte.
    std::string bytes(std::size_t(st.st_size) + 1, '\0');
    // The spare byte lets an unchanged file reach its end without growing the buffer: at 100 bytes
    // the first read can fill 100 of 101, and the next returns 0.
    std::size_t got = 0;
    for (;;) {
        // A full buffer doubles, but never past the limit plus one. Once that is full as well the
        // loop stops, and the check after it reports TOO_LARGE.
        if (got == bytes.size()) {
            if (bytes.size() > MAX_IPC_TEXT_BYTES)
                break;
            bytes.resize(std::min(bytes.size() * 2, MAX_IPC_TEXT_BYTES + 1));
        }
        const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            result.kind = FileRead::Kind::FAILED;
            result.problem = QStringLiteral("cannot be read: ") + qt_error_string(errno);
            return result;
        }
        if (n == 0)
            break;
        got += std::size_t(n);
    }
    if (got > MAX_IPC_TEXT_BYTES) {
        result.kind = FileRead::Kind::TOO_LARGE;
        result.problem = too_large_text();
        return result;
    }
    bytes.resize(got);
    result.kind = FileRead::Kind::READ;
    result.bytes = std::move(bytes);
    return result;
}

LatestDiagnosis read_latest_diagnosis(const QString& path) {
    LatestDiagnosis latest;
    FileRead file = read_bounded(path);
    if (file.kind == FileRead::Kind::ABSENT)
        return latest;
    // Set ahead of the checks so that each early return below carries it.
    latest.state = LatestDiagnosis::State::UNREADABLE;
    if (file.kind != FileRead::Kind::READ) {
        latest.problem = file.problem;
        return latest;
    }
    try {
        DiagnosisResponse record = parse_diagnosis_text(file.bytes);
        if (!record.is_object()) {
            latest.problem = QStringLiteral("holds JSON that is not one object");
            return latest;
        }
        latest.record = std::move(record);
    } catch (const Error& e) {
        latest.problem = QStringLiteral("is not valid JSON: ") + e.text();
        return latest;
    }
    latest.state = LatestDiagnosis::State::READY;
    // Moved out only now, after the parser has read the bytes.
    latest.text = std::move(file.bytes);
    latest.modified = file.modified;
    return latest;
}

} // namespace korvel::mcp
