/*
 * Builds the health answer as one line of JSON. EncodeHealthz writes the fixed keys itself and
 * passes both values through AppendJSONString, which adds the quotes and escapes.
 */
#include "server/health.h"

#include <fmt/format.h>

#include "common/text.h"

namespace reachmeter {

namespace {

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // Unsigned, so that bytes from 0x80 up do not turn negative and pass for ASCII.
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&': out += fmt::format("\\u{:04x}", c); break;
        default:
          if (c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = Utf8SequenceLength(s.substr(i));
    // Zero marks an invalid sequence: one byte becomes the replacement character and decoding
    // resumes at the next byte.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    std::string_view seq = s.substr(i, n);
    // Line and paragraph separators break script embedding.
    if (seq == "\xe2\x80\xa8") {
      out += "\\u2028";
    } else if (seq == "\xe2\x80\xa9") {
      out += "\\u2029";
    } else {
      out += seq;
    }
    i += n;
  }
  out += '"';
}

}  // namespace

std::string EncodeHealthz(std::string_view status, std::string_view message) {
  std::string out = "{\"status\":";
  AppendJSONString(out, status);
  out += ",\"message\":";
  AppendJSONString(out, message);
  out += "}\n";
  return out;
}

}  // namespace reachmeter
