#pragma once
// Fetching adb on the user's request. The platform-tools archive is downloaded into memory,
// trusted, and unpacked into the data folder; no program file gets its own name (or, on POSIX,
// its execute permission) before the trust check has passed.
//
// How the archive is trusted depends on the system. On Windows each program of the archive is
// checked with the system's verification of signed code, so nothing else is needed. Elsewhere
// programs carry no signature that the system checks, so the archive is held against Google's
// SDK repository list on the same host, as Android's own SDK manager does: the list names the
// Linux archive with its size and SHA-1 checksum, and the downloaded bytes must match both
// before anything is unpacked.
//
// The page's command starts one download at a time on a thread of its own; the outcome reaches
// the window through the status and the activity log.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <zip.h>

#include "base/result.h"
#include "linker/adb_discovery.h"
#include "linker/shared.h"

namespace quenlix {

inline constexpr std::uint64_t kAdbDownloadLimit = 67'108'864;  // bytes of the archive
// How long each request may take in all: the list is small, so a server that sends it slowly
// fails soon; the archive is tens of megabytes and may come over a slow line.
inline constexpr std::chrono::milliseconds kRepositoryListTimeLimit = std::chrono::minutes(2);
inline constexpr std::chrono::milliseconds kAdbArchiveTimeLimit = std::chrono::minutes(30);
inline constexpr std::string_view kWindowsArchiveName = "platform-tools-latest-windows.zip";
// The host system's name in the repository list, for the archive taken on POSIX.
inline constexpr std::string_view kRepositoryHostOs = "linux";
inline constexpr const char* kNoAdbInDownloadText = "The download did not contain adb.";
// What a program file is called while it waits for the trust check.
inline constexpr std::string_view kUnverifiedSuffix = ".unverified";

// The repository folder on the configured download host: "https://<host>/android/repository/".
std::string adb_repository_url();

using CodeVerifier = std::function<Status(const std::filesystem::path&)>;
// Starts the function on a new thread that nobody waits for; fails with the reason.
using ThreadStarter = std::function<Status(std::function<void()>)>;

// Where the download comes from and what checks it; tests point it at a local server.
struct AdbDownloadOptions {
  std::string repository = adb_repository_url();  // the folder's address, ending in "/"
  SearchRules rules = kNativeSearchRules;         // whose archive, and how it is trusted
  std::optional<std::filesystem::path> ca_file;   // trust this CA instead of the system's roots
  std::chrono::milliseconds list_time_limit = kRepositoryListTimeLimit;
  std::chrono::milliseconds archive_time_limit = kAdbArchiveTimeLimit;
  CodeVerifier verify;         // Windows rules: empty means the system's check of signed code
  ThreadStarter start_thread;  // empty: a detached std::thread
};

// What the download fetches first: the Windows archive, or on POSIX the repository list.
std::string adb_download_url(const AdbDownloadOptions& options = {});

// The page command: starts the download unless one runs. Returns at once.
void download_adb(Shared& shared, AdbDownloadOptions options = {});

// The download thread's body: logs, downloads, stores the new adb or reports the failure,
// and last clears adb_downloading.
void adb_download_worker(Shared& shared, const AdbDownloadOptions& options = {});

// Downloads and unpacks into `dir`; the path of the unpacked adb, or the error text.
Result<std::filesystem::path> fetch_platform_tools(const std::filesystem::path& dir,
                                                   const AdbDownloadOptions& options = {});

// The POSIX archive's bytes once they match the repository list's size and checksum.
Result<std::string> fetch_listed_archive(const AdbDownloadOptions& options);

// Unpacks an archive held in memory into `dir` (the steps after the transfer). Program files
// wait under a temporary name until every one has passed `verify` (Windows rules: files named
// like programs; POSIX: adb and the entries the archive marks executable, which are made
// executable only then); an empty `verify` passes them all, for an archive checked whole.
// Entries compressed with anything but stored or Deflate fail the unpacking.
Result<std::filesystem::path> unpack_platform_tools(const std::filesystem::path& dir,
                                                    std::string_view archive, SearchRules rules,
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
std::string size_mismatch_text(std::uint64_t got, std::uint64_t listed);
std::string thread_not_started_text(std::string_view reason);
std::string downloading_line(std::string_view url);
std::string adb_ready_line(const std::filesystem::path& adb);

}  // namespace quenlix
