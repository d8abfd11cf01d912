// Thin POSIX file helpers: every failure becomes StoreError::io carrying the OS error text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qn {

// The path as a C string; throws StoreError::io "file name contained an unexpected NUL byte"
// when it holds a NUL character.
std::string c_path(const std::filesystem::path& path);

// Creates `path` and its missing parents (mode 0777 before the umask). An existing directory is
// fine; anything else in the way fails. Returns true when `path` itself was created.
bool create_dir_all(const std::filesystem::path& path);

// Writes `data` to a new file (create or truncate, mode 0666 before the umask). With
// Sync::yes the contents are forced to stable storage before the file is closed. On failure the
// file is left on disk.
enum class Sync { no, yes };
void write_file(const std::filesystem::path& path, std::string_view data, Sync sync);

// Flushes a directory's entries (a rename or create inside it) to stable storage.
void sync_dir(const std::filesystem::path& dir);

// Reads a whole file into memory.
std::string read_file(const std::filesystem::path& path);

// Renames `from` to `to`, replacing `to` atomically.
void rename_path(const std::filesystem::path& from, const std::filesystem::path& to);

// True when a status query following symbolic links succeeds (a NUL in the path throws, as for
// every other operation here).
bool path_exists(const std::filesystem::path& path);

}  // namespace qn
