/*
 * Answers requests to probe one target with a named module. Probe checks the request and joins it
 * to the flight of its key; the request that opened the flight goes on to Run, which looks the
 * host up, Resolved, which applies the module's allow list, and Collect, which runs the families
 * in turn and gathers their samples, until Finish answers the waiters. A separate thread answers
 * waiters whose budget has passed, while the run goes on. State holds what these share, and the
 * callbacks of a run keep it alive.
 */
#include "metrics/probe_module.h"

#include <curl/curl.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/text.h"
#include "metrics/family_timings.h"
#include "metrics/http_metrics.h"
#include "metrics/mtr_metrics.h"
#include "metrics/ping_metrics.h"
#include "metrics/result_cache.h"
#include "metrics/tcp_metrics.h"
#include "metrics/work_pool.h"
#include "probe/http_get.h"
#include "probe/mtr.h"
#include "probe/ping.h"
#include "probe/probe_engine.h"

namespace reachmeter {
namespace {

constexpr size_t kMaxTargetBytes = 2048;
constexpr size_t kMaxNameBytes = 512;
// An HTTP GET takes this long at most unless its module says otherwise.
constexpr Duration kDefaultGetTimeout = std::chrono::seconds(3);

// Printable UTF-8 without control characters: what may become a label
// value and be quoted in a one-line reason.
bool IsPrintableUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // A length of 0 is taken as an invalid sequence; returning then also keeps the loop from
    // standing still. An empty string passes, so a caller that needs text checks for that itself.
    const size_t len = Utf8SequenceLength(s.substr(i));
    if (len == 0) return false;
    i += len;
  }
  return true;
}

bool IsPortText(std::string_view text) {
  int port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // Each test stops a different text: 080 starts with a zero, 99999999999 overflows int and sets
  // ec, 80x leaves a rest unread, and 70000 parses but is out of range. The empty test comes first
  // because front() needs a character.
  return !text.empty() && text.front() != '0' && ec == std::errc() &&
         end == text.data() + text.size() && port >= 1 && port <= 65535;
}

// What a request's target means for its module.
struct ParsedTarget {
  std::string host;  // the name or address checked against the allow list
  Target target;     // as the family takes it
};

