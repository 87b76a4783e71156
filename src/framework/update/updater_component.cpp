/*
 * Finds, downloads and installs updates, reaching the network, the installer and process exit
 * through the functions in UpdaterSeams. check yields a Release, download fetches and verifies its
 * package, and install verifies the bytes again, writes them to a private folder, starts them and
 * ends the process. make_component_updater checks the settings once, and the methods rely on that.
 * make_updater ties it all to the running application and the real system.
 */
#include "framework/update/updater_component.h"

#include <unistd.h>

#include <cstdio>

#include "framework/update/update_manifest.h"
#include "framework/update/update_signature.h"
#include "framework/update/update_version.h"
#include "platform/private_files.h"
#include "platform/process.h"

namespace quenlix::framework {
namespace {

bool is_success(long status) {
  return status >= 200 && status <= 299;
}

// Every status comes back as it is: the component words its own failures.
net::HttpsRequest request(const std::string& url, std::uint64_t limit,
                          std::chrono::milliseconds time_limit, const ChunkCallback& on_chunk) {
  net::HttpsRequest r;
  r.url = url;
  r.body_limit = limit;
  r.time_limit = time_limit;
  r.fail_on_error_status = false;
  r.on_chunk = on_chunk;
  return r;
}

// Built only by make_component_updater, which ensures at least one endpoint, https for each, and a
// parsed running version. No method changes the members.
class ComponentUpdater final : public Updater {
 public:
  ComponentUpdater(UpdaterSettings settings, SemVer running, UpdaterSeams seams)
      : settings_(std::move(settings)), running_(std::move(running)), seams_(std::move(seams)) {}

  // Asks the endpoints in order and stops at the first that answers, even when the answer is "no
  // update"; only a failure moves on to the next. When all fail, the last error is returned.
  Result<std::optional<Release>> check() override {
    std::optional<Error> last;
    for (const std::string& endpoint : settings_.config.endpoints) {
      auto found = ask(endpoint);
      if (found) return found;
      last = Error{found.error()};
    }
    return *last;  // make_component_updater saw to it that there is an endpoint
  }

  Result<std::string> download(const Release& release, const ChunkCallback& on_chunk,
                               const FinishCallback& on_finish) override {
    auto got = seams_.get(
        request(release.url, kMaxPackageBytes, settings_.time_limits.package, on_chunk));
    if (!got) return fail(got.error());
    if (!is_success(got->status)) {
      return fail("Download request failed with status: " + std::to_string(got->status));
    }
    // Reports that the bytes have arrived, not that they are accepted: verification follows and
    // can still fail the download.
    if (on_finish) on_finish();
    if (Status ok = verify(release, got->body); !ok) return fail(ok.error());
    return std::move(got->body);
  }

  Status install(const Release& release, const std::string& bytes) override {
    // The bytes come from the caller, so they are checked again right before being written and
    // run, whatever download found earlier.
    if (Status ok = verify(release, bytes); !ok) return ok;
    std::error_code ec;
    std::filesystem::path root = seams_.temp_root;
    // The error_code form returns an empty path instead of throwing, which leads to the /tmp
    // fallback below.
    if (root.empty()) root = std::filesystem::temp_directory_path(ec);
    if (root.empty()) root = "/tmp";
    auto folder = platform::make_private_folder(
        root, (settings_.package_name.empty() ? "quenlix" : settings_.package_name) + "-update-");
    if (!folder) return fail(folder.error());
    const auto file = *folder / installer_file_name(settings_.package_name, release.version);
    Status ready = platform::write_new_executable(file, bytes);
    if (ready) {
      // Runs only after a complete write; a failed write keeps its own message, while a failed
      // start gets the prefix below.
      ready = seams_.start_installer(file, installer_arguments(settings_.config.install_mode));
      if (!ready) ready = fail("The installer could not be started: " + ready.error());
    }
    // Only a failure removes the folder. After a good start the installer runs from it, so it must
    // stay. Errors while removing are ignored in favour of the first one.
    if (!ready) {
      std::filesystem::remove_all(*folder, ec);
      return ready;
    }
    // The system version does not return; the line after it is reached only with a replacement
    // that does.
    seams_.end_process(0);
    return success();
  }

