/*
 * Builds a self-contained HTML page from a probe configuration and a snapshot of results, and
 * wraps a render callback as an HTTP handler. For the tables and charts the configuration decides
 * which targets appear and the snapshot supplies their data, so a configured target without
 * results still gets a "pending" row; the failure list comes from the snapshot alone. Each piece
 * appends to one output string, in page order. Names, hosts, addresses and reasons pass through
 * AppendEscaped, mostly by way of Cell, while class names, ids and column titles go in raw. One
 * `now` is handed to every part, so all ages on a page agree.
 */
#include "server/status_page.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "metrics/family_pipeline.h"
#include "probe/redacted_url.h"

namespace reachmeter {

namespace {

using TimePoint = std::chrono::system_clock::time_point;

// Plain and quick to read in any browser, a terminal one included: failing
// rows carry a text marker as well as their colour.
constexpr const char kStyle[] = R"css(
body { font-family: sans-serif; margin: 1em 2em; color: #222; }
table { border-collapse: collapse; margin: 0.5em 0 1.5em; }
th, td { border: 1px solid #ccc; padding: 2px 8px; text-align: left; }
td.num { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
tr.down td, tr.unresolved td { background: #fde2e2; }
tr.down td.status, tr.unresolved td.status { color: #a00; font-weight: bold; }
tr.silent td { color: #888; }
caption { text-align: left; font-weight: bold; padding: 4px 0; }
figure { display: inline-block; margin: 0 1.5em 1em 0; }
figcaption { font-size: 0.9em; }
svg .rtt { fill: none; stroke: #2a5298; stroke-width: 1.5; }
svg .lost { fill: #c00; }
svg .frame { fill: #f8f8f8; stroke: #ccc; }
p.none { color: #666; }
)css";

// Covers the characters that matter in element text and in quoted attribute values. An ampersand
// is replaced too, so text must be escaped exactly once: a second pass would show the entities to
// the reader. Bytes of multi-byte UTF-8 characters match no case and pass through unchanged.
void AppendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
}

// <td>text</td>, escaped, with an optional class.
void Cell(std::string& out, std::string_view text, std::string_view cls = {}) {
  if (cls.empty()) {
    out += "<td>";
  } else {
    out += "<td class=\"";
    // The class goes in unescaped, so it has to be a literal from this code, not text from the
    // configuration or a probe.
    out += cls;
    out += "\">";
  }
  AppendEscaped(out, text);
  out += "</td>";
}

// The names are written as they stand, without escaping, so callers pass literals. Their number
// and order must match the cells each table writes per row.
void HeaderRow(std::string& out, std::initializer_list<std::string_view> names) {
  out += "<thead><tr>";
  for (auto name : names) {
    out += "<th>";
    out += name;
    out += "</th>";
  }
  out += "</tr></thead>";
}

std::string Millis(Duration d) {
  return fmt::format("{:.3f} ms", std::chrono::duration<double, std::milli>(d).count());
}
// A dash tells "nothing measured" apart from a true zero, which would read "0.000 ms".
std::string Millis(const std::optional<Duration>& d) { return d ? Millis(*d) : "-"; }

// Takes a fraction, not a percentage: 0.25 gives "25.0%" and 1 gives "100.0%".
std::string Percent(double fraction) { return fmt::format("{:.1f}%", fraction * 100); }
std::string Percent(const std::optional<double>& fraction) {
  return fraction ? Percent(*fraction) : "-";
}

// A default-constructed time point stands for "not probed yet". Otherwise the text starts with the
// UTC time in exactly 20 characters, 19 for date and time plus the Z; RenderStatusPage cuts there
// to drop the age, so a change of format must keep the two in step.
std::string When(TimePoint when, TimePoint now) {
  if (when == TimePoint{}) return "never";
  const auto ago = std::chrono::duration_cast<std::chrono::seconds>(now - when).count();
  return fmt::format("{:%Y-%m-%d %H:%M:%S}Z ({}s ago)",
                     fmt::gmtime(std::chrono::system_clock::to_time_t(when)),
                     std::max<int64_t>(ago, 0));
}

// The status cell's text and the row's class.
struct Verdict {
  const char* text;
  const char* row_class;
};
// The order of the tests matters. An empty address means the name did not resolve and wins over
// everything else; a row without a time is pending whatever its `up` says; only then does `up`
// decide.
Verdict VerdictOf(const StatusRow& row) {
  if (row.address.empty()) return {"!! UNRESOLVED", "unresolved"};
  if (row.when == TimePoint{}) return {"pending", "pending"};
  return row.up ? Verdict{"up", "up"} : Verdict{"!! DOWN", "down"};
}

void RowStart(std::string& out, const char* cls) {
  out += "<tr class=\"";
  out += cls;
  out += "\">";
}

// The rows of one target, in address order; one placeholder row when the
// target has not been probed since it was configured.
std::vector<const StatusRow*> RowsOf(const StatusSnapshot::Rows& rows, const std::string& name,
                                     const std::string& host, StatusRow& placeholder) {
  // The pointers lead into `rows` or to `placeholder`, so they hold only while both live, and a
  // later call with the same placeholder overwrites it. The tables use up each target's rows
  // before they ask for the next target's.
  std::vector<const StatusRow*> out;
  auto it = rows.find({name, host});
  if (it != rows.end()) {
    for (const auto& [address, row] : it->second) out.push_back(&row);
  }
  if (out.empty()) {
    // The dash keeps the address non-empty and `when` stays at its default, so VerdictOf calls the
    // row "pending" rather than unresolved.
    placeholder = StatusRow{.name = name, .host = host, .address = "-"};
    out.push_back(&placeholder);
  }
  return out;
}

// The placeholder's dash is not empty and so is shown as it is.
std::string AddressText(const StatusRow& row) {
  return row.address.empty() ? "did not resolve" : row.address;
}

// The id is the anchor that links to a section of the page can name. Both arguments go in
// unescaped.
void FamilyHeading(std::string& out, const char* id, const char* title) {
  fmt::format_to(std::back_inserter(out), "<h2 id=\"{}\">{}</h2>\n", id, title);
}

void NoTargets(std::string& out) { out += "<p class=\"none\">No targets of this kind.</p>\n"; }

// An "ICMP+MTR" target is listed here and again in MtrTables, since both ask for that type. The
// heading is written before the check for targets, so the section exists even when it has nothing
// to list.
void PingTable(std::string& out, const NetworkConfig& config, const StatusSnapshot& s,
               TimePoint now) {
  FamilyHeading(out, "ping", "Ping");
  const auto targets = TargetsOfTypes(config, {"ICMP", "ICMP+MTR"});
  if (targets.empty()) return NoTargets(out);
  out += "<table class=\"family\" id=\"ping-table\">";
  HeaderRow(out, {"Target", "Host", "Address", "Status", "Loss", "RTT best", "RTT mean",
                  "RTT worst", "Last probed", "Reason"});
  out += "<tbody>\n";
  StatusRow placeholder;
  for (const Target* t : targets) {
    for (const StatusRow* row :
         RowsOf(s.rows[static_cast<size_t>(StatusFamily::kPing)], t->Name, t->Host, placeholder)) {
      const Verdict v = VerdictOf(*row);
      RowStart(out, v.row_class);
      Cell(out, row->name);
      Cell(out, row->host);
      Cell(out, AddressText(*row));
      Cell(out, v.text, "status");
      // Loss and the three times are optional in the row, so a pending row shows dashes here.
      Cell(out, Percent(row->loss), "num");
      Cell(out, Millis(row->best), "num");
      Cell(out, Millis(row->mean), "num");
      Cell(out, Millis(row->worst), "num");
      Cell(out, When(row->when, now));
      Cell(out, row->reason);
      out += "</tr>\n";
    }
  }
  out += "</tbody></table>\n";
}

void TcpTable(std::string& out, const NetworkConfig& config, const StatusSnapshot& s,
              TimePoint now) {
  FamilyHeading(out, "tcp", "TCP");
  const auto targets = TargetsOfTypes(config, {"TCP"});
  if (targets.empty()) return NoTargets(out);
  out += "<table class=\"family\" id=\"tcp-table\">";
  HeaderRow(out, {"Target", "Host", "Address", "Port", "Status", "Loss", "Connection time",
                  "Last probed", "Reason"});
  out += "<tbody>\n";
  StatusRow placeholder;
  for (const Target* t : targets) {
    for (const StatusRow* row :
         RowsOf(s.rows[static_cast<size_t>(StatusFamily::kTcp)], t->Name, t->Host, placeholder)) {
      const Verdict v = VerdictOf(*row);
      RowStart(out, v.row_class);
      Cell(out, row->name);
      Cell(out, row->host);
      Cell(out, AddressText(*row));
      // The port is taken from the configured target, not from the row, so it also shows for a
      // target that has no result yet.
      Cell(out, t->Port, "num");
      Cell(out, v.text, "status");
      Cell(out, Percent(row->loss), "num");
      Cell(out, Millis(row->elapsed), "num");
      Cell(out, When(row->when, now));
      Cell(out, row->reason);
      out += "</tr>\n";
    }
  }
  out += "</tbody></table>\n";
}

// Rows are looked up under the redacted URL, not the configured host. Charts has to build the same
// key, or HTTP targets would find no samples there.
void HttpTable(std::string& out, const NetworkConfig& config, const StatusSnapshot& s,
               TimePoint now) {
  FamilyHeading(out, "http_get", "HTTP GET");
  const auto targets = TargetsOfTypes(config, {"HTTPGet"});
  if (targets.empty()) return NoTargets(out);
  out += "<table class=\"family\" id=\"http_get-table\">";
  HeaderRow(out, {"Target", "URL", "Status", "HTTP status", "Time", "Last probed", "Reason"});
  out += "<tbody>\n";
  StatusRow placeholder;
  for (const Target* t : targets) {
    // Kept and shown without the URL's password.
    const std::string url = RedactedURL(t->Host);
    for (const StatusRow* row :
         RowsOf(s.rows[static_cast<size_t>(StatusFamily::kHttpGet)], t->Name, url, placeholder)) {
      const Verdict v = VerdictOf(*row);
      RowStart(out, v.row_class);
      Cell(out, row->name);
      // This table has no address column, so when a target has several rows they share name and
      // URL and differ only in the results.
      Cell(out, url);
      Cell(out, v.text, "status");
      Cell(out, row->http_status ? std::to_string(*row->http_status) : "-", "num");
      Cell(out, Millis(row->elapsed), "num");
      Cell(out, When(row->when, now));
      Cell(out, row->reason);
      out += "</tr>\n";
    }
  }
  out += "</tbody></table>\n";
}

// The traces of one MTR target (by name; a background trace does not know
// the host text), in address order.
std::vector<const StatusTrace*> TracesOf(const StatusSnapshot& s, const Target& t) {
  std::vector<const StatusTrace*> out;
  // The empty string sorts before every other second key part, so the search lands on the first
  // trace of this name; the walk ends at the first key with another name.
  for (auto it = s.traces.lower_bound({t.Name, std::string()});
       it != s.traces.end() && it->first.first == t.Name; ++it) {
    // A trace without a host is accepted on its name alone. One that has a host must match, which
    // keeps targets of the same name but different hosts apart.
    if (it->second.host.empty() || it->second.host == t.Host) out.push_back(&it->second);
  }
  return out;
}

// Works in two passes: the summary table first, gathering in `traced` the targets whose traces are
// current, then one hop table per gathered trace. Unresolved and pending targets leave the first
// pass early and so get no hop table.
void MtrTables(std::string& out, const NetworkConfig& config, const StatusSnapshot& s,
               TimePoint now) {
  FamilyHeading(out, "mtr", "MTR");
  const auto targets = TargetsOfTypes(config, {"MTR", "ICMP+MTR"});
  if (targets.empty()) return NoTargets(out);
  const auto& unresolved_rows = s.rows[static_cast<size_t>(StatusFamily::kMtr)];

  // The summary: one row per traced address, as far as the trace got.
  std::vector<std::pair<const Target*, std::vector<const StatusTrace*>>> traced;
  out += "<table class=\"family\" id=\"mtr-table\">";
  HeaderRow(out, {"Target", "Host", "Address", "Status", "Hops", "Loss", "RTT best", "RTT mean",
                  "RTT worst", "Last probed", "Reason"});
  out += "<tbody>\n";
  for (const Target* t : targets) {
    auto traces = TracesOf(s, *t);
    // Stays at the epoch when there are no traces, so an unresolved row with a real time then
    // counts as newer.
    TimePoint latest{};
    for (const StatusTrace* tr : traces) latest = std::max(latest, tr->when);
    const StatusRow* unresolved = nullptr;
    if (auto it = unresolved_rows.find({t->Name, t->Host}); it != unresolved_rows.end()) {
      auto u = it->second.find(std::string());
      // Unresolved results are kept under the empty address. One counts only if it is strictly
      // newer than the newest trace: a failure at 12:00:00 is ignored once a trace from 12:00:05
      // exists, while one at 12:00:10 replaces the traces in the summary.
      if (u != it->second.end() && u->second.when > latest) unresolved = &u->second;
    }
    if (unresolved != nullptr) {
      RowStart(out, "unresolved");
      Cell(out, t->Name);
      Cell(out, t->Host);
      Cell(out, "did not resolve");
      Cell(out, "!! UNRESOLVED", "status");
      // Five dashes fill Hops, Loss and the three RTT columns, so the row keeps the eleven cells
      // of the header.
      for (int i = 0; i < 5; ++i) Cell(out, "-", "num");
      Cell(out, When(unresolved->when, now));
      Cell(out, unresolved->reason);
      out += "</tr>\n";
      continue;
    }
    if (traces.empty()) {
      RowStart(out, "pending");
      Cell(out, t->Name);
      Cell(out, t->Host);
      Cell(out, "-");
      Cell(out, "pending", "status");
      for (int i = 0; i < 5; ++i) Cell(out, "-", "num");
      Cell(out, "never");
      Cell(out, "");
      out += "</tr>\n";
      continue;
    }
    for (const StatusTrace* tr : traces) {
      // Reached: the last hop is the address itself and answered at all.
      const StatusHop* last = tr->hops.empty() ? nullptr : &tr->hops.back();
      // A loss below 1 means at least one reply came back, so a destination that lost 90% still
      // counts as reached. The host is compared as text with the traced address.
      const bool reached = last != nullptr && last->host == tr->address && last->loss < 1;
      RowStart(out, reached ? "up" : "down");
      Cell(out, t->Name);
      Cell(out, t->Host);
      Cell(out, tr->address);
      Cell(out, reached ? "up" : "!! DOWN", "status");
      Cell(out, std::to_string(tr->hops.size()), "num");
      // The loss is that of the last hop even when the destination was not reached. The times
      // below are held back in that case, as they would describe some other host.
      Cell(out, last ? Percent(last->loss) : "-", "num");
      Cell(out, reached ? Millis(last->best) : "-", "num");
      Cell(out, reached ? Millis(last->avg) : "-", "num");
      Cell(out, reached ? Millis(last->worst) : "-", "num");
      Cell(out, When(tr->when, now));
      Cell(out, reached ? "" : "destination not reached");
      out += "</tr>\n";
    }
    // Moved only after the summary rows are written, since the loop above still reads it. The
    // pointers inside lead into the snapshot and stay valid.
    if (!traces.empty()) traced.emplace_back(t, std::move(traces));
  }
  out += "</tbody></table>\n";

  // Each trace's hop table, with mtr's columns.
  for (const auto& [t, traces] : traced) {
    for (const StatusTrace* tr : traces) {
      out += "<table class=\"hops\"><caption>Trace of ";
      AppendEscaped(out, t->Name);
      out += " to ";
      AppendEscaped(out, tr->address);
      out += "</caption>";
      HeaderRow(out, {"TTL", "Host", "Loss%", "Snt", "Last", "Avg", "Best", "Wrst", "StDev"});
      out += "<tbody>\n";
      for (const StatusHop& hop : tr->hops) {
        // Three question marks in place of a host mark a hop that has no timings to show. Its loss
        // and sent count still appear, and five dashes stand for the times.
        const bool silent = hop.host == "???";
        RowStart(out, silent ? "silent" : "hop");
        Cell(out, std::to_string(hop.ttl), "num");
        Cell(out, hop.host);
        Cell(out, Percent(hop.loss), "num");
        Cell(out, std::to_string(hop.sent), "num");
        if (silent) {
          for (int i = 0; i < 5; ++i) Cell(out, "-", "num");
        } else {
          // No unit and a single decimal, unlike Millis, to fit the narrow columns of this table.
          auto ms = [](Duration d) {
            return fmt::format("{:.1f}", std::chrono::duration<double, std::milli>(d).count());
          };
          Cell(out, ms(hop.last), "num");
          Cell(out, ms(hop.avg), "num");
          Cell(out, ms(hop.best), "num");
          Cell(out, ms(hop.worst), "num");
          Cell(out, ms(hop.stdev), "num");
        }
        out += "</tr>\n";
      }
      out += "</tbody></table>\n";
    }
  }
}

// A small chart of one address's recent rounds: the latency as a line, each
// lost round as a red bar, time running left to right. Drawn here as inline
// SVG, so that the page fetches nothing.
void Chart(std::string& out, const char* family, const StatusRow& row) {
  constexpr double kWidth = 240, kHeight = 60, kPad = 2;
  // Kept at a millisecond or more because x_of divides by it.
  const double window = std::max(DurationSeconds(row.window), 1e-3);
  double top = 0;
  int lost = 0;
  for (const auto& sample : row.recent) {
    if (sample.latency) {
      top = std::max(top, DurationSeconds(*sample.latency));
    } else {
      ++lost;
    }
  }
  // When every round was lost, or all latencies are zero, this floor keeps the division in the y
  // formula valid.
  if (top <= 0) top = 1e-3;
  auto x_of = [&](const StatusSample& sample) {
    // Samples older than the window are pinned to the left edge. With a 300 s window, age 0 lands
    // at x = 238, age 75 at 2 + 236 * 0.75 = 179, and age 300 or more at 2.
    const double age = std::clamp(DurationSeconds(sample.age), 0.0, window);
    return kPad + (kWidth - 2 * kPad) * (1 - age / window);
  };
  out += "<figure class=\"chart\">";
  fmt::format_to(std::back_inserter(out),
                 "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" "
                 "viewBox=\"0 0 {0} {1}\" role=\"img\"><title>",
                 kWidth, kHeight);
  AppendEscaped(out, row.name);
  out += " ";
  AppendEscaped(out, row.address);
  fmt::format_to(std::back_inserter(out),
                 "</title><rect class=\"frame\" x=\"0\" y=\"0\" width=\"{}\" height=\"{}\"/>",
                 kWidth, kHeight);
  // Collected apart while the loss bars go straight to `out`, so the line is drawn after the bars
  // and lies on top of them. Lost rounds add no point, so the line joins the answered rounds on
  // either side.
  std::string points;
  for (const auto& sample : row.recent) {
    const double x = x_of(sample);
    if (sample.latency) {
      // SVG counts y downwards, hence the subtraction: the highest latency sits at y = 2, half of
      // it at 30 and zero at 58.
      const double y =
          kHeight - kPad - (kHeight - 2 * kPad) * DurationSeconds(*sample.latency) / top;
      fmt::format_to(std::back_inserter(points), "{}{:.1f},{:.1f}", points.empty() ? "" : " ", x,
                     y);
    } else {
      // The bar is 2 units wide and starts at x - 1, which centres it on the moment of the round.
      fmt::format_to(std::back_inserter(out),
                     "<rect class=\"lost\" x=\"{:.1f}\" y=\"0\" width=\"2\" height=\"{}\"/>", x - 1,
                     kHeight);
    }
  }
  if (!points.empty()) {
    out += "<polyline class=\"rtt\" points=\"";
    out += points;
    out += "\"/>";
  }
  out += "</svg><figcaption>";
  fmt::format_to(std::back_inserter(out), "{}: ", family);
  AppendEscaped(out, row.name);
  out += " ";
  AppendEscaped(out, row.address);
  // With all rounds lost, `top` is just the floor set above and no measured value, so the caption
  // shows a dash for the highest latency.
  fmt::format_to(
      std::back_inserter(out),
      " &mdash; {} rounds over {:.0f} s, {} lost, highest {}</figcaption></figure>\n",
      row.recent.size(), window, lost,
      lost < static_cast<int>(row.recent.size())
          ? Millis(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(top)))
          : std::string("-"));
}

// Draws one chart per address with samples, for the ping, TCP and HTTP families; traces have none.
// The charts are gathered in a string of their own, so that the heading can be left out when there
// is nothing to draw.
void Charts(std::string& out, const NetworkConfig& config, const StatusSnapshot& s) {
  std::string charts;
  auto family = [&](StatusFamily f, const std::vector<const Target*>& targets) {
    const auto& rows = s.rows[static_cast<size_t>(f)];
    for (const Target* t : targets) {
      const std::string host = f == StatusFamily::kHttpGet ? RedactedURL(t->Host) : t->Host;
      auto it = rows.find({t->Name, host});
      // Unlike the tables, a target without results is skipped here and gets no placeholder.
      if (it == rows.end()) continue;
      for (const auto& [address, row] : it->second) {
        if (!row.recent.empty()) Chart(charts, StatusFamilyName(f), row);
      }
    }
  };
  family(StatusFamily::kPing, TargetsOfTypes(config, {"ICMP", "ICMP+MTR"}));
  family(StatusFamily::kTcp, TargetsOfTypes(config, {"TCP"}));
  family(StatusFamily::kHttpGet, TargetsOfTypes(config, {"HTTPGet"}));
  if (charts.empty()) return;
  out += "<h2 id=\"charts\">Recent latency and loss</h2>\n<div class=\"charts\">\n";
  out += charts;
  out += "</div>\n";
}

// Lists the snapshot's failures in the order it holds them, without matching them against the
// configured targets.
void Failures(std::string& out, const StatusSnapshot& s, TimePoint now) {
  out += "<h2 id=\"failures\">Last failures</h2>\n";
  if (s.failures.empty()) {
    out += "<p class=\"none\">No probe has failed.</p>\n";
    return;
  }
  out += "<table id=\"failures-table\">";
  HeaderRow(out, {"When", "Family", "Target", "Address", "Reason"});
  out += "<tbody>\n";
  for (const StatusFailure& f : s.failures) {
    RowStart(out, "down");
    Cell(out, When(f.when, now));
    Cell(out, StatusFamilyName(f.family));
    Cell(out, f.name);
    Cell(out, f.address);
    Cell(out, f.reason);
    out += "</tr>\n";
  }
  out += "</tbody></table>\n";
}

}  // namespace

// Gives code outside this namespace the same escaping as the page. The reserve covers text that
// needs no replacement; the string grows by itself otherwise.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text);
  return out;
}

std::string RenderStatusPage(const StatusPageInput& input) {
  std::string out;
  // A rough estimate that saves reallocations and sets no limit: 10 targets reserve 4096 + 4000 =
  // 8096 bytes.
  out.reserve(4096 + (input.config ? input.config->Targets.size() * 400 : 0));
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>";
  AppendEscaped(out, input.name);
  out += " status</title>\n<style>";
  out += kStyle;
  out += "</style>\n</head>\n<body>\n<h1>";
  AppendEscaped(out, input.name);
  out += " status</h1>\n<p>Version ";
  AppendEscaped(out, input.version);
  out += ", as of ";
  // Keeps the date, time and Z and cuts off the "(0s ago)" that would follow.
  AppendEscaped(out, When(input.now, input.now).substr(0, 20));
  out +=
      ". The latest results the probes have; opening this page starts none. "
      "<a href=\"/\">Home</a></p>\n";
  // Both are needed for the tables. If either is null, the page still comes out complete, with its
  // title and version and this one sentence as the body.
  if (input.config == nullptr || input.status == nullptr) {
    out += "<p class=\"none\">No probe configuration has loaded.</p>\n";
  } else {
    PingTable(out, *input.config, *input.status, input.now);
    TcpTable(out, *input.config, *input.status, input.now);
    HttpTable(out, *input.config, *input.status, input.now);
    MtrTables(out, *input.config, *input.status, input.now);
    Charts(out, *input.config, *input.status);
    Failures(out, *input.status, input.now);
  }
  out += "</body>\n</html>\n";
  return out;
}

Handler StatusPageHandler(std::function<std::string()> render) {
  // The body is rendered anew for each request and before the writer is touched. If `render`
  // throws, the exception passes through to the caller of the handler, which for a session is
  // RunHandler and its 500 answer.
  return [render = std::move(render)](ResponseWriter& w, const HttpRequest&) {
    std::string body = render();
    w.Header().set(http::field::content_type, "text/html; charset=utf-8");
    w.Header().set("Content-Security-Policy", kStatusPagePolicy);
    // Tells the browser to keep to the declared content type instead of guessing one from the
    // body.
    w.Header().set("X-Content-Type-Options", "nosniff");
    // The page describes a single moment, so a stored copy would show outdated results and ages.
    w.Header().set(http::field::cache_control, "no-store");
    w.WriteHeader(200);
    w.Write(body);
  };
}

}  // namespace reachmeter
