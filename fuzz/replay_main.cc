// Runs a fuzz target without libFuzzer, for builds with any compiler (the
// tests' normal and sanitizer builds): every seed file given (files or
// folders), then a fixed series of variants of them (bytes flipped, cut,
// repeated and spliced, from a fixed seed, so that every run sees the same
// inputs). A target that crashes, or trips a sanitizer, fails the run.
//
//   byte_size_replay fuzz/seeds/byte_size [VARIANTS]

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/read_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void Run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

// An unreadable seed counts as an empty one.
std::string Read(const std::filesystem::path& path) {
  return reachmeter::ReadWholeFile(path.string()).value_or("");
}

// One variant of `seeds`: a seed changed in a few places.
std::string Variant(const std::vector<std::string>& seeds, std::mt19937& rng) {
  auto pick = [&](size_t n) { return n == 0 ? size_t{0} : size_t{rng() % n}; };
  std::string s = seeds[pick(seeds.size())];
  const int edits = 1 + static_cast<int>(pick(4));
  for (int e = 0; e < edits; ++e) {
    switch (pick(6)) {
      case 0:  // a byte changed
        if (!s.empty()) s[pick(s.size())] = static_cast<char>(rng());
        break;
      case 1:  // a byte inserted
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(pick(s.size() + 1)),
                 static_cast<char>(rng()));
        break;
      case 2:  // cut short
        s.resize(pick(s.size() + 1));
        break;
      case 3: {  // a piece repeated
        const size_t at = pick(s.size() + 1);
        const std::string piece = s.substr(at, pick(16) + 1);
        s.insert(at, piece);
        break;
      }
      case 4: {  // spliced with another seed
        const std::string& other = seeds[pick(seeds.size())];
        s = s.substr(0, pick(s.size() + 1)) + other.substr(pick(other.size() + 1));
        break;
      }
      default:  // an ASCII digit or sign where it may matter
        if (!s.empty()) s[pick(s.size())] = "0123456789-+.:e \n"[pick(17)];
        break;
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> seeds;
  long variants = 5000;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path path(argv[i]);
    if (std::filesystem::is_directory(path)) {
      for (const auto& entry : std::filesystem::directory_iterator(path)) {
        if (entry.is_regular_file()) seeds.push_back(Read(entry.path()));
      }
    } else if (std::filesystem::is_regular_file(path)) {
      seeds.push_back(Read(path));
    } else {
      variants = std::strtol(argv[i], nullptr, 10);
    }
  }
  if (seeds.empty()) seeds.emplace_back();
  for (const auto& seed : seeds) Run(seed);
  std::mt19937 rng(20261216);
  for (long i = 0; i < variants; ++i) Run(Variant(seeds, rng));
  std::printf("%zu seeds and %ld variants run\n", seeds.size(), variants);
  return 0;
}
