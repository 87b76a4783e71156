#pragma once
// File operations with the guarantees the application's data files need.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quenlix::platform {

// The whole file's bytes.
Result<std::string> read_file(const std::filesystem::path& path);

// Opens the file for appending (creating it), writes the bytes with a single write call so
// that lines appended by several threads or processes never interleave, and closes it.
Status append_to_file(const std::filesystem::path& path, std::string_view bytes);

// How a failure of replace_file reads: what was tried on which file with the system's text
// ("Could not replace /x/y: Is a directory"), or the system's text alone ("Is a directory")
// for a caller whose own message names the file already.
enum class FileError { Named, SystemText };

// Replaces the file's content whole or not at all: the bytes go to a temporary file in the
// same folder, are flushed to disk, and the temporary file is renamed over the old one. An
// existing file's permission bits are kept; a new file gets 0644 (less the umask).
Status replace_file(const std::filesystem::path& path, std::string_view bytes,
                    FileError form = FileError::Named);

// Succeeds when this user may run the file as a program; otherwise the system's reason. On
// Windows, where a program is known by its name, every file passes.
Status may_execute(const std::filesystem::path& path);

}  // namespace quenlix::platform
