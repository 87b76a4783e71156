/*
 * Runs one update check from start to end on the calling thread and returns its outcome as a
 * value. A failure at any step ends it early with the component's error text, while a newer
 * release is downloaded and returned together with its bytes. Chunk sizes pass through a counter
 * that thins them out into a few status changes.
 */
#include "updater/download.h"

#include <algorithm>
#include <utility>

#include "framework/updater.h"

namespace quenlix {

using framework::AppHandle;

std::optional<std::uint8_t> DownloadProgress::add_chunk(
    std::size_t chunk_length, std::optional<std::uint64_t> content_length) {
  downloaded_ += chunk_length;
  if (!content_length || *content_length == 0) return std::nullopt;
  // Capped at 100 in case more bytes arrive than were announced.
  const std::uint64_t percent = std::min<std::uint64_t>(downloaded_ * 100 / *content_length, 100);
  // Counts from the percent last reported, not from fixed marks: after a report at 12 the next
  // comes at 17 or above. Once 96 or more has been reported, the threshold lies beyond 100 and no
  // report follows.
  const unsigned threshold = std::min(last_percent_ + 5u, 255u);
  if (percent < threshold) return std::nullopt;
  last_percent_ = static_cast<std::uint8_t>(percent);
  return last_percent_;
}

CheckOutcome check_and_download(const AppHandle& app) {
  auto updater = framework::updater(app);
  if (!updater) return CheckFailed{updater.error()};
  auto found = (*updater)->check();
  if (!found) return CheckFailed{found.error()};
  if (!found->has_value()) return NoNewerRelease{};
  framework::Release release = std::move(**found);

  on_download_started(app, release.version);
  DownloadProgress progress;
  auto bytes = (*updater)->download(
      release,
      [&](std::size_t chunk_length, std::optional<std::uint64_t> content_length) {
        if (auto percent = progress.add_chunk(chunk_length, content_length)) {
          on_download_progress(app, *percent);
        }
      },
      [] {});
  if (!bytes) return CheckFailed{bytes.error()};
  return PendingUpdate{std::move(release), std::move(*bytes)};
}

}  // namespace quenlix
