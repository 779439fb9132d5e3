// Linux and macOS.
#include "core/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace korvel {

namespace {

constexpr mode_t kPrivateFolder = 0700;
constexpr mode_t kPrivateFile = 0600;

std::string reason(int error) {
    return std::generic_category().message(error);
}

[[noreturn]] void fail(const char* step, const std::filesystem::path& path, int error) {
    throw FileError(step, path, reason(error));
}

// macOS keeps data in the drive's cache after fsync; F_FULLFSYNC reaches the medium.
int flush_to_disk(int fd) {
#ifdef F_FULLFSYNC
    if (::fcntl(fd, F_FULLFSYNC) == 0)
        return 0;
#endif
    return ::fsync(fd);
}

} // namespace

void make_private_folder(const std::filesystem::path& folder) {
    const std::filesystem::path parent = folder.parent_path();
    std::error_code ec;
    if (!parent.empty() && !std::filesystem::exists(parent, ec))
        std::filesystem::create_directories(parent, ec);
    if (ec)
        throw FileError("cannot create the folder", parent, ec.message());
    if (::mkdir(folder.c_str(), kPrivateFolder) != 0 && errno != EEXIST)
        fail("cannot create the folder", folder, errno);
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0)
        fail("cannot create the folder", folder, errno);
    if (!S_ISDIR(st.st_mode))
        fail("cannot create the folder", folder, ENOTDIR);
    // A folder made by an older version, or under a wide umask: a diagnosis shows what was on
    // the user's screen, so nobody else may list or read it.
    if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), st.st_mode & 0700) != 0)
        fail("cannot make private the folder", folder, errno);
}

bool make_private_file(const std::filesystem::path& file) {
    // Opened without following a link, so a link cannot turn this into a chmod of its target.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT || errno == ELOOP;
    struct stat st {};
    const bool wide = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0;
    const bool ok = !wide || ::fchmod(fd, st.st_mode & 0600) == 0;
    ::close(fd);
    return ok;
}

void create_private_file(const std::filesystem::path& file) {
    const int fd =
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kPrivateFile);
    if (fd < 0)
        fail("cannot create", file, errno);
    // An existing file keeps its mode through O_CREAT: narrowed here.
    const bool ok = ::fchmod(fd, kPrivateFile) == 0;
    const int error = errno;
    ::close(fd);
    if (!ok)
        fail("cannot make private", file, error);
}

void replace_file(const std::filesystem::path& target, const std::filesystem::path& temporary,
                  std::string_view bytes, bool) {
    // A stale temporary file (a crash, or something planted there) goes first; O_EXCL then
    // refuses anything that appears in its place meanwhile, and O_NOFOLLOW any link.
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT)
        fail("cannot remove", temporary, errno);
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    kPrivateFile);
    if (fd < 0)
        fail("cannot create", temporary, errno);

    const auto abandon = [&](const char* step, const std::filesystem::path& path, int error) {
        if (fd >= 0)
            ::close(fd);
        ::unlink(temporary.c_str());
        fail(step, path, error);
    };

    // The umask cannot widen 0600, but it may narrow it; the owner must read and write.
    if (::fchmod(fd, kPrivateFile) != 0)
        abandon("cannot write", temporary, errno);
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        // A short count is followed by one more call, which gives the reason (ENOSPC, EFBIG).
        if (n < 0)
            abandon("cannot write", temporary, errno);
        if (n == 0)
            abandon("cannot write", temporary, EIO);
        written += static_cast<std::size_t>(n);
    }
    if (flush_to_disk(fd) != 0)
        abandon("cannot write", temporary, errno);
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0)
        abandon("cannot write", temporary, errno);

    if (::rename(temporary.c_str(), target.c_str()) != 0)
        abandon("cannot replace", target, errno);

    // The new name lives in the folder: flushing it keeps the rename across a power cut. Should
    // that fail, the folder holds the old file or the new one, both complete, so the new file
    // already in place is not reported as a failure.
    const std::filesystem::path folder =
        target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        flush_to_disk(dir);
        ::close(dir);
    }
}

} // namespace korvel
