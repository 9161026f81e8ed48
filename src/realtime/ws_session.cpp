#include "realtime/ws_session.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <spdlog/spdlog.h>

#include "realtime/ws_access.hpp"

namespace realtime {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;

// Moves the connection onto a strand of its IO context, so that Beast's intermediate handlers of
// the concurrent read, write and close are serialised even if the context runs several threads.
tcp::socket OnStrand(tcp::socket socket, const Strand& strand) {
  boost::system::error_code ec;
  const auto protocol = socket.local_endpoint(ec).protocol();
  tcp::socket rebound(strand);
  if (ec) return rebound;  // a dead connection: the handshake fails at once
  const auto fd = socket.release(ec);
  if (!ec) rebound.assign(protocol, fd, ec);
  return rebound;
}

class WsSession;

// The fan-out backlog (see kMaxFanoutBacklog): recipients of hand-offs not yet run, plus the
// frames waiting in the connections' queues, at most kFanoutBacklogPerConnection of each (so that
// a few peers that read slowly, whose queues their own cap bounds, cannot hold the hub up).
struct FanoutBacklogState {
  std::atomic<std::size_t> count{0};
  std::atomic<bool> waiting{false};
  std::mutex mu;
  std::condition_variable drained;

  void Add(std::size_t n) { count.fetch_add(n, std::memory_order_relaxed); }
  void Sub(std::size_t n) {
    if (n == 0) return;
    const std::size_t left = count.fetch_sub(n, std::memory_order_acq_rel) - n;
    if (left <= kMaxFanoutBacklog / 2 && waiting.load(std::memory_order_acquire)) {
      std::lock_guard lock(mu);
      drained.notify_all();
    }
  }
};

FanoutBacklogState& Backlog() {
  static FanoutBacklogState state;
  return state;
}

// Owned by one posted hand-off; gives its recipients back exactly once, run or destroyed unrun.
class BacklogShare {
 public:
  explicit BacklogShare(std::size_t n) : n_(n) { Backlog().Add(n_); }
  BacklogShare(BacklogShare&& other) noexcept : n_(std::exchange(other.n_, 0)) {}
  BacklogShare& operator=(BacklogShare&&) = delete;
  ~BacklogShare() { Release(); }
  void Release() { Backlog().Sub(std::exchange(n_, 0)); }

 private:
  std::size_t n_;
};

// One per IO context: the strand that all of the context's WebSocket sessions run on, and the
// batch queue of fan-outs to them. Sharing one strand lets a single posted handler queue a frame
// on every session of the context; with one thread per context it serialises nothing that the
// thread did not serialise already. A service of the context, so it lives exactly as long.
class ContextSessions final : public asio::execution_context::service, public BatchQueue {
 public:
  static inline asio::execution_context::id id;

  // Only created by For, for an io_context.
  explicit ContextSessions(asio::execution_context& context)
      : asio::execution_context::service(context),
        strand_(asio::make_strand(asio::any_io_executor(static_cast<asio::io_context&>(context).get_executor()))) {}

  // Null for an executor of another kind of context; such sessions keep a strand of their own.
  static ContextSessions* For(const asio::any_io_executor& executor) {
    const auto* io = executor.target<asio::io_context::executor_type>();
    if (io == nullptr) return nullptr;
    return &asio::use_service<ContextSessions>(io->context());
  }

  const Strand& strand() const { return strand_; }

  void QueueTextToAll(std::vector<std::shared_ptr<Connection>> conns,
                      std::shared_ptr<const std::string> frame) override;

 private:
  void shutdown() override {}

