#include "config/network_config.h"

#include <fmt/format.h>
#include <arpa/inet.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string_view>
#include <utility>
#include <variant>

#include "common/read_file.h"
#include "common/text.h"
#include "config/yaml_read.h"
#include "log/logger.h"

namespace reachmeter {
namespace {

// Decoding stops at the first failure; the exception never leaves this file.
struct DecodeFailure {
  std::string message;
};

bool IsNullNode(const YAML::Node& node) { return !node.IsDefined() || node.IsNull(); }

template <typename T>
T Take(Result<T> value) {
  if (!value) throw DecodeFailure{value.error().message};
  return std::move(*value);
}

// Any scalar is taken as its literal text, so port: 443 gives "443".
void DecodeString(const YAML::Node& node, const std::string& key, std::string& out) {
  if (IsNullNode(node)) {
    out.clear();
    return;
  }
  out = Take(yaml_read::Text(node, key));
}

void DecodeInt64(const YAML::Node& node, const std::string& key, int64_t& out) {
  out = IsNullNode(node) ? 0 : Take(yaml_read::Int64(node, key));
}

void DecodeBool(const YAML::Node& node, const std::string& key, bool& out) {
  out = IsNullNode(node) ? false : Take(yaml_read::Bool(node, key));
}

// Durations are duration text only: a bare number other than 0 fails with the
// duration parser's message.
void DecodeDuration(const YAML::Node& node, const std::string& key, Duration& out) {
  out = IsNullNode(node) ? Duration{0}
                         : Take(yaml_read::DurationValue(node, key, /*bare_nanoseconds=*/false));
}

// Calls fn(key, value) for every scalar key of a mapping; null is an empty
// mapping, anything else fails. `path` names the mapping in messages.
template <typename Fn>
void ForEachKey(const YAML::Node& node, const std::string& path, Fn&& fn) {
  if (IsNullNode(node)) return;
  if (!node.IsMap()) {
    throw DecodeFailure{
        yaml_read::WrongKind(node, path.empty() ? "the document" : path, "a mapping").message};
  }
  for (const auto& kv : node) {
    if (!kv.first.IsScalar()) continue;
    fn(kv.first.Scalar(), path.empty() ? kv.first.Scalar() : path + "." + kv.first.Scalar(),
       kv.second);
  }
}

// Where the value of one key goes: a field of the record being decoded, or a
// decoder of its own for what is not a plain value.
using FieldDecoder = std::function<void(const YAML::Node& value, const std::string& path)>;
using Field = std::variant<std::string*, int64_t*, bool*, Duration*, FieldDecoder>;

// Decodes the keys of a mapping into their fields; keys not listed are
// ignored, and the first failure ends the decoding.
void DecodeFields(const YAML::Node& node, const std::string& path,
                  std::initializer_list<std::pair<std::string_view, Field>> fields) {
  ForEachKey(node, path,
             [&](const std::string& key, const std::string& key_path, const YAML::Node& v) {
               for (const auto& [name, field] : fields) {
                 if (key != name) continue;
                 if (auto* text = std::get_if<std::string*>(&field)) {
                   DecodeString(v, key_path, **text);
                 } else if (auto* number = std::get_if<int64_t*>(&field)) {
                   DecodeInt64(v, key_path, **number);
                 } else if (auto* flag = std::get_if<bool*>(&field)) {
                   DecodeBool(v, key_path, **flag);
                 } else if (auto* duration = std::get_if<Duration*>(&field)) {
                   DecodeDuration(v, key_path, **duration);
                 } else {
                   std::get<FieldDecoder>(field)(v, key_path);
                 }
                 return;
               }
             });
}

void DecodeConf(const YAML::Node& node, Conf& out) {
  DecodeFields(node, "conf",
               {{"refresh", &out.Refresh},
                {"nameserver", &out.Nameserver},
                {"nameserver_timeout", &out.NameserverTimeout}});
}

void DecodeICMP(const YAML::Node& node, ICMPConfig& out) {
  DecodeFields(node, "icmp",
               {{"interval", &out.Interval},
                {"timeout", &out.Timeout},
                {"count", &out.Count},
                {"continuous", &out.Continuous}});
}

void DecodeMTR(const YAML::Node& node, MTRConfig& out) {
  DecodeFields(node, "mtr",
               {{"interval", &out.Interval},
                {"timeout", &out.Timeout},
                // With a hyphen, unlike the other keys: existing files spell it so.
                {"max-hops", &out.MaxHops},
                {"count", &out.Count},
                {"continuous", &out.Continuous}});
}

void DecodeTCP(const YAML::Node& node, TCPConfig& out) {
  DecodeFields(node, "tcp",
               {{"interval", &out.Interval},
                {"timeout", &out.Timeout},
                {"continuous", &out.Continuous}});
}

void DecodeHTTPGet(const YAML::Node& node, HTTPGetConfig& out) {
  DecodeFields(node, "http_get",
               {{"interval", &out.Interval},
                {"timeout", &out.Timeout},
                {"continuous", &out.Continuous}});
}

void DecodeStringList(const YAML::Node& node, const std::string& path,
                      std::vector<std::string>& out) {
  if (!node.IsSequence()) {
    throw DecodeFailure{yaml_read::WrongKind(node, path, "a list of strings").message};
  }
  out.clear();
  for (const auto& item : node) {
    std::string s;
    DecodeString(item, fmt::format("{}[{}]", path, out.size()), s);
    out.push_back(std::move(s));
  }
}

void DecodeLabels(const YAML::Node& node, const std::string& path, extraKV& out) {
  out.Kv.clear();
  ForEachKey(node, path,
             [&](const std::string& key, const std::string& key_path, const YAML::Node& v) {
               DecodeString(v, key_path, out.Kv[key]);
             });
}

void DecodeTarget(const YAML::Node& node, const std::string& path, Target& out) {
  DecodeFields(node, path,
               {{"name", &out.Name},
                {"host", &out.Host},
                {"port", &out.Port},
                {"type", &out.Type},
                {"proxy", &out.Proxy},
                {"source_ip", &out.SourceIp},
                {"labels",
                 [&](const YAML::Node& v, const std::string& key_path) {
                   DecodeLabels(v, key_path, out.Labels);
                 }},
                {"probe", [&](const YAML::Node& v, const std::string& key_path) {
                   // Absent or null means "no filter"; an empty list keeps nothing.
                   if (IsNullNode(v)) {
                     out.Probe.reset();
                   } else {
                     out.Probe.emplace();
                     DecodeStringList(v, key_path, *out.Probe);
                   }
                 }}});
}

void DecodeTargets(const YAML::Node& node, std::vector<Target>& out) {
  out.clear();
  if (IsNullNode(node)) return;
  if (!node.IsSequence()) {
    throw DecodeFailure{yaml_read::WrongKind(node, "targets", "a list").message};
  }
  for (const auto& item : node) {
    Target t;
    DecodeTarget(item, fmt::format("targets[{}]", out.size()), t);
    out.push_back(std::move(t));
  }
}

void DecodeModules(const YAML::Node& node, std::map<std::string, ProbeModule>& out) {
  out.clear();
  ForEachKey(node, "modules",
             [&](const std::string& name, const std::string& path, const YAML::Node& v) {
               ProbeModule m;
               std::vector<std::string> allow;
               DecodeFields(v, path,
                            {{"type", &m.Type},
                             {"port", &m.Port},
                             {"source_ip", &m.SourceIp},
                             {"count", &m.Count},
                             {"max-hops", &m.MaxHops},
                             {"timeout", &m.Timeout},
                             {"allow", [&](const YAML::Node& list, const std::string& key_path) {
                                if (!IsNullNode(list)) DecodeStringList(list, key_path, allow);
                              }}});
               auto parsed = AllowList::Parse(allow);
               if (!parsed) throw DecodeFailure{path + ".allow: " + parsed.error().message};
               m.Allow = std::move(*parsed);
               out[name] = std::move(m);
             });
}

bool IsKnownType(const std::string& type) {
  return type == "ICMP" || type == "MTR" || type == "ICMP+MTR" || type == "TCP" ||
         type == "HTTPGet";
}

// The first key of a target whose text is not valid UTF-8, or empty. Name,
// host, port and source address become label values, and one label value
// that is not UTF-8 makes Prometheus reject the whole exposition.
std::string_view KeyWithInvalidUtf8(const Target& t) {
  const std::pair<std::string_view, const std::string*> keys[] = {
      {"name", &t.Name}, {"host", &t.Host}, {"port", &t.Port}, {"source_ip", &t.SourceIp}};
  for (const auto& [key, text] : keys) {
    for (std::string_view rest = *text; !rest.empty();) {
      const size_t n = Utf8SequenceLength(rest);
      if (n == 0) return key;
      rest.remove_prefix(n);
    }
  }
  return {};
}

// The text with every byte that is not part of valid UTF-8 written as \xNN.
std::string ShowBytes(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    const size_t n = Utf8SequenceLength(s);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
    } else {
      out += s.substr(0, n);
      s.remove_prefix(n);
    }
  }
  return out;
}

