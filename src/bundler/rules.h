#pragma once
// The build-time rules that turn the configuration and the page folder into generated C++:
// script hashes, MIME types, brotli compression, the permission sets and their resolution.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace quenlix::bundler {

// "'sha256-<Base64>'" of the text with every CR LF turned into LF first.
std::string script_hash(std::string_view text);

// The hashes (script_hash) of the inline scripts of an HTML page, in document order.
std::vector<std::string> inline_script_hashes(std::string_view html);

// The Content-Type of a page file, by its extension.
std::string mime_type(std::string_view path);

Result<std::string> brotli_compress(std::string_view bytes, int quality = 11);
Result<std::string> brotli_decompress(std::string_view stored, std::size_t expected_size);

// The framework's default permission sets: "core:<group>:default" -> its commands, named
// "plugin:<group>|<command>"; "core:default" is the union of the nine.
const std::map<std::string, std::vector<std::string>>& core_permission_sets();

// The grants ([{"windows": [patterns], "permissions": [set names]}]) resolved to
// command -> window patterns. An unknown set name is an error.
Result<std::map<std::string, std::vector<std::string>>> resolve_permissions(
    const nlohmann::json& grants);

// "${NAME}" replaced by the value of NAME from `vars`; an unknown name is an error.
Result<std::string> substitute(std::string_view text,
                               const std::map<std::string, std::string>& vars);

struct PageFile {
  std::string path;   // "/index.html"
  std::string bytes;  // as on disk
};

// Every regular file under `folder` (hidden ones skipped), by path, sorted.
Result<std::vector<PageFile>> read_page_folder(const std::filesystem::path& folder);

// The generated C++ source: the asset table and build_context (see bundler/bundle.h).
// `config` has had its variables substituted; `icon` holds the window icon's bytes or is empty.
Result<std::string> generate_source(const nlohmann::json& config,
                                    const std::vector<PageFile>& files, const std::string& icon);

}  // namespace quenlix::bundler
