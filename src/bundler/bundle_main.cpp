// quenlix-bundle --config <file.json> --out <generated.cpp> [--set NAME=VALUE]...
// Turns the configuration file and its page folder into the generated bundle source.

#include <fstream>
#include <iostream>
#include <sstream>

#include "bundler/rules.h"

namespace {

// An empty optional means the file could not be opened; an empty file gives an empty string, so
// callers can tell the two apart.
std::optional<std::string> read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int run(int argc, char** argv) {
  using namespace quenlix;
  std::filesystem::path config_path, out_path;
  std::map<std::string, std::string> vars;
  // Arguments are read as flag and value pairs, hence the step of two.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--config") {
      config_path = value;
    } else if (flag == "--out") {
      out_path = value;
    } else if (flag == "--set" && value.find('=') != std::string::npos) {
      // The split is at the first '=', so "A=b=c" sets A to "b=c". A repeated name keeps its last
      // value, and a value without '=' falls through to the unknown argument error.
      vars[value.substr(0, value.find('='))] = value.substr(value.find('=') + 1);
    } else {
      std::cerr << "quenlix-bundle: unknown argument " << flag << "\n";
      return 2;
    }
  }
  if (config_path.empty() || out_path.empty()) {
    std::cerr << "usage: quenlix-bundle --config <file> --out <file> [--set NAME=VALUE]...\n";
    return 2;
  }
  auto raw = read_all(config_path);
  if (!raw) {
    std::cerr << "quenlix-bundle: cannot read " << config_path << "\n";
    return 1;
  }
  // Substitution works on the raw text before parsing, so a value lands in the JSON as it stands
  // and must already be escaped for its place there.
  auto text = bundler::substitute(*raw, vars);
  if (!text) {
    std::cerr << "quenlix-bundle: " << text.error() << "\n";
    return 1;
  }
  // The false turns exceptions off: a syntax error gives a discarded value, tested next.
  nlohmann::json config = nlohmann::json::parse(*text, nullptr, false);
  if (config.is_discarded() || !config.is_object()) {
    std::cerr << "quenlix-bundle: " << config_path << " is not a JSON object\n";
    return 1;
  }
  // Relative paths in the configuration start at its own folder, not at the working directory.
  const auto base = config_path.parent_path();
  auto files = bundler::read_page_folder(base / config.value("frontend", "../ui"));
  if (!files) {
    std::cerr << "quenlix-bundle: " << files.error() << "\n";
    return 1;
  }
  std::string icon;
  if (config.contains("window_icon")) {
    auto bytes = read_all(base / config["window_icon"].get<std::string>());
    // The icons may not be drawn yet: the window and the tray then go without one.
    if (bytes) icon = *bytes;
  }
  auto source = bundler::generate_source(config, *files, icon);
  if (!source) {
    std::cerr << "quenlix-bundle: " << source.error() << "\n";
    return 1;
  }
  // Unchanged output keeps its time stamp, so nothing depending on it rebuilds.
  if (read_all(out_path) == *source) return 0;
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  out << *source;
  // Flushing here brings out a write error while it can still change the exit code; the destructor
  // would swallow it.
  if (!out.flush()) {
    std::cerr << "quenlix-bundle: cannot write " << out_path << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // JSON values of the wrong type, such as a number for "window_icon", throw and end up here with
  // exit code 1.
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "quenlix-bundle: " << e.what() << "\n";
    return 1;
  }
}
