// Replays a fuzz target's committed inputs (a folder or single files) in ordinary builds, so
// every crash once found stays fixed.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Only declared here: the definition comes from the fuzz target linked with this main. A target
// that calls std::abort ends the whole run at that input, so later inputs are not replayed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {
// Gives 1 only when the file cannot be opened; an empty file is still a valid input of size 0.
int replay(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return 1;
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  int failures = 0, count = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path arg(argv[i]);
    if (std::filesystem::is_directory(arg)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(arg)) {
        if (entry.is_regular_file()) failures += replay(entry.path()), ++count;
      }
    } else {
      failures += replay(arg), ++count;
    }
  }
  std::printf("replayed %d inputs\n", count);
  // Replaying nothing also fails, so an empty folder or a missing argument cannot pass as success.
  return failures == 0 && count > 0 ? 0 : 1;
}
