#include "config/network_config.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <mutex>

#include "config/duration_text.h"
#include "log/logger.h"

namespace reachmeter {
namespace {

// Decoding stops at the first failure; the exception never leaves this file.
struct DecodeFailure {
  std::string message;
};

int LineOf(const YAML::Node& node) { return node.Mark().line + 1; }

bool IsPlain(const YAML::Node& node) { return node.Tag() == "?" || node.Tag().empty(); }

bool ParseInt64(std::string_view text, int64_t& out) {
  if (text.empty()) return false;
  bool negative = false;
  size_t i = 0;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  std::string digits;
  int base = 10;
  std::string_view rest = text.substr(i);
  if (rest.size() > 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
    base = 16;
    rest.remove_prefix(2);
  } else if (rest.size() > 2 && rest[0] == '0' && (rest[1] == 'o' || rest[1] == 'O')) {
    base = 8;
    rest.remove_prefix(2);
  }
  for (char c : rest) {
    if (c != '_') digits.push_back(c);
  }
  if (digits.empty()) return false;
  if (negative) digits.insert(digits.begin(), '-');
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return false;
  out = v;
  return true;
}

bool LooksFloat(const std::string& s) {
  if (s == ".inf" || s == "-.inf" || s == "+.inf" || s == ".nan" || s == ".Inf" || s == ".NaN") {
    return true;
  }
  char* end = nullptr;
  errno = 0;
  std::strtod(s.c_str(), &end);
  return !s.empty() && end == s.c_str() + s.size() && s.find_first_of("xXnN") == std::string::npos;
}

// The tag a scalar resolves to, as the error messages name it.
std::string ScalarTag(const YAML::Node& node) {
  if (!IsPlain(node)) {
    if (node.Tag() == "!") return "!!str";
    std::string tag = node.Tag();
    const std::string prefix = "tag:yaml.org,2002:";
    if (tag.rfind(prefix, 0) == 0) return "!!" + tag.substr(prefix.size());
    return tag;
  }
  const std::string& s = node.Scalar();
  int64_t i = 0;
  if (ParseInt64(s, i)) return "!!int";
  if (LooksFloat(s)) return "!!float";
  static const char* const kBools[] = {"true", "True", "TRUE", "false", "False", "FALSE",
                                       "yes",  "Yes",  "YES",  "no",    "No",    "NO",
                                       "on",   "On",   "ON",   "off",   "Off",   "OFF"};
  for (const char* b : kBools) {
    if (s == b) return "!!bool";
  }
  return "!!str";
}

std::string KindText(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map:
      return "!!map";
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Scalar:
      return fmt::format("{} `{}`", ScalarTag(node), node.Scalar());
    default:
      return "!!null";
  }
}

[[noreturn]] void WrongKind(const YAML::Node& node, std::string_view into) {
  throw DecodeFailure{fmt::format("yaml: unmarshal errors:\n  line {}: cannot unmarshal {} into {}",
                                  LineOf(node), KindText(node), into)};
}

bool IsNullNode(const YAML::Node& node) { return !node.IsDefined() || node.IsNull(); }

// Any scalar is taken as its literal text, so port: 443 gives "443".
void DecodeString(const YAML::Node& node, std::string& out) {
  if (IsNullNode(node)) {
    out.clear();
    return;
  }
  if (!node.IsScalar()) WrongKind(node, "string");
  out = node.Scalar();
}

void DecodeInt64(const YAML::Node& node, int64_t& out) {
  if (IsNullNode(node)) {
    out = 0;
    return;
  }
  if (!node.IsScalar()) WrongKind(node, "int64");
  int64_t v = 0;
  if (ScalarTag(node) != "!!int" || !ParseInt64(node.Scalar(), v)) WrongKind(node, "int64");
  out = v;
}

// Durations are read as text and parsed as duration text; the parser's message
// is the load's message.
void DecodeDuration(const YAML::Node& node, Duration& out) {
  if (IsNullNode(node)) {
    out = Duration{0};
    return;
  }
  if (!node.IsScalar()) WrongKind(node, "string");
  auto d = ParseDuration(node.Scalar());
  if (!d) throw DecodeFailure{d.error().message};
  out = *d;
}

// Calls fn(key, value) for every scalar key of a mapping; null is an empty
// mapping, anything else fails.
template <typename Fn>
void ForEachKey(const YAML::Node& node, std::string_view into, Fn&& fn) {
  if (IsNullNode(node)) return;
  if (!node.IsMap()) WrongKind(node, into);
  for (const auto& kv : node) {
    if (!kv.first.IsScalar()) continue;
    fn(kv.first.Scalar(), kv.second);
  }
}

void DecodeConf(const YAML::Node& node, Conf& out) {
  ForEachKey(node, "config.Conf", [&](const std::string& key, const YAML::Node& v) {
    if (key == "refresh")
      DecodeDuration(v, out.Refresh);
    else if (key == "nameserver")
      DecodeString(v, out.Nameserver);
    else if (key == "nameserver_timeout")
      DecodeDuration(v, out.NameserverTimeout);
  });
}

void DecodeICMP(const YAML::Node& node, ICMPConfig& out) {
  ForEachKey(node, "config.ICMP", [&](const std::string& key, const YAML::Node& v) {
    if (key == "interval")
      DecodeDuration(v, out.Interval);
    else if (key == "timeout")
      DecodeDuration(v, out.Timeout);
    else if (key == "count")
      DecodeInt64(v, out.Count);
  });
}

void DecodeMTR(const YAML::Node& node, MTRConfig& out) {
  ForEachKey(node, "config.MTR", [&](const std::string& key, const YAML::Node& v) {
    if (key == "interval")
      DecodeDuration(v, out.Interval);
    else if (key == "timeout")
      DecodeDuration(v, out.Timeout);
    else if (key == "max-hops")
      DecodeInt64(v, out.MaxHops);
    else if (key == "count")
      DecodeInt64(v, out.Count);
  });
}

void DecodeTCP(const YAML::Node& node, TCPConfig& out) {
  ForEachKey(node, "config.TCP", [&](const std::string& key, const YAML::Node& v) {
    if (key == "interval")
      DecodeDuration(v, out.Interval);
    else if (key == "timeout")
      DecodeDuration(v, out.Timeout);
  });
}

void DecodeHTTPGet(const YAML::Node& node, HTTPGetConfig& out) {
  ForEachKey(node, "config.HTTPGet", [&](const std::string& key, const YAML::Node& v) {
    if (key == "interval")
      DecodeDuration(v, out.Interval);
    else if (key == "timeout")
      DecodeDuration(v, out.Timeout);
  });
}

void DecodeStringList(const YAML::Node& node, std::vector<std::string>& out) {
  if (!node.IsSequence()) WrongKind(node, "[]string");
  out.clear();
  for (const auto& item : node) {
    std::string s;
    DecodeString(item, s);
    out.push_back(std::move(s));
  }
}

void DecodeLabels(const YAML::Node& node, extraKV& out) {
  out.Kv.clear();
  ForEachKey(node, "map[string]string",
             [&](const std::string& key, const YAML::Node& v) { DecodeString(v, out.Kv[key]); });
}

void DecodeTarget(const YAML::Node& node, Target& out) {
  ForEachKey(node, "config.Target", [&](const std::string& key, const YAML::Node& v) {
    if (key == "name")
      DecodeString(v, out.Name);
    else if (key == "host")
      DecodeString(v, out.Host);
    else if (key == "port")
      DecodeString(v, out.Port);
    else if (key == "type")
      DecodeString(v, out.Type);
    else if (key == "proxy")
      DecodeString(v, out.Proxy);
    else if (key == "source_ip")
      DecodeString(v, out.SourceIp);
    else if (key == "labels")
      DecodeLabels(v, out.Labels);
    else if (key == "probe") {
      // Absent or null means "no filter"; an empty list keeps nothing.
      if (IsNullNode(v)) {
        out.Probe.reset();
      } else {
        out.Probe.emplace();
        DecodeStringList(v, *out.Probe);
      }
    }
  });
}

void DecodeTargets(const YAML::Node& node, std::vector<Target>& out) {
  out.clear();
  if (IsNullNode(node)) return;
  if (!node.IsSequence()) WrongKind(node, "config.Targets");
  for (const auto& item : node) {
    Target t;
    DecodeTarget(item, t);
    out.push_back(std::move(t));
  }
}

bool IsKnownType(const std::string& type) {
  return type == "ICMP" || type == "MTR" || type == "ICMP+MTR" || type == "TCP" ||
         type == "HTTPGet";
}

// The OS error text as it reads in messages: lower-case first letter.
std::string OsErrorText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open {}: {}", path, OsErrorText(errno));
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Errorf("read {}: {}", path, OsErrorText(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Result<std::string> HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return MakeError(OsErrorText(errno));
  return std::string(buf);
}

}  // namespace

Result<NetworkConfig> DecodeNetworkConfig(const std::string& yaml_text) {
  NetworkConfig cfg;
  try {
    YAML::Node root = YAML::Load(yaml_text);
    ForEachKey(root, "config.NetworkConfig", [&](const std::string& key, const YAML::Node& v) {
      if (key == "conf")
        DecodeConf(v, cfg.Conf);
      else if (key == "icmp")
        DecodeICMP(v, cfg.ICMP);
      else if (key == "mtr")
        DecodeMTR(v, cfg.MTR);
      else if (key == "tcp")
        DecodeTCP(v, cfg.TCP);
      else if (key == "http_get")
        DecodeHTTPGet(v, cfg.HTTPGet);
      else if (key == "targets")
        DecodeTargets(v, cfg.Targets);
    });
  } catch (const DecodeFailure& f) {
    return MakeError(f.message);
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return Errorf("yaml: {}", e.msg);
    return Errorf("yaml: line {}: {}", e.mark.line + 1, e.msg);
  }
  return cfg;
}

Status SafeConfig::ReloadConfig(const std::string& path) {
  auto host = HostName();
  if (!host) return std::unexpected(host.error());
  return ReloadConfigForHost(path, *host);
}

Status SafeConfig::ReloadConfigForHost(const std::string& path, const std::string& hostname) {
  auto text = ReadWholeFile(path);
  if (!text) return Errorf("reading config file: {}", text.error().message);
  auto decoded = DecodeNetworkConfig(*text);
  if (!decoded) return Errorf("parsing config file: {}", decoded.error().message);
  auto cfg = std::make_shared<NetworkConfig>(std::move(*decoded));

  std::vector<Target> kept;
  for (auto& t : cfg->Targets) {
    if (!IsKnownType(t.Type)) {
      log::Errorf(
          "Unknown check type, target: {}, check_type: {}, allowed: "
          "(ICMP|MTR|ICMP+MTR|TCP|HTTPGet)",
          t.Name, t.Type);
      continue;
    }
    if (!t.Probe) {
      kept.push_back(t);
      continue;
    }
    // One copy per matching entry: a list naming this host twice probes it twice.
    for (const auto& p : *t.Probe) {
      if (p == hostname) kept.push_back(t);
    }
  }
  cfg->Targets = std::move(kept);

  if (cfg->ICMP.Interval <= Duration{0} || cfg->MTR.Interval <= Duration{0} ||
      cfg->TCP.Interval <= Duration{0} || cfg->HTTPGet.Interval <= Duration{0}) {
    return MakeError("intervals (icmp,mtr,tcp,http_get) must be >0");
  }
  if (cfg->MTR.MaxHops < 0 || cfg->MTR.MaxHops > 65500) {
    return MakeError("mtr.max-hops must be between 0 and 65500");
  }
  if (cfg->MTR.Count < 0 || cfg->MTR.Count > 65500) {
    return MakeError("mtr.count must be between 0 and 65500");
  }

  std::unique_lock lock(mu_);
  cfg_.store(std::move(cfg));
  return {};
}

}  // namespace reachmeter
