#pragma once

// The status page: what the families last saw, as plain HTML for people (a
// table per family, the hop table of each trace, small latency charts drawn
// on the server, the last failures). It is built from what the families
// hold; building it starts no probe.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "config/network_config.h"
#include "metrics/status_board.h"
#include "server/http.h"

namespace reachmeter {

// `text` with the characters that mean something in HTML (& < > " ')
// replaced by references, so that it reads as text in content and in
// quoted attribute values alike.
std::string HtmlEscape(std::string_view text);

struct StatusPageInput {
  std::string name;  // the program's name
  std::string version;
  const NetworkConfig* config = nullptr;  // null: no probe configuration has loaded
  const StatusSnapshot* status = nullptr;
  std::chrono::system_clock::time_point now{};
};

std::string RenderStatusPage(const StatusPageInput& input);

// The answer's policy: no script of any kind, styles only from the page
// itself, images only inline.
inline constexpr const char kStatusPagePolicy[] =
    "default-src 'none'; style-src 'unsafe-inline'; img-src data:; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

// Answers with the page `render` makes, HEAD and GET alike.
Handler StatusPageHandler(std::function<std::string()> render);

}  // namespace reachmeter
