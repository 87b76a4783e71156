/*
 * Fetches Android's platform-tools, unpacks them into the data folder and publishes the path of
 * the adb in them. download_adb claims the adb_downloading flag and starts a thread for
 * adb_download_worker, which runs fetch_platform_tools and stores either adb_exe or the failure
 * before it gives the flag back. Under the Windows rules the program files are checked after
 * unpacking; under the others the archive is checked against the repository list before it.
 * Program files wait under temporary names until the checks are through, so a failed check leaves
 * an adb from an earlier download in place.
 */
#include "linker/adb_download.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "base/digest.h"
#include "linker/link_loop.h"
#include "linker/sdk_repository.h"
#include "net/https.h"
#include "platform/code_trust.h"
#include "platform/thread.h"

#ifndef QUENLIX_ADB_DOWNLOAD_HOST
// Joined to the neighbouring literals in adb_repository_url at compile time, so a value given by
// the build must be a string literal holding the bare host.
#define QUENLIX_ADB_DOWNLOAD_HOST "dl.google.com"
#endif

namespace quenlix {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCopyPiece = 65536;

// To be called right after the failing call, since a library call in between may change errno.
std::error_code last_os_error() {
  return {errno, std::generic_category()};
}

// Streams the entry's decompressed bytes into a new (or emptied) file; the reader checks the
// CRC-32 when the end is reached.
Status copy_entry(zip_file_t* entry, const fs::path& to) {
  std::unique_ptr<std::FILE, decltype(&std::fclose)> out(std::fopen(to.c_str(), "wb"), std::fclose);
  if (!out) return fail(io_error_text(last_os_error()));
  std::vector<char> buffer(kCopyPiece);
  for (;;) {
    const zip_int64_t n = zip_fread(entry, buffer.data(), buffer.size());
    if (n < 0) return fail(zip_error_text(*zip_file_get_error(entry)));
    if (n == 0) break;
    if (std::fwrite(buffer.data(), 1, static_cast<std::size_t>(n), out.get()) !=
        static_cast<std::size_t>(n)) {
      return fail(io_error_text(last_os_error()));
    }
  }
  // Closing writes out what is still buffered, so a full disk may show only here and the result
  // has to be checked. release() comes first, or the unique_ptr would close the file a second
  // time.
  if (std::fclose(out.release()) != 0) return fail(io_error_text(last_os_error()));
  return success();
}

// Zip's external attributes carry the POSIX mode in their upper half when the archive was
// made on such a system.
bool marked_executable(zip_t* zip, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(zip, index, 0, &system, &attributes) != 0) return false;
  // For mode 0755 the mask leaves 0111, so the file is a program; for 0644 it leaves 0, so it
  // isn't. Attributes written by another kind of system count as no.
  return system == ZIP_OPSYS_UNIX && ((attributes >> 16) & 0111) != 0;
}

// The reader would also unpack bzip2, LZMA and others; only the two methods that the
// platform-tools archives use are accepted.
Status check_compression(zip_t* zip, zip_uint64_t index) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(zip, index, 0, &stat) != 0) return fail(zip_error_text(*zip_get_error(zip)));
  if ((stat.valid & ZIP_STAT_COMP_METHOD) == 0 || stat.comp_method == ZIP_CM_STORE ||
      stat.comp_method == ZIP_CM_DEFLATE) {
    return success();
  }
  zip_error_t error;
  zip_error_init_with_code(&error, ZIP_ER_COMPNOTSUPP);
  std::string text = zip_error_text(error);
  zip_error_fini(&error);
  return fail(text);
}

constexpr fs::perms kProgramPerms = fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec;

Result<std::string> fetch(const std::string& url, std::uint64_t limit,
                          std::chrono::milliseconds time_limit, const AdbDownloadOptions& options) {
  net::HttpsRequest request;
  request.url = url;
  request.body_limit = limit;
  request.time_limit = time_limit;
  request.ca_file = options.ca_file;
  auto response = net::https_get(request);
  if (!response) return fail(response.error());
  return std::move(response->body);
}

