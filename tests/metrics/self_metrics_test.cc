#include "metrics/self_metrics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <fstream>
#include <map>

#include "support/collect_now.h"
#include "support/support.h"
#include "support/probe_runs.h"
#include "support/log_capture.h"

namespace reachmeter {
namespace {

using testing::TempDir;

constexpr const char kSections[] =
    "icmp: {interval: 5s}\nmtr: {interval: 5s, max-hops: 30, count: 10}\n"
    "tcp: {interval: 5s}\nhttp_get: {interval: 15s}\n";

double Now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(ReadProcessStats, DescribesThisProcess) {
  auto before = ReadProcessStats();
  ASSERT_TRUE(before.has_value()) << before.error().message;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto after = ReadProcessStats();
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(after.has_value()) << after.error().message;

  EXPECT_EQ(after->open_fds, before->open_fds + 2);
  ASSERT_TRUE(after->max_fds.has_value());
  EXPECT_LE(after->open_fds, *after->max_fds);
  EXPECT_GE(after->cpu_seconds, before->cpu_seconds);
  EXPECT_GT(after->resident_bytes, 0);
  EXPECT_GE(after->virtual_bytes, after->resident_bytes);
  // Started before this test, and not before the machine.
  EXPECT_LE(after->start_time_seconds, Now());
  EXPECT_GT(after->start_time_seconds, Now() - 24 * 3600 * 365.0);
}

class ProbeConfigReloaderTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& text) {
    return dir_.Write("probe.yaml", text);
  }

  // Counts the collectors started; makes them without the probing engine.
  ProbeConfigReloader::StartCollector Starter() {
    return [this](std::shared_ptr<SafeConfig> config) {
      ++started_;
      config_ = config;
      return std::make_shared<Reachmeter>(
          std::make_shared<StructuredLogger>([](std::string_view) {}), std::move(config),
          ProbeContext{.pool = testing::PoolHere()});
    };
  }

  std::vector<std::string> TargetNames() const {
    std::vector<std::string> names;
    for (const auto& t : config_->Current()->Targets) names.push_back(t.Name);
    return names;
  }

  TempDir dir_;
  int started_ = 0;
  std::shared_ptr<SafeConfig> config_;
  LogCapture logs_;
};

TEST_F(ProbeConfigReloaderTest, FailedLoadsKeepTheConfigurationAndTheCollector) {
  const std::string path = Write("targets: [{name: a, host: 127.0.0.1, type: TCP}]\n");
  ProbeConfigReloader reloader(path, Starter());
  // Fails its checks: no collector yet.
  EXPECT_FALSE(reloader.Load().has_value());
  EXPECT_EQ(started_, 0);
  EXPECT_EQ(reloader.collector(), nullptr);
  EXPECT_FALSE(reloader.state().last_successful);
  EXPECT_FALSE(reloader.state().last_success.has_value());

  Write(std::string(kSections) + "targets: [{name: a, host: 127.0.0.1, type: TCP}]\n");
  ASSERT_TRUE(reloader.Load().has_value());
  const auto collector = reloader.collector();
  ASSERT_NE(collector, nullptr);
  const auto first_success = reloader.state().last_success;
  ASSERT_TRUE(first_success.has_value());
  EXPECT_TRUE(reloader.state().last_successful);
  EXPECT_EQ(TargetNames(), std::vector<std::string>{"a"});

  struct Case {
    std::string name;
    std::string text;
    std::string error;
  } broken[] = {
      {"not YAML", "targets: [\n", "parsing config file: "},
      {"fails its checks", "targets: [{name: b, host: 127.0.0.1, type: TCP}]\n",
       "intervals (icmp,mtr,tcp,http_get) must be >0"},
      {"missing", "", "reading config file: "},
  };
  for (const auto& c : broken) {
    if (c.text.empty()) {
      std::filesystem::remove(path);
    } else {
      Write(c.text);
    }
    auto st = reloader.Reload("test");
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_NE(st.error().message.find(c.error), std::string::npos) << c.name;
    EXPECT_FALSE(reloader.state().last_successful) << c.name;
    EXPECT_EQ(reloader.state().last_success, first_success) << c.name;
    EXPECT_EQ(TargetNames(), std::vector<std::string>{"a"}) << c.name;
    EXPECT_NE(logs_.Text().find("Reloading network config (test) failed: " + c.error),
              std::string::npos)
        << c.name << ": " << logs_.Text();
  }

  Write(std::string(kSections) + "targets: [{name: a, host: 127.0.0.1, type: TCP}, " +
        "{name: b, host: 127.0.0.1, type: TCP}]\n");
  ASSERT_TRUE(reloader.Reload("test").has_value());
  EXPECT_TRUE(reloader.state().last_successful);
  EXPECT_EQ(TargetNames(), (std::vector<std::string>{"a", "b"}));
  // One collector for the life of the process.
  EXPECT_EQ(reloader.collector(), collector);
  EXPECT_EQ(started_, 1);
}

