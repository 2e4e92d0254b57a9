/*
 * Covers the path of a network configuration from YAML text to the record a SafeConfig hands out.
 * DecodeNetworkConfig turns text into fields and rejects wrong kinds; a reload reads a file,
 * decodes it, drops targets it cannot use, checks ranges and probe rates, and replaces the record
 * that Current returns only if all of that succeeds. A failed reload leaves the earlier record in
 * place, or null if there was none. The fixture writes each text to a new temporary file and
 * redirects the global logger into memory, because dropped targets are reported in the log and not
 * as errors.
 */
#include "config/network_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>

#include "log/logger.h"
#include "support/support.h"

namespace reachmeter {
namespace {

// Host name that Load passes to the reload, so probe lists select the same targets on any machine.
constexpr char kHost[] = "probe-host-a";

// The sections every valid file needs; tests append their own parts.
constexpr char kValidSections[] = R"(
icmp: {interval: 5s}
mtr: {interval: 5s, max-hops: 30, count: 10}
tcp: {interval: 5s}
http_get: {interval: 15s}
)";

// Log sink that appends everything to one string. The mutex covers both writing and reading, so a
// log call on another thread cannot disturb a test that is reading the text.
class CaptureOutput : public log::Output {
 public:
  Result<size_t> Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    text_.append(bytes);
    return bytes.size();
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Gives each test its own directory, file counter and log capture. The logger is global to the
// process, so SetUp and TearDown must stay paired: without the reset to stderr, later tests could
// go on logging into this capture.
class NetworkConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::Logger::Global().SetOutput(capture_);
  }
  void TearDown() override {
    log::Logger::Global().SetOutput(std::make_shared<log::StderrOutput>());
  }

  // Numbers the files cfg0.yaml, cfg1.yaml and so on, so a second load in one test does not
  // overwrite the first file.
  std::string Write(const std::string& text) {
    return dir_.Write("cfg" + std::to_string(n_++) + ".yaml", text);
  }

  Status Load(SafeConfig& holder, const std::string& text) {
    return holder.ReloadConfigForHost(Write(text), kHost);
  }

  testing::TempDir dir_;
  int n_ = 0;
  std::shared_ptr<CaptureOutput> capture_ = std::make_shared<CaptureOutput>();
};

