// Reading the probe configuration's YAML into its record: every key of the
// file into its field, with no filtering and no checks beyond each value's
// own; loading, filtering and checking are in network_config.cc.

#include "config/network_config.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "config/yaml_read.h"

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

}  // namespace reachmeter
