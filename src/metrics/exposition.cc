/*
 * Encodes a snapshot of metric families as the answer to a scrape, in Prometheus text or one of
 * three protobuf forms, plain or compressed. Negotiate picks format and coding from the request
 * headers; ExpositionEncoder then writes family by family through Output, which is either the
 * answer itself or a buffer that is compressed into it. Start must come before Next, and Next is
 * called until it returns false, the call that also ends the compressed stream and lets go of the
 * snapshot. The Encode functions do all this in one go, the one for client library families after
 * converting them into a snapshot.
 */
#include "metrics/exposition.h"

#include <malloc.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <optional>

#include <google/protobuf/text_format.h>

#include "common/text.h"
#include "metrics.pb.h"

namespace reachmeter {

namespace {

constexpr const char kTextType[] = "text/plain; version=0.0.4; charset=utf-8";
constexpr const char kProtoTypePrefix[] =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=";

using Format = ExpositionFormat;

// One entry of an Accept or Accept-Encoding list.
struct Choice {
  std::string value;  // lower-cased media type or coding
  // An entry that names no weight has the full one.
  double q = 1;
  std::vector<std::pair<std::string, std::string>> params;
};

// Splits the header at commas and each item at semicolons. The first part of an item is its value,
// the others are parameters, and a parameter without an equals sign is dropped. The header
// "gzip;q=0.5, zstd" gives zstd with weight 1, then gzip with 0.5.
std::vector<Choice> ParseList(std::string_view header) {
  std::vector<Choice> out;
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    Choice c;
    bool first = true;
    while (true) {
      auto semi = item.find(';');
      std::string_view part = Trim(item.substr(0, semi));
      if (first) {
        c.value = ToLower(part);
        first = false;
      } else if (auto eq = part.find('='); eq != std::string_view::npos) {
        std::string key = ToLower(Trim(part.substr(0, eq)));
        std::string_view val = Trim(part.substr(eq + 1));
        // Quotes are taken off so that a quoted version compares equal to a bare one. The size
        // test keeps a lone quote character from being cut at both ends.
        if (val.size() >= 2 && val.front() == '"' && val.back() == '"') {
          val = val.substr(1, val.size() - 2);
        }
        if (key == "q") {
          char* end = nullptr;
          std::string v(val);
          double q = std::strtod(v.c_str(), &end);
          // A weight that does not parse counts as 0, which the negotiation below treats as a
          // refusal. Others are brought into the range from 0 to 1, so q=5 counts as 1.
          c.q = (end == v.c_str() || std::isnan(q)) ? 0 : std::clamp(q, 0.0, 1.0);
        } else {
          c.params.emplace_back(key, std::string(val));
        }
      }
      if (semi == std::string_view::npos) break;
      item = item.substr(semi + 1);
    }
    // Stray commas leave empty items, which are skipped.
    if (!c.value.empty()) out.push_back(std::move(c));
  }
  // Highest preference first; the order of equal ones stays.
  std::stable_sort(out.begin(), out.end(),
                   [](const Choice& a, const Choice& b) { return a.q > b.q; });
  return out;
}

// An absent parameter and an empty one look the same to the caller. Keys were lower-cased by
// ParseList, so `key` has to be lower case.
std::string Param(const Choice& c, std::string_view key) {
  for (const auto& [k, v] : c.params) {
    if (k == key) return v;
  }
  return {};
}

// Walks the entries from the most to the least preferred and takes the first one that can be
// written here. An unknown encoding or version passes to the next entry. Wildcards are not
// matched, so they end in the text format like an empty header does.
Format NegotiateFormat(std::string_view accept) {
  for (const auto& c : ParseList(accept)) {
    if (c.q <= 0) continue;
    if (c.value == "application/vnd.google.protobuf" &&
        Param(c, "proto") == "io.prometheus.client.MetricFamily") {
      std::string enc = Param(c, "encoding");
      if (enc == "delimited") return Format::kProtoDelimited;
      if (enc == "text") return Format::kProtoText;
      if (enc == "compact-text") return Format::kProtoCompact;
    }
    if (c.value == "text/plain") {
      std::string version = Param(c, "version");
      if (version.empty() || version == "0.0.4") return Format::kText;
    }
  }
  return Format::kText;
}

// Among identity, gzip and zstd (in that order of preference on a tie), the
// coding with the highest q-value. Identity is acceptable unless refused.
std::string NegotiateEncoding(std::string_view accept_encoding) {
  auto choices = ParseList(accept_encoding);
  // A coding named in the header beats the star wherever either stands: with "gzip;q=0, *" gzip
  // gets 0 and zstd gets 1. No value means that the header says nothing about the coding.
  auto q_of = [&](std::string_view coding) -> std::optional<double> {
    std::optional<double> star;
    for (const auto& c : choices) {
      if (c.value == coding) return c.q;
      if (c.value == "*" && !star) star = c.q;
    }
    return star;
  };
  std::string best = "identity";
  // Identity that is not mentioned gets a tiny weight instead of 0, so it loses to "gzip;q=0.5"
  // but still wins when the header is empty.
  double best_q = q_of("identity").value_or(0.001);
  for (std::string_view coding : {"gzip", "zstd"}) {
    double q = q_of(coding).value_or(0);
    // The strict comparison gives a tie to the earlier coding: "gzip, zstd" picks gzip, and
    // "identity, gzip" stays uncompressed.
    if (q > 0 && q > best_q) {
      best_q = q;
      best = coding;
    }
  }
  // Nothing acceptable at all: uncompressed is still the most useful answer.
  return best == "identity" ? std::string() : best;
}

// Floats as Prometheus clients write them: the shortest text that reads back
// the same value, in exponent form from 1e+06 or below 1e-4. Writes at most
// 32 characters at `p` and returns their end.
char* WriteFloat(char* p, double v) {
  if (std::isnan(v)) return std::copy_n("NaN", 3, p);
  if (std::isinf(v)) return std::copy_n(v > 0 ? "+Inf" : "-Inf", 4, p);
  // Zero is handled apart and keeps its sign, so negative zero is written as -0.
  if (v == 0) {
    if (std::signbit(v)) *p++ = '-';
    *p++ = '0';
    return p;
  }
  char sci[40];
  // Without a precision, to_chars gives the shortest digits that read back the same; the code
  // below just places the point. 1234.5 arrives as 1.2345e+03, which makes the digits 12345, nd 5
  // and exp 3.
  char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  const char* s = sci;
  if (*s == '-') {
    *p++ = '-';
    ++s;
  }
  // The digits without the point, and the decimal exponent.
  char digits[24];
  size_t nd = 0;
  const char* e = s;
  for (; *e != 'e'; ++e) {
    // The shortest form of a double has at most 17 digits, so the array cannot overflow.
    if (*e != '.') digits[nd++] = *e;
  }
  int exp = 0;
  // from_chars accepts a minus sign but no plus, so a plus is stepped over: e+03 is read from the
  // first 0, e-05 from the minus.
  std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exp);
  if (exp < -4 || exp >= 6) {
    *p++ = digits[0];
    if (nd > 1) {
      *p++ = '.';
      p = std::copy_n(digits + 1, nd - 1, p);
    }
    *p++ = 'e';
    *p++ = exp < 0 ? '-' : '+';
    const int a = std::abs(exp);
    // The exponent has at least two digits, as in 1e+06, and three where needed, as in 1e+100.
    if (a < 10) *p++ = '0';
    return std::to_chars(p, p + 4, a).ptr;
  }
  if (exp < 0) {
    *p++ = '0';
    *p++ = '.';
    // For 0.0025 the digits are 25 and exp is -3, so -exp - 1 = 2 zeros go between the point and
    // the digits.
    p = std::fill_n(p, -exp - 1, '0');
    return std::copy_n(digits, nd, p);
  }
  const auto whole = static_cast<size_t>(exp) + 1;
  // `whole` counts the digits before the point. For 1200 the digits are 12 and exp is 3, so whole
  // is 4 and two zeros fill the number up. For 1234.5 whole is 4 of 5 digits, and the point goes
  // before the last.
  if (whole >= nd) {
    p = std::copy_n(digits, nd, p);
    return std::fill_n(p, whole - nd, '0');
  }
  p = std::copy_n(digits, whole, p);
  *p++ = '.';
  return std::copy_n(digits + whole, nd - whole, p);
}

