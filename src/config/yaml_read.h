#pragma once

// What both YAML readers (the exporter settings and the probe configuration)
// share: reading the first document of a file, naming the YAML tag a value
// resolves to, and turning scalars into values with error texts that say where
// the value is, what it is and what was wanted, e.g.
//   line 2, column 7: port must be an integer, not !!float "9118.0"

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/duration.h"
#include "common/error.h"

namespace reachmeter::yaml_read {

// The first YAML document of `text`; anything after it is not read. nullopt
// when the text holds no document at all (empty, or only comments). A syntax
// error reads "line L, column C: <yaml-cpp's message>".
Result<std::optional<YAML::Node>> FirstDocument(const std::string& text);

// A parse tree takes some fifty times the size of its text in small
// allocations, which the allocator keeps for good once they are freed (a
// 12,000-target file: 40 MB). Declared before the tree, this hands them back
// to the system once the tree is gone.
class ReleaseParseMemory {
 public:
  ReleaseParseMemory() = default;
  ReleaseParseMemory(const ReleaseParseMemory&) = delete;
  ReleaseParseMemory& operator=(const ReleaseParseMemory&) = delete;
  ~ReleaseParseMemory();
};

// The tag a node resolves to under the YAML core schema: "!!str", "!!int",
// "!!float", "!!bool", "!!null", "!!map", "!!seq", or an explicit tag as
// written. A quoted scalar is always "!!str".
std::string Tag(const YAML::Node& node);

// "line L, column C" of the node (both counted from 1).
std::string Where(const YAML::Node& node);

// "<where>: <key> must be <want>, not <tag> \"<value>\"" (the value only for
// scalars). `key` names the setting by its path, such as "targets[2].port".
Error WrongKind(const YAML::Node& node, std::string_view key, std::string_view want);

// Scalar readers; the node must not be null. Any scalar is text.
Result<std::string> Text(const YAML::Node& node, std::string_view key);
// A plain !!int scalar (decimal, 0x hexadecimal or 0o octal) in the 64-bit range.
Result<int64_t> Int64(const YAML::Node& node, std::string_view key);
// A plain !!bool scalar.
Result<bool> Bool(const YAML::Node& node, std::string_view key);
// Duration text; with `bare_nanoseconds`, a plain !!int is a count of nanoseconds.
Result<Duration> DurationValue(const YAML::Node& node, std::string_view key, bool bare_nanoseconds);

}  // namespace reachmeter::yaml_read
