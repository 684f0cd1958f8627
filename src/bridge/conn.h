// One phone connection, local (/ws) or relayed by the hub: its outbound queue and writer task.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "e2ee/key.h"
#include "util/context.h"
#include "util/result.h"

namespace tidelink::bridge {

// An outbound frame: one JSON object as text, shared by every connection it is fanned out to.
using Frame = std::shared_ptr<const std::string>;
inline Frame MakeFrame(std::string text) { return std::make_shared<const std::string>(std::move(text)); }

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  static constexpr std::size_t kSendQueue = 256;

  // Sends one frame on the transport; bounded by the transport (10 s for WebSocket writes).
  using WriteFn = std::function<boost::asio::awaitable<util::Result<void>>(Frame)>;

  Conn(boost::asio::any_io_executor ex, std::string id, std::string device, bool want_e2ee);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  const std::string& id() const { return id_; }
  // The device name; replaced when the connection binds to a paired device.
  std::string device() const;
  void set_device(std::string device);
  bool want_e2ee() const { return want_e2ee_; }

  // Queues a frame without ever waiting. A full queue drops the frame; the first drop on a
  // connection is logged once. Returns whether the frame was queued.
  bool Push(Frame f);

  // Tells the writer task to end (idempotent).
  void Stop();
  bool Stopped() const { return stopped_.load(); }

  // The encryption binding of a connection to a paired device. Written only by the reader before
  // Arm; read by the writer only after it has seen the connection armed.
  struct Binding {
    bool bound = false;
    std::string key_id;
    e2ee::Key p2b;  // phone-to-bridge key
    e2ee::Key b2p;  // bridge-to-phone key
    std::uint64_t seq_in = 0;   // number the next inbound envelope must carry (reader only)
    std::uint64_t seq_out = 0;  // number of the next outbound envelope (writer only)
  };
  Binding& binding() { return binding_; }

  // Marks the connection as ready for frames to flow when it waits for encryption.
  void Arm();

  // The writer task: sends queued frames in order through write until Stop, ctx's end, or a
  // write error ("bridge: writePump dead for conn <id>: <error>", then on_dead on a new task).
  boost::asio::awaitable<void> WritePump(util::ContextPtr ctx);

  // Sends one frame the way the writer task does: sealed into an envelope once the connection is
  // bound, else as it is.
  boost::asio::awaitable<util::Result<void>> SealAndWrite(Frame frame);

  WriteFn write;
  std::function<void()> on_dead;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  const std::string id_;
  mutable std::mutex mu_;
  std::string device_;
  const bool want_e2ee_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> drop_logged_{false};
  Binding binding_;
};

using ConnPtr = std::shared_ptr<Conn>;

}  // namespace tidelink::bridge