void AppendFloat(std::string& out, double v) {
  char buf[40];
  out.append(buf, WriteFloat(buf, v));
}

// Escapes backslashes and newlines, and double quotes only on request: label values stand in
// quotes and need that, help text does not. `start` marks the first byte not yet copied, so the
// stretch between two escapes goes out in one append.
void EscapeInto(std::string& out, std::string_view s, bool quotes) {
  // Most values need no escape: copied whole.
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c != '\\' && c != '\n' && !(quotes && c == '"')) continue;
    out.append(s.data() + start, i - start);
    out += '\\';
    out += c == '\n' ? 'n' : c;
    start = i + 1;
  }
  out.append(s.data() + start, s.size() - start);
}

std::string_view TypeName(prometheus::MetricType type) {
  switch (type) {
    case prometheus::MetricType::Counter: return "counter";
    case prometheus::MetricType::Gauge: return "gauge";
    case prometheus::MetricType::Histogram: return "histogram";
    default: return "untyped";
  }
}

// Has to run before anything is written, because the functions that map a type to a name or a
// field number fall back to a default for an unknown type instead of failing.
Status CheckSupported(const Desc& d) {
  switch (d.type) {
    case prometheus::MetricType::Counter:
    case prometheus::MetricType::Gauge:
    case prometheus::MetricType::Histogram:
    case prometheus::MetricType::Untyped: return {};
    default: return Errorf("unsupported metric type of family {}", d.fq_name);
  }
}

