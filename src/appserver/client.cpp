/*
 * Runs the codex app-server as a child and speaks line-delimited JSON-RPC with it over its pipes.
 * Client::New starts the child and spawns two reader coroutines: stdout lines are validated and
 * decoded, then routed by numeric id to a waiting Call, to OnNotification, or to
 * HandleServerRequest for requests from the server, while stderr lines go to OnStderr or the
 * process's stderr. All writes pass through Impl::WriteLine, whose queue is drained by one
 * WriterLoop at a time on in_strand, so lines never interleave. When stdout ends, MarkExited fails
 * every pending and later call; Close shuts the input on the strand, then kills and reaps the
 * child.
 */
#include "appserver/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include <charconv>
#include <cstring>
#include <deque>

#include "platform/child_process.h"
#include "util/json_raw.h"

namespace tidelink::appserver {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;
using util::Error;
using util::Result;

namespace {

// Awaited operations yield (error_code, value) tuples instead of throwing.
constexpr auto kTuple = asio::as_tuple(use_awaitable);

// What a waiting call receives: a response from the peer, or a local reason to stop waiting.
struct Outcome {
  // Raw JSON text of the response's result member, passed on unparsed.
  std::string result;
  bool is_error = false;
  int64_t code = 0;
  std::string message;
  std::string local_error;  // the context's error or kExitedError
};

using OutcomeChannel = asio::experimental::concurrent_channel<void(error_code, Outcome)>;
using WriteDoneChannel = asio::experimental::concurrent_channel<void(error_code, std::string)>;

bool IsBlank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') return false;
  return true;
}

// The text of a JSON string value (valid JSON assumed); nullopt for null or a non-string.
std::optional<std::string> StringValue(std::string_view raw) {
  // In valid JSON a value starting with '"' is a whole string, so dropping its first and last byte
  // leaves the escaped body; unescaping is needed only when a backslash appears.
  if (raw.empty() || raw.front() != '"') return std::nullopt;
  std::string_view inner = raw.substr(1, raw.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  return util::UnescapeKey(inner);
}

// A decoded line: which members were present, with the raw bytes where they are passed on.
struct RpcMessage {
  bool has_id = false, has_params = false, has_result = false, has_error = false;
  std::string_view id, params, result;
  std::string method;
  int64_t error_code = 0;
  std::string error_message;
};

// Decodes one valid JSON text as a JSON-RPC message the way a lenient decoder would: keys are
// matched without regard to case, the last duplicate wins, unknown members are ignored, and a
// member of the wrong type makes the whole line undecodable. The "jsonrpc" member is optional.
std::optional<RpcMessage> DecodeMessage(std::string_view line) {
  RpcMessage m;
  bool bad = false;
  // A false return marks a line that is not an object, which is rejected below.
  bool is_object = util::ForEachMember(line, [&](std::string_view raw_key, std::string_view v) {
    std::string key = util::UnescapeKey(raw_key);
    bool is_null = v == "null";
    if (util::KeyEquals(key, "jsonrpc")) {
      // Only the type is checked: any string or null passes, and the value itself is never
      // compared.
      if (!is_null && v.front() != '"') bad = true;
    } else if (util::KeyEquals(key, "id")) {
      // Kept as raw bytes so a reply can echo the id exactly, whatever its JSON type.
      m.has_id = true, m.id = v;
    } else if (util::KeyEquals(key, "method")) {
      if (is_null) {
        // A null method clears an earlier one, so the line is then routed as having no method.
        m.method.clear();
      } else if (auto s = StringValue(v)) {
        m.method = *s;
      } else {
        bad = true;
      }
    } else if (util::KeyEquals(key, "params")) {
      m.has_params = true, m.params = v;
    } else if (util::KeyEquals(key, "result")) {
      m.has_result = true, m.result = v;
    } else if (util::KeyEquals(key, "error")) {
      if (is_null) {
        // A null error member cancels an earlier error member, in keeping with last-wins.
        m.has_error = false;
        return;
      }
      if (v.front() != '{') {
        bad = true;
        return;
      }
      m.has_error = true;
      // Reset so a duplicate error member does not inherit the previous code or message.
      m.error_code = 0;
      m.error_message.clear();
      util::ForEachMember(v, [&](std::string_view ek, std::string_view ev) {
        std::string k = util::UnescapeKey(ek);
        if (util::KeyEquals(k, "code")) {
          if (ev == "null") return;
          int64_t code = 0;
          auto [p, ec] = std::from_chars(ev.data(), ev.data() + ev.size(), code);
          // from_chars must consume the whole value: -32601 passes, while 1.5 or a quoted number
          // makes the line undecodable.
          if (ec != std::errc() || p != ev.data() + ev.size()) bad = true;  // not an integer
          m.error_code = code;
        } else if (util::KeyEquals(k, "message")) {
          if (ev == "null") return;
          if (auto s = StringValue(ev)) {
            m.error_message = *s;
          } else {
            bad = true;
          }
        }
      });
    }
  });
  if (!is_object || bad) return std::nullopt;
  return m;
}

}  // namespace

// Shared state of one client, held by shared_ptr so the writer loop can keep it alive through an
// owning pointer.
struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  explicit Impl(asio::any_io_executor e)
      : ex(e), in_strand(asio::make_strand(e)), in(in_strand), out(e), err(e) {}