// However a load fails, an exception included (a file too large for the
// memory left), it is a failed load: logged, returned, and counted.
TEST_F(ProbeConfigReloaderTest, AnExceptionDuringALoadIsAFailedLoad) {
  const std::string path =
      Write(std::string(kSections) + "targets: [{name: a, host: 127.0.0.1, type: TCP}]\n");
  struct Case {
    std::string name;
    std::function<void()> fail;
    std::string error;
  } cases[] = {
      {"out of memory", [] { throw std::bad_alloc(); }, "out of memory"},
      {"another exception", [] { throw std::runtime_error("boom"); }, "boom"},
  };
  for (const auto& c : cases) {
    ProbeConfigReloader reloader(path, [&](std::shared_ptr<SafeConfig>) {
      c.fail();
      return std::shared_ptr<Reachmeter>();
    });
    auto st = reloader.Reload("SIGHUP");
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().message, c.error) << c.name;
    EXPECT_FALSE(reloader.state().last_successful) << c.name;
    EXPECT_NE(logs_.Text().find("Reloading network config (SIGHUP) failed: " + c.error),
              std::string::npos)
        << c.name << ": " << logs_.Text();
  }
}

// Whoever can replace the file must not make a load wait for ever or fill
// memory: only a regular file of bounded size is read.
TEST_F(ProbeConfigReloaderTest, ReadsOnlyARegularFileOfBoundedSize) {
  const std::string path =
      Write(std::string(kSections) + "targets: [{name: a, host: 127.0.0.1, type: TCP}]\n");
  ProbeConfigReloader reloader(path, Starter());
  ASSERT_TRUE(reloader.Load().has_value());
  struct Case {
    std::string name;
    std::function<void()> replace;
    std::string error;
  } cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "not a regular file"},
      {"a directory", [&] { std::filesystem::create_directory(path); }, "not a regular file"},
      {"a device", [&] { std::filesystem::create_symlink("/dev/zero", path); },
       "not a regular file"},
      {"too large",
       [&] {
         Write(std::string(kSections) + "#" + std::string(kMaxNetworkConfigBytes, 'x') + "\n");
       },
       "larger than 16777216 bytes"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(path);
    c.replace();
    auto st = reloader.Load();
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().message, "reading config file: read " + path + ": " + c.error) << c.name;
    EXPECT_EQ(TargetNames(), std::vector<std::string>{"a"}) << c.name;
  }
}

