#include "server/favicon.h"

#include <cmath>
#include <cstdint>

namespace reachmeter {

namespace {

constexpr int kSize = 32;

void Put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}

void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

struct Pixel {
  uint8_t b, g, r, a;
};

// A blue disc with a white pulse line across it: a reachability meter.
Pixel Draw(int x, int y) {
  const double cx = 15.5, cy = 15.5;
  const double dx = x - cx, dy = y - cy;
  const double dist = std::sqrt(dx * dx + dy * dy);
  if (dist > 15.5) return {0, 0, 0, 0};
  // Soft edge over the outermost pixel.
  auto alpha = static_cast<uint8_t>(dist > 14.5 ? 255 * (15.5 - dist) : 255);
  // The pulse: flat, a sharp peak up, a dip down, flat again (y grows downwards).
  auto pulse = [](double px) {
    if (px < 9 || px > 23) return 16.0;
    if (px < 13) return 16.0 - (px - 9) * 2.5;   // up to 6
    if (px < 18) return 6.0 + (px - 13) * 4.0;   // down to 26
    return 26.0 - (px - 18) * 2.0;               // back to 16
  };
  const double line = pulse(x + 0.5);
  // Vertical distance scaled by the slope, so steep strokes keep their width.
  const double slope = pulse(x + 1.0) - pulse(x + 0.0);
  const double width = 1.2 * std::sqrt(1 + slope * slope);
  const bool on_line = std::abs((y + 0.5) - line) < width && x >= 4 && x <= 27;
  if (on_line) return {255, 255, 255, alpha};
  // Two blues, lighter towards the top left.
  const double t = (x + y) / 62.0;
  return {static_cast<uint8_t>(234 - 60 * t), static_cast<uint8_t>(126 - 50 * t),
          static_cast<uint8_t>(102 - 60 * t), alpha};
}

std::string BuildIcon() {
  const uint32_t xor_size = kSize * kSize * 4;
  const uint32_t and_size = kSize * (kSize / 8);  // 4 bytes a row, already 32-bit aligned
  const uint32_t image_size = 40 + xor_size + and_size;
  std::string out;
  out.reserve(6 + 16 + image_size);
  // ICONDIR
  Put16(out, 0);
  Put16(out, 1);
  Put16(out, 1);
  // ICONDIRENTRY
  out += static_cast<char>(kSize);
  out += static_cast<char>(kSize);
  out += '\0';  // no palette
  out += '\0';
  Put16(out, 1);   // planes
  Put16(out, 32);  // bits per pixel
  Put32(out, image_size);
  Put32(out, 6 + 16);
  // BITMAPINFOHEADER; the height counts the XOR and AND bitmaps together.
  Put32(out, 40);
  Put32(out, kSize);
  Put32(out, kSize * 2);
  Put16(out, 1);
  Put16(out, 32);
  Put32(out, 0);  // BI_RGB
  Put32(out, xor_size + and_size);
  Put32(out, 0);
  Put32(out, 0);
  Put32(out, 0);
  Put32(out, 0);
  // Pixels, bottom row first.
  std::string mask;
  for (int row = kSize - 1; row >= 0; --row) {
    uint32_t bits = 0;
    for (int x = 0; x < kSize; ++x) {
      Pixel p = Draw(x, row);
      out += static_cast<char>(p.b);
      out += static_cast<char>(p.g);
      out += static_cast<char>(p.r);
      out += static_cast<char>(p.a);
      if (p.a == 0) bits |= 1u << (31 - x);  // transparent where the alpha is 0
    }
    for (int i = 3; i >= 0; --i) mask += static_cast<char>((bits >> (8 * i)) & 0xff);
  }
  out += mask;
  return out;
}

}  // namespace

favicon::favicon() : body_(BuildIcon()) {}

void favicon::ServeHTTP(ResponseWriter& w, const HttpRequest&) const {
  w.Header().set(http::field::content_type, "image/x-icon");
  w.WriteHeader(200);
  w.Write(body_);
}

}  // namespace reachmeter
