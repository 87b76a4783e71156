/*
 * Builds the content security policy text for a page and places it in the HTML. page_policy
 * rewrites the configured directives so that script-src holds 'self' and the page's hashes;
 * with_policy_meta then escapes that text into a meta element and finds the place for it. The
 * search runs on a lowercase copy, while the insertion goes into the original.
 */
#include "framework/csp.h"

#include <algorithm>
#include <cctype>

namespace quenlix::framework {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool has_token(std::string_view directive, std::string_view token) {
  std::size_t at = 0;
  while (at < directive.size()) {
    std::size_t end = directive.find_first_of(" \t", at);
    if (end == std::string_view::npos) end = directive.size();
    // Whole tokens are compared, so 'self' is not found inside a longer expression. Case matters,
    // as it must for hashes.
    if (directive.substr(at, end - at) == token) return true;
    at = end + 1;
  }
  return false;
}

// The end of the start tag `<name ...>` found at or after `from` (case-insensitive), or npos.
std::size_t after_start_tag(const std::string& low, std::string_view name, std::size_t from = 0) {
  const std::string open = "<" + std::string(name);
  for (std::size_t at = low.find(open, from); at != std::string::npos;
       at = low.find(open, at + 1)) {
    char next = at + open.size() < low.size() ? low[at + open.size()] : '\0';
    // The character after the name decides: "<head>" and "<head lang" match, but "<header>" does
    // not, and the search goes on from there.
    if (next == '>' || next == '/' || std::isspace(static_cast<unsigned char>(next))) {
      std::size_t close = low.find('>', at);
      return close == std::string::npos ? std::string::npos : close + 1;
    }
  }
  return std::string::npos;
}

std::string attribute_escape(std::string_view s) {
  std::string out;
  // Each character is handled once, so the ampersand of an added entity is not escaped again.
  // Single quotes can stay because the attribute is written in double quotes.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string page_policy(std::string_view csp, const std::vector<std::string>& hashes) {
  std::vector<std::string> directives;
  bool had_script_src = false;
  std::size_t at = 0;
  // The bound includes the size so that an empty policy still takes one turn; the last turn sets
  // at to size + 1, which ends the loop.
  while (at <= csp.size()) {
    std::size_t end = csp.find(';', at);
    if (end == std::string_view::npos) end = csp.size();
    std::string directive(trim(csp.substr(at, end - at)));
    at = end + 1;
    if (directive.empty()) continue;
    std::string name = lower(directive.substr(0, directive.find_first_of(" \t")));
    if (name == "script-src") {
      had_script_src = true;
      if (!has_token(directive, "'self'")) directive += " 'self'";
      for (const auto& h : hashes) {
        if (!has_token(directive, h)) directive += " " + h;
      }
    }
    directives.push_back(std::move(directive));
  }
  // For example, "default-src 'none'" becomes "default-src 'none'; script-src 'self'". Without the
  // added directive, scripts would fall back to default-src and be blocked.
  if (!had_script_src) {
    std::string directive = "script-src 'self'";
    for (const auto& h : hashes) directive += " " + h;
    directives.push_back(std::move(directive));
  }
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

std::string with_policy_meta(std::string_view html, std::string_view policy) {
  const std::string meta =
      "<meta http-equiv=\"Content-Security-Policy\" content=\"" + attribute_escape(policy) + "\">";
  // Lowercasing works byte by byte and keeps the length, so an offset found in low is valid in
  // out.
  const std::string low = lower(html);
  std::string out(html);
  if (std::size_t head = after_start_tag(low, "head"); head != std::string::npos) {
    return out.insert(head, meta);
  }
  // No head element: one placed right after <html> (or after the doctype) is the document's.
  std::size_t at = after_start_tag(low, "html");
  if (at == std::string::npos) {
    at = 0;
    if (low.compare(0, 9, "<!doctype") == 0) {
      std::size_t close = low.find('>');
      at = close == std::string::npos ? 0 : close + 1;
    }
  }
  return out.insert(at, "<head>" + meta + "</head>");
}

}  // namespace quenlix::framework