// Splits a request's text into the host to check and the target to probe. An HTTPGet target keeps
// the whole URL as target.Host and yields its host part for the check; a TCP target loses its port
// to target.Port; ICMP and MTR targets are used as they are.
Result<ParsedTarget> ParseTarget(const ProbeModule& module, const std::string& text) {
  ParsedTarget out;
  out.target.Host = text;
  out.target.Type = module.Type;
  if (module.Type == "HTTPGet") {
    CURLU* url = curl_url();
    if (url == nullptr) return MakeError("out of memory");
    struct Free {
      CURLU* u;
      ~Free() { curl_url_cleanup(u); }
    } free_url{url};
    // With no flags set, libcurl does not guess a scheme, so a bare example.com/x is refused here
    // and not taken as http.
    if (curl_url_set(url, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
      return MakeError("the target must be an http or https URL");
    }
    auto part = [&](CURLUPart which) -> std::optional<std::string> {
      char* value = nullptr;
      // A part the URL lacks becomes nullopt, which the credentials check relies on. The string is
      // libcurl's: it is copied, then released with curl_free.
      if (curl_url_get(url, which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
      std::string s(value);
      curl_free(value);
      return s;
    };
    const auto scheme = part(CURLUPART_SCHEME);
    if (!scheme || (*scheme != "http" && *scheme != "https")) {
      return MakeError("the target must be an http or https URL");
    }
    if (part(CURLUPART_USER) || part(CURLUPART_PASSWORD)) {
      return MakeError("the target must not carry credentials");
    }
    auto host = part(CURLUPART_HOST);
    if (!host || host->empty()) return MakeError("the target URL has no host");
    // libcurl returns an IPv6 host in its brackets; [::1] becomes ::1 here, the form in which the
    // host is checked below.
    if (host->size() >= 2 && host->front() == '[') *host = host->substr(1, host->size() - 2);
    if (!CanonicalIP(*host) && !IsHostName(*host)) {
      return MakeError("the target URL's host is not a host name or an address");
    }
    out.host = *host;
    return out;
  }
  std::string host = text;
  if (module.Type == "TCP") {
    out.target.Port = module.Port;
    out.target.SourceIp = module.SourceIp;
    // A bare address is recognised first: ::1 has colons of its own and would be split at the last
    // of them. It keeps the module's port.
    if (!CanonicalIP(text)) {
      // host:port, [v6]:port
      const auto colon = text.rfind(':');
      // The last colon parts host and port, so [::1]:443 gives [::1] and 443, and the brackets
      // come off next. The request's port replaces the module's.
      if (colon != std::string::npos) {
        host = text.substr(0, colon);
        out.target.Port = text.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
          host = host.substr(1, host.size() - 2);
          if (!CanonicalIP(host)) return MakeError("the target's [address] is not an IPv6 address");
        }
      }
    }
    if (out.target.Port.empty()) {
      return MakeError("the target needs a port (host:port), as the module has none");
    }
    if (!IsPortText(out.target.Port)) return MakeError("the target's port must be 1 to 65535");
    out.target.Host = host;
  }
  if (!CanonicalIP(host) && !IsHostName(host)) {
    return MakeError("the target is not a host name or an address");
  }
  out.host = host;
  return out;
}

// Answers one host with the addresses its check saw, and nothing else: the
// family probes exactly what was allowed.
class PinnedResolver : public Resolver {
 public:
  PinnedResolver(std::string host, Result<std::vector<std::string>> addresses)
      : host_(std::move(host)), addresses_(std::move(addresses)) {}
  // Runs done on the calling thread before returning, with one result per host in the order asked.
  // Nothing is waited for, so the timeout is not used.
  void LookupManyThen(const std::vector<std::string>& hosts, Duration,
                      LookupDone done) override {
    std::vector<Result<std::vector<std::string>>> out;
    for (const auto& host : hosts) {
      if (host == host_) {
        out.push_back(addresses_);
      } else {
        out.push_back(MakeError("lookup " + host + ": not the probed host"));
      }
    }
    done(std::move(out));
  }

 private:
  std::string host_;
  Result<std::vector<std::string>> addresses_;
};

// Replays a finished probe's samples into a registry's collection.
class Samples : public Collector {
 public:
  explicit Samples(std::vector<ConstMetric> samples) : samples_(std::move(samples)) {}
  void Describe(const DescSink& sink) override {
    std::set<const Desc*> seen;
    for (const auto& m : samples_) {
      if (seen.insert(m.desc.get()).second) sink(m.desc);
    }
  }
  void Collect(const MetricSink& sink) override {
    for (const auto& m : samples_) sink(m);
  }

 private:
  std::vector<ConstMetric> samples_;
};

// Values are matched to names by position, so both lists must run in the same order. Callers must
// test for null: the metric has no such label.
const std::string* LabelOf(const ConstMetric& m, std::string_view label) {
  const auto& names = m.desc->label_names;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == label) return &m.label_values[i];
  }
  return nullptr;
}