 private:
  Result<std::optional<Release>> ask(const std::string& endpoint) {
    auto got = seams_.get(
        request(endpoint, kMaxManifestBytes, settings_.time_limits.manifest, {}));
    if (!got) return fail(got.error());
    // Must precede the range check: 204 is a success status too, and its empty body would fail as
    // an invalid manifest.
    if (got->status == 204) return std::optional<Release>();
    if (!is_success(got->status)) return fail(std::string(kInvalidManifestText));
    auto release = parse_manifest(got->body, current_platform_key());
    if (!release) return fail(release.error());
    const auto version = parse_semver(release->version);
    // Equal or older versions count as no update. When 1.2.0 is running, 1.2.0-rc.1 and 1.2.0+5
    // are both passed over.
    if (!version || compare_semver(*version, running_) <= 0) return std::optional<Release>();
    return std::optional<Release>(std::move(*release));
  }

  Status verify(const Release& release, std::string_view bytes) const {
    return verify_update_signature(settings_.config.pubkey, release.signature, bytes,
                                   release.version);
  }

  UpdaterSettings settings_;
  SemVer running_;
  UpdaterSeams seams_;
};

}  // namespace

// Any mode other than "passive" gives no arguments and no error.
std::vector<std::string> installer_arguments(std::string_view install_mode) {
  if (install_mode == "passive") return {"--passive"};
  return {};
}

// "app" and "0.2.0" give "app-0.2.0-setup", with ".exe" added on Windows.
std::string installer_file_name(std::string_view package_name, std::string_view version) {
  std::string name = std::string(package_name.empty() ? "quenlix" : package_name) + "-" +
                     std::string(version) + "-setup";
#if defined(_WIN32)
  name += ".exe";
#endif
  return name;
}

Result<std::shared_ptr<Updater>> make_component_updater(UpdaterSettings settings,
                                                        UpdaterSeams seams) {
  if (settings.config.endpoints.empty()) return fail("Updater does not have any endpoints set.");
  // One endpoint without https fails the whole setup, even when the others are fine.
  for (const std::string& endpoint : settings.config.endpoints) {
    if (!net::is_https_url(endpoint)) {
      return fail("The configured updater endpoint must use a secure protocol like `https`.");
    }
  }
  // Parsed once here, so a bad version shows up at creation and not at the first check.
  auto running = parse_semver(settings.running_version);
  if (!running) {
    return fail("The running version " + settings.running_version +
                " is not a semantic version, so no update can be compared with it.");
  }
  return std::shared_ptr<Updater>(
      new ComponentUpdater(std::move(settings), std::move(*running), std::move(seams)));
}

UpdaterSeams system_updater_seams() {
  UpdaterSeams seams;
  seams.get = net::https_get;
  seams.start_installer = [](const std::filesystem::path& program,
                             const std::vector<std::string>& args) -> Status {
    // The process id serves only to tell whether the start worked; nothing waits for the
    // installer.
    auto pid = platform::start_detached(program, args);
    if (!pid) return fail(pid.error());
    return success();
  };
  seams.end_process = [](int code) {
    // Worker threads are still running: leave without running static destructors under them.
    std::fflush(stdout);
    // _exit does not flush stdio buffers, so both streams are flushed by hand before it.
    std::fflush(stderr);
    ::_exit(code);
  };
  return seams;
}

Result<std::shared_ptr<Updater>> make_updater(const AppHandle& app) {
  const AppContext& context = app.context();
  return make_component_updater(
      UpdaterSettings{context.updater, context.version, context.package_name},
      system_updater_seams());
}

}  // namespace quenlix::framework
