// Cancellation scopes for asynchronous work. A Context ends once, either cancelled or by its
// deadline, and tells every registered callback; a child ends with its parent. Coroutines that wait
// on something race it against their context through OnDone.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>

namespace tidelink::util {

class Context : public std::enable_shared_from_this<Context> {
 public:
  static constexpr const char* kCanceled = "context canceled";
  static constexpr const char* kDeadlineExceeded = "context deadline exceeded";

  // A context that never ends.
  static std::shared_ptr<Context> Background();
  // A context that ends when Cancel is called or when parent ends.
  static std::shared_ptr<Context> WithCancel(const std::shared_ptr<Context>& parent);
  // As WithCancel, and also ends with kDeadlineExceeded after timeout (a timer on ex).
  static std::shared_ptr<Context> WithTimeout(const std::shared_ptr<Context>& parent,
                                              boost::asio::any_io_executor ex,
                                              std::chrono::steady_clock::duration timeout);

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // Ends the context with kCanceled (no effect once ended).
  void Cancel() { End(kCanceled); }
  bool Done() const;
  // Why the context ended, or "" while it runs.
  std::string Err() const;

  // Runs fn once when the context ends; at once (on this thread) when it has already ended.
  // Returns a handle for Unregister. Callbacks run on the thread that ends the context and must
  // not block.
  using Handle = std::uint64_t;
  Handle OnDone(std::function<void()> fn);
  void Unregister(Handle h);

 private:
  Context() = default;
  void End(const char* why);

  mutable std::mutex mu_;
  std::string err_;
  std::map<Handle, std::function<void()>> callbacks_;
  Handle next_ = 1;
  std::shared_ptr<Context> parent_;
  Handle parent_handle_ = 0;
  std::function<void()> stop_timer_;
  bool never_ends_ = false;
};

using ContextPtr = std::shared_ptr<Context>;

}  // namespace tidelink::util