// Calls the decoder alone, so range rules do not apply: an MTR count of -3 decodes as it stands
// and would be refused only by a reload.
TEST_F(NetworkConfigTest, DecodesEveryField) {
  auto cfg = DecodeNetworkConfig(R"(
conf: {refresh: 1m, nameserver: "127.0.0.53", nameserver_timeout: 250ms}
icmp: {interval: 5s, timeout: 4s, count: 10}
mtr: {interval: 1h30m, timeout: 1.5s, max-hops: 30, count: -3}
tcp: {interval: 5s, timeout: 0}
http_get: {interval: 15s, timeout: }
targets:
  - name: web
    host: http://127.0.0.1/
    port: 443
    type: HTTPGet
    proxy: p
    probe: [a, b]
    source_ip: 127.0.0.1
    labels: {team: core, n: 7}
  - name: bare
)");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message;
  EXPECT_EQ(cfg->Conf.Refresh, std::chrono::minutes(1));
  EXPECT_EQ(cfg->Conf.Nameserver, "127.0.0.53");
  EXPECT_EQ(cfg->Conf.NameserverTimeout, std::chrono::milliseconds(250));
  EXPECT_EQ(cfg->ICMP.Count, 10);
  EXPECT_EQ(cfg->MTR.Interval, std::chrono::minutes(90));
  EXPECT_EQ(cfg->MTR.Timeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(cfg->MTR.MaxHops, 30);
  EXPECT_EQ(cfg->MTR.Count, -3);
  // A bare 0 needs no unit, while a bare 5 is refused.
  EXPECT_EQ(cfg->TCP.Timeout, Duration{0});
  // The key is present with no value, and null leaves the duration at zero.
  EXPECT_EQ(cfg->HTTPGet.Timeout, Duration{0});
  ASSERT_EQ(cfg->Targets.size(), 2u);
  const Target& t = cfg->Targets[0];
  // Written without quotes in the YAML and still kept as text, as is the label n: 7 below.
  EXPECT_EQ(t.Port, "443");
  EXPECT_EQ(t.Type, "HTTPGet");
  EXPECT_EQ(t.SourceIp, "127.0.0.1");
  EXPECT_EQ(t.Probe, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(t.Labels.Kv, (std::map<std::string, std::string>{{"team", "core"}, {"n", "7"}}));
  EXPECT_FALSE(cfg->Targets[1].Probe.has_value());
  EXPECT_TRUE(cfg->Targets[1].Host.empty());
}

// The distinction matters to the host filter: a target with no probe list is kept on every host,
// one with an empty list on none.
TEST_F(NetworkConfigTest, ProbeAbsentNullAndEmptyDiffer) {
  auto cfg = DecodeNetworkConfig(
      "targets:\n  - {name: a}\n  - {name: b, probe: ~}\n"
      "  - {name: c, probe: []}\n");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message;
  EXPECT_FALSE(cfg->Targets[0].Probe.has_value());
  EXPECT_FALSE(cfg->Targets[1].Probe.has_value());
  ASSERT_TRUE(cfg->Targets[2].Probe.has_value());
  EXPECT_TRUE(cfg->Targets[2].Probe->empty());
}

// A wrong kind is reported with the key's path, the position of the value and its YAML tag. In
// icmp: {count: abc} the value starts at column 15, counting from 1. An explicit tag wins over the
// look of the text, so !!str 7 is not an integer, and a quoted "5" is not one either.
TEST_F(NetworkConfigTest, WrongKindsFailDecoding) {
  struct Case {
    const char* yaml;
    const char* message;
  } cases[] = {
      {"icmp: {count: abc}", "line 1, column 15: icmp.count must be an integer, not !!str \"abc\""},
      {"icmp: {count: \"5\"}", "line 1, column 15: icmp.count must be an integer, not !!str \"5\""},
      {"icmp: {count: 1.5}",
       "line 1, column 15: icmp.count must be an integer, not !!float \"1.5\""},
      {"icmp: {count: true}", "icmp.count must be an integer, not !!bool \"true\""},
      {"icmp: {count: !!str 7}", "icmp.count must be an integer, not !!str \"7\""},
      {"icmp: {count: 9223372036854775808}",
       "line 1, column 15: icmp.count: !!int \"9223372036854775808\" is out of the 64-bit integer "
       "range"},
      {"icmp: [1, 2]", "line 1, column 7: icmp must be a mapping, not !!seq"},
      {"icmp: {interval: {a: 1}}",
       "line 1, column 18: icmp.interval must be a duration, not !!map"},
      {"icmp: {interval: 5}", "line 1, column 18: icmp.interval: missing unit in duration \"5\""},
      {"targets: {name: x}", "line 1, column 10: targets must be a list, not !!map"},
      {"targets: [{name: [a]}]", "targets[0].name must be a string, not !!seq"},
      {"targets: [{}, {probe: host}]",
       "line 1, column 23: targets[1].probe must be a list of strings, not !!str \"host\""},
      {"targets: [{probe: [a, [b]]}]", "targets[0].probe[1] must be a string, not !!seq"},
      {"targets: [{labels: [a]}]", "targets[0].labels must be a mapping, not !!seq"},
      {"targets: [{labels: {a: {b: c}}}]", "targets[0].labels.a must be a string, not !!map"},
      {"- a\n- b\n", "line 1, column 1: the document must be a mapping, not !!seq"},
      {"icmp: [unclosed\n", "line 2, column 1: end of sequence flow not found"},
  };
  for (const auto& c : cases) {
    auto cfg = DecodeNetworkConfig(c.yaml);
    ASSERT_FALSE(cfg.has_value()) << c.yaml;
    // Compares the end only, so cases that are not about the position can leave it out.
    EXPECT_THAT(cfg.error().message, ::testing::EndsWith(c.message)) << c.yaml;
  }
}

// The load as a whole: each fixture with the outcome it must have.
TEST_F(NetworkConfigTest, ReloadOutcomes) {
  const std::string intervals = "intervals (icmp,mtr,tcp,http_get) must be >0";
  const std::string hops = "mtr.max-hops must be between 0 and 65500";
  const std::string count = "mtr.count must be between 0 and 65500";
  struct Case {
    std::string name;
    std::string yaml;
    std::string error;  // empty: success
  } cases[] = {
      {"valid", kValidSections, ""},
      {"empty file", "", intervals},
      {"http_get interval omitted",
       "icmp: {interval: 5s}\nmtr: {interval: 5s}\ntcp: {interval: 5s}\nhttp_get: {timeout: 14s}\n",
       intervals},
      {"bare number interval",
       "icmp: {interval: 5}\nmtr: {interval: 5s}\ntcp: {interval: 5s}\nhttp_get: {interval: 5s}\n",
       "parsing config file: line 1, column 18: icmp.interval: missing unit in duration \"5\""},
      {"bare zero interval",
       "icmp: {interval: 0}\nmtr: {interval: 5s}\ntcp: {interval: 5s}\nhttp_get: {interval: 5s}\n",
       intervals},
      {"negative interval",
       "icmp: {interval: -1s}\nmtr: {interval: 5s}\ntcp: {interval: 5s}\nhttp_get: {interval: "
       "5s}\n",
       intervals},
      {"misspelt interval key",
       "icmp: {intervall: 5s}\nmtr: {interval: 5s}\ntcp: {interval: 5s}\nhttp_get: {interval: "
       "5s}\n",
       intervals},
      {"max-hops 65500", std::string(kValidSections) + "mtr: {interval: 5s, max-hops: 65500}\n",
       ""},
      {"max-hops 65501", std::string(kValidSections) + "mtr: {interval: 5s, max-hops: 65501}\n",
       hops},
      {"max-hops -1", std::string(kValidSections) + "mtr: {interval: 5s, max-hops: -1}\n", hops},
      {"count 0", std::string(kValidSections) + "mtr: {interval: 5s, count: 0}\n", ""},
      {"count 65501", std::string(kValidSections) + "mtr: {interval: 5s, count: 65501}\n", count},
      {"count -1", std::string(kValidSections) + "mtr: {interval: 5s, count: -1}\n", count},
      {"interval checked before max-hops",
       "icmp: {interval: 0s}\nmtr: {interval: 5s, max-hops: 70000, count: 70000}\n"
       "tcp: {interval: 5s}\nhttp_get: {interval: 5s}\n",
       intervals},
      {"max-hops checked before count",
       std::string(kValidSections) + "mtr: {interval: 5s, max-hops: 70000, count: 70000}\n", hops},
      {"syntax error", "icmp: [unclosed\n", "parsing config file: line 2, column 1: "},
      {"only the first document", std::string(kValidSections) + "---\nicmp: [broken\n", ""},
      {"undeclared keys ignored everywhere",
       std::string(kValidSections) +
           "listen: 127.0.0.1:9118\nlog: {level: debug}\nconf: {whatever: [1, 2]}\n"
           "targets:\n  - {name: a, host: 127.0.0.1, type: ICMP, colour: {r: 1}}\n",
       ""},
  };
  for (const auto& c : cases) {
    // A new holder for each case, so a null Current shows that this load published nothing.
    SafeConfig holder;
    auto st = Load(holder, c.yaml);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().message;
      EXPECT_NE(holder.Current(), nullptr) << c.name;
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      // Parse errors can go on with parser text after the position, so a prefix is enough; the
      // other messages must match exactly.
      if (c.error.starts_with("parsing")) {
        EXPECT_THAT(st.error().message, ::testing::StartsWith(c.error)) << c.name;
      } else {
        EXPECT_EQ(st.error().message, c.error) << c.name;
      }
      EXPECT_EQ(holder.Current(), nullptr) << c.name;
    }
  }
}

// The interval floor and the send rate apply only with continuous on: 5ms passes when it is off.
// The rate for icmp is targets divided by interval: 100 targets at 10ms make 100 / 0.01 = 10000
// echoes a second, exactly the limit and accepted, while 101 make 10100 and fail. A trace weighs
// more, as it costs count times max-hops echoes.
TEST_F(NetworkConfigTest, ContinuousProbing) {
  // Builds a full file around one icmp section, with as many ICMP targets as asked for; the other
  // families stay valid so that only icmp can fail.
  auto with_icmp = [](const std::string& icmp, int targets) {
    std::string yaml = "icmp: " + icmp +
                       "\nmtr: {interval: 5s}\ntcp: {interval: 5s}\nhttp_get: {interval: 5s}\n"
                       "targets:\n";
    for (int i = 0; i < targets; ++i) {
      yaml += "  - {name: t" + std::to_string(i) + ", host: 127.0.0.1, type: ICMP}\n";
    }
    return yaml;
  };
  struct Case {
    std::string name;
    std::string yaml;
    std::string error;  // empty: success
  } cases[] = {
      {"off by default", with_icmp("{interval: 5ms}", 1), ""},
      {"explicitly off", with_icmp("{interval: 5ms, continuous: false}", 1), ""},
      {"on", with_icmp("{interval: 10ms, continuous: true}", 100), ""},
      {"interval below 10ms", with_icmp("{interval: 9ms, continuous: true}", 1),
       "icmp.interval 0.009s is below 0.01s for continuous probing"},
      {"above the send rate", with_icmp("{interval: 10ms, continuous: true}", 101),
       "continuous icmp probing every 0.01s would take 10100 echoes a second, above the "
       "engine's 10000: lengthen icmp.interval"},
      {"not a boolean", with_icmp("{interval: 1s, continuous: often}", 1),
       "parsing config file: line 1, column "},
      // 101 traces of 10 probes at 30 hops every 3 s: 10100 probes a second.
      {"traces above the send rate",
       "icmp: {interval: 5s}\ntcp: {interval: 5s}\nhttp_get: {interval: 5s}\n"
       "mtr: {interval: 3s, max-hops: 30, count: 10, continuous: true}\ntargets:\n" +
           [] {
             std::string t;
             for (int i = 0; i < 101; ++i) {
               t += "  - {name: m" + std::to_string(i) + ", host: 127.0.0.1, type: MTR}\n";
             }
             return t;
           }(),
       "continuous mtr probing every 3s would take 10100 echoes a second, above the engine's "
       "10000: lengthen mtr.interval"},
      {"tcp interval below 10ms",
       std::string(kValidSections) + "tcp: {interval: 1ms, continuous: true}\n",
       "tcp.interval 0.001s is below 0.01s for continuous probing"},
      {"every family on", std::string(kValidSections) +
                              "mtr: {interval: 30s, continuous: true}\ntcp: {interval: 1s, "
                              "continuous: true}\nhttp_get: {interval: 1s, continuous: true}\n",
       ""},
  };
  for (const auto& c : cases) {
    SafeConfig holder;
    auto st = Load(holder, c.yaml);
    if (c.error.empty()) {
      ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().message;
      // Ties the expectation to case names, so renaming a case means changing these lines too. In
      // the last case icmp comes from kValidSections without continuous, so its flag must be false
      // although the others are on.
      EXPECT_EQ(holder.Current()->ICMP.Continuous, c.name == "on") << c.name;
      EXPECT_EQ(holder.Current()->TCP.Continuous, c.name == "every family on") << c.name;
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_THAT(st.error().message, ::testing::StartsWith(c.error)) << c.name;
    }
  }
}

TEST_F(NetworkConfigTest, MissingFileNamesTheOsError) {
  SafeConfig holder;
  auto missing = dir_.File("absent.yaml");
  auto st = holder.ReloadConfig(missing);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message,
            "reading config file: open " + missing + ": no such file or directory");
  EXPECT_EQ(holder.Current(), nullptr);
}

