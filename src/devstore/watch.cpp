/*
 * Keeps a Store in step with its file by polling the file's modification time. RegistryPoller
 * remembers the last time seen and reloads only when that time moves forward. Watch drives one
 * poller from a steady timer, racing each wait against a one-slot channel that the context's done
 * callback fills, so an ended context wakes the loop at once.
 */
#include "devstore/watch.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/files.h"

namespace tidelink::devstore {

namespace asio = boost::asio;
using boost::system::error_code;

RegistryPoller::RegistryPoller(std::shared_ptr<Store> store) : store_(std::move(store)) {
  noted_ = platform::ModTimeNanos(store_->Path()).value_or(0);
}

std::optional<util::Result<void>> RegistryPoller::Poll() {
  auto mtime = platform::ModTimeNanos(store_->Path());
  if (!mtime || *mtime <= noted_) return std::nullopt;
  auto r = store_->Reload();
  // The time is noted even after a failed reload, so a broken file is retried only once it changes
  // again.
  noted_ = *mtime;
  return r;
}

asio::awaitable<void> Watch(std::shared_ptr<Store> store, util::ContextPtr ctx,
                            std::chrono::steady_clock::duration interval, OnChange on_change) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  RegistryPoller poller(std::move(store));
  // The context's end wakes the wait below through this channel.
  auto stop = std::make_shared<asio::experimental::concurrent_channel<void(error_code)>>(ex, 1);
  const auto h = ctx->OnDone([stop] { stop->try_send(error_code{}); });
  struct Unregister {
    util::ContextPtr ctx;
    util::Context::Handle h;
    ~Unregister() { ctx->Unregister(h); }
  } unregister{ctx, h};

  asio::steady_timer ticker(ex);
  auto next = std::chrono::steady_clock::now() + interval;
  while (!ctx->Done()) {
    ticker.expires_at(next);
    auto which = co_await (ticker.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                           stop->async_receive(asio::as_tuple(asio::use_awaitable)));
    if (which.index() == 1 || ctx->Done()) break;
    // A ticker: ticks do not drift with the time a reload takes, and missed ones are dropped.
    next += interval;
    // Example: with a 1 s interval, a poll that ran until 12.5 s makes the 11 s tick fire late;
    // next becomes 12 s, which is still behind now, so it is moved to 13.5 s.
    if (const auto now = std::chrono::steady_clock::now(); next < now) next = now + interval;
    if (auto r = poller.Poll(); r && on_change) on_change(*r);
  }
}

}  // namespace tidelink::devstore