Result<std::string> HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return MakeError(ErrnoText(errno));
  return std::string(buf);
}

// Continuous probing is refused where it cannot keep its promise: an
// interval too short to time, or more a second than the engine sends.
Status CheckContinuous(const NetworkConfig& cfg) {
  auto count = [&](std::initializer_list<std::string_view> types) {
    size_t n = 0;
    for (const Target& t : cfg.Targets) {
      if (std::find(types.begin(), types.end(), t.Type) != types.end()) ++n;
    }
    return n;
  };
  const double traces = static_cast<double>(count({"MTR", "ICMP+MTR"}));
  struct Section {
    const char* name;
    bool on;
    Duration interval;
    double per_round;  // echoes or connections of one round
    const char* what;
    double limit;
  } sections[] = {
      {"icmp", cfg.ICMP.Continuous, cfg.ICMP.Interval,
       static_cast<double>(count({"ICMP", "ICMP+MTR"})), "echoes", kMaxContinuousEchoRate},
      {"mtr", cfg.MTR.Continuous, cfg.MTR.Interval,
       traces * static_cast<double>(cfg.MTR.MaxHops) * static_cast<double>(cfg.MTR.Count),
       "echoes", kMaxContinuousEchoRate},
      {"tcp", cfg.TCP.Continuous, cfg.TCP.Interval, static_cast<double>(count({"TCP"})),
       "connections", kMaxContinuousConnectRate},
      {"http_get", cfg.HTTPGet.Continuous, cfg.HTTPGet.Interval,
       static_cast<double>(count({"HTTPGet"})), "connections", kMaxContinuousConnectRate},
  };
  for (const Section& s : sections) {
    if (!s.on) continue;
    if (s.interval < kMinContinuousInterval) {
      return Errorf("{}.interval {:g}s is below {:g}s for continuous probing", s.name,
                    DurationSeconds(s.interval), DurationSeconds(kMinContinuousInterval));
    }
    const double rate = s.per_round / DurationSeconds(s.interval);
    if (rate > s.limit) {
      return Errorf(
          "continuous {} probing every {:g}s would take {:.0f} {} a second, above the engine's "
          "{:.0f}: lengthen {}.interval",
          s.name, DurationSeconds(s.interval), rate, s.what, s.limit, s.name);
    }
  }
  return {};
}

