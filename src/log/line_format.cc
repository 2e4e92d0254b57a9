#include "log/line_format.h"

#include <string>
#include <type_traits>
#include <variant>

#include "log/log_text.h"

namespace reachmeter::log {

namespace {

// Replaces the first occurrence of `key` only; later ones (say, inside the
// message) stay as they are.
void ReplaceFirst(std::string& s, std::string_view key, std::string_view value) {
  auto pos = s.find(key);
  if (pos != std::string::npos) s.replace(pos, key.size(), value);
}

// Control characters are written as escapes, so that a value read from a file
// or a request (a target name with a line feed, say) cannot start a forged line
// of its own. Line feeds that end the text stay: a few messages carry their
// own line end.
std::string EscapeControls(std::string_view s) {
  size_t end = s.size();
  while (end > 0 && s[end - 1] == '\n') --end;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (i >= end || (c >= 0x20 && c != 0x7f)) {
      out += static_cast<char>(c);
      continue;
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += fmt::format("\\x{:02x}", c);
        break;
    }
  }
  return out;
}

}  // namespace

std::string FileFormat(const Entry& entry) {
  std::string line = kDefaultLineFormat;
  ReplaceFirst(line, "%time%", LocalRfc3339(entry.time, TimeFraction::kTrimmedNanos));
  // The message goes in before the remaining placeholders are looked up, but
  // each placeholder is replaced at its first occurrence, and the template's
  // own ones all come before %message%, so placeholders inside a message stay.
  ReplaceFirst(line, "%message%", EscapeControls(entry.message));
  ReplaceFirst(line, "%levelname%", LevelName(entry.level));
  if (entry.caller) {
    ReplaceFirst(line, "%lineno%", std::to_string(entry.caller->line()));
    ReplaceFirst(line, "%filename%", entry.caller->file_name());
  } else {
    ReplaceFirst(line, "[%filename%:%lineno%]", "");
  }
  // All fields go in with one replacement, so that a value which itself holds
  // "%extends%" (a request path, say) cannot capture the following fields.
  std::string fields;
  for (const auto& f : entry.fields) {
    std::string value;
    bool shown = true;
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>)
            value = EscapeControls(v);
          else if constexpr (std::is_same_v<T, bool>) value = v ? "true" : "false";
          else if constexpr (std::is_same_v<T, int64_t>) value = std::to_string(v);
          else if constexpr (std::is_same_v<T, TimeValue>) value = LocalRfc3339(v, TimeFraction::kTrimmedNanos);
          else shown = false;  // errors and other kinds are left out
        },
        f.value);
    if (shown) fields += f.key + "=" + value + " ";
  }
  ReplaceFirst(line, "%extends%", fields);
  return line;
}

}  // namespace reachmeter::log
