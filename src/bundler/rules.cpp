/*
 * Prepares the configuration text and the page files, and writes from them the C++ source that
 * defines asset_table and build_context. Control meets in generate_source: it compresses the
 * files, hashes their scripts, resolves the grants into a command table and prints the result as
 * C++ statements. Its inputs come from substitute, whose output the caller parses as JSON, and
 * from read_page_folder, so both run first. Expected failures come back as a failed Result, while
 * a JSON value of the wrong type can still throw. The one piece of shared state is the permission
 * table, built on first use and constant from then on.
 */
#include "bundler/rules.h"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>

#include "base/digest.h"

namespace quenlix::bundler {

using nlohmann::json;

// A CR is dropped just when an LF follows, so "a\r\nb" is hashed as "a\nb" and a lone CR stays.
// Browsers normalize line breaks in HTML before they hash an inline script, so a hash over the CR
// LF bytes would not match. The single quotes belong to the result, since a content security
// policy wants hash sources quoted.
std::string script_hash(std::string_view text) {
  std::string lf;
  lf.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf += text[i];
  }
  return "'sha256-" + base64_sha256(lf) + "'";
}

namespace {

// The unsigned char parameter matters: std::tolower is undefined for negative values, which bytes
// above 127 would be as plain char. The length never changes, and inline_script_hashes relies on
// that.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

// Tags are searched in a lower-case copy, so "<SCRIPT>" is found too, but the hashed text is cut
// from the original because case matters in a script. Offsets fit both, as the two strings have
// equal length.
std::vector<std::string> inline_script_hashes(std::string_view html) {
  std::vector<std::string> hashes;
  const std::string low = lower(html);
  std::size_t at = 0;
  while ((at = low.find("<script", at)) != std::string::npos) {
    std::size_t tag_end = low.find('>', at);
    if (tag_end == std::string::npos) break;
    std::string_view tag = std::string_view(low).substr(at, tag_end - at);
    std::size_t close = low.find("</script", tag_end);
    // A script without an end tag reaches to the end of the page.
    if (close == std::string::npos) close = low.size();
    // A script with a src attribute runs the file, not its content.
    const bool external = tag.find(" src") != std::string_view::npos ||
                          tag.find("\tsrc") != std::string_view::npos ||
                          tag.find("\nsrc") != std::string_view::npos;
    // The content lies between the '>' and the end tag. For "<script>a()</script>", tag_end is 7
    // and close is 11, so the cut starts at 8 and takes 11 - 7 - 1 = 3 characters: "a()".
    if (!external) hashes.push_back(script_hash(html.substr(tag_end + 1, close - tag_end - 1)));
    // Going on from the end tag keeps script content from being searched for further tags. The
    // position grows on every pass, so the loop ends.
    at = close;
  }
  return hashes;
}

// generate_source compares the result with "text/javascript" and "text/html" to choose which files
// to hash, so changing those strings here would silently drop hashes.
std::string mime_type(std::string_view path) {
  static const std::map<std::string, std::string, std::less<>> types = {
      {".html", "text/html"},       {".htm", "text/html"},
      {".js", "text/javascript"},   {".mjs", "text/javascript"},
      {".css", "text/css"},         {".svg", "image/svg+xml"},
      {".png", "image/png"},        {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},      {".gif", "image/gif"},
      {".webp", "image/webp"},      {".ico", "image/x-icon"},
      {".json", "application/json"}, {".woff2", "font/woff2"},
      {".woff", "font/woff"},       {".txt", "text/plain"},
  };
  // The last dot of the whole path counts: "/app.min.JS" gives ".js". For "/v1.2/readme" the
  // lookup is for ".2/readme", which is not in the table, so the fallback type is returned.
  auto dot = path.rfind('.');
  if (dot != std::string_view::npos) {
    auto it = types.find(lower(path.substr(dot)));
    if (it != types.end()) return it->second;
  }
  return "application/octet-stream";
}

Result<std::string> brotli_compress(std::string_view bytes, int quality) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  // The size goes in as the room available and comes back as the number of bytes written, which is
  // why the buffer is cut to it afterwards.
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return fail("brotli compression failed");
  }
  out.resize(size);
  return out;
}