// The suffix goes on the whole file name and the folder stays the same, so the later rename never
// has to cross volumes.
fs::path unverified_name(const fs::path& target) {
  fs::path name = target;
  name += std::string(kUnverifiedSuffix);
  return name;
}

// The program files of one unpacking that wait under their temporary names.
class Unverified {
 public:
  ~Unverified() { discard(); }
  void add(const fs::path& target) {
    // An archive may name the same file twice. A second listing would make the renaming loop fail,
    // because its first round has already moved the temporary file away.
    if (std::find(targets_.begin(), targets_.end(), target) == targets_.end()) {
      targets_.push_back(target);
    }
  }
  const std::vector<fs::path>& targets() const { return targets_; }
  void discard() {
    std::error_code ignored;
    for (const fs::path& target : targets_) fs::remove(unverified_name(target), ignored);
    targets_.clear();
  }
  void release() { targets_.clear(); }

 private:
  std::vector<fs::path> targets_;
};

struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
  void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};

Result<std::unique_ptr<zip_t, ZipCloser>> open_archive(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  if (bytes.empty()) {
    // No bytes are no archive, though the reader would open them as one without entries.
    zip_error_set(&error, ZIP_ER_NOZIP, 0);
    std::string text = zip_error_text(error);
    zip_error_fini(&error);
    return fail(bad_download_text(text));
  }
  // The 0 tells libzip not to free the buffer, and no copy is made, so the bytes must outlive the
  // returned archive.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  if (!archive) {
    // An opened archive owns its source; after a failed open the source is still this function's
    // to free.
    if (source) zip_source_free(source);
    std::string text = zip_error_text(error);
    zip_error_fini(&error);
    return fail(bad_download_text(text));
  }
  zip_error_fini(&error);
  return std::unique_ptr<zip_t, ZipCloser>(archive);
}

bool ascii_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::string adb_repository_url() {
  return "https://" QUENLIX_ADB_DOWNLOAD_HOST "/android/repository/";
}

std::string adb_download_url(const AdbDownloadOptions& options) {
  return options.repository + std::string(options.rules == SearchRules::Windows
                                              ? kWindowsArchiveName
                                              : kRepositoryListName);
}

// Resolves the name part by part as text, without looking at the disk, and takes both slashes as
// separators on every system. "a/./b/../c" gives a/c, while "a/../../b" gives nullopt at the
// second "..", where no part is left to drop. "a/.." and an empty name give an empty path, which
// unpack_platform_tools takes as the target folder itself.
std::optional<fs::path> enclosed_path(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (!name.empty() && (name.front() == '/' || name.front() == '\\')) return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    // A drive anywhere, not only in front: joined on Windows, "a/./C:x" would start again
    // from drive C.
    if (part.size() >= 2 && part[1] == ':' && ascii_letter(part[0])) return std::nullopt;
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  fs::path path;
  for (std::string_view part : parts) path /= fs::path(std::string(part));
  return path;
}