TEST_F(NetworkConfigTest, FailedReloadKeepsCurrentRecord) {
  SafeConfig holder;
  ASSERT_TRUE(Load(holder, kValidSections).has_value());
  auto first = holder.Current();
  EXPECT_FALSE(Load(holder, "icmp: {interval: 0s}").has_value());
  // Compares pointers: the very same record must remain, not an equal copy.
  EXPECT_EQ(holder.Current(), first);
}

// The zero interval makes this load fail, and the three log lines must appear anyway, which shows
// that targets are filtered before ranges are checked. Types match exactly, so lower-case tcp and
// ICMP with a trailing space are both unknown.
TEST_F(NetworkConfigTest, UnknownTypesAreDroppedAndLoggedBeforeChecks) {
  SafeConfig holder;
  auto st = Load(holder, R"(
icmp: {interval: 0s}
targets:
  - {name: t1, type: tcp}
  - {name: t2, type: UDP}
  - {name: t3, type: "ICMP "}
  - {name: ok, type: ICMP}
)");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "intervals (icmp,mtr,tcp,http_get) must be >0");
  // Taken before the second load, which drops a target of its own.
  const std::string log_text = capture_->Text();
  for (const char* line :
       {"Unknown check type, target: t1, check_type: tcp, allowed: (ICMP|MTR|ICMP+MTR|TCP|HTTPGet)",
        "Unknown check type, target: t2, check_type: UDP, allowed: (ICMP|MTR|ICMP+MTR|TCP|HTTPGet)",
        "Unknown check type, target: t3, check_type: ICMP , allowed: "
        "(ICMP|MTR|ICMP+MTR|TCP|HTTPGet)"}) {
    EXPECT_THAT(log_text, ::testing::HasSubstr(line));
  }
  EXPECT_THAT(log_text, ::testing::HasSubstr("level=error"));
  EXPECT_THAT(log_text, ::testing::Not(::testing::HasSubstr("target: ok")));

  // With valid sections the same unknown type costs only its target: the load succeeds and the
  // other five keep their order.
  SafeConfig ok_holder;
  ASSERT_TRUE(Load(ok_holder, std::string(kValidSections) +
                                  "targets:\n  - {name: t1, type: tcp}\n"
                                  "  - {name: a, type: ICMP}\n  - {name: b, type: ICMP+MTR}\n"
                                  "  - {name: c, type: MTR}\n  - {name: d, type: TCP}\n"
                                  "  - {name: e, type: HTTPGet}\n")
                  .has_value());
  std::vector<std::string> names;
  for (const auto& t : ok_holder.Current()->Targets) names.push_back(t.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

// Text that is not UTF-8 (a file saved in Latin-1) would make a label value
// that Prometheus refuses, losing the whole exposition: such a target is
// dropped and named in the log, as an unknown type is.
TEST_F(NetworkConfigTest, TargetsWithInvalidUtf8AreDroppedAndLogged) {
  SafeConfig holder;
  ASSERT_TRUE(
      Load(holder, std::string(kValidSections) +
                       "targets:\n"
                       "  - {name: caf\xe9, type: ICMP}\n"
                       "  - {name: h, host: \"10.0.0.1\xff\", type: ICMP}\n"
                       "  - {name: p, host: 127.0.0.1, port: \"\xc0\xaf\", type: TCP}\n"
                       "  - {name: s, host: 127.0.0.1, source_ip: \"\xed\xa0\x80\", type: TCP}\n"
                       "  - {name: \"caf\xc3\xa9 \xf0\x9f\x93\xa1\", type: ICMP}\n")
          .has_value());
  std::vector<std::string> names;
  for (const auto& t : holder.Current()->Targets) names.push_back(t.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"caf\xc3\xa9 \xf0\x9f\x93\xa1"}));
  const std::string log_text = capture_->Text();
  // The log shows two backslashes before xe9: the bad byte is written as an escape, and quoting
  // the message escapes that backslash again.
  for (const char* line : {"Invalid UTF-8 in target, target: caf\\\\xe9, key: name",
                           "Invalid UTF-8 in target, target: h, key: host",
                           "Invalid UTF-8 in target, target: p, key: port",
                           "Invalid UTF-8 in target, target: s, key: source_ip"}) {
    EXPECT_THAT(log_text, ::testing::HasSubstr(line));
  }
}