// Where the encoders write: straight into the answer, or into a small
// buffer that is compressed into the answer whenever it fills.
class Output {
 public:
  explicit Output(std::string coding) : coding_(std::move(coding)) {}
  ~Output() {
    if (zs_) deflateEnd(&*zs_);
    if (zc_ != nullptr) ZSTD_freeCCtx(zc_);
  }
  // A copy would free the same compressor state a second time.
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  Status Start() {
    if (coding_ == "gzip") {
      // emplace zeroes the struct, which selects zlib's default allocators. In the window argument
      // below, 15 is the largest window and the added 16 asks for a gzip wrapper instead of zlib's
      // own.
      zs_.emplace();
      if (deflateInit2(&*zs_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                       Z_DEFAULT_STRATEGY) != Z_OK) {
        // Cleared so that the destructor does not end a stream that was never set up.
        zs_.reset();
        return MakeError("gzip: init failed");
      }
    } else if (coding_ == "zstd") {
      zc_ = ZSTD_createCCtx();
      if (zc_ == nullptr) return MakeError("zstd: init failed");
      ZSTD_CCtx_setParameter(zc_, ZSTD_c_compressionLevel, ZSTD_CLEVEL_DEFAULT);
    }
    // Reserves more than a chunk, since a write may carry the buffer past kChunk before Check
    // looks at it.
    if (compressed()) buf_.reserve(kChunk + kChunk / 4);
    return {};
  }

  // Where the answer goes from now on.
  void SetAnswer(std::string* answer) { answer_ = answer; }
  // The text written so far and not yet compressed.
  std::string& buf() { return compressed() ? buf_ : *answer_; }

  // Compresses the buffer once it holds a chunk.
  Status Check() {
    if (!compressed() || buf_.size() < kChunk) return {};
    return Compress(false);
  }
  // Must run even if the buffer is empty: besides the text that never filled a chunk, this writes
  // the end of the compressed stream, without which a reader takes the answer for truncated.
  Status Finish() {
    if (!compressed()) return {};
    return Compress(true);
  }

 private:
  // Both the amount of text that sets off a compression and the step by which the answer grows to
  // receive the result.
  static constexpr size_t kChunk = 64 * 1024;

  // Goes by the compressor that Start made, not by coding_. Before Start, buf() would therefore
  // hand out the answer itself even when a coding was asked for.
  bool compressed() const { return zs_.has_value() || zc_ != nullptr; }

  Status Compress(bool last) {
    if (zs_) {
      zs_->next_in = reinterpret_cast<Bytef*>(buf_.data());
      zs_->avail_in = static_cast<uInt>(buf_.size());
      while (true) {
        // Grows the answer by a chunk, lets deflate write there, then cuts off what it left
        // unused. If it wrote 1000 bytes, avail_out is 65536 - 1000 = 64536 and the answer ends at
        // used + 1000.
        const size_t used = answer_->size();
        answer_->resize(used + kChunk);
        zs_->next_out = reinterpret_cast<Bytef*>(answer_->data() + used);
        zs_->avail_out = static_cast<uInt>(kChunk);
        const int rc = deflate(&*zs_, last ? Z_FINISH : Z_NO_FLUSH);
        answer_->resize(used + kChunk - zs_->avail_out);
        if (rc == Z_STREAM_END) break;
        // Z_BUF_ERROR means that no progress was possible. It comes up when the round before used
        // all the input and filled the chunk exactly, and it is no failure.
        if (rc != Z_OK && rc != Z_BUF_ERROR) return MakeError("gzip: compression failed");
        // A full chunk may mean that deflate holds more output, so the loop goes on even with the
        // input used up. On the last call only Z_STREAM_END ends it.
        if (!last && zs_->avail_in == 0 && zs_->avail_out != 0) break;
      }
    } else {
      ZSTD_inBuffer in{buf_.data(), buf_.size(), 0};
      while (true) {
        const size_t used = answer_->size();
        answer_->resize(used + kChunk);
        ZSTD_outBuffer out{answer_->data() + used, kChunk, 0};
        const size_t left =
            ZSTD_compressStream2(zc_, &out, &in, last ? ZSTD_e_end : ZSTD_e_continue);
        answer_->resize(used + out.pos);
        if (ZSTD_isError(left)) return Errorf("zstd: {}", ZSTD_getErrorName(left));
        // When ending, zstd returns how much is left to flush, so 0 means that the frame is
        // complete. Otherwise it is enough that the input was consumed; what the compressor keeps
        // back comes out in a later call.
        if (last ? left == 0 : in.pos == in.size) break;
      }
    }
    buf_.clear();
    return {};
  }

