/*
 * Loads the network probing configuration for one host and publishes it as a whole. ReloadConfig
 * looks up the host name and hands over to ReloadConfigForHost, which reads and decodes the file,
 * keeps the targets meant for that host, checks the settings and completes the modules. A target
 * with an unknown type or invalid UTF-8 is logged and dropped, while a bad setting or module ends
 * the reload with an error. The new configuration reaches cfg_ only in the last step, so a failed
 * reload leaves the stored one in place.
 */
#include "config/network_config.h"

#include <fmt/format.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "common/read_file.h"
#include "common/text.h"
#include "log/logger.h"

namespace reachmeter {
namespace {

// The match is exact, including case. Targets and modules share this list, but an unknown type
// only drops a target, while in a module it fails the reload.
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
      // A length of 0 marks bytes that are not valid UTF-8. The keys are tried in the order above,
      // so a bad name is reported before a bad host.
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
    // Only one byte is skipped here, so valid text right behind it still shows as text: the bytes
    // 61 ff 62 (hex) become a\xffb.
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
  // The buffer is zeroed and its last byte is withheld from gethostname, so the text ends in a NUL
  // even if the call fills all the rest.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return MakeError(ErrnoText(errno));
  return std::string(buf);
}

// Continuous probing is refused where it cannot keep its promise: an
// interval too short to time, or more a second than the engine sends.
Status CheckContinuous(const NetworkConfig& cfg) {
  // Runs on the targets left after the host filter, so those of other hosts don't count and one
  // that was kept twice counts twice.
  auto count = [&](std::initializer_list<std::string_view> types) {
    size_t n = 0;
    for (const Target& t : cfg.Targets) {
      if (std::find(types.begin(), types.end(), t.Type) != types.end()) ++n;
    }
    return n;
  };
  // ICMP+MTR targets count toward the mtr section here and toward the icmp section below.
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
    // With 20 traced targets, 30 hops and a count of 10, an MTR round is 6000 echoes, and an
    // interval of 60 s makes that 100 a second. The division relies on the caller having refused
    // intervals of zero or less.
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
  // The empty test must come before front(), which needs a character. Refusing a leading zero
  // rules out "0" and "080", and a number too large for int already fails through ec.
  return !text.empty() && ec == std::errc() && end == text.data() + text.size() && port >= 1 &&
         port <= 65535 && text.front() != '+' && text.front() != '0';
}

// Adds the built-in modules the file does not define, gives a built-in's
// type to a module of its name without one, and checks every module.
Status CompleteModules(NetworkConfig& cfg) {
  for (const auto& [name, type] : kBuiltinModules) {
    // Indexing adds an empty module when the file defines none of that name. A type given in the
    // file is kept.
    ProbeModule& m = cfg.Modules[name];
    if (m.Type.empty()) m.Type = type;
  }
  for (const auto& [name, m] : cfg.Modules) {
    // The name is checked first, so the later messages can print it without ShowBytes.
    if (!IsModuleName(name)) {
      return Errorf("module name \"{}\": only letters, digits, '_', '-' and '.' (at most 64)",
                    ShowBytes(name));
    }
    // A module that is not built in and has no type still has an empty one at this point and fails
    // here.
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
      // inet_pton does no name lookup, so a host name fails both attempts and is refused.
      if (m.Type != "TCP" || (::inet_pton(AF_INET, m.SourceIp.c_str(), &a4) != 1 &&
                              ::inet_pton(AF_INET6, m.SourceIp.c_str(), &a6) != 1)) {
        return Errorf("modules.{}.source_ip \"{}\": an address literal, for TCP modules only",
                      name, ShowBytes(m.SourceIp));
      }
    }
    const bool traces = m.Type == "MTR" || m.Type == "ICMP+MTR";
    // Zero counts as not set and is accepted for any type. This test precedes the range test, so a
    // TCP module with a count of -1 gets this message.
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
    // Without a probe list the target runs on every host. A list that is empty, or that doesn't
    // hold this host name exactly, drops the target without a log line.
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

  // All four intervals must be positive, even those of sections that don't probe continuously.
  // This has to come before CheckContinuous, which divides by them.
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
