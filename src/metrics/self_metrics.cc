/*
 * Reports the program's own state as metrics: its build, its process figures from /proc, how long
 * each family's last collection took, and the outcome of configuration loads. The constructor
 * builds the descriptors once, and Describe and Collect share them. Each Collect reads /proc
 * afresh through ReadProcessStats, whose helpers pass failures up as errors, so one unreadable
 * figure drops the whole process group from that scrape while the other metrics are still sent.
 */
#include "metrics/self_metrics.h"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <string_view>
#include <utility>
#include <vector>

#include "common/duration.h"
#include "common/read_file.h"

namespace reachmeter {

namespace {

Result<std::string> ReadProcFile(const std::string& path) {
  auto text = ReadWholeFile(path);
  if (!text) return std::unexpected(text.error().error);
  return std::move(*text);
}

// The whole text has to be a number: blanks around it or a unit after it make it an error, which
// `what` labels with the source.
Result<double> ParseNumber(std::string_view text, std::string_view what) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Errorf("{}: not a number: {}", what, text);
  }
  return v;
}

// Splits at runs of blanks, tabs and newlines, so no field is empty. The views point into `text`,
// which must outlive them.
std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    size_t j = i;
    while (j < text.size() && text[j] != ' ' && text[j] != '\t' && text[j] != '\n') ++j;
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// Seconds since the epoch at which the machine booted ("btime" of /proc/stat).
Result<double> BootTime() {
  auto stat = ReadProcFile("/proc/stat");
  if (!stat) return std::unexpected(stat.error());
  std::istringstream lines(*stat);
  for (std::string line; std::getline(lines, line);) {
    // The view starts after the six characters of "btime ", as ParseNumber accepts no leading
    // blank.
    if (line.starts_with("btime ")) return ParseNumber(std::string_view(line).substr(6), "btime");
  }
  return MakeError("/proc/stat: no btime");
}

// Counts the entries of the process's own descriptor directory, leaving out "." and "..".
Result<double> OpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return MakeError("open /proc/self/fd: cannot read");
  double n = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") ++n;
  }
  ::closedir(dir);
  // Opening the directory takes a descriptor that is listed too: with 0, 1 and 2 open, four
  // entries are counted and 3 is returned.
  return n - 1;  // the directory being read
}

// The soft limit of "Max open files"; none when unlimited.
Result<std::optional<double>> MaxFds() {
  auto limits = ReadProcFile("/proc/self/limits");
  if (!limits) return std::unexpected(limits.error());
  constexpr std::string_view kLine = "Max open files";
  std::istringstream lines(*limits);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(kLine)) continue;
    // What follows the limit's name starts with the soft limit, so that is fields[0].
    auto fields = Fields(std::string_view(line).substr(kLine.size()));
    if (fields.empty()) break;
    // An empty optional is a success without a number, unlike the error returned when the line is
    // absent.
    if (fields[0] == "unlimited") return std::optional<double>();
    auto v = ParseNumber(fields[0], "max open files");
    if (!v) return std::unexpected(v.error());
    return std::optional<double>(*v);
  }
  return MakeError("/proc/self/limits: no open files limit");
}

std::shared_ptr<const Desc> MakeDesc(std::string name, std::string help,
                                     std::vector<std::string> labels = {},
                                     prometheus::MetricType type = prometheus::MetricType::Gauge) {
  return std::make_shared<const Desc>(
      Desc{std::move(name), std::move(help), std::move(labels), type});
}

}  // namespace

// Gathers all figures or returns the first error met; a partly filled ProcessStats is never
// returned.
Result<ProcessStats> ReadProcessStats() {
  auto stat = ReadProcFile("/proc/self/stat");
  if (!stat) return std::unexpected(stat.error());
  // The command name may hold blanks and parentheses: fields start after the last ")".
  const auto close = stat->rfind(')');
  // Searching from the end matters: for a command named "a) b", the first ")" would shift every
  // field.
  if (close == std::string::npos) return MakeError("/proc/self/stat: no command name");
  const auto fields = Fields(std::string_view(*stat).substr(close + 1));
  // Field n of proc(5) is fields[n - 3]: utime 14, stime 15, starttime 22, vsize 23, rss 24.
  if (fields.size() < 22) return MakeError("/proc/self/stat: too few fields");
  // Field 3 is the first after the name, hence n - 3; field 24 is fields[21], which is why 22
  // fields are required above.
  auto field = [&](size_t n) { return ParseNumber(fields[n - 3], "/proc/self/stat"); };
  auto utime = field(14), stime = field(15), start = field(22), vsize = field(23), rss = field(24);
  for (const auto* v : {&utime, &stime, &start, &vsize, &rss}) {
    if (!*v) return std::unexpected(v->error());
  }
  auto boot = BootTime();
  if (!boot) return std::unexpected(boot.error());
  auto open_fds = OpenFds();
  if (!open_fds) return std::unexpected(open_fds.error());
  auto max_fds = MaxFds();
  if (!max_fds) return std::unexpected(max_fds.error());

  // The kernel gives CPU and start times in clock ticks and the resident size in pages; these two
  // factors convert them.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  ProcessStats out;
  // At 100 ticks a second, a utime of 250 and a stime of 50 give 3 seconds.
  out.cpu_seconds = (*utime + *stime) / ticks;
  out.resident_bytes = *rss * page;
  // Already in bytes, unlike the resident size.
  out.virtual_bytes = *vsize;
  // The start time counts from boot: 5000 ticks at 100 a second put the start 50 seconds after the
  // boot time.
  out.start_time_seconds = *boot + *start / ticks;
  out.open_fds = *open_fds;
  out.max_fds = *max_fds;
  return out;
}

