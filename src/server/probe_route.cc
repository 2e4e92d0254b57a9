/*
 * Answers probe requests over HTTP. ProbeHandler reads the query and headers into a ProbeRequest,
 * starts the probe, and passes its result to WriteAnswer, which encodes the snapshot in the
 * negotiated format or writes a plain error. Where the writer can defer, the answer is written
 * from the probe's callback after the handler has returned.
 */
#include "server/probe_route.h"

#include <charconv>
#include <cmath>
#include <future>
#include <map>
#include <utility>

#include "common/text.h"
#include "metrics/exposition.h"

namespace reachmeter {
namespace {

std::string HeaderValue(const HttpRequest& req, const char* name) {
  auto it = req.find(name);
  return it == req.end() ? std::string() : std::string(it->value());
}

// A 200 answer without a snapshot has nothing to encode and becomes a 500.
void WriteAnswer(ResponseWriter& w, const ProbeAnswer& answer, const Negotiated& how) {
  if (answer.status != 200 || !answer.snapshot) {
    PlainError(w, answer.reason, answer.status == 200 ? 500 : answer.status);
    return;
  }
  // Encoded into a local string first, so that a failure can still change the status to 500.
  std::string body;
  if (auto st = EncodeTo(*answer.snapshot, how, body); !st) {
    PlainError(w, st.error().message, 500);
    return;
  }
  w.Header().set(http::field::content_type, how.content_type);
  if (!how.content_encoding.empty()) {
    w.Header().set(http::field::content_encoding, how.content_encoding);
  }
  w.Header().set(http::field::vary, "Accept-Encoding");
  w.WriteHeader(200);
  w.SetBody(std::move(body));
}

}  // namespace

// The whole header must be a positive finite number, so "10s" or "0" gives nullopt. For "10" a
// tenth is 1 s, so the budget is 9 s, or more if kScrapeTimeoutMargin is smaller.
std::optional<Duration> ProbeBudget(std::string_view header) {
  double seconds = 0;
  const auto [end, ec] = std::from_chars(header.data(), header.data() + header.size(), seconds);
  if (header.empty() || ec != std::errc() || end != header.data() + header.size() ||
      !std::isfinite(seconds) || seconds <= 0) {
    return std::nullopt;
  }
  // The cap also keeps the cast to Duration from overflowing on a huge number.
  seconds = std::min(seconds, 3600.0);
  const auto timeout = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
  return timeout - std::min<Duration>(kScrapeTimeoutMargin, timeout / 10);
}

Handler ProbeHandler(std::shared_ptr<ProbeModules> probes) {
  return [probes = std::move(probes)](ResponseWriter& w, const HttpRequest& req) {
    const std::string_view target(req.target().data(), req.target().size());
    const auto q = target.find('?');
    std::map<std::string, std::string> params;
    for (std::string_view rest = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
         !rest.empty();) {
      const auto amp = rest.find('&');
      const std::string_view pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      if (pair.empty()) continue;
      const auto eq = pair.find('=');
      // Without "=" the whole pair is the key and the value is empty. Decoding comes before the
      // name check, so a bad escape is refused even in a parameter that is otherwise ignored.
      auto key = PercentDecode(pair.substr(0, eq), true);
      auto value = PercentDecode(
          eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
      if (!key || !value) return PlainError(w, "the query has a malformed percent-escape", 400);
      if (*key != "target" && *key != "module" && *key != "name") continue;
      if (!params.emplace(std::move(*key), std::move(*value)).second) {
        return PlainError(w, "a parameter is given more than once", 400);
      }
    }
    // Indexing the map yields an empty string for a parameter that was not given.
    ProbeRequest request{params["module"], params["target"], params["name"], Duration{0}};
    if (auto budget = ProbeBudget(HeaderValue(req, "X-Prometheus-Scrape-Timeout-Seconds"))) {
      request.budget = *budget;
    }
    const Negotiated how = Negotiate(HeaderValue(req, "Accept"), HeaderValue(req, "Accept-Encoding"));
    if (!w.CanDefer()) {
      // This branch blocks the calling thread until the callback has set the promise.
      std::promise<ProbeAnswer> promise;
      auto future = promise.get_future();
      probes->Probe(std::move(request),
                    [&promise](ProbeAnswer a) { promise.set_value(std::move(a)); });
      return WriteAnswer(w, future.get(), how);
    }
    // The probe runs on the engine; no thread of the server waits for it.
    probes->Probe(std::move(request), [done = w.Defer(), how](ProbeAnswer answer) {
      // A fresh writer is needed, as w belongs to a handler call that may be over by now; how is
      // captured by value for the same reason.
      ResponseWriter out;
      WriteAnswer(out, answer, how);
      done(std::move(out));
    });
  };
}

}  // namespace reachmeter
