#pragma once
// The updater component behind make_updater(app), with its outside world as seams so that
// tests can watch it: the HTTPS requests, the start of the installer and the end of the
// process.
//
// check: asks each endpoint in turn (the first usable answer counts) for the release manifest
// (framework/update/update_manifest.h); 204 No Content means no newer release, and a release counts
// only when its version is greater than the running one. download: fetches the package and
// returns it only once its signature (framework/update/update_signature.h) is checked. install:
// checks the signature again, writes the package into a new private folder (0700) of the
// temporary folder as an executable file, starts it detached with the install mode's switch
// and ends the process with exit code 0.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "framework/context.h"
#include "framework/updater.h"
#include "net/https.h"

namespace quenlix::framework {

// The longest manifest and package accepted; both are held in memory whole.
inline constexpr std::uint64_t kMaxManifestBytes = 1024 * 1024;
inline constexpr std::uint64_t kMaxPackageBytes = 256ull * 1024 * 1024;

struct UpdaterSeams {
  // net::https_get; the component asks for every status to be returned as it is.
  std::function<Result<net::HttpsResponse>(const net::HttpsRequest&)> get;
  // Starts the installer without waiting for it.
  std::function<Status(const std::filesystem::path& program, const std::vector<std::string>& args)>
      start_installer;
  std::function<void(int code)> end_process;
  std::filesystem::path temp_root;  // empty: the system's temporary folder
};

// The seams of the running application: HTTPS with the system's trust store, a detached
// process start, and an immediate end of the process.
UpdaterSeams system_updater_seams();

// How long one request may take in all, connecting included. A manifest is small; a package
// may be large and the line slow, yet a server that keeps a transfer alive a byte at a time
// must not hold the check (and with it every later check) for ever.
struct UpdaterTimeLimits {
  std::chrono::milliseconds manifest{std::chrono::minutes(2)};
  std::chrono::milliseconds package{std::chrono::hours(1)};
};

struct UpdaterSettings {
  UpdaterConfig config;
  std::string running_version;  // the application's semantic version
  std::string package_name;     // names the installer file
  UpdaterTimeLimits time_limits = {};
};

// Fails with "Updater does not have any endpoints set." or "The configured updater endpoint
// must use a secure protocol like `https`." when the endpoints are unusable, and when the
// running version is no semantic version.
Result<std::shared_ptr<Updater>> make_component_updater(UpdaterSettings settings,
                                                        UpdaterSeams seams);

// The installer's switches for an install mode: "passive" (a progress window, no questions)
// is "--passive"; any other mode gives none, so the installer asks as it normally does.
std::vector<std::string> installer_arguments(std::string_view install_mode);

// "<package name>-<version>-setup", with ".exe" on Windows.
std::string installer_file_name(std::string_view package_name, std::string_view version);

}  // namespace quenlix::framework
