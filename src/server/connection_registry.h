#pragma once

// The server's open connections: how many there are against the bound, which
// of them may be closed to make room for a newcomer, and closing them all
// when the server stops.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace reachmeter::detail {

// What the registry knows of a connection.
class RegisteredConnection : public std::enable_shared_from_this<RegisteredConnection> {
 public:
  explicit RegisteredConnection(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  virtual ~RegisteredConnection() = default;
  RegisteredConnection(const RegisteredConnection&) = delete;
  RegisteredConnection& operator=(const RegisteredConnection&) = delete;

  // Both run on the connection's own executor.
  virtual void CloseUnlessAnswering() = 0;
  // Closes an idle connection or one reading a request.
  virtual void CloseIfEvictable() = 0;

  const boost::asio::any_io_executor& executor() const { return ex_; }

 protected:
  boost::asio::any_io_executor ex_;

 private:
  friend class ConnectionRegistry;
  // Under ConnectionRegistry's lock.
  bool registered_ = false;
  bool in_idle_ = false;
  std::list<RegisteredConnection*>::iterator all_pos_;
  std::list<RegisteredConnection*>::iterator idle_pos_;
};

class ConnectionRegistry {
 public:
  // Sets the bound; before the first connection.
  void SetLimit(size_t max_connections) { max_ = max_connections; }

  // False once Close has run: the connection is not served.
  bool Register(RegisteredConnection* c);
  // From the connection's destructor.
  void Unregister(RegisteredConnection* c);
  // A connection that waits for a request, or for the rest of one, may make
  // room for another.
  void SetIdle(RegisteredConnection* c, bool idle_now);

  // At the bound the listener stops accepting and asks the registry to make
  // room; this runs once a slot is free again.
  void OnRoom(std::function<void()> resume) { on_room_ = std::move(resume); }
  enum class Room { kFree, kFull, kClosing };
  // kFull, and accepting paused, when the bound is reached.
  Room PauseIfFull();
  // Closes the connection that has waited longest, if accepting is paused and
  // one may go. Called when a newcomer waits, and by a connection that was
  // asked to go but had begun to answer meanwhile.
  void MakeRoom();
  // The same without the pause (the process ran out of descriptors).
  void EvictOldestIdle();

  // At the bound.
  bool Full() const;

  // Refuses new connections and closes every one that is not being answered;
  // the others close after their answers.
  void Close();
  bool closing() const { return closing_; }
  // Waits until no connection is left; false when `deadline` passed first.
  bool WaitUntilEmpty(std::chrono::steady_clock::time_point deadline);

  size_t Open() const;

 private:
  std::shared_ptr<RegisteredConnection> TakeOldestIdleLocked();
  // Called without the lock: the last owner of a connection takes it.
  static void Evict(std::shared_ptr<RegisteredConnection> victim);

  size_t max_ = 1;
  std::function<void()> on_room_;
  std::atomic<bool> closing_{false};  // written under mu_, read without it

  mutable std::mutex mu_;
  std::condition_variable emptied_;
  bool accept_paused_ = false;  // at the bound; resumed by a close
  size_t open_ = 0;
  std::list<RegisteredConnection*> all_;
  // Connections that may be closed to make room: idle, or reading a request
  // (from the start of its wait, when bytes may not even have come yet); the
  // longest waiting first.
  std::list<RegisteredConnection*> idle_;
};

}  // namespace reachmeter::detail
