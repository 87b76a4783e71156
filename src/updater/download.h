#pragma once
// One check for a newer release and, when there is one, the download of its package with the
// progress reported into the update status. It runs on the checking thread to its end.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "framework/app.h"
#include "updater/updates.h"

namespace quenlix {

// The progress of one download, reported in steps of at least 5 points: the first report at
// 5 percent, each later one once the percent is at least 5 above the last report. Without an
// announced length (or with length 0) nothing is reported.
class DownloadProgress {
 public:
  // Counts a chunk of `chunk_length` bytes; the percent to report for it, if any.
  std::optional<std::uint8_t> add_chunk(std::size_t chunk_length,
                                        std::optional<std::uint64_t> content_length);

 private:
  std::uint64_t downloaded_ = 0;
  std::uint8_t last_percent_ = 0;
};

struct NoNewerRelease {};
struct CheckFailed {
  std::string error;  // the component's text, unchanged
};
using CheckOutcome = std::variant<NoNewerRelease, PendingUpdate, CheckFailed>;

// Obtains the updater (framework::updater), checks, and downloads a newer release's package:
// on_download_started once before the download, on_download_progress at its steps.
CheckOutcome check_and_download(const framework::AppHandle& app);

}  // namespace quenlix
