#pragma once

// Blocking forms of the engine's and the resolver's asynchronous calls, for
// tests and benchmarks: each waits for one completion. Never call them on the
// engine's own thread.

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/duration.h"
#include "common/error.h"
#include "probe/echo_transport.h"
#include "probe/probe_engine.h"
#include "probe/resolver.h"

namespace reachmeter::testing {

// Starts `start(transport, done)` on `engine`'s thread and waits for the value
// it hands to `done`.
template <typename T>
T RunOn(ProbeEngine& engine, std::function<void(EchoTransport&, std::function<void(T)>)> start) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  engine.Post([&engine, start = std::move(start), promise] {
    start(engine, [promise](T value) { promise->set_value(std::move(value)); });
  });
  return future.get();
}

// Resolver::LookupManyThen, waited for.
inline std::vector<Result<std::vector<std::string>>> LookupManyNow(
    Resolver& resolver, const std::vector<std::string>& hosts, Duration timeout) {
  auto promise = std::make_shared<std::promise<std::vector<Result<std::vector<std::string>>>>>();
  auto future = promise->get_future();
  resolver.LookupManyThen(hosts, timeout,
                          [promise](std::vector<Result<std::vector<std::string>>> found) {
                            promise->set_value(std::move(found));
                          });
  return future.get();
}

// One host's addresses, in the resolver's order.
inline Result<std::vector<std::string>> LookupNow(Resolver& resolver, const std::string& host,
                                                  Duration timeout) {
  return std::move(LookupManyNow(resolver, {host}, timeout).front());
}

// DestAddrsManyThen for one host, waited for.
inline Result<std::vector<std::string>> DestAddrsNow(const std::string& host, Resolver& resolver,
                                                     Duration timeout) {
  auto promise = std::make_shared<std::promise<Result<std::vector<std::string>>>>();
  auto future = promise->get_future();
  DestAddrsManyThen({host}, resolver, timeout,
                    [promise](std::vector<Result<std::vector<std::string>>> found) {
                      promise->set_value(std::move(found.front()));
                    });
  return future.get();
}

}  // namespace reachmeter::testing