// Whether the family's samples of one target say it was reached.
bool Succeeded(const std::string& type, const std::vector<ConstMetric>& samples) {
  // True when at least one sample bears the name and each of those passes ok. A host with two
  // addresses, one answering and one not, therefore counts as not reached by ping.
  auto all_of_metric = [&](std::string_view name, auto ok) {
    size_t n = 0;
    for (const auto& m : samples) {
      if (m.desc->fq_name != name) continue;
      ++n;
      if (!ok(m)) return false;
    }
    return n > 0;
  };
  auto is_one = [](const ConstMetric& m) { return m.value == 1; };
  auto ping = [&] { return all_of_metric("ping_status", is_one); };
  auto trace = [&] {
    // The deepest hop (the destination, when it answered) lost not every probe.
    long deepest = -1;
    double loss = 1;
    for (const auto& m : samples) {
      if (m.desc->fq_name != "mtr_rtt_seconds") continue;
      const std::string* type_label = LabelOf(m, "type");
      const std::string* ttl = LabelOf(m, "ttl");
      if (type_label == nullptr || ttl == nullptr || *type_label != "loss") continue;
      // Rows are not assumed to be sorted. Say ttl 1 has loss 0, ttl 5 loss 1 and ttl 3 loss 0:
      // ttl 5 stands, loss < 1 fails, and the trace counts as not reached although nearer hops
      // answered.
      const long t = std::strtol(ttl->c_str(), nullptr, 10);
      if (t > deepest) {
        deepest = t;
        loss = m.value;
      }
    }
    return deepest >= 0 && loss < 1;
  };
  if (type == "ICMP") return ping();
  if (type == "MTR") return trace();
  if (type == "ICMP+MTR") return ping() && trace();
  if (type == "TCP") return all_of_metric("tcp_connection_status", is_one);
  if (type == "HTTPGet") {
    // 200 and 302 pass; 404 fails, and so does 0 or less.
    return all_of_metric("http_get_status",
                         [](const ConstMetric& m) { return m.value > 0 && m.value < 400; });
  }
  return false;
}

std::shared_ptr<const Desc> SuccessDesc() {
  static const auto d = std::make_shared<const Desc>(
      Desc{"probe_success", "Whether the probe reached the target", {}});
  return d;
}
std::shared_ptr<const Desc> DurationDesc() {
  static const auto d = std::make_shared<const Desc>(
      Desc{"probe_duration_seconds", "How long the probe took in seconds", {}});
  return d;
}

// The answer: the family's series of the target, then the two probe series.
ProbeAnswer AnswerOf(std::vector<ConstMetric> samples, bool success, Duration took) {
  samples.emplace_back(SuccessDesc(), success ? 1 : 0, std::vector<std::string>{});
  samples.emplace_back(DurationDesc(), DurationSeconds(took), std::vector<std::string>{});
  MetricsRegistry registry;
  ProbeAnswer answer;
  if (auto st = registry.Register(std::make_shared<Samples>(std::move(samples))); !st) {
    return ProbeAnswer{500, st.error().message, nullptr};
  }
  // The samples are at hand: the collection completes before Collect returns.
  registry.Collect([&answer](Result<MetricsSnapshot> snap) {
    if (!snap) {
      answer = ProbeAnswer{500, snap.error().message, nullptr};
      return;
    }
    answer.snapshot = std::make_shared<const MetricsSnapshot>(std::move(*snap));
  });
  return answer;
}

}  // namespace

// Must be owned by a shared_ptr, as shared_from_this requires: the callbacks of a run take a
// share, so a run that outlasts its ProbeModules still finds its caches and flights.
struct ProbeModules::State : std::enable_shared_from_this<ProbeModules::State> {
  struct Waiter {
    Done done;
    std::chrono::steady_clock::time_point start;
    // Finish and the deadline thread may both try to answer; the one that flips this first calls
    // done, and the other's answer is dropped.
    std::atomic<bool> answered{false};
    void Answer(ProbeAnswer a) {
      if (answered.exchange(true)) return;
      done(std::move(a));
    }
  };
  struct Flight {
    std::mutex mu;
    bool finished = false;
    std::vector<std::shared_ptr<Waiter>> waiters;
  };

  std::shared_ptr<const StructuredLogger> logger;
  ConfigSource config;
  ProbeContext context;
  Options handed_in;
  std::atomic<uint64_t> runs{0};

  // Guards flights and deadlines. Where a flight's own mutex is needed at the same time, mu is
  // taken first; keep that order to avoid a deadlock.
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Flight>> flights;
  // Waiters by deadline; answered as failed when it passes.
  std::multimap<std::chrono::steady_clock::time_point, std::weak_ptr<Waiter>> deadlines;
  // The _any kind, because its waits accept a stop_token and so end when the destructor asks the
  // thread to stop.
  std::condition_variable_any deadline_cv;
  std::jthread deadline_thread;