bool IsModuleName(std::string_view name) {
  return !name.empty() && name.size() <= 64 &&
         std::all_of(name.begin(), name.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
         });
}

bool IsPort(std::string_view text) {
  int port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size() && port >= 1 &&
         port <= 65535 && text.front() != '+' && text.front() != '0';
}

// Adds the built-in modules the file does not define, gives a built-in's
// type to a module of its name without one, and checks every module.
Status CompleteModules(NetworkConfig& cfg) {
  for (const auto& [name, type] : kBuiltinModules) {
    ProbeModule& m = cfg.Modules[name];
    if (m.Type.empty()) m.Type = type;
  }
  for (const auto& [name, m] : cfg.Modules) {
    if (!IsModuleName(name)) {
      return Errorf("module name \"{}\": only letters, digits, '_', '-' and '.' (at most 64)",
                    ShowBytes(name));
    }
    if (!IsKnownType(m.Type)) {
      return Errorf("modules.{}.type \"{}\" must be one of ICMP, MTR, ICMP+MTR, TCP, HTTPGet",
                    name, ShowBytes(m.Type));
    }
    if (!m.Port.empty() && (m.Type != "TCP" || !IsPort(m.Port))) {
      return Errorf("modules.{}.port \"{}\": a port (1 to 65535) is for TCP modules only", name,
                    ShowBytes(m.Port));
    }
    if (!m.SourceIp.empty()) {
      in6_addr a6{};
      in_addr a4{};
      if (m.Type != "TCP" || (::inet_pton(AF_INET, m.SourceIp.c_str(), &a4) != 1 &&
                              ::inet_pton(AF_INET6, m.SourceIp.c_str(), &a6) != 1)) {
        return Errorf("modules.{}.source_ip \"{}\": an address literal, for TCP modules only",
                      name, ShowBytes(m.SourceIp));
      }
    }
    const bool traces = m.Type == "MTR" || m.Type == "ICMP+MTR";
    if ((m.Count != 0 || m.MaxHops != 0) && !traces) {
      return Errorf("modules.{}: count and max-hops are for MTR and ICMP+MTR modules only", name);
    }
    if (m.Count < 0 || m.Count > kMaxTraceSetting || m.MaxHops < 0 ||
        m.MaxHops > kMaxTraceSetting) {
      return Errorf("modules.{}: count and max-hops must be between 0 and {}", name,
                    kMaxTraceSetting);
    }
    if (m.Timeout != Duration{0} && !traces && m.Type != "HTTPGet") {
      return Errorf("modules.{}.timeout is for MTR, ICMP+MTR and HTTPGet modules only", name);
    }
    if (m.Timeout < Duration{0}) return Errorf("modules.{}.timeout must not be negative", name);
  }
  return {};
}

}  // namespace

