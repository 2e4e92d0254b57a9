/*
 * Reads the exporter settings and the scrape settings from YAML, and checks URIs. Both decode
 * functions parse the text, walk its first document with a Decoder that writes good values
 * straight into the caller's record, and return the collected errors as one. LoadExporterConfig
 * logs problems and still reports success, while Unpack passes read and decode errors on to its
 * caller. ValidateURI stands apart and reads no file.
 */
#include "config/exporter_config.h"

#include <sys/stat.h>

#include <cctype>
#include <optional>
#include <vector>

#include <fmt/ranges.h>
#include <yaml-cpp/yaml.h>

#include "common/read_file.h"
#include "common/text.h"
#include "config/yaml_read.h"
#include "log/logger.h"

namespace reachmeter {

namespace {

// Collects the type errors of one decoding pass, so that every key that
// decodes correctly still applies. A null value keeps the default.
struct Decoder {
  std::vector<std::string> errors;

  template <typename T>
  void Take(Result<T> value, T& out) {
    // On an error, out is not touched, so the value it held before survives.
    if (value) {
      out = std::move(*value);
    } else {
      errors.push_back(value.error().message);
    }
  }

  // A missing key gives an undefined node, and "key:" with nothing after it gives a null one; both
  // count as not set.
  static bool Absent(const YAML::Node& node) { return !node || node.IsNull(); }

  void Text(const YAML::Node& node, std::string_view key, std::string& out) {
    if (!Absent(node)) Take(yaml_read::Text(node, key), out);
  }

  void Int(const YAML::Node& node, std::string_view key, int64_t& out) {
    if (!Absent(node)) Take(yaml_read::Int64(node, key), out);
  }

  void Bool(const YAML::Node& node, std::string_view key, bool& out) {
    if (!Absent(node)) Take(yaml_read::Bool(node, key), out);
  }

  // Duration text, or a bare integer taken as nanoseconds.
  void Dur(const YAML::Node& node, std::string_view key, Duration& out) {
    // A bare max_age of 1000 therefore means 1000 ns, not 1000 seconds.
    if (!Absent(node)) Take(yaml_read::DurationValue(node, key, /*bare_nanoseconds=*/true), out);
  }

  // False tells the caller to skip the section. Only a value of the wrong kind adds an error; an
  // absent or null one is passed over silently.
  bool Map(const YAML::Node& node, std::string_view key) {
    if (Absent(node)) return false;
    if (!node.IsMap()) {
      errors.push_back(yaml_read::WrongKind(node, key, "a mapping").message);
      return false;
    }
    return true;
  }