Result<std::string> brotli_decompress(std::string_view stored, std::size_t expected_size) {
  std::string out(expected_size, '\0');
  // Here too the size is capacity first and written count afterwards. Data that decodes to more
  // than expected_size does not fit and fails; data that decodes to less is caught by the
  // comparison.
  std::size_t size = out.size();
  // One byte of room more than expected would still fail: the size must match exactly.
  if (BrotliDecoderDecompress(stored.size(), reinterpret_cast<const uint8_t*>(stored.data()),
                              &size, reinterpret_cast<uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      size != expected_size) {
    return fail("the stored page file is damaged (brotli)");
  }
  return out;
}

// The table is built by the first call, and initialization of a local static is thread-safe. The
// returned reference and iterators into it stay valid, which resolve_permissions uses when it
// compares iterators from separate calls.
const std::map<std::string, std::vector<std::string>>& core_permission_sets() {
  static const auto sets = [] {
    const std::vector<std::pair<std::string, std::vector<std::string>>> groups = {
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
          "supports_multiple_windows", "version", "framework_version"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu",
         {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
          "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
          "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
          "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
          "resolve_directory", "resolve_external_bin"}},
        {"resources", {"close"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
          "set_icon_templated", "set_icon_with_as_template", "set_menu", "set_native_icon",
          "set_show_menu_on_left_click", "set_show_menu_on_right_click", "set_temp_dir_path",
          "set_title", "set_tooltip", "set_visible", "show_menu"}},
        {"webview",
         {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window",
         {"activity_name", "available_monitors", "current_monitor", "cursor_position",
          "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
          "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
          "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
          "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
          "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
    };
    std::map<std::string, std::vector<std::string>> out;
    // This reference survives the insertions below because std::map does not move its elements.
    auto& all = out["core:default"];
    for (const auto& [group, commands] : groups) {
      auto& set = out["core:" + group + ":default"];
      for (const auto& c : commands) {
        // For the group "event" and the command "listen" this adds "plugin:event|listen" to
        // "core:event:default", and the next line adds the same name to "core:default".
        set.push_back("plugin:" + group + "|" + c);
        all.push_back(set.back());
      }
    }
    return out;
  }();
  return sets;
}

// Grants add up and cannot take anything away. If one grant gives "core:default" to "main" and a
// second gives "core:event:default" to "main" and "aux", then "plugin:event|listen" ends with
// "main" and "aux", while commands outside the event group keep "main" alone.
Result<std::map<std::string, std::vector<std::string>>> resolve_permissions(const json& grants) {
  std::map<std::string, std::vector<std::string>> table;
  if (!grants.is_array()) return fail("\"grants\" must be a list");
  for (const auto& grant : grants) {
    if (!grant.is_object() || !grant.contains("windows") || !grant.contains("permissions") ||
        !grant["windows"].is_array() || !grant["permissions"].is_array()) {
      return fail("a grant needs the lists \"windows\" and \"permissions\"");
    }
    for (const auto& set_name : grant["permissions"]) {
      if (!set_name.is_string()) return fail("a permission set name must be a string");
      auto set = core_permission_sets().find(set_name.get<std::string>());
      if (set == core_permission_sets().end()) {
        return fail("unknown permission set \"" + set_name.get<std::string>() + "\"");
      }
      for (const auto& command : set->second) {
        // The entry is created before the windows are read, so an empty "windows" list leaves the
        // command in the table without patterns.
        auto& patterns = table[command];
        for (const auto& w : grant["windows"]) {
          if (!w.is_string()) return fail("a window pattern must be a string");
          if (std::find(patterns.begin(), patterns.end(), w.get<std::string>()) == patterns.end())
            patterns.push_back(w.get<std::string>());
        }
      }
    }
  }
  return table;
}

// With X set to "1", "a${X}b" has open at 1 and close at 4, so the name is the one character at 3;
// "a" and "1" are appended and the search goes on at 5 with "b". Inserted values are not searched
// again, so a "${" inside a value stays as it is. There is no escape for a literal "${" in the
// text.
Result<std::string> substitute(std::string_view text,
                               const std::map<std::string, std::string>& vars) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t open = text.find("${", at);
    if (open == std::string_view::npos) {
      out += text.substr(at);
      break;
    }
    std::size_t close = text.find('}', open);
    if (close == std::string_view::npos) return fail("unclosed ${ in the configuration");
    std::string name(text.substr(open + 2, close - open - 2));
    auto it = vars.find(name);
    if (it == vars.end()) return fail("the configuration uses ${" + name + "}, which is not set");
    out += text.substr(at, open - at);
    out += it->second;
    at = close + 1;
  }
  return out;
}

Result<std::vector<PageFile>> read_page_folder(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return fail("no page folder " + folder.string());
  std::vector<PageFile> files;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (!name.empty() && name[0] == '.') {
      // Skipping the entry alone would still descend into a hidden folder, so its recursion is
      // cancelled as well. The name test applies to entries found inside the page folder, not to
      // the folder itself.
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    // This catches a file that could not be opened. Copying an empty file sets the fail bit on
    // `bytes`, not on `in`, so empty files are kept.
    if (!in) return fail("cannot read " + it->path().string());
    // The path is relative to the folder, with forward slashes and a leading one: "js/app.js"
    // becomes "/js/app.js".
    files.push_back({"/" + fs::relative(it->path(), folder).generic_string(), bytes.str()});
  }
  // A listing error also ends the loop, so without this test a partial list would pass as
  // complete.
  if (ec) return fail("cannot list " + folder.string() + ": " + ec.message());
  // Directory order is unspecified. Sorting gives the same kFile numbers and the same output on
  // every run, so the comparison with the existing output file in bundle_main.cpp can succeed.
  std::sort(files.begin(), files.end(),
            [](const PageFile& a, const PageFile& b) { return a.path < b.path; });
  return files;
}

namespace {

// A C++ string literal for any bytes: hex escapes, split so no escape runs into the next.
std::string cpp_bytes(std::string_view bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  int column = 0;
  // An unsigned byte keeps both hex indexes within 0 to 15.
  for (unsigned char c : bytes) {
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 15];
    // After 40 bytes the literal goes on in a new source line; the compiler joins adjacent
    // literals into one.
    if (++column == 40) {
      out += "\"\n    \"";
      column = 0;
    } else {
      out += "\" \"";
    }
  }
  out += "\"";
  return out;
}

// dump throws on text that is not valid UTF-8.
std::string lit(const std::string& s) { return json(s).dump(); }  // JSON escapes are valid C++

// A missing key and a value of another type both give an empty string, where config.value would
// throw on the wrong type.
std::string str(const json& config, const char* key) {
  auto it = config.find(key);
  return it != config.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The source is collected in memory and returned at the very end, so a failure halfway yields an
// error and no partial text.
Result<std::string> generate_source(const json& config, const std::vector<PageFile>& files,
                                    const std::string& icon) {
  std::ostringstream o;
  o << "// Generated by quenlix-bundle from the configuration and the page folder.\n"
       "#include <string_view>\n\n#include \"bundler/bundle.h\"\n\n"
       "namespace quenlix::bundle {\nusing namespace std::literals;\n\nnamespace {\n";
  std::vector<std::string> script_hashes;
  std::vector<std::pair<std::string, std::vector<std::string>>> inline_hashes;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    auto stored = brotli_compress(f.bytes);
    if (!stored) return fail(stored.error());
    // Decompressing right away makes a bad compression fail the build rather than the running
    // application.
    auto back = brotli_decompress(*stored, f.bytes.size());
    if (!back || *back != f.bytes) return fail("brotli round trip failed for " + f.path);
    // The sv suffix keeps the literal's full length, so zero bytes in the compressed data do not
    // cut it short.
    o << "constexpr std::string_view kFile" << i << " = " << cpp_bytes(*stored) << "sv;\n";
    const std::string mime = mime_type(f.path);
    if (mime == "text/javascript") script_hashes.push_back(script_hash(f.bytes));
    // Inline hashes are kept per page, while hashes of script files go into one common list.
    if (mime == "text/html") inline_hashes.emplace_back(f.path, inline_script_hashes(f.bytes));
  }
  o << "}  // namespace\n\nconst framework::AssetTable& asset_table() {\n"
       "  static const framework::AssetTable table = [] {\n    framework::AssetTable t;\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    // The index ties an asset to its kFile constant, so both loops must go over `files` in the
    // same order. The number at the end is the uncompressed size, which brotli_decompress needs as
    // expected_size.
    o << "    t.assets.push_back({" << lit(files[i].path) << ", " << lit(mime_type(files[i].path))
      << ", kFile" << i << ", " << files[i].bytes.size() << "});\n";
  }
  for (const auto& h : script_hashes) o << "    t.script_hashes.push_back(" << lit(h) << ");\n";
  // A page without inline scripts still gets an entry, with an empty list.
  for (const auto& [page, hashes] : inline_hashes) {
    o << "    t.inline_script_hashes[" << lit(page) << "] = {";
    for (const auto& h : hashes) o << lit(h) << ", ";
    o << "};\n";
  }
  o << "    return t;\n  }();\n  return table;\n}\n\n";

  // Without "grants" the table is empty; a value that is not a list fails the build.
  auto permissions = resolve_permissions(config.value("grants", json::array()));
  if (!permissions) return fail(permissions.error());

  o << "Result<framework::AppContext> build_context(const framework::AssetTable& assets) {\n"
       "  framework::AppContext c;\n";
  o << "  c.product_name = " << lit(str(config, "name")) << ";\n";
  o << "  c.version = " << lit(str(config, "version")) << ";\n";
  o << "  c.identifier = " << lit(str(config, "identifier")) << ";\n";
  o << "  c.description = " << lit(str(config, "description")) << ";\n";
  o << "  c.package_name = " << lit(str(config, "package_name")) << ";\n";
  o << "  c.csp = " << lit(str(config, "csp")) << ";\n";
  for (const auto& w : config.value("windows", json::array())) {
    if (!w.is_object()) return fail("a window must be an object");
    // The values are positional, so their order must match the one in which the window type is
    // initialized. An empty object {} gives "main", "index.html", the configured name as title,
    // 800 by 600, no minimum size, resizable and visible.
    o << "  c.windows.push_back({" << lit(w.value("label", "main")) << ", "
      << lit(w.value("url", "index.html")) << ", " << lit(w.value("title", str(config, "name")))
      << ", " << w.value("width", 800) << ", " << w.value("height", 600) << ", "
      << w.value("minWidth", 0) << ", " << w.value("minHeight", 0) << ", "
      << (w.value("resizable", true) ? "true" : "false") << ", "
      << (w.value("visible", true) ? "true" : "false") << "});\n";
  }
  o << "  c.assets = assets;\n";
  // Without an "updater" object the endpoints stay empty and the two strings below are written as
  // empty.
  const json updater = config.value("updater", json::object());
  for (const auto& e : updater.value("endpoints", json::array())) {
    o << "  c.updater.endpoints.push_back(" << lit(e.get<std::string>()) << ");\n";
  }
  o << "  c.updater.pubkey = " << lit(updater.value("pubkey", "")) << ";\n";
  o << "  c.updater.install_mode = " << lit(updater.value("install_mode", "")) << ";\n";
  // The map is ordered by command, which keeps these lines stable between runs.
  for (const auto& [command, patterns] : *permissions) {
    o << "  c.permissions.allowed[" << lit(command) << "] = {";
    for (const auto& p : patterns) o << lit(p) << ", ";
    o << "};\n";
  }
  // Without icon bytes the statement is left out and icon_png keeps its initial value.
  if (!icon.empty()) o << "  c.icon_png = std::string(" << cpp_bytes(icon) << "sv);\n";
  o << "  return c;\n}\n\n}  // namespace quenlix::bundle\n";
  return o.str();
}

}  // namespace quenlix::bundler