SelfMetrics::SelfMetrics(std::string version, std::string revision,
                         std::shared_ptr<const ProbeConfigReloader> reloader)
    : version_(std::move(version)),
      revision_(std::move(revision)),
      reloader_(std::move(reloader)),
      build_info_(MakeDesc("reachmeter_build_info",
                           "A metric with a constant '1' value labeled by the version and the "
                           "revision reachmeter was built from.",
                           {"version", "revision"})),
      cpu_(MakeDesc("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                    {}, prometheus::MetricType::Counter)),
      resident_(MakeDesc("process_resident_memory_bytes", "Resident memory size in bytes.")),
      virtual_(MakeDesc("process_virtual_memory_bytes", "Virtual memory size in bytes.")),
      open_fds_(MakeDesc("process_open_fds", "Number of open file descriptors.")),
      max_fds_(MakeDesc("process_max_fds", "Maximum number of open file descriptors.")),
      start_time_(MakeDesc("process_start_time_seconds",
                           "Start time of the process since unix epoch in seconds.")),
      collect_duration_(MakeDesc("reachmeter_collect_duration_seconds",
                                 "How long the probes of a family took in its last collection, "
                                 "in seconds.",
                                 {"family"})),
      reload_ok_(MakeDesc("reachmeter_config_last_reload_successful",
                          "Whether the last load of the probe configuration succeeded (1) or "
                          "failed (0).")),
      reload_time_(MakeDesc("reachmeter_config_last_reload_success_timestamp_seconds",
                            "Time of the last successful load of the probe configuration, in "
                            "seconds since the Unix epoch; 0 when none succeeded.")) {}

void SelfMetrics::Describe(const DescSink& sink) {
  for (const auto& d : {build_info_, cpu_, resident_, virtual_, open_fds_, max_fds_, start_time_,
                        collect_duration_, reload_ok_, reload_time_}) {
    sink(d);
  }
}

void SelfMetrics::Collect(const MetricSink& sink) {
  sink(ConstMetric{build_info_, 1, {version_, revision_}});
  // On failure the process samples are left out of this scrape rather than sent as zeros.
  if (auto p = ReadProcessStats()) {
    sink(ConstMetric{cpu_, p->cpu_seconds, {}});
    sink(ConstMetric{resident_, p->resident_bytes, {}});
    sink(ConstMetric{virtual_, p->virtual_bytes, {}});
    sink(ConstMetric{open_fds_, p->open_fds, {}});
    // An unlimited process sends no sample here, since there is no number to give.
    if (p->max_fds) sink(ConstMetric{max_fds_, *p->max_fds, {}});
    sink(ConstMetric{start_time_, p->start_time_seconds, {}});
  }
  // Without a reloader the build and process samples are all there is to send.
  if (!reloader_) return;
  // While the reloader has no collector, the durations are skipped but the reload state below is
  // still sent.
  if (auto collector = reloader_->collector()) {
    for (const auto& [family, took] : collector->LastCollectDurations()) {
      sink(ConstMetric{collect_duration_, DurationSeconds(took), {family}});
    }
  }
  const auto state = reloader_->state();
  sink(ConstMetric{reload_ok_, state.last_successful ? 1.0 : 0.0, {}});
  // Stays 0 until a load has succeeded. After a later failure, reload_ok_ reports 0 while the time
  // comes from whatever last_success still holds.
  double when = 0;
  if (state.last_success) {
    when = DurationSeconds(
        std::chrono::duration_cast<Duration>(state.last_success->time_since_epoch()));
  }
  sink(ConstMetric{reload_time_, when, {}});
}

}  // namespace reachmeter
