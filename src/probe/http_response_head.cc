/*
 * Gathers the header fields that decide an answer's status, redirect target and declared length.
 * Each status line clears what the previous block left, so fields of an interim answer or a
 * redirect don't leak into the next one. The blank line that ends a final block sets the done flag
 * and fires the hook; the length is worked out separately from the collected fields.
 */
#include "probe/http_response_head.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <utility>

#include "common/text.h"

namespace reachmeter {

void ResponseHead::Reset() {
  // The hook belongs to the whole transfer, so it is kept across the assignment that clears the
  // rest.
  auto hook = std::move(on_done);
  *this = ResponseHead{};
  on_done = std::move(hook);
}

size_t ReadHeaderLine(char* data, size_t size, size_t nitems, void* userdata) {
  auto* head = static_cast<ResponseHead*>(userdata);
  const size_t n = size * nitems;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    head->Reset();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long code = 0;
      auto rest = line.substr(sp + 1);
      // "HTTP/1.1 200 OK" gives 200; text that isn't a number leaves 0.
      std::from_chars(rest.data(), rest.data() + std::min<size_t>(3, rest.size()), code);
      head->status = code;
    }
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    // Interim answers (100 Continue) are followed by the real one.
    if (head->status >= 100 && head->status < 200) return n;
    head->done = true;
    if (head->on_done) head->on_done();
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  const std::string name = ToLower(Trim(line.substr(0, colon)));
  std::string value(Trim(line.substr(colon + 1), " \t\r\n"));
  if (name == "content-length") {
    head->content_lengths.push_back(std::move(value));
  } else if (name == "transfer-encoding") {
    head->transfer_encoding = ToLower(value);
  } else if (name == "content-encoding") {
    head->content_encoding = ToLower(value);
  } else if (name == "location") {
    head->location = std::move(value);
  }
  // libcurl takes any count other than the full size as an error and aborts the transfer, so
  // ignored lines return it too.
  return n;
}

std::optional<int64_t> DeclaredLength(const ResponseHead& head, std::string& error) {
  const long status = head.status;
  if (status == 204 || status == 304 || (status >= 100 && status < 200)) return 0;
  if (head.transfer_encoding.find("chunked") != std::string::npos) return -1;
  int64_t length = -1;
  for (const auto& text : head.content_lengths) {
    int64_t v = -1;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Repeated equal values pass: "5", "5" gives 5, while "5", "6" or "5x" fails.
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || v < 0 ||
        (length >= 0 && v != length)) {
      error = fmt::format("bad Content-Length \"{}\"", text);
      return std::nullopt;
    }
    length = v;
  }
  // Tested after the loop, so a malformed length is an error even with gzip.
  if (head.content_encoding == "gzip") return -1;
  return length;
}

}  // namespace reachmeter
