#pragma once

// Writing the files of the data folder so that a full disk, a crash or a planted link never
// leaves a corrupt or redirected file. No Qt here: each platform's file compiles on its own.

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvel {

// A failed file step: "<step> <path>: <the system's reason>".
class FileError : public std::runtime_error {
public:
    FileError(const std::string& step, const std::filesystem::path& path, const std::string& reason)
        : std::runtime_error(step + " " + utf8(path) + ": " + reason) {}

private:
    static std::string utf8(std::filesystem::path path) {
        const std::u8string text = path.make_preferred().u8string();
        return std::string(text.begin(), text.end());
    }
};

// Creates the folder (and missing parents) and makes it readable by its owner only (0700 on
// Linux and macOS), narrowing an existing folder whose mode is wider.
void make_private_folder(const std::filesystem::path& folder);

// Narrows an existing regular file to its owner (0600); a missing file or a link is left alone.
// False when the mode could not be changed.
bool make_private_file(const std::filesystem::path& file);

// Creates `file` empty and readable by its owner only (0600), for a writer that opens it by name
// afterwards (which keeps the mode). An existing file is emptied and narrowed; a link in its
// place is refused, never followed. Throws FileError.
void create_private_file(const std::filesystem::path& file);

// Replaces `target` with `bytes` in one step. The bytes go into `temporary`, created new and
// exclusive after a stale one is removed (so a link planted there is never followed), owner-only,
// checked for the full length and flushed to disk; then one rename puts it in place (a link at
// `target` is replaced, not followed) and the folder is flushed. `text_mode` writes the
// platform's line ends (CR LF on Windows). On failure the temporary file is removed, `target`
// keeps its previous content, and FileError carries the system's reason.
void replace_file(const std::filesystem::path& target, const std::filesystem::path& temporary,
                  std::string_view bytes, bool text_mode);

} // namespace korvel