  // Not owned. Next sets it on each call that writes, since the caller may pass another string
  // every time.
  std::string* answer_ = nullptr;
  std::string coding_;
  std::string buf_;
  std::optional<z_stream> zs_;
  ZSTD_CCtx* zc_ = nullptr;
};

void TextHeader(std::string& out, const Desc& d) {
  out += "# HELP ";
  out += d.fq_name;
  out += ' ';
  EscapeInto(out, d.help, false);
  out += "\n# TYPE ";
  out += d.fq_name;
  out += ' ';
  out += TypeName(d.type);
  out += '\n';
}

// A histogram becomes one line per bucket, then the +Inf bucket, the sum and the count: two bounds
// make five lines. Its native part is not written in this format. Any other type takes a single
// line.
void TextSeries(std::string& o, const FamilySnapshot& fs, const SeriesRef& s) {
  const Desc& d = *fs.desc;
  const auto& names = d.label_names;
  // One line: name, labels (and `le` for a bucket), value.
  auto line = [&](std::string_view suffix, std::string_view le, double value) {
    o += d.fq_name;
    o += suffix;
    // A series without labels gets no braces, unless the line is a bucket and carries `le`.
    if (!names.empty() || !le.empty()) {
      o += '{';
      bool first = true;
      for (uint32_t i : fs.label_order) {
        if (!first) o += ',';
        first = false;
        o += names[i];
        o += "=\"";
        EscapeInto(o, s.label(i), true);
        o += '"';
      }
      if (!le.empty()) {
        if (!first) o += ',';
        o += "le=\"";
        o += le;
        o += '"';
      }
      o += '}';
    }
    o += ' ';
    AppendFloat(o, value);
    o += '\n';
  };
  if (d.type != prometheus::MetricType::Histogram) {
    line("", {}, s.value);
    return;
  }
  // Each series of a histogram family must have its histogram set; it is read without a test.
  const HistogramValue& h = *s.histogram;
  char le[40];
  for (const auto& [bound, cumulative] : h.buckets) {
    line("_bucket", std::string_view(le, WriteFloat(le, bound)),
         static_cast<double>(cumulative));
  }
  line("_bucket", "+Inf", static_cast<double>(h.count));
  line("_sum", {}, h.sum);
  line("_count", {}, static_cast<double>(h.count));
}