  const Strand strand_;
};

class WsSession final : public Connection, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket socket, HubQueue& hub, WebSocketLimits limits, Locals locals, std::shared_ptr<void> held)
      : held_(std::move(held)),
        sessions_(ContextSessions::For(socket.get_executor())),
        strand_(sessions_ != nullptr ? sessions_->strand() : asio::make_strand(socket.get_executor())),
        ws_(OnStrand(std::move(socket), strand_)),
        hub_(hub),
        limits_(limits),
        locals_(std::move(locals)),
        writeTimer_(strand_),
        closeTimer_(strand_) {}
  ~WsSession() override { Backlog().Sub(counted_); }

  void Start(http::BeastRequest request) {
    request_ = std::move(request);
    asio::dispatch(strand_, [self = shared_from_this()] { self->doAccept(); });
  }

  util::Status QueueText(std::shared_ptr<const std::string> frame) override {
    if (auto admitted = admit(*frame); !admitted) return admitted;
    asio::post(strand_, [self = shared_from_this(), frame = std::move(frame)]() mutable {
      self->enqueue(Item{std::move(frame), 0});
    });
    return {};
  }

  BatchQueue* Batch() override { return sessions_; }

  util::Status QueueClose(std::uint16_t code) override {
    if (failed_.load(std::memory_order_acquire)) return refuse(kClosedText);
    if (peerClosed_.load(std::memory_order_acquire) ||
        closeQueued_.exchange(true, std::memory_order_acq_rel)) {
      return refuse(kClosingText);
    }
    asio::post(strand_, [self = shared_from_this(), code] { self->enqueue(Item{nullptr, code}); });
    return {};
  }

 private:
  friend class ContextSessions;

  static constexpr const char* kClosedText = "ws connection is closed";
  static constexpr const char* kClosingText = "ws connection is closing";

  // A write that cannot go out (the connection is closing, has failed or has ended) is a failed
  // write like any other, logged, but once per connection: until the hub unregisters it every
  // fan-out still reaches it, and a burst of N leaving tabs would log N * N / 2 lines.
  util::Status refuse(const char* why) {
    if (!refusalLogged_.exchange(true, std::memory_order_acq_rel)) {
      spdlog::error("Failed to write ws message, err: {}", why);
    }
    return util::Fail(why);
  }

  // The sender's side of queueing a frame: counts it against the queue cap, from any thread.
  util::Status admit(const std::string& frame) {
    if (failed_.load(std::memory_order_acquire)) return refuse(kClosedText);
    if (closeQueued_.load(std::memory_order_acquire) || peerClosed_.load(std::memory_order_acquire)) {
      return refuse(kClosingText);
    }
    const std::size_t size = frame.size();
    const std::size_t before = queuedBytes_.fetch_add(size, std::memory_order_acq_rel);
    // One oversized frame on an empty queue still goes out; a backlog past the cap does not.
    if (before > 0 && before + size > limits_.maxOutboundQueueBytes) {
      queuedBytes_.fetch_sub(size, std::memory_order_acq_rel);
      fail("outbound queue is full, the peer is not reading");
      return util::Fail("ws outbound queue is full");
    }
    return {};
  }

  struct Item {
    std::shared_ptr<const std::string> frame;  // null for a close frame
    std::uint16_t closeCode = 0;
  };

  void doAccept() {
    // The HTTP side may have left a deadline on the socket; a WebSocket lives without one.
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout timeout;
    timeout.handshake_timeout = limits_.handshakeTimeout;
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    ws_.set_option(timeout);
    ws_.auto_fragment(false);  // one frame per message
    ws_.read_message_max(limits_.maxReadMessageBytes);
    // Called from within our read, on the strand, when the peer's close frame arrives.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) onPeerClose();
    });
    ws_.async_accept(request_, beast::bind_front_handler(&WsSession::onAccept, shared_from_this()));
  }

  void onAccept(beast::error_code ec) {
    request_ = {};
    if (ec) {
      spdlog::debug("WebSocket handshake failed, err: {}", ec.message());
      return;
    }
    client_ = std::make_shared<SocketClient>(weak_from_this(), locals_);
    if (locals_.contains(kDatabaseUnavailableLocal)) {
      // The access check could not read the session: "try again later", not a refusal. Never
      // registered, so the hub sees only the unregistration, which finds nothing to undo.
      databaseUnavailable_ = true;
      (void)QueueClose(kCloseTryAgainLater);
      return doRead();
    }
    // Reading starts only once the hub has the registration, so it sees the client first.
    hub_.Push(RegisterEvent{client_}, resumeReading());
  }

  std::function<void()> resumeReading() {
    return [self = shared_from_this()] {
      asio::post(self->strand_, [self] { self->doRead(); });
    };
  }

  void doRead() {
    ws_.async_read(readBuffer_, beast::bind_front_handler(&WsSession::onRead, shared_from_this()));
  }

  void onRead(beast::error_code ec, std::size_t) {
    if (ec) return onReadEnd(ec);
    if (databaseUnavailable_ || client_->Closed()) {
      readBuffer_.clear();
      return doRead();
    }
    if (!ws_.got_text()) {
      readBuffer_.clear();
      spdlog::error("websocket message received of type {}", 2);
      return doRead();
    }
    std::string text = beast::buffers_to_string(readBuffer_.data());
    readBuffer_.clear();
    // The next read waits until the hub has taken this message.
    hub_.Push(MessageEvent{client_, this, std::move(text)}, resumeReading());
  }

  // The peer's close frame, before Beast answers it and waits for the peer to hang up.
  void onPeerClose() {
    peerClosed_.store(true, std::memory_order_release);
    // Beast sends nothing after its answer: what waits behind the write in flight is dropped.
    dropQueued();
    armCloseTimer();
  }

  void onReadEnd(beast::error_code ec) {
    readEnded_ = true;
    // Beast keeps the peer's close frame, whether it started the close or answered ours, and
    // also when the connection broke after it (a peer that hangs up right after its close).
    const bool peerClosed = ec == websocket::error::closed || ws_.reason().code != websocket::close_code::none;
    if (peerClosed) {
      const auto& reason = ws_.reason();
      // A close frame without a code stands for 1005 (no status received).
      const auto code = reason.code == websocket::close_code::none ? std::uint16_t{1005}
                                                                   : static_cast<std::uint16_t>(reason.code);
      if (code != websocket::close_code::going_away && code != 1006) {
        std::string text = fmt::format("websocket: close {}", code);
        if (!reason.reason.empty()) text += fmt::format(" {}", reason.reason.c_str());
        spdlog::error("Read err: {}", text);
      }
    }
    hub_.Push(UnregisterEvent{client_, this, locals_}, [self = shared_from_this()] {
      asio::post(self->strand_, [self] { self->shutdown(); });
    });
  }

  // Brings this connection's share of the fan-out backlog in line with its queue.
  void recount() {
    const std::size_t now = std::min(queue_.size(), kFanoutBacklogPerConnection);
    if (now > counted_) Backlog().Add(now - counted_);
    if (now < counted_) Backlog().Sub(counted_ - now);
    counted_ = now;
  }

  void enqueue(Item item) {
    // A text frame that raced past QueueClose does not go out after the close frame, nor
    // anything after the peer's close or once its side has ended (the unregistration is on its
    // way to the hub; writing to it would only fail, one frame at a time).
    if (shutdown_ || closeStarted_ || readEnded_ || peerClosed_.load(std::memory_order_relaxed) || (item.frame && sawClose_)) {
      if (item.frame) queuedBytes_.fetch_sub(item.frame->size(), std::memory_order_acq_rel);
      return;
    }
    if (!item.frame) sawClose_ = true;
    queue_.push_back(std::move(item));
    recount();
    if (!writing_) doWrite();
  }

  void doWrite() {
    writing_ = true;
    const Item& item = queue_.front();
    const auto generation = ++writeGeneration_;
    if (!item.frame) {
      closeStarted_ = true;
      armCloseTimer();
      ws_.async_close(websocket::close_reason(item.closeCode),
                      beast::bind_front_handler(&WsSession::onClose, shared_from_this()));
      return;
    }
    armWriteTimer(generation);
    ws_.text(true);
    ws_.async_write(asio::buffer(*item.frame),
                    beast::bind_front_handler(&WsSession::onWrite, shared_from_this()));
  }

  void armWriteTimer(std::uint64_t generation) {
    writeTimer_.expires_after(limits_.writeTimeLimit);
    writeTimer_.async_wait([weak = weak_from_this(), generation](beast::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || !self->writing_ || self->writeGeneration_ != generation) return;
      // A write held up by the peer's close handshake is not a peer that stopped reading: the
      // close timer ends that one.
      if (self->peerClosed_.load(std::memory_order_relaxed)) return;
      self->fail("write timed out, the peer is not reading");
    });
  }

  // Our own bound on a close handshake, shorter than Beast's handshake_timeout (Beast delivers
  // its timeout to the read that the close suspends, and asserts on it; for a close the peer
  // starts it sets none). Cutting the socket ends the read, which unregisters the connection.
  void armCloseTimer() {
    if (closeTimerArmed_) return;
    closeTimerArmed_ = true;
    closeTimer_.expires_after(limits_.closeHandshakeTimeout);
    closeTimer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->shutdown_) return;
      // The close frames went out; the peer just did not hang up. Not a failed write.
      self->failed_.store(true, std::memory_order_release);
      self->closeSocket();
    });
  }

  void onWrite(beast::error_code ec, std::size_t) {
    writing_ = false;
    writeTimer_.cancel();
    if (!queue_.empty()) {
      queuedBytes_.fetch_sub(queue_.front().frame->size(), std::memory_order_acq_rel);
      queue_.pop_front();
      recount();
    }
    if (ec) {
      // Once the reader has ended, or the peer has sent its close, the peer is going: a write
      // that Beast cancels or that finds the socket reset is part of that end, not a failed
      // write to a live client.
      if (!shutdown_ && !readEnded_ && !peerClosed_.load(std::memory_order_relaxed)) fail(ec.message());
      // Nothing queued can go out after a failed write: dropped now, not when the hub gets to
      // the unregistration, so that the hub never waits for frames that wait for the hub.
      dropQueued();
      return;
    }
    if (!queue_.empty()) doWrite();
  }

  void onClose(beast::error_code ec) {
    writing_ = false;
    writeTimer_.cancel();
    closeTimer_.cancel();
    for (const auto& item : queue_) {
      if (item.frame) queuedBytes_.fetch_sub(item.frame->size(), std::memory_order_acq_rel);
    }
    queue_.clear();
    recount();
    // Beast's close is our frame's write and then the read of the peer's answer. Only a failed
    // write is a write failure: a peer that hangs up (end of file), or whose read already ended,
    // has just gone without answering.
    const bool peerWent = ec == asio::error::operation_aborted || ec == asio::error::eof ||
                          ec == websocket::error::closed || readEnded_;
    if (ec && !peerWent && !shutdown_) fail(ec.message());
  }

  // Logs the first failure of this connection and cuts it off; the reader then ends and hands
  // the unregistration to the hub as on any other end of the connection.
  void fail(const std::string& reason) {
    if (failed_.exchange(true, std::memory_order_acq_rel)) return;
    spdlog::error("Failed to write ws message, err: {}", reason);
    asio::post(strand_, [self = shared_from_this()] { self->closeSocket(); });
  }

  // Drops every queued frame but the one being written, which its handler still owns.
  void dropQueued() {
    for (const auto& item : queue_) {
      if (item.frame) queuedBytes_.fetch_sub(item.frame->size(), std::memory_order_acq_rel);
    }
    if (writing_ && !queue_.empty()) {
      if (queue_.front().frame) {
        queuedBytes_.fetch_add(queue_.front().frame->size(), std::memory_order_acq_rel);
      }
      queue_.erase(queue_.begin() + 1, queue_.end());
    } else {
      queue_.clear();
    }
    recount();
  }

  void closeSocket() {
    writeTimer_.cancel();
    closeTimer_.cancel();
    dropQueued();
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  // After the hub has taken the unregistration: nothing more goes out.
  void shutdown() {
    shutdown_ = true;
    failed_.store(true, std::memory_order_release);
    closeSocket();
  }

  const std::shared_ptr<void> held_;  // the connection's place under the server's caps, given back with the session
  ContextSessions* const sessions_;  // null: no batching, strand_ is this session's own
  Strand strand_;                     // shared by the sessions of this IO context
  websocket::stream<beast::tcp_stream> ws_;
  HubQueue& hub_;
  const WebSocketLimits limits_;
  const Locals locals_;
  http::BeastRequest request_;
  std::shared_ptr<SocketClient> client_;
  beast::flat_buffer readBuffer_;
  asio::steady_timer writeTimer_;
  asio::steady_timer closeTimer_;  // bounds a close handshake

  // On the strand only.
  std::deque<Item> queue_;
  bool writing_ = false;
  bool shutdown_ = false;
  bool readEnded_ = false;     // the read loop has ended
  bool databaseUnavailable_ = false;  // closed with 1013 at once, never registered
  bool sawClose_ = false;      // a close frame is queued
  bool closeStarted_ = false;  // async_close has begun
  bool closeTimerArmed_ = false;
  std::uint64_t writeGeneration_ = 0;
  std::size_t counted_ = 0;  // of queue_, in the fan-out backlog

  // Read by senders on any thread.
  std::atomic<std::size_t> queuedBytes_{0};
  std::atomic<bool> failed_{false};
  std::atomic<bool> closeQueued_{false};
  std::atomic<bool> peerClosed_{false};  // the peer's close frame has arrived
  std::atomic<bool> refusalLogged_{false};
};

