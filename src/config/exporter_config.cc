#include "config/exporter_config.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "config/duration_text.h"
#include "log/logger.h"

namespace reachmeter {

namespace {

// Collects the type errors of one decoding pass, so that every key that
// decodes correctly still applies.
struct Decoder {
  std::vector<std::string> errors;

  void Fail(const YAML::Node& node, std::string_view into) {
    std::string what;
    switch (node.Type()) {
      case YAML::NodeType::Sequence: what = "!!seq"; break;
      case YAML::NodeType::Map: what = "!!map"; break;
      default: what = "!!str `" + node.Scalar() + "`"; break;
    }
    errors.push_back(fmt::format("line {}: cannot unmarshal {} into {}", node.Mark().line + 1, what,
                                 into));
  }

  // A quoted scalar is text, whatever it looks like.
  static bool Quoted(const YAML::Node& node) { return node.Tag() == "!"; }

  void Text(const YAML::Node& node, std::string& out) {
    if (!node || node.IsNull()) return;
    if (!node.IsScalar()) return Fail(node, "string");
    out = node.Scalar();
  }

  void Int(const YAML::Node& node, int64_t& out) {
    if (!node || node.IsNull()) return;
    int64_t v = 0;
    if (!node.IsScalar() || Quoted(node) || !YAML::convert<int64_t>::decode(node, v)) {
      return Fail(node, "int64");
    }
    out = v;
  }

  void Bool(const YAML::Node& node, bool& out) {
    if (!node || node.IsNull()) return;
    bool v = false;
    if (!node.IsScalar() || Quoted(node) || !YAML::convert<bool>::decode(node, v)) {
      return Fail(node, "bool");
    }
    out = v;
  }

  // Duration text, or a bare integer taken as nanoseconds.
  void Dur(const YAML::Node& node, Duration& out) {
    if (!node || node.IsNull()) return;
    if (!node.IsScalar()) return Fail(node, "time.Duration");
    int64_t ns = 0;
    if (!Quoted(node) && YAML::convert<int64_t>::decode(node, ns)) {
      out = Duration(ns);
      return;
    }
    auto d = ParseDuration(node.Scalar());
    if (!d) return Fail(node, "time.Duration");
    out = *d;
  }

  bool Map(const YAML::Node& node, std::string_view into) {
    if (!node || node.IsNull()) return false;
    if (!node.IsMap()) {
      Fail(node, into);
      return false;
    }
    return true;
  }

  std::optional<Error> Result() const {
    if (errors.empty()) return std::nullopt;
    std::string msg = "yaml: unmarshal errors:";
    for (const auto& e : errors) msg += "\n  " + e;
    return Error(msg);
  }
};

void DecodeConfig(const YAML::Node& root, Config& config, Decoder& d) {
  if (!d.Map(root, "config.Config")) return;
  if (const auto log = root["log"]; d.Map(log, "logger.Config")) {
    d.Text(log["level"], config.Logging.Level);
    d.Text(log["log_path"], config.Logging.LogPath);
    d.Text(log["max_size"], config.Logging.MaxSize);
    d.Dur(log["max_age"], config.Logging.MaxAge);
  }
  d.Text(root["address"], config.Address);
  d.Int(root["port"], config.Port);
  d.Text(root["metricsPath"], config.MetricsPath);
}

void DecodeSettings(const YAML::Node& root, Settings& settings, Decoder& d) {
  if (!d.Map(root, "config.Settings")) return;
  d.Text(root["scrape_uri"], settings.ScrapeUri);
  d.Bool(root["insecure"], settings.Insecure);
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string SysError(std::string_view op, const std::string& path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return fmt::format("{} {}: {}", op, path, text);
}

Result<std::string> ReadWholeFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return MakeError(SysError("open", path, errno));
  if (S_ISDIR(st.st_mode)) return MakeError(SysError("read", path, EISDIR));
  std::ifstream in(path, std::ios::binary);
  if (!in) return MakeError(SysError("open", path, errno != 0 ? errno : EACCES));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return MakeError(SysError("read", path, EIO));
  return ss.str();
}

std::string YamlError(const YAML::Exception& e) {
  return fmt::format("yaml: line {}: {}", e.mark.line + 1, e.msg);
}

}  // namespace

Status LoadExporterConfig(const std::string& path, Config& config) {
  auto text = ReadWholeFile(path);
  if (!text) {
    log::Errorf("Failed to read config file: {}", text.error().message);
    log::Infof("Use default config");
    return {};
  }
  YAML::Node root;
  try {
    root = YAML::Load(*text);
  } catch (const YAML::Exception& e) {
    log::Errorf("Failed to parse config file: {}", YamlError(e));
    log::Infof("Use default config");
    return {};
  }
  Decoder d;
  DecodeConfig(root, config, d);
  if (auto err = d.Result()) {
    log::Errorf("Failed to parse config file: {}", err->message);
    log::Infof("Use default config");
    return {};
  }
  log::Infof("Loaded config file from: {}", path);
  log::Infof("CommonConfig file loaded");
  return {};
}

Status Unpack(const std::string& config_file, const std::string& config, Settings& settings) {
  const std::string& path = FileExists(config_file) ? config_file : config;
  if (!FileExists(path)) {
    log::Errorf("{} file not found", path);
    return {};
  }
  auto text = ReadWholeFile(path);
  if (!text) {
    log::Errorf("Failed to open config file: {}", text.error().message);
    return MakeError(text.error().message);
  }
  std::vector<YAML::Node> docs;
  try {
    docs = YAML::LoadAll(*text);
  } catch (const YAML::Exception& e) {
    return MakeError(YamlError(e));
  }
  // Only the first document counts; an input without one ends at once.
  if (docs.empty()) return MakeError("EOF");
  Decoder d;
  DecodeSettings(docs.front(), settings, d);
  if (auto err = d.Result()) return std::unexpected(*err);
  return {};
}

namespace {

bool IsSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  if (first) return false;
  return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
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
  auto fail = [&](std::string_view why) {
    return Errorf("parse \"{}\": {}", text, why);
  };
  if (text.empty()) return fail("empty url");
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  if (text.front() == '/') {
    if (!ValidEscapes(text)) return fail("invalid URL escape");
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
  if (colon == 0) return fail("missing protocol scheme");
  if (colon == std::string_view::npos) return fail("invalid URI for request");
  std::string scheme(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find('/'));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    std::string_view port;
    if (authority.starts_with("[")) {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return fail("missing ']' in host");
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') {
          return fail(fmt::format("invalid port \"{}\" after host", after));
        }
        port = after;
      }
    } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
      port = authority.substr(c);
    }
    for (size_t i = 1; i < port.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(port[i]))) {
        return fail(fmt::format("invalid port \"{}\" after host", port));
      }
    }
  }
  if (!ValidEscapes(rest)) return fail("invalid URL escape");
  return scheme;
}

}  // namespace

Status ValidateURI(std::string_view text) {
  auto scheme = ParseRequestURI(text);
  if (!scheme) return Errorf("invalid URI format: {}", scheme.error().message);
  std::string lower = *scheme;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "http" || lower == "https") return {};
  return Errorf("unsupported scheme: {}", *scheme);
}

}  // namespace reachmeter
