/*
 * Turns exposition text back into samples. ParseSamples splits the text into lines and passes each
 * to ParseSampleLine, whose nullopt marks that line as malformed without ending the run.
 */
#include "support/exposition_parse.h"

#include <cstdlib>
#include <sstream>
#include <utility>

namespace reachmeter::testing {

std::optional<Sample> ParseSampleLine(const std::string& line) {
  Sample s;
  size_t i = line.find_first_of("{ ");
  if (i == std::string::npos) return std::nullopt;
  s.name = line.substr(0, i);
  if (line[i] == '{') {
    ++i;
    while (i < line.size() && line[i] != '}') {
      const size_t eq = line.find('=', i);
      if (eq == std::string::npos || eq + 1 >= line.size() || line[eq + 1] != '"') {
        return std::nullopt;
      }
      std::string key = line.substr(i, eq - i);
      std::string value;
      size_t j = eq + 2;  // past ="
      for (; j < line.size() && line[j] != '"'; ++j) {
        // An escaped n becomes a line feed; before any other character the backslash is just
        // dropped.
        if (line[j] == '\\' && j + 1 < line.size()) {
          ++j;
          value += line[j] == 'n' ? '\n' : line[j];
        } else {
          value += line[j];
        }
      }
      s.labels[key] = value;
      i = j + 1;
      if (i < line.size() && line[i] == ',') ++i;
    }
    ++i;  // past }
  }
  // Also rejects an unclosed label set: its scan ends at or past the line's end, where no value
  // can start.
  if (i >= line.size()) return std::nullopt;
  const char* start = line.c_str() + i;
  char* end = nullptr;
  s.value = std::strtod(start, &end);
  // strtod skips leading blanks and stops before a timestamp, so only a missing number leaves
  // `end` at `start`.
  if (end == start) return std::nullopt;
  return s;
}

std::vector<Sample> ParseSamples(const std::string& text, std::vector<std::string>* malformed) {
  std::vector<Sample> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (auto s = ParseSampleLine(line)) {
      out.push_back(std::move(*s));
    } else if (malformed != nullptr) {
      malformed->push_back(line);
    }
  }
  return out;
}

}  // namespace reachmeter::testing