void ContextSessions::QueueTextToAll(std::vector<std::shared_ptr<Connection>> conns,
                                     std::shared_ptr<const std::string> frame) {
  std::vector<std::shared_ptr<WsSession>> admitted;
  admitted.reserve(conns.size());
  for (auto& conn : conns) {
    // Only sessions of this context return it from Batch().
    auto session = std::static_pointer_cast<WsSession>(std::move(conn));
    if (session->admit(*frame)) admitted.push_back(std::move(session));
  }
  if (admitted.empty()) return;
  BacklogShare share(admitted.size());
  asio::post(strand_, [admitted = std::move(admitted), frame = std::move(frame), share = std::move(share)]() mutable {
    for (const auto& session : admitted) session->enqueue(WsSession::Item{frame, 0});
    share.Release();
  });
}

}  // namespace

void WaitForFanoutBacklog() {
  auto& b = Backlog();
  if (b.count.load(std::memory_order_acquire) <= kMaxFanoutBacklog) return;
  std::unique_lock lock(b.mu);
  b.waiting.store(true, std::memory_order_release);
  b.drained.wait_for(lock, kFanoutBacklogWait, [&b] {
    return b.count.load(std::memory_order_acquire) <= kMaxFanoutBacklog / 2;
  });
  b.waiting.store(false, std::memory_order_release);
}

std::size_t FanoutBacklog() { return Backlog().count.load(std::memory_order_acquire); }

http::WebSocketUpgrade MakeWebSocketUpgrade(HubQueue& hub, WebSocketLimits limits) {
  return [&hub, limits](tcp::socket socket, beast::flat_buffer /*buffer*/, http::BeastRequest request,
                        std::unordered_map<std::string, std::string> locals, std::shared_ptr<void> held) {
    // Bytes past the upgrade request would be frames sent before our 101 answer, which
    // browsers never do.
    auto session = std::make_shared<WsSession>(std::move(socket), hub, limits, std::move(locals), std::move(held));
    session->Start(std::move(request));
  };
}

void WebSocketServer(http::Server& server, HubQueue& hub) {
  http::SetWebSocketUpgrade(server, MakeWebSocketUpgrade(hub));
}

}  // namespace realtime