  asio::any_io_executor ex;
  asio::strand<asio::any_io_executor> in_strand;
  asio::posix::stream_descriptor in;
  asio::posix::stream_descriptor out;
  asio::posix::stream_descriptor err;
  int pid = -1;

  // Writes: one writer at a time drains the queue; each line goes out whole.
  struct WriteItem {
    std::string line;
    std::shared_ptr<WriteDoneChannel> done;
  };
  std::mutex wq_mu;
  std::deque<WriteItem> wq;
  // True while a WriterLoop owns the queue; set and cleared under wq_mu, so at most one loop runs
  // at a time.
  bool writing = false;
  // Set by CloseInput; WriteLine then fails without queueing.
  bool write_closed = false;

  // Waiting calls.
  std::atomic<int64_t> next_id{0};
  std::mutex mu;
  // Request id to the channel of the Call awaiting its response; entries leave through Call's
  // cleanup or all at once in MarkExited.
  std::map<int64_t, std::shared_ptr<OutcomeChannel>> pending;
  bool exited = false;

  std::mutex close_mu;
  bool closed = false;
  std::string close_result;

  // Not locked: only the stdout reader touches it.
  util::JsonValidator validator;  // used by the stdout reader only

  awaitable<Result<void>> WriteLine(std::string line);
  awaitable<void> WriterLoop(std::shared_ptr<Impl> self);  // self keeps this alive
  void MarkExited();
};

awaitable<Result<void>> Client::Impl::WriteLine(std::string line) {
  auto self = shared_from_this();
  // Capacity 1 lets the writer's single try_send land whether or not this coroutine is already
  // waiting.
  auto done = std::make_shared<WriteDoneChannel>(ex, 1);
  bool start = false;
  {
    std::lock_guard lk(wq_mu);
    if (write_closed) co_return Error{"write |1: file already closed"};
    wq.push_back(WriteItem{std::move(line), done});
    // The first caller to find no writer starts one; later callers only enqueue and wait.
    if (!writing) writing = start = true;
  }
  if (start) asio::co_spawn(in_strand, WriterLoop(self), asio::detached);
  auto [ec, why] = co_await done->async_receive(kTuple);
  if (ec) co_return Error{"write |1: " + ec.message()};
  // The writer reports failure as non-empty text; empty text means the line was written.
  if (!why.empty()) co_return Error{why};
  co_return Result<void>{};
}