  // The families' result windows, shared by every probe of a module.
  ResultCache<Result<PingResult>> ping_cache{kPingCacheWindow};
  ResultCache<MtrResult> trace_cache{kTraceCacheWindow};

  // Body of the deadline thread. It holds mu except while it waits or answers, and rereads the
  // front of the map each time, as other threads may have changed it meanwhile.
  void WatchDeadlines(std::stop_token stop) {
    std::unique_lock lock(mu);
    while (!stop.stop_requested()) {
      const auto now = std::chrono::steady_clock::now();
      while (!deadlines.empty() && deadlines.begin()->first <= now) {
        auto waiter = deadlines.begin()->second.lock();
        deadlines.erase(deadlines.begin());
        // Finish got there first in either case. It leaves deadlines alone, so the entry of an
        // answered waiter stays until its time comes and is dropped here.
        if (!waiter || waiter->answered) continue;
        // done is the caller's code and may take long or come back into Probe, which locks mu, so
        // the lock is let go around it.
        lock.unlock();
        // The run goes on; its results land in the cache windows.
        waiter->Answer(AnswerOf({}, false, now - waiter->start));
        lock.lock();
      }
      if (deadlines.empty()) {
        deadline_cv.wait(lock, stop, [&] { return !deadlines.empty(); });
      } else {
        const auto next = deadlines.begin()->first;
        // Sleeps to the nearest deadline unless an earlier one is added: with 10 s left, a new
        // request due in 2 s ends the wait, while one due in 20 s does not.
        deadline_cv.wait_until(lock, stop, next, [&] {
          return !deadlines.empty() && deadlines.begin()->first < next;
        });
      }
    }
  }

  // One probe on request, from its lookup to its answer; no thread waits
  // for it.
  struct Flow {
    std::string key;
    std::shared_ptr<Flight> flight;
    ProbeModule module;
    std::string module_name;
    ParsedTarget parsed;
    std::shared_ptr<const NetworkConfig> base;
    Duration budget{0};
    std::chrono::steady_clock::time_point start;
    // While the families run: their configuration, and the samples of the
    // target they publish.
    NetworkConfig cfg;
    std::vector<ConstMetric> samples;
    bool forbidden_redirect = false;
  };
  void Run(std::shared_ptr<Flow> flow);
  void Resolved(std::shared_ptr<Flow> flow, Result<std::vector<std::string>> addresses);
  void Finish(const std::string& key, const std::shared_ptr<Flight>& flight, ProbeAnswer answer);
  // Runs the module's families on the flow's target, then `done`.
  void Collect(std::shared_ptr<Flow> flow, Result<std::vector<std::string>> addresses,
               std::function<void()> done);
};

void ProbeModules::State::Finish(const std::string& key, const std::shared_ptr<Flight>& flight,
                                 ProbeAnswer answer) {
  {
    std::lock_guard lock(mu);
    // Taken off the map first: Probe adds waiters while holding mu, so after this no request can
    // join the flight, and a later one with this key starts a new run.
    flights.erase(key);
  }
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(flight->mu);
    flight->finished = true;
    // Moved out so that the answers are given with no lock held. Waiters already answered by
    // deadline are still in the list, and Answer passes over them.
    waiters = std::move(flight->waiters);
  }
  for (auto& w : waiters) w->Answer(answer);
}

