#pragma once
// Fetching adb on the user's request: the platform-tools archive for Windows is downloaded
// into memory, unpacked into the data folder, and its programs are checked with the system's
// trust verification before any of them gets its own name. The page's command starts one
// download at a time on a thread of its own; the outcome reaches the window through the
// status and the activity log.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <zip.h>

#include "base/result.h"
#include "linker/shared.h"

namespace quenlix {

inline constexpr std::uint64_t kAdbDownloadLimit = 67'108'864;  // bytes of the archive
inline constexpr std::string_view kAdbDownloadPath =
    "/android/repository/platform-tools-latest-windows.zip";
inline constexpr const char* kNoAdbInDownloadText = "The download did not contain adb.";
// What a program file is called while it waits for the signature check.
inline constexpr std::string_view kUnverifiedSuffix = ".unverified";

// "https://" + the configured download host + kAdbDownloadPath.
std::string adb_download_url();

using CodeVerifier = std::function<Status(const std::filesystem::path&)>;
// Starts the function on a new thread that nobody waits for; fails with the reason.
using ThreadStarter = std::function<Status(std::function<void()>)>;

// Where the download comes from and what checks it; tests point it at a local server.
struct AdbDownloadOptions {
  std::string url = adb_download_url();
  std::optional<std::filesystem::path> ca_file;  // trust this CA instead of the system's roots
  CodeVerifier verify;                           // empty: the system's check of signed code
  ThreadStarter start_thread;                    // empty: a detached std::thread
};

// The page command: starts the download unless one runs. Returns at once.
void download_adb(Shared& shared, AdbDownloadOptions options = {});

// The download thread's body: logs, downloads, stores the new adb or reports the failure,
// and last clears adb_downloading.
void adb_download_worker(Shared& shared, const AdbDownloadOptions& options = {});

// Downloads and unpacks into `dir`; the path of the unpacked adb.exe, or the error text.
Result<std::filesystem::path> fetch_platform_tools(const std::filesystem::path& dir,
                                                   const AdbDownloadOptions& options = {});

// Unpacks an archive held in memory into `dir` (the steps after the transfer).
Result<std::filesystem::path> unpack_platform_tools(const std::filesystem::path& dir,
                                                    std::string_view archive,
                                                    const CodeVerifier& verify);

// The entry's path below the target folder, or nullopt when the name must not be used: it
// holds a NUL, is absolute, starts with a root ("/" or "\", which includes network shares),
// has a drive letter in front of any of its parts, or climbs above the top with "..". "/" and
// "\" both separate parts; "." and empty parts are dropped. The result has only plain parts
// (it may be empty).
std::optional<std::filesystem::path> enclosed_path(std::string_view name);

// A directory entry: its name ends in "/" or "\".
bool is_directory_entry(std::string_view name);

// A file that Windows would run or load: its name ends in ".exe" or ".dll" (any letter case).
bool is_program_file(const std::filesystem::path& path);

std::string zip_error_text(zip_error_t& error);
std::string io_error_text(const std::error_code& error);

// The texts of the download's failures that carry another text.
std::string download_failed_text(std::string_view client_text);
std::string bad_download_text(std::string_view reader_text);
std::string not_verified_text(std::string_view file_name, std::string_view reason);
std::string thread_not_started_text(std::string_view reason);
std::string downloading_line(std::string_view url);
std::string adb_ready_line(const std::filesystem::path& adb);

}  // namespace quenlix