bool is_directory_entry(std::string_view name) {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

bool is_program_file(const fs::path& path) {
  // Windows opens "adb.exe.", "adb.exe " and "adb.exe::$DATA" as adb.exe, so the name is read
  // as Windows would resolve it: up to a stream separator, without trailing dots and spaces.
  std::string name = path.filename().string();
  name = name.substr(0, name.find(':'));
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Libraries count as well as programs, because their code runs inside the process that loads
  // them.
  return name.ends_with(".exe") || name.ends_with(".dll");
}

std::string zip_error_text(zip_error_t& error) {
  return zip_error_strerror(&error);
}

std::string io_error_text(const std::error_code& error) {
  return error.message();
}

std::string download_failed_text(std::string_view client_text) {
  return "Download failed: " + std::string(client_text);
}
std::string bad_download_text(std::string_view reader_text) {
  return "Bad download: " + std::string(reader_text);
}
std::string not_verified_text(std::string_view file_name, std::string_view reason) {
  return "The downloaded adb could not be verified, so it was not used. " + std::string(file_name) +
         ": " + std::string(reason);
}
std::string size_mismatch_text(std::uint64_t got, std::uint64_t listed) {
  return std::to_string(got) + " bytes where the list gives " + std::to_string(listed);
}
std::string thread_not_started_text(std::string_view reason) {
  return "The adb download could not start: " + std::string(reason);
}
std::string downloading_line(std::string_view url) {
  return "Downloading adb from Google (" + std::string(url) + ")\u2026";
}
std::string adb_ready_line(const fs::path& adb) {
  return "adb is ready: " + adb.string();
}

// Works in two stages. The first writes the entries, data files straight to their final names and
// programs to temporary ones; the second checks all programs and then renames them. After a
// failure the data files already written stay. An empty verify skips the checks, so the caller
// must have checked the archive itself.
Result<fs::path> unpack_platform_tools(const fs::path& dir, std::string_view archive_bytes,
                                       SearchRules rules, const CodeVerifier& verify) {
  auto archive = open_archive(archive_bytes);
  if (!archive) return fail(archive.error());
  zip_t* zip = archive->get();

  const bool windows = rules == SearchRules::Windows;
  const fs::path adb = dir / "platform-tools" / adb_file_name(rules);
  bool wrote_adb = false;
  Unverified unverified;  // removed again on every way out but success
  std::error_code ec;

  const zip_int64_t count = zip_get_num_entries(zip, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const Status method = check_compression(zip, index);
    if (!method) return fail(method.error());
    std::unique_ptr<zip_file_t, ZipCloser> entry(zip_fopen_index(zip, index, 0));
    if (!entry) return fail(zip_error_text(*zip_get_error(zip)));
    const char* raw_name = zip_get_name(zip, index, 0);
    const std::string_view name = raw_name ? raw_name : "";
    const std::optional<fs::path> relative = enclosed_path(name);
    if (!relative) continue;
    const fs::path target = relative->empty() ? dir : dir / *relative;

    if (is_directory_entry(name)) {
      fs::create_directories(target, ec);
      if (ec) return fail(io_error_text(ec));
      continue;
    }
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(io_error_text(ec));
    // Outside Windows adb itself counts even when the archive gives it no execute bits, so it
    // still gets them after the checks. Under the Windows rules the name decides.
    const bool program =
        windows ? is_program_file(target) : target == adb || marked_executable(zip, index);
    if (program) {
      unverified.add(target);
      // A leftover temporary file would keep its mode; a new one starts without execute bits.
      fs::remove(unverified_name(target), ec);
    }
    const Status copied = copy_entry(entry.get(), program ? unverified_name(target) : target);
    if (!copied) return fail(copied.error());
    // Noted from the archive's entries, not from the disk: an adb left by an earlier download must
    // not hide that this archive brought none.
    if (target == adb) wrote_adb = true;
  }

  if (!wrote_adb) return fail(kNoAdbInDownloadText);
  // All programs are checked before the first is renamed, so one rejected library also keeps the
  // new adb.exe from its final name.
  for (const fs::path& target : verify ? unverified.targets() : std::vector<fs::path>{}) {
    const Status trusted = verify(unverified_name(target));
    if (!trusted) return fail(not_verified_text(target.filename().string(), trusted.error()));
  }
  for (const fs::path& target : unverified.targets()) {
    if (!windows) {
      // Set while the file still has its temporary name, so that it is executable from the moment
      // it appears under the final one.
      fs::permissions(unverified_name(target), kProgramPerms, ec);
      if (ec) return fail(io_error_text(ec));
    }
    fs::rename(unverified_name(target), target, ec);
    if (ec) return fail(io_error_text(ec));
  }
  unverified.release();
  return adb;
}

// The list is the yardstick for the archive: it supplies the file name to fetch, the expected size
// and the expected SHA-1. A list that can't be fetched or read is therefore reported as a failed
// verification, and no archive is asked for. options.repository has to end with a slash, as names
// are simply appended to it.
Result<std::string> fetch_listed_archive(const AdbDownloadOptions& options) {
  const std::string list_name(kRepositoryListName);
  auto list =
      fetch(options.repository + list_name, kRepositoryListLimit, options.list_time_limit, options);
  if (!list) return fail(not_verified_text(list_name, list.error()));
  auto listed = platform_tools_archive(*list, kRepositoryHostOs);
  if (!listed) return fail(not_verified_text(list_name, listed.error()));

  auto bytes = fetch(options.repository + listed->file_name, kAdbDownloadLimit,
                     options.archive_time_limit, options);
  if (!bytes) return fail(download_failed_text(bytes.error()));
  if (bytes->size() != listed->size) {
    return fail(
        not_verified_text(listed->file_name, size_mismatch_text(bytes->size(), listed->size)));
  }
  if (sha1_hex(*bytes) != listed->sha1) {
    return fail(not_verified_text(listed->file_name, "the SHA-1 checksum is not the listed one"));
  }
  return bytes;
}

Result<fs::path> fetch_platform_tools(const fs::path& dir, const AdbDownloadOptions& options) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(io_error_text(ec));

  if (options.rules == SearchRules::Windows) {
    auto bytes =
        fetch(adb_download_url(options), kAdbDownloadLimit, options.archive_time_limit, options);
    if (!bytes) return fail(download_failed_text(bytes.error()));
    // Falls back to the platform's signature check, because unpack_platform_tools would take an
    // empty verifier as leave to skip checking.
    const CodeVerifier verify = options.verify ? options.verify : platform::verify_signed_code;
    return unpack_platform_tools(dir, *bytes, SearchRules::Windows, verify);
  }
  // Checked whole against the list before unpacking, so no program needs a check of its own.
  auto bytes = fetch_listed_archive(options);
  if (!bytes) return fail(bytes.error());
  return unpack_platform_tools(dir, *bytes, SearchRules::Posix, nullptr);
}

