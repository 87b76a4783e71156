/*
 * Feeds chunk sizes to a DownloadProgress and compares the percentages it chooses to report with
 * the expected ones. Each row of the table gives an announced length, the chunks and the reports.
 */
#include <gtest/gtest.h>

#include <vector>

#include "updater/download.h"

namespace quenlix {
namespace {

struct ProgressCase {
  const char* name;
  std::optional<std::uint64_t> content_length;
  std::vector<std::size_t> chunks;
  std::vector<int> reported;
};

std::vector<std::size_t> repeat(std::size_t chunk, std::size_t times) {
  return std::vector<std::size_t>(times, chunk);
}

std::vector<int> steps(int from, int to, int by) {
  std::vector<int> out;
  for (int p = from; p <= to; p += by) out.push_back(p);
  return out;
}

TEST(DownloadProgress, ReportsInStepsOfAtLeastFivePoints) {
  const std::vector<ProgressCase> cases = {
      {"1,000 bytes in 10-byte chunks", 1000, repeat(10, 100), steps(5, 100, 5)},
      {"0 to 3 to 7 to 11", 100, {3, 4, 4}, {7}},
      {"one chunk holds the whole package", 1000, {1000}, {100}},
      {"no length announced", std::nullopt, repeat(100, 10), {}},
      {"length 0 announced", 0, repeat(100, 10), {}},
      {"more bytes than announced", 100, {60, 60, 60}, {60, 100}},
      {"96 then the rest", 100, {96, 4}, {96}},
      {"99 then the rest", 100, {99, 1}, {99}},
      {"95 then the rest", 100, {95, 5}, {95, 100}},
      {"the percent is rounded down", 1000, {49, 1, 49, 1}, {5, 10}},
      {"empty chunks count nothing", 100, {0, 0, 5, 0}, {5}},
  };
  for (const auto& c : cases) {
    // New for each case, because it carries the bytes counted and the last percentage reported
    // from chunk to chunk.
    DownloadProgress progress;
    std::vector<int> reported;
    for (std::size_t chunk : c.chunks) {
      if (auto p = progress.add_chunk(chunk, c.content_length)) reported.push_back(*p);
    }
    EXPECT_EQ(reported, c.reported) << c.name;
  }
}

}  // namespace
}  // namespace quenlix
