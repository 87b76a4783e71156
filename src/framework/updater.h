#pragma once
// The updater component: asks the update endpoint for a newer release, downloads its package
// with its signature checked against the built-in public key, and installs it. The component
// is built from the context's updater settings (UpdaterConfig); the application reaches it
// through updater(app), which asks the registered UpdaterPlugin.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "framework/app.h"

namespace quenlix::framework {

// A release the endpoint announced that is newer than the running version.
struct Release {
  std::string version;    // semantic-version text, e.g. "0.2.0"
  std::string url;        // where the package lies
  std::string signature;  // Base64 text of the package's minisign signature file
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
};

// Called once per chunk received, with the chunk's length and the package's total length when
// the server announced one, before the chunk is added to the package.
using ChunkCallback =
    std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> content_length)>;
using FinishCallback = std::function<void()>;

class Updater {
 public:
  virtual ~Updater() = default;
  // Nullopt when there is no newer release (also for an answer 204 No Content).
  virtual Result<std::optional<Release>> check() = 0;
  // The package's bytes, returned only once their signature has been checked.
  virtual Result<std::string> download(const Release& release, const ChunkCallback& on_chunk,
                                       const FinishCallback& on_finish) = 0;
  // Checks the signature again, starts the package's installer in the configured install mode
  // and ends the process with exit code 0. Returns only when that failed.
  virtual Status install(const Release& release, const std::string& bytes) = 0;
};

// Builds an updater for the application; the real one comes from make_updater.
using UpdaterFactory = std::function<Result<std::shared_ptr<Updater>>(const AppHandle& app)>;

// The real component, from the context's updater settings and the launch arguments.
Result<std::shared_ptr<Updater>> make_updater(const AppHandle& app);

// The updater of the registered UpdaterPlugin; an error when none is registered or the
// component cannot be built.
Result<std::shared_ptr<Updater>> updater(const AppHandle& app);

}  // namespace quenlix::framework