  std::optional<Error> Errors() const {
    if (errors.empty()) return std::nullopt;
    return Error(fmt::format("{}", fmt::join(errors, "; ")));
  }
};

void DecodeConfigNode(const YAML::Node& root, Config& config, Decoder& d) {
  if (!d.Map(root, "the document")) return;
  // Key spellings are those of the settings files already deployed.
  if (const auto log = root["log"]; d.Map(log, "log")) {
    // These lookups go through a const node, where a missing key yields an undefined node and the
    // tree is not changed.
    d.Text(log["level"], "log.level", config.Logging.Level);
    d.Text(log["log_path"], "log.log_path", config.Logging.LogPath);
    d.Text(log["max_size"], "log.max_size", config.Logging.MaxSize);
    d.Dur(log["max_age"], "log.max_age", config.Logging.MaxAge);
  }
  d.Text(root["address"], "address", config.Address);
  d.Int(root["port"], "port", config.Port);
  d.Text(root["metricsPath"], "metricsPath", config.MetricsPath);
}

void DecodeSettingsNode(const YAML::Node& root, Settings& settings, Decoder& d) {
  if (!d.Map(root, "the document")) return;
  d.Text(root["scrape_uri"], "scrape_uri", settings.ScrapeUri);
  d.Bool(root["insecure"], "insecure", settings.Insecure);
}

// True for anything stat can reach, directories included. A path that can't be examined, for
// instance because a parent folder denies access, counts as missing.
bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

Status DecodeExporterConfig(const std::string& text, Config& config) {
  // Declared first so that it is destroyed last, after the node tree held by root.
  yaml_read::ReleaseParseMemory release;
  auto root = yaml_read::FirstDocument(text);
  if (!root) return std::unexpected(root.error());
  // An empty file keeps every default.
  if (!*root) return {};
  Decoder d;
  DecodeConfigNode(**root, config, d);
  if (auto err = d.Errors()) return std::unexpected(*err);
  return {};
}

Status DecodeSettings(const std::string& text, Settings& settings) {
  yaml_read::ReleaseParseMemory release;
  auto root = yaml_read::FirstDocument(text);
  if (!root) return std::unexpected(root.error());
  if (!*root) return MakeError("no YAML document");
  Decoder d;
  // Keys that decode are already in settings when an error is returned below.
  DecodeSettingsNode(**root, settings, d);
  if (auto err = d.Errors()) return std::unexpected(*err);
  return {};
}

Status LoadExporterConfig(const std::string& path, Config& config) {
  auto text = ReadWholeFile(path);
  if (!text) {
    log::LogErrorf("Failed to read config file: {}", text.error().error.message);
    log::Infof("Use default config");
    return {};
  }
  if (auto st = DecodeExporterConfig(*text, config); !st) {
    log::LogErrorf("Failed to parse config file: {}", st.error().message);
    log::Infof("Use default config");
    return {};
  }
  log::Infof("Loaded config file from: {}", path);
  log::Infof("CommonConfig file loaded");
  return {};
}

Status Unpack(const std::string& config_file, const std::string& config, Settings& settings) {
  const std::string& path = FileExists(config_file) ? config_file : config;
  // This matters for the fallback: config_file was found to exist if it was chosen, but config has
  // not been looked at yet.
  if (!FileExists(path)) {
    log::LogErrorf("{} file not found", path);
    return {};
  }
  auto text = ReadWholeFile(path);
  if (!text) {
    // A directory opens and then fails to read: only a failed open is logged
    // here, the caller reports the rest.
    if (text.error().step == FileError::Step::kOpen) {
      log::LogErrorf("Failed to open config file: {}", text.error().error.message);
    }
    return std::unexpected(text.error().error);
  }
  if (auto st = DecodeSettings(*text, settings); !st) {
    return Errorf("{}: {}", path, st.error().message);
  }
  return {};
}

namespace {

bool IsSchemeChar(char c, bool first) {
  // A scheme starts with a letter; digits, '+', '-' and '.' may follow from the second character
  // on.
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  if (first) return false;
  return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Two hex digits must follow the '%'. In "%4" i + 2 equals the size, so it fails; "%41"
    // passes. The bounds test comes first to keep the indexing inside the view.
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      return false;
    }
    i += 2;
  }
  return true;
}

// The checks of a request URI: an absolute URI with a scheme, or an absolute
// path. Returns the scheme (empty for a path) or the reason.
Result<std::string> ParseRequestURI(std::string_view text) {
  auto fail = [&](std::string_view why) { return Errorf("\"{}\": {}", text, why); };
  if (text.empty()) return fail("empty URI");
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return fail("control character in URI");
  }
  if (text.front() == '/') {
    if (!ValidEscapes(text)) return fail("bad percent-escape");
    return std::string();
  }
  size_t colon = std::string_view::npos;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':') {
      colon = i;
      break;
    }
    if (!IsSchemeChar(c, i == 0)) break;
  }
  if (colon == 0) return fail("missing scheme before ':'");
  if (colon == std::string_view::npos) return fail("neither an absolute URI nor an absolute path");
  std::string scheme(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find('/'));
    // User information may hold a ':' of its own, so it goes before the port is sought:
    // "user:pw@host:80" leaves "host:80".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    std::string_view port;
    // An IPv6 address in brackets is full of colons, so its port is looked for only after the ']'.
    if (authority.starts_with("[")) {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return fail("missing ']' in host");
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return fail(fmt::format("unexpected \"{}\" after host", after));
        port = after;
      }
    } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
      port = authority.substr(c);
    }
    for (size_t i = 1; i < port.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(port[i]))) {
        return fail(fmt::format("port \"{}\" after host is not a number", port));
      }
    }
  }
  if (!ValidEscapes(rest)) return fail("bad percent-escape");
  return scheme;
}

}  // namespace

Status ValidateURI(std::string_view text) {
  auto scheme = ParseRequestURI(text);
  if (!scheme) return Errorf("invalid URI format: {}", scheme.error().message);
  const std::string lower = ToLower(*scheme);
  if (lower == "http" || lower == "https") return {};
  return Errorf("unsupported scheme: {}", *scheme);
}

}  // namespace reachmeter