void ProbeModules::State::Collect(std::shared_ptr<Flow> flow,
                                  Result<std::vector<std::string>> addresses,
                                  std::function<void()> done) {
  const ProbeModule& module = flow->module;
  const std::string& module_name = flow->module_name;
  const Duration budget = flow->budget;
  // One target, probed on request: the sections' settings, the module's
  // where it has its own, never from the background.
  NetworkConfig& cfg = flow->cfg;
  const NetworkConfig& base = *flow->base;
  // The copy lives in the flow and not on the stack, because families read it until their
  // callbacks run, which may be after this method has returned.
  cfg.Conf = base.Conf;
  cfg.ICMP = base.ICMP;
  cfg.MTR = base.MTR;
  cfg.TCP = base.TCP;
  cfg.HTTPGet = base.HTTPGet;
  cfg.ICMP.Continuous = cfg.MTR.Continuous = cfg.TCP.Continuous = cfg.HTTPGet.Continuous = false;
  // Zero leaves the section's value in force. The timeout is also cut to the budget: a module
  // timeout of 5 s under a budget of 2 s gives 2 s.
  if (module.Count > 0) cfg.MTR.Count = module.Count;
  if (module.MaxHops > 0) cfg.MTR.MaxHops = module.MaxHops;
  if (module.Timeout > Duration{0}) cfg.MTR.Timeout = module.Timeout;
  cfg.MTR.Timeout = std::min(cfg.MTR.Timeout, budget);
  cfg.Targets.push_back(flow->parsed.target);

  const ProbeContext pinned{
      context.engine, std::make_shared<PinnedResolver>(flow->parsed.host, std::move(addresses))};
  // Each family runs after the one before it, then hands its series of the
  // target (not the exporter's own: up, targets) to the flow.
  using Step = std::function<void(std::function<void()>)>;
  // Wraps a family as a step. Its callback holds family and flow by shared_ptr, so both last until
  // the results are written and read, even if this method has returned by then.
  auto collect = [flow](auto family) -> Step {
    return [flow, family](std::function<void()> next) {
      family->Collect(&flow->cfg, [flow, family, next = std::move(next)] {
        family->CollectMetrics(MetricSink([&flow](ConstMetric m) {
          if (!m.label_values.empty()) flow->samples.push_back(std::move(m));
        }));
        next();
      });
    };
  };
  std::vector<Step> steps;
  const std::string& type = module.Type;
  if (type == "ICMP" || type == "ICMP+MTR") {
    steps.push_back(collect(std::make_shared<PingMetrics>(
        logger, pinned,
        PingMetrics::Options{.run = [self = shared_from_this(), module_name](
                                        const std::string& host, const std::string& address,
                                        Duration timeout, int64_t count,
                                        std::function<void(Result<PingResult>)> finished) {
          // The line breaks keep the fields apart: the host comes from a target in which Probe
          // refuses control characters. The module name keeps the results of two modules apart.
          const std::string cache_key =
              fmt::format("{}\n{}\n{}\n{}", module_name, host, address, count);
          if (auto cached = self->ping_cache.Get(cache_key)) return finished(*cached);
          // Stores the result before passing it on, so that a request made on seeing the answer
          // can find it. A failed series is stored just like a good one.
          auto keep = [self, cache_key, finished = std::move(finished)](Result<PingResult> r) {
            self->ping_cache.Set(cache_key, std::make_shared<const Result<PingResult>>(r));
            finished(std::move(r));
          };
          if (self->handed_in.ping) {
            return self->handed_in.ping(host, address, timeout, count, keep);
          }
          auto engine = self->context.engine;
          engine->Post([engine, host, address, timeout, count, keep = std::move(keep)]() mutable {
            Ping(*engine, host, address, timeout, count, std::move(keep));
          });
        }})));
  }
  if (type == "MTR" || type == "ICMP+MTR") {
    const Duration horizon = std::min(kMtrPacingHorizon, budget);
    steps.push_back(collect(std::make_shared<MTRMetrics>(
        logger, pinned,
        MTRMetrics::Options{.run = [self = shared_from_this(), module_name, horizon](
                                       const std::string& address, Duration timeout,
                                       int64_t max_hops, int64_t count,
                                       std::function<void(MtrResult)> finished) {
          // Timeout, hop limit and count are part of the key, so a trace made with other settings
          // is not reused.
          const std::string cache_key = fmt::format("{}\n{}\n{}\n{}\n{}", module_name, address,
                                                    timeout.count(), max_hops, count);
          if (auto cached = self->trace_cache.Get(cache_key)) return finished(*cached);
          auto keep = [self, cache_key, finished = std::move(finished)](MtrResult r) {
            self->trace_cache.Set(cache_key, std::make_shared<const MtrResult>(r));
            finished(std::move(r));
          };
          if (self->handed_in.trace) {
            return self->handed_in.trace(address, timeout, max_hops, count, keep);
          }
          auto engine = self->context.engine;
          engine->Post([engine, address, timeout, max_hops, count, horizon,
                        keep = std::move(keep)]() mutable {
            RunMTR(*engine, address, timeout, max_hops, count, std::move(keep), horizon);
          });
        }})));
  }
  if (type == "TCP") steps.push_back(collect(std::make_shared<TCPMetrics>(logger, pinned)));
  if (type == "HTTPGet") {
    // Shared by the allow callback, which belongs to a fetch started on the engine's loop, and the
    // step that reads it afterwards, hence atomic and owned by both.
    auto forbidden = std::make_shared<std::atomic<bool>>(false);
    HttpGetOptions options;
    // The module's timeout, or 3 s without one, but not past the budget: no module timeout under a
    // 2 s budget gives 2 s, and 10 s under a 5 s budget gives 5 s.
    options.timeout = std::min(module.Timeout > Duration{0} ? module.Timeout : kDefaultGetTimeout,
                               budget);
    // Every hop, redirects included, goes only where the module may go.
    options.allow = [allow = module.Allow, forbidden](const std::string& host,
                                                      const std::vector<std::string>& addrs) {
      const bool ok = allow.Allows(host, addrs);
      if (!ok) *forbidden = true;
      return ok;
    };
    steps.push_back(collect(std::make_shared<HTTPMetrics>(
        logger, pinned,
        HTTPMetrics::Options{.get = [engine = context.engine, options](const std::string& url,
                                                                       HttpGetDone finished) {
          engine->Post([engine, url, options, finished = std::move(finished)]() mutable {
            engine->Http().Get(url, options, std::move(finished));
          });
        }})));
    // Must stay behind the HTTP step, which sets the flag while it fetches. Resolved reads the
    // copy in the flow to answer 403 in place of the samples.
    steps.push_back([flow, forbidden](std::function<void()> next) {
      flow->forbidden_redirect = *forbidden;
      next();
    });
  }
  // Runs steps[i..] in turn, then `done`.
  auto run = std::make_shared<std::function<void(size_t)>>();
  *run = [steps = std::move(steps), done = std::move(done), weak = std::weak_ptr(run)](size_t i) {
    // For ICMP+MTR, index 0 is the ping, 1 the trace, and 2 ends the chain. With no steps at all,
    // done runs at once.
    if (i == steps.size()) return done();
    // The function knows itself by a weak_ptr, since a share of its own would be a cycle that
    // never frees it. The callback of the pending step takes a share, which keeps the function
    // alive until that step is over.
    steps[i]([run = weak.lock(), i] { (*run)(i + 1); });
  };
  (*run)(0);
}