// Names must equal kHost exactly, in full and in case, so probe-host and PROBE-HOST-A select
// nothing. A host listed twice yields the target twice, and the survivors keep the file's order.
TEST_F(NetworkConfigTest, ProbeFilterKeepsEntriesForThisHost) {
  SafeConfig holder;
  ASSERT_TRUE(Load(holder, std::string(kValidSections) + R"(
targets:
  - {name: absent, type: ICMP}
  - {name: nullprobe, type: ICMP, probe: ~}
  - {name: empty, type: ICMP, probe: []}
  - {name: other, type: ICMP, probe: [probe-host-b]}
  - {name: twice, type: TCP, probe: [probe-host-a, probe-host-b, probe-host-a]}
  - {name: prefix, type: TCP, probe: [probe-host, PROBE-HOST-A]}
  - {name: last, type: TCP}
)")
                  .has_value());
  std::vector<std::string> names;
  for (const auto& t : holder.Current()->Targets) names.push_back(t.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"absent", "nullprobe", "twice", "twice", "last"}));
}

TEST_F(NetworkConfigTest, ReloadConfigUsesTheMachineHostName) {
  char buf[256] = {};
  // One byte is held back from the zeroed buffer because gethostname need not terminate a name it
  // truncates.
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  SafeConfig holder;
  ASSERT_TRUE(holder
                  .ReloadConfig(Write(std::string(kValidSections) +
                                      "targets:\n  - {name: here, type: ICMP, probe: [\"" +
                                      std::string(buf) + "\"]}\n"))
                  .has_value());
  ASSERT_EQ(holder.Current()->Targets.size(), 1u);
  EXPECT_EQ(holder.Current()->Targets[0].Name, "here");
}

}  // namespace
}  // namespace reachmeter

