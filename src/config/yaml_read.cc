/*
 * Reads single YAML values for the configuration decoders and words the errors for values of the
 * wrong kind. FirstDocument turns text into a node, and the typed readers then take a node and its
 * key name and return the value or an error that starts with its position. Tag works out a
 * scalar's kind from its text, with the same SplitInt that Int64 converts by, and also names the
 * kind in error messages. Null is an error to the typed readers, so a caller that gives it a
 * meaning must test for it first.
 */
#include "config/yaml_read.h"

#include <malloc.h>

#include <fmt/format.h>

#include <charconv>

#include "common/text.h"
#include "config/duration_text.h"

namespace reachmeter::yaml_read {
namespace {

// Plain ASCII ranges, so neither the locale nor a negative char value matters, as it would with
// <cctype>.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsOctDigit(char c) { return c >= '0' && c <= '7'; }

// A plain scalar is resolved by its text; anything quoted or tagged "!" is text.
bool IsPlain(const YAML::Node& node) { return node.Tag() == "?" || node.Tag().empty(); }

// An integer's parts: sign, base and digits (underscores between digits are
// allowed and dropped, as YAML 1.1 wrote long numbers).
struct IntText {
  bool negative = false;
  int base = 10;
  // Holds no sign, prefix or underscore, so std::from_chars can take it directly with `base`.
  std::string digits;
};

// "-0x1F" gives negative, base 16 and "1F"; "1_000" gives "1000"; "010" stays decimal and means
// ten. The range is not checked here but in Int64.
std::optional<IntText> SplitInt(std::string_view s) {
  IntText out;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    out.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  bool (*digit)(char) = IsDigit;
  // At least one character must follow the prefix: "0x" alone is read as decimal and fails at the
  // "x".
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    out.base = s[1] == 'x' ? 16 : 8;
    digit = s[1] == 'x' ? IsHexDigit : IsOctDigit;
    s.remove_prefix(2);
  }
  // Underscores are dropped only after a first digit, so "_1" and a lone "-" are not integers.
  if (s.empty() || !digit(s[0])) return std::nullopt;
  for (char c : s) {
    if (digit(c)) {
      out.digits.push_back(c);
    } else if (c != '_') {
      return std::nullopt;
    }
  }
  return out;
}

// [-+]? ( . digits | digits ( . digits? )? ) ( [eE] [-+]? digits )?, or
// [-+]? .inf, or .nan, in the three spellings YAML allows.
bool IsFloatText(std::string_view s) {
  // Tested before the sign is removed because .nan takes none: "-.nan" is text, "-.inf" is a
  // float.
  for (std::string_view special : {".nan", ".NaN", ".NAN"}) {
    if (s == special) return true;
  }
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  for (std::string_view special : {".inf", ".Inf", ".INF"}) {
    if (s == special) return true;
  }
  size_t i = 0;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++frac_digits;
  }
  // "1." and ".5" are numbers, but "." and "e5" have no digit before the exponent and are not.
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const size_t exp_start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == exp_start) return false;
  }
  // Leftover text means it was no number: "1.2.3" stops at the second dot, with i at 3 of 5.
  return i == s.size();
}

// An empty result means "not a boolean", as opposed to false. Only the listed spellings count, so
// "tRUE" and "y" are text.
std::optional<bool> BoolOf(std::string_view s) {
  // The YAML 1.1 words are kept: yaml-cpp and most YAML users read them as booleans.
  static constexpr std::string_view kTrue[] = {"true", "True", "TRUE", "yes", "Yes",
                                               "YES",  "on",   "On",   "ON"};
  static constexpr std::string_view kFalse[] = {"false", "False", "FALSE", "no", "No",
                                                "NO",    "off",   "Off",   "OFF"};
  for (auto t : kTrue) {
    if (s == t) return true;
  }
  for (auto f : kFalse) {
    if (s == f) return false;
  }
  return std::nullopt;
}

std::string Describe(const YAML::Node& node) {
  if (node.IsScalar()) return Tag(node) + " " + QuoteEscaped(node.Scalar(), true);
  return Tag(node);
}

std::string WhereMark(const YAML::Mark& mark) {
  return fmt::format("line {}, column {}", mark.line + 1, mark.column + 1);
}

}  // namespace

// Hands freed heap memory back to the system. Locals are destroyed in reverse order, so the object
// must be declared before the parsed nodes, as in DecodeNetworkConfig, to run after they are
// freed.
ReleaseParseMemory::~ReleaseParseMemory() { malloc_trim(0); }

