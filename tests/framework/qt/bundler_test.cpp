// The build-time rules: script hash, brotli round trip, permission resolution, variables, and
// the policy put into served pages.

#include <gtest/gtest.h>

#include <set>

#include "base/digest.h"
#include "bundler/bundle.h"
#include "bundler/rules.h"
#include "framework/csp.h"

namespace quenlix::bundler {
namespace {

// Checks the rules applied when pages are bundled and the policy added when they are served.
// Script hashes, compression, permissions, variables and MIME types are first tested one by one on
// small inputs. TestBundle then reads the bundle built into this program, unpacks its assets and
// builds a context from it, so it sees those rules working together. The PagePolicy tests cover
// the last step, where script hashes join the policy text and that text is placed in the HTML.
TEST(ScriptHash, TakenOverTheLfFormOnly) {
  // SHA-256 of "" in Base64.
  EXPECT_EQ(script_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(script_hash("a\r\nb\r\n"), script_hash("a\nb\n"));
  // A lone CR is not a line end of this rule, and CR CR LF keeps the first CR.
  EXPECT_NE(script_hash("a\rb"), script_hash("a\nb"));
  // The expected value is hashed directly, because script_hash() would normalize the remaining CR
  // LF once more and hide a difference.
  EXPECT_EQ(script_hash("a\r\r\nb"), "'sha256-" + base64_sha256("a\r\nb") + "'");
  // Eight characters for the opening quote and "sha256-", 44 for the Base64 of 32 bytes, and one
  // closing quote make 53.
  EXPECT_EQ(script_hash("x").size(), 53u);
}

TEST(InlineScripts, OnlyScriptsWithoutSrcAreHashed) {
  EXPECT_TRUE(inline_script_hashes("<html><script src=\"app.js\"></script></html>").empty());
  // Covers upper-case tags and a script that has attributes but no src. The hashes come in
  // document order.
  auto hashes = inline_script_hashes("<SCRIPT>one()</SCRIPT><script type=module>two()</script>");
  EXPECT_EQ(hashes, (std::vector<std::string>{script_hash("one()"), script_hash("two()")}));
}

TEST(Brotli, RoundTripKeepsEveryByte) {
  std::string bytes;
  // 7919 is odd, so any 256 consecutive steps give 256 different values (0, 239, 222 and so on).
  // The input thus holds every byte value, zero included.
  for (int i = 0; i < 5000; ++i) bytes += static_cast<char>((i * 7919) % 256);
  bytes += "line\r\nline\r\n";
  for (const std::string& input : {std::string(), std::string("a"), bytes}) {
    auto stored = brotli_compress(input);
    ASSERT_TRUE(stored.ok());
    auto back = brotli_decompress(*stored, input.size());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, input);
  }
  auto stored = brotli_compress("some text some text some text");
  ASSERT_TRUE(stored.ok());
  // The text is 29 bytes long, so a recorded size of 5 must be an error and not a shortened
  // result.
  EXPECT_FALSE(brotli_decompress(*stored, 5).ok());  // size recorded wrongly
  // Here the size is right but half the stream is gone.
  EXPECT_FALSE(brotli_decompress(stored->substr(0, stored->size() / 2), 29).ok());
}

TEST(Permissions, DefaultCoreSetsResolveTo97CommandsForMain) {
  auto table = resolve_permissions(nlohmann::json::parse(
      R"([{"windows": ["main"], "permissions": ["core:default"]}])"));
  ASSERT_TRUE(table.ok()) << table.error();
  EXPECT_EQ(table->size(), 97u);
  std::map<std::string, int> per_group;
  for (const auto& [command, windows] : *table) {
    EXPECT_EQ(windows, std::vector<std::string>{"main"}) << command;
    // Seven is the length of "plugin:". In "plugin:event|listen" the bar is at 12, so 12 - 7 = 5
    // characters are taken, which is "event".
    per_group[command.substr(7, command.find('|') - 7)]++;
  }
  // These counts add up to the 97 above; a command moved between groups would change them but not
  // the total.
  EXPECT_EQ(per_group, (std::map<std::string, int>{{"app", 8},
                                                   {"event", 4},
                                                   {"image", 5},
                                                   {"menu", 22},
                                                   {"path", 9},
                                                   {"resources", 1},
                                                   {"tray", 16},
                                                   {"webview", 4},
                                                   {"window", 28}}));
  EXPECT_TRUE(table->count("plugin:event|listen"));
  for (const auto& [command, windows] : *table) {
    EXPECT_EQ(command.find("clipboard"), std::string::npos);
    EXPECT_EQ(command.find("autostart"), std::string::npos);
  }
  // A permission that cannot be resolved fails the whole table; it is not skipped.
  EXPECT_FALSE(resolve_permissions(nlohmann::json::parse(
                   R"([{"windows": ["main"], "permissions": ["clipboard:default"]}])"))
                   .ok());
  EXPECT_FALSE(resolve_permissions(nlohmann::json::parse(R"([{"windows": "main"}])")).ok());
}

TEST(Variables, SubstitutedOrRefused) {
  auto url = substitute("https://${HOST}/desktop/latest.json", {{"HOST", "updates.example"}});
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(*url, "https://updates.example/desktop/latest.json");
  // A variable without a value is an error, so an unfilled placeholder cannot end up in an
  // address.
  EXPECT_FALSE(substitute("${NOPE}", {}).ok());
  // The name has a value here, but the missing brace alone is enough for a refusal.
  EXPECT_FALSE(substitute("${OPEN", {{"OPEN", "x"}}).ok());
}

TEST(MimeTypes, ByExtension) {
  EXPECT_EQ(mime_type("/index.html"), "text/html");
  EXPECT_EQ(mime_type("/app.js"), "text/javascript");
  EXPECT_EQ(mime_type("/style.CSS"), "text/css");
  EXPECT_EQ(mime_type("/mark.svg"), "image/svg+xml");
  EXPECT_EQ(mime_type("/blob"), "application/octet-stream");
}

TEST(TestBundle, StoresThePageFolderAndTheConfiguration) {
  const auto& table = bundle::asset_table();
  std::set<std::string> paths;
  for (const auto& a : table.assets) {
    paths.insert(std::string(a.path));
    // Decompression is given the recorded size and refuses a wrong one, so success vouches for
    // both the data and the size.
    auto bytes = brotli_decompress(a.brotli, a.size);
    EXPECT_TRUE(bytes.ok()) << a.path;
  }
  EXPECT_EQ(paths, (std::set<std::string>{"/app.js", "/index.html", "/style.css"}));
  ASSERT_EQ(table.script_hashes.size(), 1u);
  // at() throws if the page has no entry, so this tells a page without inline scripts from one
  // that was not recorded.
  EXPECT_EQ(table.inline_script_hashes.at("/index.html"), std::vector<std::string>{});
  auto ctx = bundle::build_context(table);
  ASSERT_TRUE(ctx.ok());
  ASSERT_EQ(ctx->windows.size(), 1u);
  const auto& w = ctx->windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(std::tie(w.width, w.height, w.min_width, w.min_height, w.visible),
            std::make_tuple(460, 640, 380, 480, false));
  EXPECT_TRUE(ctx->permissions.allows("plugin:event|listen", "main"));
  EXPECT_FALSE(ctx->permissions.allows("plugin:clipboard-manager|read_text", "main"));
}

}  // namespace
}  // namespace quenlix::bundler