// The protobuf wire format, written by hand for the delimited form: every
// field that the generated code would write for the same message, in field
// number order.
namespace wire {

// The field number sits above the three bits of the wire type: field 4 as bytes is 4 * 8 + 2 = 34.
// One byte holds field numbers up to 15, and the highest used here is 13, so the size functions
// count one byte per tag.
constexpr uint8_t Tag(int field, int type) { return static_cast<uint8_t>(field << 3 | type); }
constexpr int kVarint = 0, kFixed64 = 1, kBytes = 2;

// Must agree with Varint below, because lengths are written ahead of the content they describe.
// Each byte carries seven bits: 127 takes one byte, 300 takes two, and 0 still takes one.
size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}
// Moves the sign into the lowest bit so that small negative numbers stay short: 0, -1, 1, -2
// become 0, 1, 2, 3. The right shift yields all ones for a negative number, and the exclusive or
// then flips its bits.
uint64_t ZigZag(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
uint32_t ZigZag32(int32_t v) {
  return (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31);
}

// Writes the lowest seven bits first, with the top bit set on each byte but the last: 300 becomes
// the bytes AC 02. Ten bytes are enough for 64 bits.
void Varint(std::string& out, uint64_t v) {
  char buf[10];
  size_t n = 0;
  while (v >= 0x80) {
    buf[n++] = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  buf[n++] = static_cast<char>(v);
  out.append(buf, n);
}
// Takes nine bytes whatever the value, one for the tag and eight for the number. That is the 9 in
// the size functions.
void Double(std::string& out, uint8_t tag, double v) {
  char buf[9];
  buf[0] = static_cast<char>(tag);
  std::memcpy(buf + 1, &v, 8);  // little-endian, as the wire format
  out.append(buf, 9);
}
void Bytes(std::string& out, uint8_t tag, std::string_view s) {
  out += static_cast<char>(tag);
  Varint(out, s.size());
  out.append(s);
}
size_t BytesSize(std::string_view s) { return 1 + VarintSize(s.size()) + s.size(); }
// A length-delimited field whose content is `len` bytes.
size_t FieldSize(size_t len) { return 1 + VarintSize(len) + len; }

size_t LabelSize(std::string_view name, std::string_view value) {
  return BytesSize(name) + BytesSize(value);
}

// The bound has a fixed size, so its value is not needed. A cumulative count of 300 gives 1 + 2 +
// 9 = 12 bytes.
size_t BucketSize(double, uint64_t cumulative) { return 1 + VarintSize(cumulative) + 9; }

size_t SpanSize(const NativeHistogram::Span& s) {
  return 1 + VarintSize(ZigZag32(s.offset)) + 1 + VarintSize(s.length);
}

// Mirrors WriteHistogram field by field. A field added to one must be added to the other, or the
// length in front of the message is wrong and a reader loses its place in the stream.
size_t HistogramSize(const HistogramValue& h) {
  size_t n = 1 + VarintSize(h.count) + 9;
  for (const auto& [bound, cumulative] : h.buckets) n += FieldSize(BucketSize(bound, cumulative));
  if (h.native) {
    const NativeHistogram& nh = *h.native;
    n += 1 + VarintSize(ZigZag32(nh.schema)) + 9 + 1 + VarintSize(nh.zero_count);
    for (const auto& s : nh.positive_spans) n += FieldSize(SpanSize(s));
    for (int64_t d : nh.positive_deltas) n += 1 + VarintSize(ZigZag(d));
  }
  return n;
}

void WriteHistogram(std::string& out, const HistogramValue& h) {
  out += static_cast<char>(Tag(1, kVarint));
  Varint(out, h.count);
  Double(out, Tag(2, kFixed64), h.sum);
  for (const auto& [bound, cumulative] : h.buckets) {
    out += static_cast<char>(Tag(3, kBytes));
    Varint(out, BucketSize(bound, cumulative));
    out += static_cast<char>(Tag(1, kVarint));
    Varint(out, cumulative);
    Double(out, Tag(2, kFixed64), bound);
  }
  if (!h.native) return;
  const NativeHistogram& nh = *h.native;
  out += static_cast<char>(Tag(5, kVarint));
  Varint(out, ZigZag32(nh.schema));
  Double(out, Tag(6, kFixed64), nh.zero_threshold);
  out += static_cast<char>(Tag(7, kVarint));
  Varint(out, nh.zero_count);
  for (const auto& s : nh.positive_spans) {
    out += static_cast<char>(Tag(12, kBytes));
    Varint(out, SpanSize(s));
    out += static_cast<char>(Tag(1, kVarint));
    Varint(out, ZigZag32(s.offset));
    out += static_cast<char>(Tag(2, kVarint));
    Varint(out, s.length);
  }
  // Every delta carries a tag of its own instead of sharing one packed block, which is why
  // HistogramSize adds a byte for each.
  for (int64_t d : nh.positive_deltas) {
    out += static_cast<char>(Tag(13, kVarint));
    Varint(out, ZigZag(d));
  }
}

// The value's field in Metric: gauge 2, counter 3, untyped 5, histogram 7.
int ValueField(prometheus::MetricType type) {
  switch (type) {
    case prometheus::MetricType::Counter: return 3;
    case prometheus::MetricType::Histogram: return 7;
    case prometheus::MetricType::Untyped: return 5;
    default: return 2;
  }
}

size_t MetricSize(const FamilySnapshot& fs, const SeriesRef& s) {
  const auto& names = fs.desc->label_names;
  size_t n = 0;
  for (uint32_t i : fs.label_order) n += FieldSize(LabelSize(names[i], s.label(i)));
  if (fs.desc->type == prometheus::MetricType::Histogram) {
    n += FieldSize(HistogramSize(*s.histogram));
  } else {
    // Counter, gauge and untyped values are messages with a single double in them: nine bytes of
    // content, and with tag and length 1 + 1 + 9 = 11.
    n += FieldSize(9);
  }
  return n;
}

// Writes one series as field 4 of its family. Each nested message needs its length first, so sizes
// are worked out again at every level instead of being stored. MetricSize has to match what is
// written here byte for byte.
void WriteMetric(std::string& out, const FamilySnapshot& fs, const SeriesRef& s) {
  const auto& names = fs.desc->label_names;
  out += static_cast<char>(Tag(4, kBytes));
  Varint(out, MetricSize(fs, s));
  for (uint32_t i : fs.label_order) {
    out += static_cast<char>(Tag(1, kBytes));
    Varint(out, LabelSize(names[i], s.label(i)));
    Bytes(out, Tag(1, kBytes), names[i]);
    Bytes(out, Tag(2, kBytes), s.label(i));
  }
  const int field = ValueField(fs.desc->type);
  out += static_cast<char>(Tag(field, kBytes));
  // ValueField gives 7 for histograms alone, the one kind of value that is more than a double.
  if (field == 7) {
    Varint(out, HistogramSize(*s.histogram));
    WriteHistogram(out, *s.histogram);
  } else {
    Varint(out, 9);
    Double(out, Tag(1, kFixed64), s.value);
  }
}

int TypeNumber(prometheus::MetricType type) {
  switch (type) {
    case prometheus::MetricType::Counter: return io::prometheus::client::COUNTER;
    case prometheus::MetricType::Gauge: return io::prometheus::client::GAUGE;
    case prometheus::MetricType::Histogram: return io::prometheus::client::HISTOGRAM;
    default: return io::prometheus::client::UNTYPED;
  }
}

}  // namespace wire

// The length in front covers the whole family, so all its series are measured here although none
// is written yet. Next writes them afterwards, perhaps over several calls, and they must come out
// at exactly these sizes; the snapshot must not change in between.
void DelimitedHeader(std::string& out, const FamilySnapshot& fs) {
  const Desc& d = *fs.desc;
  const int type = wire::TypeNumber(d.type);
  size_t size = wire::BytesSize(d.fq_name) + wire::BytesSize(d.help) + 1 +
                wire::VarintSize(static_cast<uint64_t>(type));
  for (const SeriesRef& s : fs.series) size += wire::FieldSize(wire::MetricSize(fs, s));
  wire::Varint(out, size);
  wire::Bytes(out, wire::Tag(1, wire::kBytes), d.fq_name);
  wire::Bytes(out, wire::Tag(2, wire::kBytes), d.help);
  out += static_cast<char>(wire::Tag(3, wire::kVarint));
  wire::Varint(out, static_cast<uint64_t>(type));
}

// The protobuf text forms (for people, rarely asked for) go through the
// generated code, one family at a time.
io::prometheus::client::MetricFamily ToProto(const FamilySnapshot& fs) {
  const Desc& d = *fs.desc;
  io::prometheus::client::MetricFamily pb;
  pb.set_name(d.fq_name);
  pb.set_help(d.help);
  // TypeNumber returns values of this same generated enum, so the cast loses nothing.
  pb.set_type(static_cast<io::prometheus::client::MetricType>(wire::TypeNumber(d.type)));
  for (const SeriesRef& s : fs.series) {
    auto* pm = pb.add_metric();
    for (uint32_t i : fs.label_order) {
      auto* lp = pm->add_label();
      lp->set_name(d.label_names[i]);
      lp->set_value(s.label(i));
    }
    switch (d.type) {
      case prometheus::MetricType::Histogram: {
        const HistogramValue& h = *s.histogram;
        auto& ph = *pm->mutable_histogram();
        ph.set_sample_count(h.count);
        ph.set_sample_sum(h.sum);
        for (const auto& [bound, cumulative] : h.buckets) {
          auto* b = ph.add_bucket();
          b->set_cumulative_count(cumulative);
          b->set_upper_bound(bound);
        }
        if (h.native) {
          const NativeHistogram& nh = *h.native;
          ph.set_schema(nh.schema);
          ph.set_zero_threshold(nh.zero_threshold);
          ph.set_zero_count(nh.zero_count);
          for (const auto& span : nh.positive_spans) {
            auto* ps = ph.add_positive_span();
            ps->set_offset(span.offset);
            ps->set_length(span.length);
          }
          for (int64_t delta : nh.positive_deltas) ph.add_positive_delta(delta);
        }
        break;
      }
      case prometheus::MetricType::Counter: pm->mutable_counter()->set_value(s.value); break;
      case prometheus::MetricType::Gauge: pm->mutable_gauge()->set_value(s.value); break;
      default: pm->mutable_untyped()->set_value(s.value); break;
    }
  }
  return pb;
}

// Client library families as a snapshot (labels in the order given).
Result<MetricsSnapshot> FromFamilies(const std::vector<prometheus::MetricFamily>& families,
                                     const NativeHistograms* native) {
  // Series keep pointers into this storage. A deque leaves its elements in place as it grows at
  // the end, whereas a growing vector would move the histograms and leave those pointers dangling.
  struct Storage {
    std::deque<std::vector<std::string>> values;
    std::deque<HistogramValue> histograms;
  };
  auto storage = std::make_shared<Storage>();
  MetricsSnapshot snap;
  for (const auto& mf : families) {
    // Label names are taken from the first series, so a family without any has nothing to describe
    // and is left out.
    if (mf.metric.empty()) continue;
    const std::map<size_t, NativeHistogram>* family_native = nullptr;
    if (native != nullptr) {
      if (auto it = native->find(mf.name); it != native->end()) family_native = &it->second;
    }
    auto desc = std::make_shared<Desc>();
    desc->fq_name = mf.name;
    desc->help = mf.help;
    desc->type = mf.type;
    for (const auto& l : mf.metric.front().label) desc->label_names.push_back(l.name);
    FamilySnapshot fs;
    fs.label_order.resize(desc->label_names.size());
    for (uint32_t i = 0; i < fs.label_order.size(); ++i) fs.label_order[i] = i;
    for (size_t index = 0; index < mf.metric.size(); ++index) {
      const auto& m = mf.metric[index];
      if (m.timestamp_ms != 0) return Errorf("family {}: time stamps are not exposed", mf.name);
      auto& values = storage->values.emplace_back();
      for (size_t i = 0; i < m.label.size(); ++i) {
        if (i >= desc->label_names.size() || m.label[i].name != desc->label_names[i]) {
          return Errorf("family {} has series with different label names", mf.name);
        }
        values.push_back(m.label[i].value);
      }
      // The loop above catches a wrong or surplus label name; this catches a series with too few.
      if (values.size() != desc->label_names.size()) {
        return Errorf("family {} has series with different label names", mf.name);
      }
      // Taken only now that all values are in, because adding another could move the strings to
      // new memory.
      SeriesRef s{values.data(), 0, nullptr};
      switch (mf.type) {
        case prometheus::MetricType::Counter: s.value = m.counter.value; break;
        case prometheus::MetricType::Untyped: s.value = m.untyped.value; break;
        case prometheus::MetricType::Histogram: {
          HistogramValue& h = storage->histograms.emplace_back();
          h.count = m.histogram.sample_count;
          h.sum = m.histogram.sample_sum;
          for (const auto& b : m.histogram.bucket) {
            h.buckets.emplace_back(b.upper_bound, b.cumulative_count);
          }
          if (family_native != nullptr) {
            if (auto it = family_native->find(index); it != family_native->end()) {
              h.native = it->second;
            }
          }
          s.histogram = &h;
          break;
        }
        default: s.value = m.gauge.value; break;
      }
      fs.series.push_back(s);
    }
    fs.desc = std::move(desc);
    snap.families.push_back(std::move(fs));
  }
  // The snapshot now owns the storage, so the pointers in its series stay valid for as long as it
  // lives.
  snap.keep.push_back(std::move(storage));
  return snap;
}

}  // namespace

