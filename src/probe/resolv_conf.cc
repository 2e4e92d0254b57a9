/*
 * Turns a resolver configuration into one comma-separated server string. NameServersCsv scans the
 * text line by line and hands each nameserver value to ServerText, whose empty result makes it
 * skip the line.
 */
#include "probe/resolv_conf.h"

#include <sstream>

#include "common/read_file.h"
#include "probe/ip_address.h"

namespace reachmeter {
namespace {

// A "nameserver" value as c-ares server text: "addr", "addr:port",
// "[v6]" or "[v6]:port". Empty when it is not an address.
std::string ServerText(const std::string& value) {
  std::string addr = value;
  std::string port;
  if (!value.empty() && value.front() == '[') {
    auto close = value.find(']');
    if (close == std::string::npos) return {};
    addr = value.substr(1, close - 1);
    if (close + 1 < value.size()) {
      if (value[close + 1] != ':') return {};
      port = value.substr(close + 2);
    }
  } else if (auto colon = value.find(':');
             colon != std::string::npos && value.find(':', colon + 1) == std::string::npos) {
    addr = value.substr(0, colon);
    port = value.substr(colon + 1);
  }
  if (!port.empty() && port.find_first_not_of("0123456789") != std::string::npos) return {};
  if (!CanonicalIP(addr)) return {};
  // IPv6 text, IPv4-mapped too, goes in brackets.
  if (addr.find(':') == std::string::npos) return port.empty() ? addr : addr + ":" + port;
  return port.empty() ? "[" + addr + "]" : "[" + addr + "]:" + port;
}

}  // namespace

std::string NameServersCsv(const std::string& path) {
  auto text = ReadWholeFile(path);
  if (!text) return {};
  std::istringstream in(*text);
  std::string line, csv;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    // Extraction stops at whitespace, so text after the address is ignored, and a keyword without
    // a value fails here.
    if (!(words >> key >> value) || key != "nameserver") continue;
    std::string server = ServerText(value);
    if (server.empty()) continue;
    if (!csv.empty()) csv += ',';
    csv += server;
  }
  return csv;
}

}  // namespace reachmeter