// Requests that come while a background reload runs wait for it and take its
// outcome; the next request after it loads again.
TEST_F(ProbeConfigReloaderTest, BackgroundReloadsRunOneAtATimeAndShareTheOutcome) {
  const std::string path =
      Write(std::string(kSections) + "targets: [{name: a, host: 127.0.0.1, type: TCP}]\n");
  std::mutex mu;
  std::condition_variable cv;
  int loads = 0;
  bool release = false;
  // Started with no collector, so every load that succeeds comes here.
  auto reloader = std::make_shared<ProbeConfigReloader>(path, [&](std::shared_ptr<SafeConfig>) {
    std::unique_lock lock(mu);
    ++loads;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return std::shared_ptr<Reachmeter>();
  });
  std::vector<Status> outcomes;
  auto done = [&](const Status& st) {
    std::lock_guard lock(mu);
    outcomes.push_back(st);
    cv.notify_all();
  };
  reloader->ReloadInBackground("test", done);
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return loads == 1; });
  }
  for (int i = 0; i < 4; ++i) reloader->ReloadInBackground("test", done);
  {
    std::unique_lock lock(mu);
    release = true;
    cv.notify_all();
    cv.wait(lock, [&] { return outcomes.size() == 5; });
    EXPECT_EQ(loads, 1);
  }
  for (const auto& st : outcomes) EXPECT_TRUE(st.has_value());

  reloader->ReloadInBackground("test", done);
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return outcomes.size() == 6; });
  EXPECT_EQ(loads, 2);
}

TEST_F(ProbeConfigReloaderTest, WithoutAFileLoadsSucceedAndStartNothing) {
  ProbeConfigReloader reloader("", Starter());
  EXPECT_TRUE(reloader.Load().has_value());
  EXPECT_TRUE(reloader.state().last_successful);
  EXPECT_EQ(started_, 0);
  EXPECT_EQ(reloader.collector(), nullptr);
}

TEST_F(ProbeConfigReloaderTest, SelfMetricsReportBuildReloadAndCollectTimes) {
  const std::string path = Write(std::string(kSections) + "targets: []\n");
  auto reloader = std::make_shared<ProbeConfigReloader>(path, Starter());
  ASSERT_TRUE(reloader->Load().has_value());
  MetricsRegistry registry;
  ASSERT_TRUE(registry.Register(reloader->collector()).has_value());
  ASSERT_TRUE(registry.RegisterTrailing(std::make_shared<SelfMetrics>("9.8.7", "abc123", reloader))
                  .has_value());

  auto gather = [&] {
    std::map<std::string, std::vector<prometheus::ClientMetric>> got;
    auto families = testing::GatherNow(registry);
    EXPECT_TRUE(families.has_value()) << families.error().message;
    for (const auto& f : *families) got[f.name] = f.metric;
    return got;
  };
  auto got = gather();
  ASSERT_EQ(got["reachmeter_build_info"].size(), 1u);
  const auto& info = got["reachmeter_build_info"][0];
  EXPECT_EQ(info.gauge.value, 1);
  ASSERT_EQ(info.label.size(), 2u);
  EXPECT_EQ(info.label[0].name, "revision");
  EXPECT_EQ(info.label[0].value, "abc123");
  EXPECT_EQ(info.label[1].name, "version");
  EXPECT_EQ(info.label[1].value, "9.8.7");
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                           "process_virtual_memory_bytes", "process_open_fds", "process_max_fds",
                           "process_start_time_seconds", "reachmeter_config_last_reload_successful",
                           "reachmeter_config_last_reload_success_timestamp_seconds"}) {
    EXPECT_EQ(got[name].size(), 1u) << name;
  }
  EXPECT_EQ(got["reachmeter_config_last_reload_successful"][0].gauge.value, 1);
  EXPECT_NEAR(got["reachmeter_config_last_reload_success_timestamp_seconds"][0].gauge.value, Now(),
              60);
  // Of this very gathering: the families collected before the self metrics.
  std::vector<std::string> families;
  for (const auto& m : got["reachmeter_collect_duration_seconds"]) {
    ASSERT_EQ(m.label.size(), 1u);
    families.push_back(m.label[0].value);
    EXPECT_GE(m.gauge.value, 0);
  }
  EXPECT_EQ(families, (std::vector<std::string>{"http_get", "mtr", "ping", "tcp"}));

  Write("targets: [\n");
  ASSERT_FALSE(reloader->Load().has_value());
  got = gather();
  EXPECT_EQ(got["reachmeter_config_last_reload_successful"][0].gauge.value, 0);
  EXPECT_GT(got["reachmeter_config_last_reload_success_timestamp_seconds"][0].gauge.value, 0);
}

}  // namespace
}  // namespace reachmeter