awaitable<void> Client::Impl::WriterLoop(std::shared_ptr<Impl> /*self: keeps this alive*/) {
  std::vector<WriteItem> batch;
  std::vector<asio::const_buffer> bufs;
  for (;;) {
    batch.clear();
    {
      std::lock_guard lk(wq_mu);
      // Clearing writing under the lock that WriteLine checks means a line queued after this point
      // starts a new loop rather than being stranded.
      if (wq.empty()) {
        writing = false;
        co_return;
      }
      // Everything queued so far goes out in one gathered write.
      while (!wq.empty()) {
        batch.push_back(std::move(wq.front()));
        wq.pop_front();
      }
    }
    bufs.clear();
    for (auto& item : batch) bufs.emplace_back(asio::buffer(item.line));
    std::string why;
    if (!in.is_open()) {
      why = "write |1: file already closed";
    } else {
      // async_write completes only when every buffer is written or an error occurs, so lines go
      // out whole and in queue order.
      auto [ec, n] = co_await asio::async_write(in, bufs, kTuple);
      if (ec) why = "write |1: " + ec.message();
    }
    // Every item in the batch gets the same outcome, so one failed write fails all its callers.
    for (auto& item : batch) item.done->try_send(error_code{}, why);
  }
}

void Client::Impl::MarkExited() {
  std::map<int64_t, std::shared_ptr<OutcomeChannel>> waiting;
  {
    std::lock_guard lk(mu);
    exited = true;
    // exited is set in the same critical section that empties pending, so Call either registers
    // before the swap and is woken here, or sees exited and returns at once; sending happens
    // outside the lock.
    waiting.swap(pending);
  }
  for (auto& [id, ch] : waiting) ch->try_send(error_code{}, Outcome{.local_error = kExitedError});
}

namespace {

// Reads lines from a pipe with one large buffer: every read brings as many bytes as are ready and
// all complete lines in them are handled before the next read. A line longer than max_line ends
// the loop, as does the end of the stream (a last line without line feed is still handled).
template <class OnLine>
awaitable<void> ReadLines(asio::posix::stream_descriptor& d, LineLimits limits, OnLine on_line) {
  // The buffer always carries kJsonPadding spare bytes past cap; handle tells on_line how many
  // allocated bytes follow the line's end.
  std::size_t cap = limits.initial;
  auto buf = std::make_unique<char[]>(cap + util::kJsonPadding);
  std::size_t begin = 0, end = 0, scan = 0;
  auto handle = [&](std::size_t from, std::size_t len) {
    std::size_t n = len;
    // Drops a trailing carriage return so CRLF-ended lines read the same as LF-ended ones.
    if (n > 0 && buf[from + n - 1] == '\r') --n;
    on_line(std::string_view(buf.get() + from, n), cap + util::kJsonPadding - (from + n));
  };
  for (;;) {
    // scan marks how far the data has been searched for a line feed, so each byte is searched only
    // once across reads.
    if (scan < end) {
      auto* nl = static_cast<char*>(std::memchr(buf.get() + scan, '\n', end - scan));
      if (nl != nullptr) {
        std::size_t len = static_cast<std::size_t>(nl - (buf.get() + begin));
        if (len > limits.max_line) co_return;
        handle(begin, len);
        begin = scan = static_cast<std::size_t>(nl - buf.get()) + 1;
        continue;
      }
      scan = end;
    }
    if (end - begin > limits.max_line) co_return;
    // When everything has been consumed, reading restarts at the front instead of moving bytes.
    if (begin == end) begin = end = scan = 0;
    if (end == cap) {
      // A pending partial line is first shifted to the front; the buffer grows only when one line
      // fills it from offset 0.
      if (begin > 0) {
        std::memmove(buf.get(), buf.get() + begin, end - begin);
        end -= begin, scan -= begin, begin = 0;
      } else {
        if (cap > limits.max_line) co_return;  // a line that cannot fit
        // Doubling is capped at max_line + 1, room for a longest line plus its line feed: with
        // initial 4096 and max_line 10000, cap goes 8192, then 10001.
        std::size_t ncap = std::min(cap * 2, limits.max_line + 1);
        auto nbuf = std::make_unique<char[]>(ncap + util::kJsonPadding);
        std::memcpy(nbuf.get(), buf.get(), end);
        buf = std::move(nbuf);
        cap = ncap;
      }
    }
    auto [ec, n] = co_await d.async_read_some(asio::buffer(buf.get() + end, cap - end), kTuple);
    if (ec || n == 0) {
      // At end of stream a last line without a line feed is still handled if it is within the
      // limit.
      if (end > begin && end - begin <= limits.max_line) handle(begin, end - begin);
      co_return;
    }
    end += n;
  }
}

}  // namespace

