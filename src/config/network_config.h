#pragma once

// The probe configuration: targets, check types and per-check settings.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/duration.h"
#include "common/error.h"
#include "config/allow_list.h"

namespace reachmeter {

struct Conf {
  Duration Refresh{0};
  std::string Nameserver;
  Duration NameserverTimeout{0};
};

// `Continuous` (off by default) makes a family probe in the background
// every `Interval` instead of when scraped.

struct ICMPConfig {
  Duration Interval{0};
  Duration Timeout{0};
  int64_t Count = 0;
  bool Continuous = false;
};

struct MTRConfig {
  Duration Interval{0};
  Duration Timeout{0};
  int64_t MaxHops = 0;
  int64_t Count = 0;
  bool Continuous = false;
};

struct TCPConfig {
  Duration Interval{0};
  Duration Timeout{0};
  bool Continuous = false;
};

struct HTTPGetConfig {
  Duration Interval{0};
  Duration Timeout{0};
  bool Continuous = false;
};

// The shortest interval of continuous probing, and what it may ask of the
// probing engine a second: echo requests (pings and trace probes) and
// connections (port tests and GETs), the engine's own rates.
inline constexpr Duration kMinContinuousInterval = std::chrono::milliseconds(10);
inline constexpr double kMaxContinuousEchoRate = 10'000;
inline constexpr double kMaxContinuousConnectRate = 5'000;

struct extraKV {
  std::map<std::string, std::string> Kv;
};

struct Target {
  std::string Name;
  std::string Host;
  std::string Port;
  std::string Type;
  std::string Proxy;
  std::optional<std::vector<std::string>> Probe;  // absent or null: no filter
  std::string SourceIp;
  extraKV Labels;
};

// A way to probe targets named by a request rather than by this file: the
// check type, its settings (zero: the type's section or default), and the
// targets it may probe.
struct ProbeModule {
  std::string Type;
  std::string Port;      // TCP, unless the target carries its own
  std::string SourceIp;  // TCP
  int64_t Count = 0;     // MTR
  int64_t MaxHops = 0;   // MTR
  Duration Timeout{0};
  AllowList Allow;
};

// The modules that exist without configuration; a module of the file by one
// of these names takes its type unless it names one.
inline constexpr std::pair<const char*, const char*> kBuiltinModules[] = {
    {"icmp", "ICMP"}, {"mtr", "MTR"}, {"tcp", "TCP"}, {"http_get", "HTTPGet"}};

struct NetworkConfig {
  ::reachmeter::Conf Conf;
  ICMPConfig ICMP;
  MTRConfig MTR;
  TCPConfig TCP;
  HTTPGetConfig HTTPGet;
  std::vector<Target> Targets;
  std::map<std::string, ProbeModule> Modules;
};

// The largest probe configuration file that a load reads.
inline constexpr size_t kMaxNetworkConfigBytes = 16 * 1024 * 1024;

// The highest max-hops and count a trace may be given (the mtr section and
// trace modules alike).
inline constexpr int64_t kMaxTraceSetting = 65500;

// Decodes a YAML document into a fresh NetworkConfig (no filtering, no checks).
// Errors carry the reader's message.
Result<NetworkConfig> DecodeNetworkConfig(const std::string& yaml_text);

// The holder of the current probe configuration. A record is never changed
// once installed; a reload installs a new one with one atomic store, so
// readers take Current() without the lock and keep the record they took.
class SafeConfig {
 public:
  // Loads, filters by type and host name, checks, and installs the file at
  // `path`, which must be a regular file of at most kMaxNetworkConfigBytes.
  // On any failure the current record stays.
  Status ReloadConfig(const std::string& path);
  // Same, with the host name given (tests).
  Status ReloadConfigForHost(const std::string& path, const std::string& hostname);

  std::shared_ptr<const NetworkConfig> Current() const { return cfg_.load(); }

 private:
  std::atomic<std::shared_ptr<const NetworkConfig>> cfg_;
};

}  // namespace reachmeter
