/*
 * Handles a connection's outbound side. Push queues frames into a bounded channel without
 * blocking. WritePump drains them in order; when end-to-end encryption is wanted, it holds every
 * frame until Arm. SealAndWrite seals each frame with the binding's counter once the connection is
 * bound. Stop, or the end of the pump's context, closes both channels and ends the pump, and a
 * failed write posts on_dead.
 */
#include "bridge/conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "e2ee/codec.h"
#include "util/log.h"

namespace tidelink::bridge {

namespace asio = boost::asio;
using boost::system::error_code;

struct Conn::Impl {
  // send holds at most kSendQueue frames; armed holds one wake-up signal.
  Impl(asio::any_io_executor e) : ex(e), send(e, kSendQueue), armed(e, 1) {}
  asio::any_io_executor ex;
  asio::experimental::concurrent_channel<void(error_code, Frame)> send;
  asio::experimental::concurrent_channel<void(error_code)> armed;
  // Makes Arm act once; the pump re-reads it after each wake-up.
  std::atomic<bool> is_armed{false};
};

Conn::Conn(asio::any_io_executor ex, std::string id, std::string device, bool want_e2ee)
    : impl_(std::make_unique<Impl>(ex)), id_(std::move(id)), device_(std::move(device)),
      want_e2ee_(want_e2ee) {}

Conn::~Conn() = default;

std::string Conn::device() const {
  std::lock_guard lk(mu_);
  return device_;
}

void Conn::set_device(std::string device) {
  std::lock_guard lk(mu_);
  device_ = std::move(device);
}

bool Conn::Push(Frame f) {
  if (stopped_.load(std::memory_order_relaxed)) return false;
  // A full queue drops the frame. The drop is logged only once per connection, since drop_logged_
  // is never cleared here.
  if (impl_->send.try_send(error_code{}, std::move(f))) return true;
  if (!drop_logged_.exchange(true)) util::Logf("bridge: send buffer full for conn {} — dropping frames", id_);
  return false;
}

void Conn::Stop() {
  // The exchange makes Stop act once; closing the channels ends the pump's pending receives with
  // an error.
  if (stopped_.exchange(true)) return;
  impl_->send.close();
  impl_->armed.close();
}

void Conn::Arm() {
  if (impl_->is_armed.exchange(true)) return;
  // The one-slot channel keeps the signal even when the pump is not yet waiting for it.
  impl_->armed.try_send(error_code{});
}

asio::awaitable<util::Result<void>> Conn::SealAndWrite(Frame frame) {
  if (!binding_.bound) co_return co_await write(std::move(frame));
  // A bound connection seals every frame, numbering them in the order they go out; a frame whose
  // write fails has still used its number.
  auto sealed = e2ee::SealToJson(binding_.b2p, binding_.key_id, e2ee::kBridgeToPhone,
                                 binding_.seq_out, *frame);
  if (!sealed) co_return sealed.error();
  // Incremented only after sealing succeeds, so a failed seal reuses the number.
  ++binding_.seq_out;
  co_return co_await write(MakeFrame(std::move(sealed.value())));
}

asio::awaitable<void> Conn::WritePump(util::ContextPtr ctx) {
  auto self = shared_from_this();
  // The context's end stops the writer like Stop does.
  auto h = ctx->OnDone([weak = std::weak_ptr<Conn>(self)] {
    if (auto c = weak.lock()) c->Stop();
  });
  struct Unregister {
    util::ContextPtr ctx;
    util::Context::Handle h;
    // Removes the callback on every exit path of the pump.
    ~Unregister() { ctx->Unregister(h); }
  } unregister{ctx, h};

  // Without encryption the pump starts armed and never waits on armed.
  bool armed = !want_e2ee_;
  for (;;) {
    auto [ec, frame] = co_await impl_->send.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || stopped_) co_return;
    // An encrypted connection holds its frames, in order, until it is bound.
    while (!armed) {
      auto [aec] = co_await impl_->armed.async_receive(asio::as_tuple(asio::use_awaitable));
      if (aec || stopped_) co_return;
      armed = impl_->is_armed.load();
    }
    auto r = co_await SealAndWrite(std::move(frame));
    if (!r) {
      // A write failure caused by Stop or by the context ending exits quietly; otherwise on_dead
      // is posted to the executor instead of being called inline.
      if (stopped_ || ctx->Done()) co_return;
      util::Logf("bridge: writePump dead for conn {}: {}", id_, r.error().message);
      if (on_dead) asio::post(impl_->ex, on_dead);
      co_return;
    }
  }
}

}  // namespace tidelink::bridge
