/*
 * Implements cancellable contexts. Each one holds a mutex-guarded error text and a map of done
 * callbacks keyed by handle, plus an optional parent link and timer stopper. A child registers a
 * callback on its parent that ends the child, and unregisters it on destruction. End sets the
 * error once, takes the callbacks and stopper out under the lock, and runs them after releasing
 * it, so callbacks may call back into the context.
 */
#include "util/context.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <vector>

namespace tidelink::util {

namespace asio = boost::asio;

std::shared_ptr<Context> Context::Background() {
  // Built once on first use; never_ends_ turns OnDone and End into no-ops for it.
  static const std::shared_ptr<Context> bg = [] {
    std::shared_ptr<Context> c(new Context());
    c->never_ends_ = true;
    return c;
  }();
  return bg;
}

std::shared_ptr<Context> Context::WithCancel(const std::shared_ptr<Context>& parent) {
  std::shared_ptr<Context> c(new Context());
  // A background parent is not linked because it would never fire; a null parent gives a root
  // context.
  if (parent && !parent->never_ends_) {
    std::weak_ptr<Context> weak = c;
    c->parent_ = parent;
    c->parent_handle_ = parent->OnDone([weak] {
      // A weak pointer keeps the parent's callback from owning the child, which already owns the
      // parent through parent_.
      if (auto self = weak.lock()) self->End(kCanceled);
    });
  }
  return c;
}

std::shared_ptr<Context> Context::WithTimeout(const std::shared_ptr<Context>& parent,
                                              asio::any_io_executor ex,
                                              std::chrono::steady_clock::duration timeout) {
  auto c = WithCancel(parent);
  auto strand = asio::make_strand(ex);
  auto timer = std::make_shared<asio::steady_timer>(strand, timeout);
  std::weak_ptr<Context> weak = c;
  timer->async_wait([weak, timer](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->End(kDeadlineExceeded);
  });
  {
    std::lock_guard lk(c->mu_);
    // Cancellation is posted to the timer's strand so the timer is never touched from two threads
    // at once.
    c->stop_timer_ = [strand, timer] { asio::post(strand, [timer] { timer->cancel(); }); };
  }
  return c;
}

Context::~Context() {
  if (parent_) parent_->Unregister(parent_handle_);
  if (stop_timer_) stop_timer_();
}

bool Context::Done() const {
  std::lock_guard lk(mu_);
  return !err_.empty();
}

std::string Context::Err() const {
  std::lock_guard lk(mu_);
  return err_;
}

Context::Handle Context::OnDone(std::function<void()> fn) {
  if (never_ends_) return 0;  // nothing to remember: it will never run
  {
    std::lock_guard lk(mu_);
    if (err_.empty()) {
      Handle h = next_++;
      callbacks_.emplace(h, std::move(fn));
      return h;
    }
  }
  fn();
  return 0;
}

void Context::Unregister(Handle h) {
  if (h == 0) return;
  std::lock_guard lk(mu_);
  callbacks_.erase(h);
}

void Context::End(const char* why) {
  if (never_ends_) return;
  std::map<Handle, std::function<void()>> callbacks;
  std::function<void()> stop_timer;
  {
    std::lock_guard lk(mu_);
    if (!err_.empty()) return;
    err_ = why;
    callbacks.swap(callbacks_);
    stop_timer.swap(stop_timer_);
  }
  if (stop_timer) stop_timer();
  for (auto& [h, fn] : callbacks) fn();
}

}  // namespace tidelink::util
