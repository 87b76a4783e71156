#pragma once
// What the application is built from, fixed at build time: identity, the window, the content
// security policy, the page's files, the updater settings and the permission table. The build
// generates one value of it from config/quenlix-desktop.json and the page folder (see
// framework/bundle.h); the framework only reads it.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlix::framework {

struct WindowConfig {
  std::string label;
  std::string url;  // a page of the asset table, e.g. "index.html"
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;  // 0: no minimum
  int min_height = 0;
  bool resizable = true;
  bool visible = true;  // false: created hidden
};

// One page file as stored: brotli-compressed bytes, plus what serving it needs.
struct Asset {
  std::string_view path;     // "/index.html"
  std::string_view mime;     // "text/html"
  std::string_view brotli;   // the stored bytes
  std::size_t size = 0;      // length after decompression
};

struct AssetTable {
  std::vector<Asset> assets;
  // Source expressions ("'sha256-...'") added to script-src of every HTML page.
  std::vector<std::string> script_hashes;
  // Per HTML page, the hashes of its inline scripts (none for our pages).
  std::map<std::string, std::vector<std::string>> inline_script_hashes;

  // The asset for a request path ("/index.html"); null when there is none.
  const Asset* find(std::string_view path) const;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;        // Base64 of a minisign public-key file
  std::string install_mode;  // "passive"
};

// Which framework commands the page may call, by window label pattern. Commands are named
// "plugin:<group>|<command>" (e.g. "plugin:event|listen"); the application's own commands are
// outside the table.
struct PermissionTable {
  // command -> label patterns ("*" and "?" wildcards) of the windows it is granted to.
  std::map<std::string, std::vector<std::string>> allowed;

  bool allows(std::string_view command, std::string_view window_label) const;
};

// Glob match of a window label against a pattern: "*" any run, "?" any one character.
bool label_matches(std::string_view pattern, std::string_view label);

struct AppContext {
  std::string product_name;  // also the window title and the package name
  std::string version;       // "0.1.1"
  std::string identifier;    // "com.quenlix.desktop"
  std::string description;
  std::string package_name;
  std::vector<WindowConfig> windows;
  std::string csp;
  AssetTable assets;
  UpdaterConfig updater;
  PermissionTable permissions;
  // The default window icon (PNG bytes) when the configuration has one.
  std::optional<std::string> icon_png;
};

}  // namespace quenlix::framework
