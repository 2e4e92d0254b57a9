#pragma once

// What a request's target means for the module it names: the host its allow
// list is checked against, and the target the module's family probes.

#include <string>
#include <string_view>

#include "common/error.h"
#include "config/network_config.h"

namespace reachmeter {

// Printable UTF-8 without control characters: what may become a label
// value and be quoted in a one-line reason.
bool IsPrintableUtf8(std::string_view s);

struct ParsedTarget {
  std::string host;  // the name or address checked against the allow list
  Target target;     // as the family takes it
};

// Reads `text` as a target of `module`: an http or https URL for HTTPGet,
// host:port for TCP (the port may come from the module instead), else a
// host name or an address. The error says, in one line, what is wrong.
Result<ParsedTarget> ParseTarget(const ProbeModule& module, const std::string& text);

}  // namespace reachmeter