Negotiated Negotiate(std::string_view accept, std::string_view accept_encoding) {
  Negotiated how;
  how.format = NegotiateFormat(accept);
  switch (how.format) {
    case Format::kText: how.content_type = kTextType; break;
    case Format::kProtoDelimited:
      how.content_type = std::string(kProtoTypePrefix) + "delimited";
      break;
    case Format::kProtoText: how.content_type = std::string(kProtoTypePrefix) + "text"; break;
    case Format::kProtoCompact:
      how.content_type = std::string(kProtoTypePrefix) + "compact-text";
      break;
  }
  // Empty means uncompressed, for which Output sets up no compressor.
  how.content_encoding = NegotiateEncoding(accept_encoding);
  return how;
}

// About a megabyte of text.
constexpr size_t kTrimAfterSeries = 10000;

struct ExpositionEncoder::State {
  explicit State(std::string coding) : output(std::move(coding)) {}
  Output output;
};

ExpositionEncoder::ExpositionEncoder(std::shared_ptr<const MetricsSnapshot> snap, Negotiated how)
    : snap_(std::move(snap)), how_(std::move(how)) {}
ExpositionEncoder::~ExpositionEncoder() = default;

// Checks all types before the first byte goes out, so that an unsupported one fails the request
// instead of cutting an answer short. Families without series are passed over, as they are in
// Next.
Status ExpositionEncoder::Start() {
  for (const FamilySnapshot& fs : snap_->families) {
    if (fs.series.empty()) continue;
    if (auto st = CheckSupported(*fs.desc); !st) return st;
  }
  state_ = std::make_unique<State>(how_.content_encoding);
  return state_->output.Start();
}