namespace quenlix::framework {
namespace {

TEST(PagePolicy, ScriptSrcGetsSelfAndTheHashes) {
  const std::string csp =
      "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";
  // Without a script-src of its own, the policy gets a new one at the end, starting with 'self'.
  EXPECT_EQ(page_policy(csp, {"'sha256-A'"}),
            csp + "; script-src 'self' 'sha256-A'");
  // An existing script-src keeps its sources and gets the new ones behind them, while the other
  // directives stay as they were.
  EXPECT_EQ(page_policy("script-src https://x; img-src data:", {"'sha256-A'"}),
            "script-src https://x 'self' 'sha256-A'; img-src data:");
  // Sources already listed are not repeated, and the trailing semicolon is dropped.
  EXPECT_EQ(page_policy("script-src 'self' 'sha256-A';", {"'sha256-A'"}),
            "script-src 'self' 'sha256-A'");
}

TEST(PagePolicy, MetaIsTheFirstElementOfHead) {
  // The attribute is wrapped in double quotes, so those inside the policy become &quot; while
  // single quotes stay.
  const std::string meta =
      "<meta http-equiv=\"Content-Security-Policy\" content=\"a 'b' &quot;c&quot;\">";
  struct Case {
    std::string html, expected;
  };
  // A policy in a meta element does not cover what comes before it, so it has to lead the head.
  // The third page shows that <header> is not taken for <head>. Where no head exists, one is made
  // after the html tag, else after the doctype, else at the very start.
  for (const Case& c : std::vector<Case>{
           {"<!doctype html><html><head><meta charset=utf-8></head></html>",
            "<!doctype html><html><head>" + meta + "<meta charset=utf-8></head></html>"},
           {"<HTML><HEAD lang=en>x</HEAD>", "<HTML><HEAD lang=en>" + meta + "x</HEAD>"},
           {"<html><header></header></html>",
            "<html><head>" + meta + "</head><header></header></html>"},
           {"<!DOCTYPE html><p>x", "<!DOCTYPE html><head>" + meta + "</head><p>x"},
           {"<p>x", "<head>" + meta + "</head><p>x"},
       }) {
    EXPECT_EQ(with_policy_meta(c.html, "a 'b' \"c\""), c.expected);
  }
}

}  // namespace
}  // namespace quenlix::framework
