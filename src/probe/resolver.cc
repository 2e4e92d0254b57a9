/*
 * Resolves batches of host names without blocking the caller. DestAddrsManyThen wraps the caller's
 * callback, LookupManyThen posts the batch to the engine's loop, and the results pass through
 * DestAddrsOf before the callback sees them. DestAddrsOf emits one entry per input entry, so
 * results can still be matched to hosts by index.
 */
#include "probe/resolver.h"

#include <utility>

#include "probe/ip_address.h"
#include "probe/lookup_on_loop.h"
#include "probe/probe_engine.h"

namespace reachmeter {

namespace {

// Lookups run on the probing engine's loop.
class AresResolver : public Resolver {
 public:
  AresResolver(std::shared_ptr<ProbeEngine> engine, Options options)
      : engine_(std::move(engine)), options_(std::move(options)) {}

  void LookupManyThen(const std::vector<std::string>& hosts, Duration timeout,
                      LookupDone done) override {
    // The task runs on the engine's loop, so only while the engine lives.
    ProbeEngine* engine = engine_.get();
    // The task copies hosts because the caller's vector may be gone when it runs. It captures a
    // raw pointer, as a shared one would make the engine's own queue hold a reference to the
    // engine.
    engine->Post([engine, options = options_, hosts, timeout, done = std::move(done)]() mutable {
      LookupOnLoop(engine->Loop(), options, std::move(hosts), timeout, std::move(done));
    });
  }

 private:
  std::shared_ptr<ProbeEngine> engine_;
  Options options_;
};

}  // namespace

std::shared_ptr<Resolver> Resolver::New(std::shared_ptr<ProbeEngine> engine, Options options) {
  return std::make_shared<AresResolver>(std::move(engine), std::move(options));
}

namespace {

std::vector<Result<std::vector<std::string>>> DestAddrsOf(
    std::vector<Result<std::vector<std::string>>> found) {
  std::vector<Result<std::vector<std::string>>> out;
  out.reserve(found.size());
  for (auto& f : found) {
    if (!f) {
      out.push_back(Errorf("resolving target: {}", f.error().message));
      continue;
    }
    std::vector<std::string> addrs;
    addrs.reserve(f->size());
    for (const auto& addr : *f) {
      // Zones are dropped; whatever does not read back as an address is skipped.
      if (auto ip = CanonicalIPWithoutZone(addr)) addrs.push_back(std::move(*ip));
    }
    // May be empty: when every address was skipped, the host still counts as resolved, not as
    // failed.
    out.push_back(std::move(addrs));
  }
  return out;
}

}  // namespace

void DestAddrsManyThen(const std::vector<std::string>& hosts, Resolver& resolver,
                       Duration timeout, LookupDone done) {
  resolver.LookupManyThen(hosts, timeout,
                          [done = std::move(done)](std::vector<Result<std::vector<std::string>>> found) {
                            done(DestAddrsOf(std::move(found)));
                          });
}

}  // namespace reachmeter
