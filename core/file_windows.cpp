// Windows. The profile folder is the user's own, so no permissions are changed here.
#ifdef _WIN32

#include "core/file.h"

#include <windows.h>

#include <algorithm>

#include <string>
#include <system_error>

namespace korvel {

namespace {

// Does not return: the code becomes the system's message text inside a FileError. Callers pass
// GetLastError() straight in, before another call can change it.
[[noreturn]] void fail(const char* step, const std::filesystem::path& path, DWORD error) {
    throw FileError(step, path, std::system_category().message(static_cast<int>(error)));
}

} // namespace

// A folder that already exists is no error, so this can be called at each start.
void make_private_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec)
        throw FileError("cannot create the folder", folder, ec.message());
}

bool make_private_file(const std::filesystem::path&) {
    return true;
}

// CREATE_ALWAYS empties an existing file. The handle shares nothing, so it is closed at once to
// let the later writer open the file by name.
void create_private_file(const std::filesystem::path& file) {
    const HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        fail("cannot create", file, ::GetLastError());
    ::CloseHandle(handle);
}

void replace_file(const std::filesystem::path& target, const std::filesystem::path& temporary,
                  std::string_view bytes, bool text_mode) {
    // Declared outside the if because `bytes` points into it until the last write.
    std::string text;
    if (text_mode) {
        text.reserve(bytes.size() + bytes.size() / 16);
        // Expects bare LF ends: "a\nb" grows from 3 bytes to 4, while an existing CR LF would gain
        // a second CR.
        for (const char c : bytes) {
            if (c == '\n')
                text += '\r';
            text += c;
        }
        bytes = text;
    }
    // A stale temporary file goes first; CREATE_NEW then refuses anything in its place,
    // a link included.
    if (!DeleteFileW(temporary.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
        fail("cannot remove", temporary, GetLastError());
    HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        fail("cannot create", temporary, GetLastError());

    // The handle goes first, since a file opened without sharing cannot be deleted while open.
    // `error` was taken before these calls could overwrite it.
    const auto abandon = [&](const char* step, const std::filesystem::path& path, DWORD error) {
        if (file != INVALID_HANDLE_VALUE)
            CloseHandle(file);
        DeleteFileW(temporary.c_str());
        fail(step, path, error);
    };

    std::size_t written = 0;
    while (written < bytes.size()) {
        // WriteFile counts in 32 bits, so 2.5 GiB goes out as 1, 1 and 0.5 GiB.
        const DWORD chunk =
            static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1u << 30));
        DWORD n = 0;
        if (!WriteFile(file, bytes.data() + written, chunk, &n, nullptr))
            abandon("cannot write", temporary, GetLastError());
        // Success with nothing written would otherwise loop forever.
        if (n == 0)
            abandon("cannot write", temporary, ERROR_DISK_FULL);
        written += n;
    }
    // Flushed before the rename, so `target` never names data still in the cache.
    if (!FlushFileBuffers(file))
        abandon("cannot write", temporary, GetLastError());
    const BOOL closed = CloseHandle(file);
    // Keeps abandon from closing the handle twice.
    file = INVALID_HANDLE_VALUE;
    if (!closed)
        abandon("cannot write", temporary, GetLastError());
    // MOVEFILE_WRITE_THROUGH returns only once the rename is on disk.
    if (!MoveFileExW(temporary.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        abandon("cannot replace", target, GetLastError());
}

} // namespace korvel

#endif // _WIN32