namespace reachmeter {
namespace {

// Six modules result from three entries: icmp, mtr, tcp and http_get exist without being
// configured, and web_tcp and deep join them. The icmp entry adds only an allow list to its
// built-in and keeps type ICMP.
TEST_F(NetworkConfigTest, ModulesAndTheBuiltIns) {
  SafeConfig holder;
  ASSERT_TRUE(Load(holder, std::string(kValidSections) + R"(
modules:
  icmp: {allow: [127.0.0.0/8]}
  web_tcp: {type: TCP, port: "8443", source_ip: 127.0.0.1, allow: ["*.lab", 10.0.0.0/8]}
  deep: {type: ICMP+MTR, count: 3, max-hops: 12, timeout: 500ms}
)"));
  const auto cfg = holder.Current();
  ASSERT_EQ(cfg->Modules.size(), 6u);
  EXPECT_EQ(cfg->Modules.at("icmp").Type, "ICMP");
  EXPECT_TRUE(cfg->Modules.at("icmp").Allow.Allows("127.0.0.1", {"127.0.0.1"}));
  EXPECT_EQ(cfg->Modules.at("mtr").Type, "MTR");
  EXPECT_EQ(cfg->Modules.at("tcp").Type, "TCP");
  EXPECT_EQ(cfg->Modules.at("http_get").Type, "HTTPGet");
  // A built-in without configuration probes nothing.
  EXPECT_TRUE(cfg->Modules.at("mtr").Allow.empty());
  const ProbeModule& web = cfg->Modules.at("web_tcp");
  EXPECT_EQ(web.Port, "8443");
  EXPECT_EQ(web.SourceIp, "127.0.0.1");
  // Entries come back in file order and as written, host pattern and network alike.
  EXPECT_EQ(web.Allow.entries(), (std::vector<std::string>{"*.lab", "10.0.0.0/8"}));
  const ProbeModule& deep = cfg->Modules.at("deep");
  EXPECT_EQ(deep.Count, 3);
  EXPECT_EQ(deep.MaxHops, 12);
  EXPECT_EQ(deep.Timeout, std::chrono::milliseconds(500));
}

// Each text is placed below valid sections, so the modules entry is what makes the load fail. A
// new name must state its type, since only the built-ins bring one. Options are refused where the
// type has no use for them, such as count for TCP, and a prefix length of 40 is too long for an
// IPv4 network, whose addresses have 32 bits.
TEST_F(NetworkConfigTest, BadModulesFailTheLoad) {
  struct Case {
    const char* modules;
    const char* message;
  } cases[] = {
      {"x: {type: UDP}", "modules.x.type \"UDP\" must be one of"},
      {"x: {allow: [10.0.0.0/8]}", "modules.x.type \"\" must be one of"},
      {"x: {type: ICMP, port: 80}", "modules.x.port \"80\": a port (1 to 65535) is for TCP"},
      {"x: {type: TCP, port: 70000}", "modules.x.port \"70000\""},
      {"x: {type: TCP, source_ip: host.lab}", "modules.x.source_ip \"host.lab\""},
      {"x: {type: TCP, count: 2}", "modules.x: count and max-hops are for MTR"},
      {"x: {type: MTR, max-hops: 70000}", "modules.x: count and max-hops must be between"},
      {"x: {type: ICMP, timeout: 1s}", "modules.x.timeout is for MTR, ICMP+MTR and HTTPGet"},
      {"x: {type: ICMP, allow: [10.0.0.0/40]}", "modules.x.allow: allow entry \"10.0.0.0/40\""},
      {"x: {type: ICMP, allow: 10.0.0.0/8}", "modules.x.allow must be a list of strings"},
      {"\"a b\": {type: ICMP}", "module name \"a b\""},
  };
  for (const auto& c : cases) {
    SafeConfig holder;
    // The two spaces that nest the entry under modules are added once, so c.modules must be a
    // single line.
    auto st = Load(holder, std::string(kValidSections) + "modules:\n  " + c.modules + "\n");
    ASSERT_FALSE(st.has_value()) << c.modules;
    EXPECT_THAT(st.error().message, ::testing::HasSubstr(c.message));
    EXPECT_EQ(holder.Current(), nullptr);
  }
}

}  // namespace
}  // namespace reachmeter
