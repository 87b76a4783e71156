#pragma once
// The content security policy of served HTML pages. The web view cannot give a custom-scheme
// response a header, so the policy goes into the page itself, as the first element of <head>,
// before anything it governs is parsed.

#include <string>
#include <string_view>
#include <vector>

namespace quenlix::framework {

// The configured policy with 'self' and the given hashes in script-src (a script-src is added
// when the policy has none, so scripts of our own origin keep running).
std::string page_policy(std::string_view csp, const std::vector<std::string>& hashes);

// The page with <meta http-equiv="Content-Security-Policy" content="..."> as the first element
// of its head (a head is made when the page has none).
std::string with_policy_meta(std::string_view html, std::string_view policy);

}  // namespace quenlix::framework