// Appends to `out` until it holds `at_least` bytes and returns true, or writes what is left and
// returns false. What the caller left in `out` counts towards that size. family_, series_ and
// header_ keep the place between calls, and after an error `out` may hold part of the output.
Result<bool> ExpositionEncoder::Next(std::string& out, size_t at_least) {
  if (!state_) return MakeError("encoder not started");
  if (finished_) return false;
  Output& output = state_->output;
  output.SetAnswer(&out);
  const auto& families = snap_->families;
  // The step to the next family also resets the series index and the header mark. A return from
  // inside the loop skips that step, so the next call goes on in the middle of the family without
  // a second header.
  for (; family_ < families.size(); ++family_, series_ = 0, header_ = false) {
    const FamilySnapshot& fs = families[family_];
    if (fs.series.empty()) continue;
    if (how_.format == Format::kProtoText || how_.format == Format::kProtoCompact) {
      auto pb = ToProto(fs);
      if (how_.format == Format::kProtoText) {
        std::string text;
        google::protobuf::TextFormat::PrintToString(pb, &text);
        output.buf() += text;
      } else {
        output.buf() += pb.ShortDebugString();
        output.buf() += '\n';
      }
      if (auto st = output.Check(); !st) return std::unexpected(st.error());
      if (out.size() >= at_least) {
        // Returning skips the loop's own step, so the family is advanced here or it would be
        // written twice. series_ and header_ are not used by these two formats and still have
        // their starting values.
        ++family_;
        return true;
      }
      continue;
    }
    const bool text = how_.format == Format::kText;
    if (!header_) {
      if (text) {
        TextHeader(output.buf(), *fs.desc);
      } else {
        DelimitedHeader(output.buf(), fs);
      }
      header_ = true;
    }
    while (series_ < fs.series.size()) {
      // Advanced before the size test below can return, so the next call begins with the following
      // series.
      const SeriesRef& s = fs.series[series_++];
      if (text) {
        TextSeries(output.buf(), fs, s);
      } else {
        wire::WriteMetric(output.buf(), fs, s);
      }
      if (auto st = output.Check(); !st) return std::unexpected(st.error());
      // With compression, `out` grows only when a full chunk of text has been compressed, so even
      // a small `at_least` can take 64 KiB of text or more to reach.
      if (out.size() >= at_least) return true;
    }
  }
  // From here on a further call returns false before it touches snap_, which is released below.
  finished_ = true;
  if (auto st = output.Finish(); !st) return std::unexpected(st.error());
  // A large snapshot, and what the scrape allocated around it, go back to
  // the system now rather than staying with the allocator arena of the
  // thread that collected it; for small ones the system calls cost more.
  size_t series = 0;
  // Counted before the reset, since `families` refers into the snapshot. The reset frees it only
  // if this encoder was its last owner.
  for (const FamilySnapshot& fs : families) series += fs.series.size();
  snap_.reset();
  if (series >= kTrimAfterSeries) malloc_trim(0);
  return false;
}