void ProbeModules::State::Run(std::shared_ptr<Flow> flow) {
  // Taken before the lookup, so the reported duration includes it. An answer given on a passed
  // budget counts from the waiter's own start instead.
  flow->start = std::chrono::steady_clock::now();
  ++runs;
  // Without a resolver the flow goes on as after a failed lookup, so the allow list is still asked
  // and the waiters still get an answer.
  if (!context.resolver) return Resolved(std::move(flow), MakeError("no resolver"));
  // The check and the probe see the same addresses.
  DestAddrsManyThen({flow->parsed.host}, *context.resolver,
                    std::min(kResolveTimeout, flow->budget),
                    [self = shared_from_this(), flow](
                        std::vector<Result<std::vector<std::string>>> found) mutable {
                      // Off the resolver's (the engine's) thread.
                      WorkPool::Shared().Post(
                          [self, flow, found = std::make_shared<decltype(found)>(
                                           std::move(found))] {
                            // One host was asked for, so front() is its result. The shared_ptr
                            // allows moving it out, as the lambda's own captures are const.
                            self->Resolved(flow, std::move(found->front()));
                          });
                    });
}

void ProbeModules::State::Resolved(std::shared_ptr<Flow> flow,
                                   Result<std::vector<std::string>> addresses) {
  const ProbeModule& module = flow->module;
  const std::string& host = flow->parsed.host;
  // An empty address list counts as unresolved, like a failed lookup. The name alone then decides:
  // an empty allow list refuses it, a list with names must admit it, and a list that holds entries
  // but no names lets it on.
  const bool resolved = addresses && !addresses->empty();
  // A name that does not resolve is probed nowhere: the family publishes it
  // as unresolved, as for a configured target, if the list admits the name.
  const bool allowed = resolved ? module.Allow.Allows(host, *addresses)
                                : !module.Allow.empty() &&
                                      (!module.Allow.has_names() || module.Allow.AllowsName(host));
  if (!allowed) {
    logger->Debug("Probe refused", {{"module", flow->module_name}, {"target", host}});
    return Finish(flow->key, flow->flight,
                  ProbeAnswer{403,
                              fmt::format("module \"{}\" may not probe \"{}\"", flow->module_name,
                                          host),
                              nullptr});
  }
  Collect(flow, std::move(addresses), [self = shared_from_this(), flow] {
    if (flow->forbidden_redirect) {
      return self->Finish(flow->key, flow->flight,
                          ProbeAnswer{403,
                                      fmt::format("module \"{}\" may not follow a redirect of \"{}\"",
                                                  flow->module_name, flow->parsed.host),
                                      nullptr});
    }
    // Worked out before the call below, which moves samples away; the order in which a call's
    // arguments are evaluated is not fixed.
    const bool success = Succeeded(flow->module.Type, flow->samples);
    self->Finish(flow->key, flow->flight,
                 AnswerOf(std::move(flow->samples), success,
                          std::chrono::steady_clock::now() - flow->start));
  });
}