// Has three outcomes: an error for malformed text, an empty optional when there is no document,
// and otherwise the root node.
Result<std::optional<YAML::Node>> FirstDocument(const std::string& text) {
  // YAML::Load parses one document and stops; LoadAll would go on into the
  // rest of the file (and, on some short malformed inputs, never return).
  try {
    YAML::Node root = YAML::Load(text);
    // A document always has a position; the empty node that stands for "no
    // document" has none.
    if (root.Mark().is_null()) return std::optional<YAML::Node>();
    return std::optional<YAML::Node>(std::move(root));
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return MakeError(e.msg);
    return Errorf("{}: {}", WhereMark(e.mark), e.msg);
  }
}

std::string Tag(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map:
      return "!!map";
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Scalar:
      break;
    default:
      return "!!null";
  }
  if (!IsPlain(node)) {
    const std::string& tag = node.Tag();
    if (tag == "!") return "!!str";
    constexpr std::string_view kPrefix = "tag:yaml.org,2002:";
    // An explicit tag wins over the text, so a quoted "5" tagged !!int counts as an integer.
    if (tag.starts_with(kPrefix)) return "!!" + tag.substr(kPrefix.size());
    return tag;
  }
  const std::string& s = node.Scalar();
  // Integers are tried first because IsFloatText accepts bare digits too: "443" would otherwise be
  // a float.
  if (SplitInt(s)) return "!!int";
  if (IsFloatText(s)) return "!!float";
  if (BoolOf(s)) return "!!bool";
  return "!!str";
}

std::string Where(const YAML::Node& node) { return WhereMark(node.Mark()); }

Error WrongKind(const YAML::Node& node, std::string_view key, std::string_view want) {
  return Error(fmt::format("{}: {} must be {}, not {}", Where(node), key, want, Describe(node)));
}

Result<std::string> Text(const YAML::Node& node, std::string_view key) {
  if (!node.IsScalar()) return std::unexpected(WrongKind(node, key, "a string"));
  return node.Scalar();
}

Result<int64_t> Int64(const YAML::Node& node, std::string_view key) {
  const auto fail = [&] { return std::unexpected(WrongKind(node, key, "an integer")); };
  if (!node.IsScalar() || Tag(node) != "!!int") return fail();
  auto parts = SplitInt(node.Scalar());
  // Reached by a scalar tagged !!int whose text is no integer, such as "abc".
  if (!parts) return fail();
  // Parsed as unsigned so that the most negative value is in range.
  uint64_t magnitude = 0;
  const char* end = parts->digits.data() + parts->digits.size();
  auto [ptr, ec] = std::from_chars(parts->digits.data(), end, magnitude, parts->base);
  // The negative side reaches one further: -9223372036854775808 is accepted, 9223372036854775808
  // is not. Digits too long even for 64 unsigned bits show up in `ec`.
  const uint64_t limit = parts->negative ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  if (ec != std::errc() || ptr != end || magnitude > limit) {
    return Errorf("{}: {}: {} is out of the 64-bit integer range", Where(node), key,
                  Describe(node));
  }
  // Negated while still unsigned, where wrapping is defined; negating the lowest int64_t value as
  // a signed number would overflow.
  return parts->negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

Result<bool> Bool(const YAML::Node& node, std::string_view key) {
  if (!node.IsScalar() || !IsPlain(node)) return std::unexpected(WrongKind(node, key, "a boolean"));
  auto value = BoolOf(node.Scalar());
  if (!value) return std::unexpected(WrongKind(node, key, "a boolean"));
  return *value;
}

// With `bare_nanoseconds`, a scalar that Tag calls an integer is taken as a count. Anything else,
// a quoted "5" included, goes to ParseDuration as text.
Result<Duration> DurationValue(const YAML::Node& node, std::string_view key,
                               bool bare_nanoseconds) {
  if (!node.IsScalar()) return std::unexpected(WrongKind(node, key, "a duration"));
  if (bare_nanoseconds && Tag(node) == "!!int") {
    auto ns = Int64(node, key);
    if (!ns) return std::unexpected(ns.error());
    return Duration(*ns);
  }
  auto d = ParseDuration(node.Scalar());
  if (!d) return Errorf("{}: {}: {}", Where(node), key, d.error().message);
  return *d;
}

}  // namespace reachmeter::yaml_read