void adb_download_worker(Shared& shared, const AdbDownloadOptions& options) {
  shared.logger.log(downloading_line(adb_download_url(options)));
  auto adb = fetch_platform_tools(shared.dir, options);
  if (adb) {
    shared.logger.log(adb_ready_line(*adb));
    std::lock_guard lock(shared.adb_exe_mutex);
    shared.adb_exe = *adb;
  } else {
    shared.logger.log(adb.error());
    set_adb_failed(shared, adb.error());
  }
  // Given back last, after the outcome is stored, so whoever finds the flag clear under this mutex
  // can also find the result. The adb_exe lock ended with its block, so the two are never held
  // together here.
  std::lock_guard lock(shared.adb_downloading_mutex);
  shared.adb_downloading = false;
}

void download_adb(Shared& shared, AdbDownloadOptions options) {
  {
    std::lock_guard lock(shared.adb_downloading_mutex);
    // Test and set happen under one lock, so of two simultaneous calls one starts the download and
    // the other returns.
    if (shared.adb_downloading) return;
    shared.adb_downloading = true;
  }
  {
    // Has to precede the start of the thread: a worker that failed quickly could otherwise have
    // its failure overwritten by "downloading".
    std::lock_guard lock(shared.link_state_mutex);
    shared.link_state.adb_state = "downloading";
    shared.link_state.adb_error.reset();
  }
  const ThreadStarter start =
      options.start_thread ? options.start_thread : platform::start_detached_thread;
  // The worker keeps only a reference to shared and by default runs detached, so shared must
  // outlive the download. The options move into the closure; start is a copy of its own and is
  // unaffected.
  const Status started =
      start([&shared, options = std::move(options)] { adb_download_worker(shared, options); });
  if (started) return;
  // Without its thread nothing would ever end the download, so it ends here as a failure.
  const std::string text = thread_not_started_text(started.error());
  shared.logger.log(text);
  set_adb_failed(shared, text);
  std::lock_guard lock(shared.adb_downloading_mutex);
  shared.adb_downloading = false;
}

}  // namespace quenlix