Result<std::shared_ptr<Client>> Client::New(asio::any_io_executor ex, const std::string& codex,
                                            const std::vector<std::string>& extra_args) {
  std::vector<std::string> args{"app-server"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  auto child = platform::StartPiped(codex, args);
  if (!child) return util::Wrap("start codex app-server", child.error());

  std::shared_ptr<Client> c(new Client());
  c->impl_ = std::make_shared<Impl>(ex);
  auto& impl = *c->impl_;
  // Stored in Impl too, because Close reaps the child through Impl.
  impl.pid = c->pid_ = child->pid;
  impl.in.assign(child->stdin_fd);
  impl.out.assign(child->stdout_fd);
  impl.err.assign(child->stderr_fd);

  // Coroutine parameters, not lambda captures, keep the client alive while its readers run.
  asio::co_spawn(ex, ReadStdout(c), asio::detached);
  asio::co_spawn(ex, ReadStderr(c), asio::detached);
  return c;
}

Client::~Client() = default;

awaitable<void> Client::ReadStdout(std::shared_ptr<Client> self) {
  auto& impl = *self->impl_;
  co_await ReadLines(impl.out, kStdoutLimits, [&](std::string_view line, std::size_t tail) {
    // Blank lines, invalid JSON and undecodable messages are dropped silently.
    if (IsBlank(line) || !impl.validator.Valid(line, tail)) return;
    auto m = DecodeMessage(line);
    if (!m) return;
    // Method and id mean a request from the server, method alone a notification, id alone a
    // response to one of our calls.
    if (!m->method.empty() && m->has_id) {
      // Each server request runs in its own coroutine so a slow handler does not stall reading;
      // params and id are copied because the line views a buffer that is reused after this
      // callback.
      asio::co_spawn(impl.ex,
                     HandleServerRequest(self, m->method, std::string(m->params), std::string(m->id)),
                     asio::detached);
    } else if (!m->method.empty()) {
      // params is a view into the read buffer, valid only during the callback.
      if (self->OnNotification) self->OnNotification(m->method, m->params);
    } else if (m->has_id) {
      int64_t id = 0;
      auto [p, ec] = std::from_chars(m->id.data(), m->id.data() + m->id.size(), id);
      // Call sends integer ids only, so an id that is not a plain integer cannot match and is
      // ignored.
      if (ec != std::errc() || p != m->id.data() + m->id.size()) return;
      std::shared_ptr<OutcomeChannel> ch;
      {
        std::lock_guard lk(impl.mu);
        auto it = impl.pending.find(id);
        // A response for a call that already finished or was cancelled is dropped.
        if (it == impl.pending.end()) return;
        ch = it->second;
      }
      Outcome o;
      if (m->has_result) o.result = std::string(m->result);
      if (m->has_error) {
        o.is_error = true;
        o.code = m->error_code;
        o.message = m->error_message;
      }
      // The channel holds one outcome; if a context cancellation already filled it, this send
      // fails and the first outcome wins.
      ch->try_send(error_code{}, std::move(o));
    }
  });
  // The end of stdout, by end of file, read error or over-long line, is taken as the child having
  // exited.
  impl.MarkExited();
}

awaitable<void> Client::ReadStderr(std::shared_ptr<Client> self) {
  co_await ReadLines(self->impl_->err, kStderrLimits, [&](std::string_view line, std::size_t) {
    if (self->OnStderr) {
      self->OnStderr(line);
    } else {
      std::string out = "[codex] ";
      out.append(line);
      out.push_back('\n');
      std::fwrite(out.data(), 1, out.size(), stderr);
    }
  });
}

bool Client::Exited() const {
  std::lock_guard lk(impl_->mu);
  return impl_->exited;
}

awaitable<void> Client::HandleServerRequest(std::shared_ptr<Client> self, std::string method,
                                            std::string params, std::string raw_id) {
  Result<std::string> outcome = Error{"no server-request handler"};
  if (self->OnServerRequest) {
    try {
      outcome = co_await self->OnServerRequest(method, params);
    } catch (const std::exception& e) {
      outcome = Error{e.what()};
    }
  }
  // raw_id is echoed byte for byte so the reply matches the request's id exactly.
  std::string line = "{\"jsonrpc\":\"2.0\",\"id\":" + raw_id;
  if (outcome) {
    line += ",\"result\":";
    // An empty handler result is sent as null.
    line += outcome->empty() ? "null" : *outcome;
  } else {
    line += ",\"error\":{\"code\":-32000,\"message\":";
    util::AppendJsonQuoted(line, outcome.error().message);
    line += "}";
  }
  line += "}\n";
  (void)co_await self->impl_->WriteLine(std::move(line));  // a failed reply is ignored
}

awaitable<Result<std::string>> Client::Call(util::ContextPtr ctx, std::string method,
                                            std::optional<std::string> params) {
  auto self = shared_from_this();
  auto& impl = *impl_;
  // A null context is replaced by the background context.
  if (!ctx) ctx = util::Context::Background();
  const int64_t id = ++impl.next_id;
  auto ch = std::make_shared<OutcomeChannel>(impl.ex, 1);
  {
    std::lock_guard lk(impl.mu);
    // Checked under the same mutex MarkExited uses, so a call never registers after the final
    // wake-up.
    if (impl.exited) co_return Error{kExitedError};
    impl.pending.emplace(id, ch);
  }
  // Its destructor runs on every exit from Call, unregistering the context callback and removing
  // the pending entry, so a late response or cancellation finds nothing.
  struct Cleanup {
    Impl& impl;
    int64_t id;
    util::ContextPtr ctx;
    util::Context::Handle h = 0;
    ~Cleanup() {
      ctx->Unregister(h);
      std::lock_guard lk(impl.mu);
      impl.pending.erase(id);
    }
  } cleanup{impl, id, ctx};
  // Cancellation feeds the same channel as the response; whichever arrives first is what Call
  // receives.
  cleanup.h = ctx->OnDone([ch, ctx] { ch->try_send(error_code{}, Outcome{.local_error = ctx->Err()}); });

  std::string line = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":";
  util::AppendJsonQuoted(line, method);
  line += ",\"params\":";
  line += params ? *params : std::string("{}");
  line += "}\n";
  if (auto w = co_await impl.WriteLine(std::move(line)); !w) co_return w.error();

  auto [ec, o] = co_await ch->async_receive(kTuple);
  if (ec) co_return Error{ec.message()};
  if (!o.local_error.empty()) co_return Error{o.local_error};
  if (o.is_error) {
    // For example "rpc thread/read error -32601: method not found".
    co_return Error{"rpc " + method + " error " + std::to_string(o.code) + ": " + o.message};
  }
  co_return std::move(o.result);
}

awaitable<Result<void>> Client::Notify(std::string method, std::optional<std::string> params) {
  auto self = shared_from_this();
  // No id is sent, so no response is expected or awaited.
  std::string line = "{\"jsonrpc\":\"2.0\",\"method\":";
  util::AppendJsonQuoted(line, method);
  line += ",\"params\":";
  line += params ? *params : std::string("{}");
  line += "}\n";
  co_return co_await impl_->WriteLine(std::move(line));
}

awaitable<void> Client::CloseInput(std::shared_ptr<Impl> impl) {
  {
    std::lock_guard lk(impl->wq_mu);
    // Setting write_closed before closing makes later WriteLine calls fail at once instead of
    // queueing behind a closed descriptor.
    impl->write_closed = true;
  }
  error_code ignored;
  impl->in.close(ignored);
  co_return;
}

awaitable<std::string> Client::Close() {
  auto self = shared_from_this();
  auto impl = impl_;
  {
    std::lock_guard lk(impl->close_mu);
    // A repeat Close returns the result cached by the first.
    if (impl->closed) co_return impl->close_result;
  }
  // The input stream belongs to the writer's strand; close it there.
  co_await asio::co_spawn(impl->in_strand, CloseInput(impl), use_awaitable);
  std::string outcome = platform::KillAndWait(impl->pid);
  std::lock_guard lk(impl->close_mu);
  impl->closed = true;
  impl->close_result = outcome;
  co_return outcome;
}

}  // namespace tidelink::appserver