ProbeModules::ProbeModules(std::shared_ptr<const StructuredLogger> logger, ConfigSource config,
                           ProbeContext context)
    : ProbeModules(std::move(logger), std::move(config), std::move(context), Options{}) {}

ProbeModules::ProbeModules(std::shared_ptr<const StructuredLogger> logger, ConfigSource config,
                           ProbeContext context, Options options)
    : state_(std::make_shared<State>()) {
  state_->logger = logger ? std::move(logger) : std::make_shared<const StructuredLogger>();
  state_->config = std::move(config);
  state_->context = std::move(context);
  // Copied out before options is moved from below.
  if (options.cache_clock) {
    state_->ping_cache.SetClock(options.cache_clock);
    state_->trace_cache.SetClock(options.cache_clock);
  }
  state_->handed_in = std::move(options);
}

ProbeModules::~ProbeModules() {
  // The thread has a bare pointer to State, so it must end before this object drops its share.
  // Runs in flight are not waited for: they hold shares of their own and still answer their
  // waiters through Finish.
  state_->deadline_thread.request_stop();
  if (state_->deadline_thread.joinable()) state_->deadline_thread.join();
}

uint64_t ProbeModules::Runs() const { return state_->runs.load(); }

void ProbeModules::Probe(ProbeRequest request, Done done) {
  // Uses done by reference, so it may be called only until done is moved into the waiter; from
  // then on a refusal goes through the waiter.
  auto refuse = [&](int code, std::string reason) {
    done(ProbeAnswer{code, std::move(reason), nullptr});
  };
  if (request.target.empty()) return refuse(400, "the target parameter is missing");
  if (request.target.size() > kMaxTargetBytes || !IsPrintableUtf8(request.target)) {
    return refuse(400, "the target must be printable UTF-8 of at most 2048 bytes");
  }
  if (request.name.size() > kMaxNameBytes || !IsPrintableUtf8(request.name)) {
    return refuse(400, "the name must be printable UTF-8 of at most 512 bytes");
  }
  if (request.module.empty()) return refuse(400, "the module parameter is missing");
  auto base = state_->config ? state_->config() : nullptr;
  if (!base) return refuse(503, "no probe configuration is loaded");
  auto it = base->Modules.find(request.module);
  if (it == base->Modules.end()) {
    // An unknown name has not been checked before; it is quoted back only when printable and at
    // most 64 bytes long.
    if (request.module.size() > 64 || !IsPrintableUtf8(request.module)) {
      return refuse(400, "unknown module");
    }
    return refuse(400, fmt::format("unknown module \"{}\"", request.module));
  }
  const ProbeModule& module = it->second;
  auto parsed = ParseTarget(module, request.target);
  if (!parsed) {
    return refuse(400, fmt::format("module \"{}\" cannot probe this target: {}", request.module,
                                   parsed.error().message));
  }
  parsed->target.Name = request.name.empty() ? request.target : request.name;
  // A budget of zero or less means the longest wait, and a larger one is cut to it.
  const Duration budget = request.budget > Duration{0} ? std::min(request.budget, kMaxProbeWait)
                                                        : kMaxProbeWait;

  // The threads started here take no signal: they are the signal task's.
  sigset_t all, old;
  // A thread inherits the signal mask of the one that starts it, so all signals are blocked for
  // the rest of the method; Restore puts the caller's mask back on each way out.
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  struct Restore {
    sigset_t mask;
    ~Restore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
  } restore{old};
  {
    // The deadline watcher starts with the first probe, so that a service
    // that serves none keeps no thread for it.
    std::lock_guard lock(state_->mu);
    // Tested under mu, so that two first probes do not start two threads. If the start throws, the
    // thread stays unjoinable and the next probe tries again.
    if (!state_->deadline_thread.joinable()) {
      try {
        state_->deadline_thread = std::jthread(
            [s = state_.get()](std::stop_token stop) { s->WatchDeadlines(stop); });
      } catch (const std::system_error& e) {
        return refuse(503, fmt::format("starting the probe's watch: {}", e.what()));
      }
    }
  }

  auto waiter = std::make_shared<State::Waiter>();
  waiter->done = std::move(done);
  waiter->start = std::chrono::steady_clock::now();
  // A request without a name and one that names the target by its own text get the same key. The
  // budget is left out: a request that joins keeps its own deadline, while the run goes by the
  // budget of the one that opened it.
  const std::string key =
      fmt::format("{}\n{}\n{}", request.module, request.target, parsed->target.Name);
  std::shared_ptr<State::Flight> flight;
  bool lead = false;
  {
    std::lock_guard lock(state_->mu);
    auto& slot = state_->flights[key];
    if (!slot) {
      // The slot just made is counted already, hence > and not >=: were the limit 8, the ninth
      // flight would make the size 9 and be refused.
      if (state_->flights.size() > kMaxProbesInFlight) {
        state_->flights.erase(key);
        waiter->Answer(ProbeAnswer{503, "too many probes in flight", nullptr});
        return;
      }
      slot = std::make_shared<State::Flight>();
      lead = true;
    }
    flight = slot;
    {
      // Still under mu, so Finish cannot close the flight between finding it and adding the
      // waiter.
      std::lock_guard flight_lock(flight->mu);
      flight->waiters.push_back(waiter);
    }
    // A request that joined gets its own entry too; the multimap keeps equal times side by side.
    state_->deadlines.emplace(waiter->start + budget, waiter);
  }
  state_->deadline_cv.notify_all();
  if (!lead) return;
  state_->logger->Debug("Probing", {{"module", request.module}, {"target", request.target}});
  auto flow = std::make_shared<State::Flow>();
  flow->key = key;
  flow->flight = std::move(flight);
  flow->module = module;
  flow->module_name = request.module;
  flow->parsed = std::move(*parsed);
  flow->base = std::move(base);
  flow->budget = budget;
  state_->Run(std::move(flow));
}

}  // namespace reachmeter
