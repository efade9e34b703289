/*
 * Decides from a parsed request head whether its body may be read. The size limits are tested
 * before the transfer coding, and the first check that fails gives the status. The coding check
 * splits the combined field into a list and judges its last element first.
 */
#include "http/request_checks.h"

#include <string>
#include <string_view>
#include <vector>

#include "platform/ascii.h"

namespace kalvoro {
namespace {

// The codings of every Transfer-Encoding field in order, each as sent (parameters included);
// empty list elements are skipped, as the list syntax allows them.
std::vector<std::string_view> transfer_codings(const std::string& combined) {
  // The elements are views into combined, so the caller's string must outlive the list.
  std::vector<std::string_view> codings;
  std::string_view rest = combined;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view coding = trim_spaces_and_tabs(rest.substr(0, comma));
    if (!coding.empty()) codings.push_back(coding);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return codings;
}

std::optional<int> refuse_transfer_coding(const HttpHeaders& headers) {
  if (!headers.has("Transfer-Encoding")) return std::nullopt;
  const std::string combined = headers.combined("Transfer-Encoding");
  const std::vector<std::string_view> codings = transfer_codings(combined);
  // A value of only commas gives an empty list, which must be caught before back(). The last
  // element is compared with its parameters, so "chunked;x=1" gets 400 too.
  if (codings.empty() || !equals_ignoring_case(codings.back(), "chunked")) return 400;
  // Parameters are cut off here: "chunked;x=1, chunked" counts as chunked twice.
  for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
    const std::string_view name = trim_spaces_and_tabs(codings[i].substr(0, codings[i].find(';')));
    if (equals_ignoring_case(name, "chunked")) return 400;
  }
  // "gzip, chunked" ends here; "chunked" alone passes.
  if (codings.size() > 1) return 501;
  return std::nullopt;
}

}  // namespace

std::optional<int> refuse_request_head(const HttpRequest& head, std::size_t header_bytes,
                                       const HttpServerOptions& options) {
  if (head.target.size() > options.target_limit_bytes) return 414;
  if (header_bytes > options.header_limit_bytes) return 431;
  return refuse_transfer_coding(head.headers);
}

bool expects_continue(const HttpRequest& head, unsigned version) {
  return version >= 11 &&
         equals_ignoring_case(trim_spaces_and_tabs(head.headers.value("Expect")), "100-continue");
}

}  // namespace kalvoro