Status EncodeTo(const MetricsSnapshot& snap, const Negotiated& how, std::string& out) {
  // Not owned: the encoder is done before this returns.
  ExpositionEncoder encoder(std::shared_ptr<const MetricsSnapshot>(&snap, [](auto*) {}), how);
  if (auto st = encoder.Start(); !st) return st;
  // No string reaches this size, so a single call writes everything and returns false; only an
  // error is left to handle.
  auto more = encoder.Next(out, std::numeric_limits<size_t>::max());
  if (!more) return std::unexpected(more.error());
  return {};
}

Result<Exposition> Encode(const MetricsSnapshot& snap, std::string_view accept,
                          std::string_view accept_encoding) {
  const Negotiated how = Negotiate(accept, accept_encoding);
  Exposition exp;
  if (auto st = EncodeTo(snap, how, exp.body); !st) return std::unexpected(st.error());
  exp.content_type = how.content_type;
  exp.content_encoding = how.content_encoding;
  return exp;
}

Result<Exposition> Encode(const std::vector<prometheus::MetricFamily>& families,
                          std::string_view accept, std::string_view accept_encoding,
                          const NativeHistograms* native) {
  // Checked ahead of the conversion, which would read the value of an unknown type as a gauge. An
  // unsupported type is thus reported before any trouble with labels or time stamps.
  for (const auto& mf : families) {
    if (mf.metric.empty()) continue;
    switch (mf.type) {
      case prometheus::MetricType::Counter:
      case prometheus::MetricType::Gauge:
      case prometheus::MetricType::Histogram:
      case prometheus::MetricType::Untyped: break;
      default: return Errorf("unsupported metric type of family {}", mf.name);
    }
  }
  auto snap = FromFamilies(families, native);
  if (!snap) return std::unexpected(snap.error());
  return Encode(*snap, accept, accept_encoding);
}

}  // namespace reachmeter