Result<NetworkConfig> DecodeNetworkConfig(const std::string& yaml_text) {
  yaml_read::ReleaseParseMemory release;
  NetworkConfig cfg;
  auto root = yaml_read::FirstDocument(yaml_text);
  if (!root) return std::unexpected(root.error());
  // No document at all leaves every field at zero.
  if (!*root) return cfg;
  try {
    ForEachKey(**root, "", [&](const std::string& key, const std::string&, const YAML::Node& v) {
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
      else if (key == "modules")
        DecodeModules(v, cfg.Modules);
    });
  } catch (const DecodeFailure& f) {
    return MakeError(f.message);
  }
  return cfg;
}

Status SafeConfig::ReloadConfig(const std::string& path) {
  auto host = HostName();
  if (!host) return std::unexpected(host.error());
  return ReloadConfigForHost(path, *host);
}

Status SafeConfig::ReloadConfigForHost(const std::string& path, const std::string& hostname) {
  auto text = ReadRegularFile(path, kMaxNetworkConfigBytes);
  if (!text) return Errorf("reading config file: {}", text.error().error.message);
  auto decoded = DecodeNetworkConfig(*text);
  if (!decoded) return Errorf("parsing config file: {}", decoded.error().message);
  auto cfg = std::make_shared<NetworkConfig>(std::move(*decoded));

  std::vector<Target> kept;
  for (auto& t : cfg->Targets) {
    if (!IsKnownType(t.Type)) {
      log::LogErrorf(
          "Unknown check type, target: {}, check_type: {}, allowed: "
          "(ICMP|MTR|ICMP+MTR|TCP|HTTPGet)",
          t.Name, t.Type);
      continue;
    }
    if (const auto key = KeyWithInvalidUtf8(t); !key.empty()) {
      log::LogErrorf("Invalid UTF-8 in target, target: {}, key: {}", ShowBytes(t.Name), key);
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
  if (cfg->MTR.MaxHops < 0 || cfg->MTR.MaxHops > kMaxTraceSetting) {
    return Errorf("mtr.max-hops must be between 0 and {}", kMaxTraceSetting);
  }
  if (cfg->MTR.Count < 0 || cfg->MTR.Count > kMaxTraceSetting) {
    return Errorf("mtr.count must be between 0 and {}", kMaxTraceSetting);
  }

  if (auto st = CheckContinuous(*cfg); !st) return st;
  if (auto st = CompleteModules(*cfg); !st) return st;

  cfg_.store(std::move(cfg));
  return {};
}

}  // namespace reachmeter
