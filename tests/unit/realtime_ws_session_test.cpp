// The /ws connection over real loopback sockets: hand-over to the hub, close frames, the
// outbound queue and its limits. The server side runs on ONE IO thread, so any blocking in it
// would stall the other connections of a test.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "permissions/role_cache.hpp"
#include "realtime/fanout.hpp"
#include "realtime/registry.hpp"
#include "realtime/ws_session.hpp"
#include "support/ws_client.hpp"
#include "support/capture_sink.hpp"

namespace {

using namespace realtime;
using namespace std::chrono_literals;
using test_support::WsClient;
using test_support::WsClientOptions;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

using test_support::CaptureSink;

struct Seen {
  std::string kind;  // register, message, unregister
  std::shared_ptr<SocketClient> client;
  std::string text;
};

class RealtimeWs : public ::testing::Test {
 protected:
  void SetUp() override {
    previousLogger_ = spdlog::default_logger();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink_));

    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();

    ioThread_ = std::thread([this] { io_.run(); });
    hubThread_ = std::thread([this] { runHub(); });
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }

  void TearDown() override {
    stop_ = true;
    // Wake the blocking accept.
    { tcp::socket poke(acceptIo_); boost::system::error_code ec; poke.connect({asio::ip::make_address("127.0.0.1"), port_}, ec); }
    acceptThread_.join();
    hubThread_.join();
    work_.reset();
    io_.stop();
    ioThread_.join();
    for (const auto& entry : *GetSocketClients()) DeleteClientByConn(entry.Client->Conn());
    spdlog::set_default_logger(previousLogger_);
  }

  // The test's stand-in for the hub loop.
  void runHub() {
    while (!stop_) {
      auto event = hub_.TakeFor(20ms);
      if (!event) continue;
      if (auto* reg = std::get_if<RegisterEvent>(&*event)) {
        const auto& locals = reg->Client->ConnLocals();
        auto session = locals.find("sessionId");
        if (session == locals.end()) {
          (void)reg->Client->SendUnauthorizedCloseMessage();
        } else {
          reg->Client->SessionId = session->second;
          reg->Client->UserId = locals.at("userId");
          AddSocketClient(reg->Client->SessionId, reg->Client, permissions::kNoRoleSlot);
        }
        record({"register", reg->Client, ""});
      } else if (auto* msg = std::get_if<MessageEvent>(&*event)) {
        record({"message", msg->Client, msg->Msg});
        if (onMessage) onMessage(*msg);
      } else if (auto* unreg = std::get_if<UnregisterEvent>(&*event)) {
        DeleteClientByConn(unreg->Conn);
        record({"unregister", unreg->Client, ""});
      }
    }
  }

  void acceptLoop() {
    auto upgrade = MakeWebSocketUpgrade(hub_, limits);
    while (!stop_) {
      boost::system::error_code ec;
      tcp::socket socket = acceptor_.accept(io_, ec);
      if (ec || stop_) return;
      boost::beast::flat_buffer buffer;
      http::BeastRequest request;
      boost::beast::http::read(socket, buffer, request, ec);
      if (ec) continue;
      // "/ws?auth=S&user=U" stands for a request that passed the access check.
      Locals locals;
      const std::string target(request.target());
      auto auth = target.find("auth=");
      auto user = target.find("&user=");
      if (auth != std::string::npos && user != std::string::npos) {
        locals["sessionId"] = target.substr(auth + 5, user - auth - 5);
        locals["userId"] = target.substr(user + 6);
      }
      upgrade(std::move(socket), std::move(buffer), std::move(request), std::move(locals), nullptr);
    }
  }

  void record(Seen seen) {
    {
      std::lock_guard lock(mu_);
      seen_.push_back(std::move(seen));
    }
    cv_.notify_all();
  }

  std::vector<Seen> SeenFor(const std::shared_ptr<SocketClient>& client) {
    std::lock_guard lock(mu_);
    std::vector<Seen> out;
    for (const auto& s : seen_) {
      if (s.client == client) out.push_back(s);
    }
    return out;
  }

  // Waits until the hub saw `kind` for the n-th time overall (1-based) and returns its client.
  std::shared_ptr<SocketClient> WaitFor(const std::string& kind, std::size_t n = 1,
                                        std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    std::shared_ptr<SocketClient> found;
    cv_.wait_for(lock, timeout, [&] {
      std::size_t count = 0;
      for (const auto& s : seen_) {
        if (s.kind == kind && ++count == n) {
          found = s.client;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Waits until the connection object is gone, i.e. every operation on it has completed.
  static bool WaitGone(const std::weak_ptr<Connection>& conn, std::chrono::milliseconds timeout = 5s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!conn.expired()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  bool WaitUnregistered(const std::shared_ptr<SocketClient>& client,
                        std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      return std::any_of(seen_.begin(), seen_.end(), [&](const Seen& s) {
        return s.client == client && s.kind == "unregister";
      });
    });
  }

  // Opens a connection and waits until the hub has registered it.
  std::pair<WsClient, std::shared_ptr<SocketClient>> Open(const std::string& query,
                                                          WsClientOptions options = {}) {
    std::size_t registered;
    {
      std::lock_guard lock(mu_);
      registered = std::count_if(seen_.begin(), seen_.end(),
                                 [](const Seen& s) { return s.kind == "register"; });
    }
    auto ws = WsClient::Connect("127.0.0.1", port_, "/ws" + query, std::move(options));
    if (!ws) {
      ADD_FAILURE() << ws.error().message;
      std::abort();
    }
    auto client = WaitFor("register", registered + 1);
    EXPECT_TRUE(client);
    return {std::move(*ws), client};
  }

  WebSocketLimits limits{.maxReadMessageBytes = kMaxReadMessageBytes,
                         .maxOutboundQueueBytes = 256 * 1024,
                         .writeTimeLimit = 1000ms,
                         .handshakeTimeout = 2000ms,
                         .closeHandshakeTimeout = 1000ms};
  std::function<void(const MessageEvent&)> onMessage;
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::uint16_t port_ = 0;

 private:
  std::shared_ptr<spdlog::logger> previousLogger_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  asio::io_context acceptIo_;
  tcp::acceptor acceptor_{acceptIo_};
  HubQueue hub_;
  std::atomic<bool> stop_{false};
  std::thread ioThread_, hubThread_, acceptThread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
};

TEST_F(RealtimeWs, RegisterMessagesUnregisterInOrder) {
  auto [ws, client] = Open("?auth=S1&user=U1");
  EXPECT_EQ(client->SessionId, "S1");
  const std::string big(100'000, 'x');
  ASSERT_TRUE(ws.SendText("one"));
  ASSERT_TRUE(ws.SendText("two"));
  ASSERT_TRUE(ws.SendText(big));

  ASSERT_TRUE(client->SendMessage({2, 3}));
  auto frame = ws.Receive();
  ASSERT_TRUE(frame) << frame.error().message;
  EXPECT_EQ(frame->opcode, 1);
  EXPECT_TRUE(frame->fin);  // one frame per message, not fragmented
  EXPECT_EQ(frame->payload, R"({"Cmd":2,"Body":3})");

  ws.Close();
  ASSERT_TRUE(WaitUnregistered(client));
  auto seen = SeenFor(client);
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].kind, "register");
  EXPECT_EQ(seen[1].text, "one");
  EXPECT_EQ(seen[2].text, "two");
  EXPECT_EQ(seen[3].text, big);
  EXPECT_EQ(seen[4].kind, "unregister");
  EXPECT_TRUE(GetSocketClients()->empty());
  EXPECT_EQ(sink_->CountPrefix("error|Read err"), 0u);  // 1001 is a normal leave
}

TEST_F(RealtimeWs, BinaryIsLoggedAndDropped) {
  auto [ws, client] = Open("?auth=S1&user=U1");
  ASSERT_TRUE(ws.SendBinary("\x01\x02"));
  ASSERT_TRUE(ws.SendText("after"));
  ASSERT_TRUE(WaitFor("message"));
  auto seen = SeenFor(client);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].text, "after");
  EXPECT_EQ(sink_->Count("error|websocket message received of type 2"), 1u);
  ws.Close();
  EXPECT_TRUE(WaitUnregistered(client));
}

TEST_F(RealtimeWs, UnauthorizedCloseIsExactAndLaterMessagesAreDiscarded) {
  auto [ws, client] = Open("");
  auto frame = ws.Receive();
  ASSERT_TRUE(frame) << frame.error().message;
  EXPECT_EQ(frame->raw, std::string("\x88\x02\x0f\xa1", 4));
  ASSERT_TRUE(ws.SendText("ignored"));
  ASSERT_TRUE(ws.SendClose(4001));  // the browser answers the close handshake
  ASSERT_TRUE(WaitUnregistered(client));
  auto seen = SeenFor(client);
  ASSERT_EQ(seen.size(), 2u);  // register and unregister, no message
  EXPECT_TRUE(GetSocketClients()->empty());
  // The peer's answer is a peer close like any other.
  EXPECT_EQ(sink_->CountPrefix("error|Read err"), 1u);
  EXPECT_EQ(sink_->Count("error|Read err: websocket: close 4001"), 1u);
  EXPECT_TRUE(ws.WaitForEnd());
}

TEST_F(RealtimeWs, PeerThatNeverAnswersTheCloseIsCutOff) {
  auto [ws, client] = Open("");
  ASSERT_TRUE(ws.Receive());  // the 4001 close
  ASSERT_TRUE(ws.SendText("still talking"));
  EXPECT_TRUE(ws.WaitForEnd(10s));
  ASSERT_TRUE(WaitUnregistered(client));
  EXPECT_EQ(SeenFor(client).size(), 2u);
}

TEST_F(RealtimeWs, SessionClosedFollowsPendingTextAndEndsSending) {
  auto [ws, client] = Open("?auth=S1&user=U1");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->SendMessage({i, nullptr}));
  CloseAllUserSessionConnections("S1");
  EXPECT_TRUE(client->Closed());
  // Nothing goes out after the close frame; refused writes are logged as failed, once per
  // connection.
  EXPECT_FALSE(client->SendMessage({9, nullptr}));
  EXPECT_FALSE(client->SendSessionClosedMessage());
  EXPECT_FALSE(client->SendMessage({10, nullptr}));
  EXPECT_EQ(sink_->Count("error|Failed to write ws message, err: ws connection is closing"), 1u);

  for (int i = 0; i < 3; ++i) {
    auto frame = ws.Receive();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload, "{\"Cmd\":" + std::to_string(i) + ",\"Body\":null}");
  }
  auto close = ws.Receive();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->raw, std::string("\x88\x02\x0f\xa2", 4));
  EXPECT_EQ(close->CloseCode(), 4002);

  ASSERT_TRUE(ws.SendText("after close"));
  ASSERT_TRUE(ws.SendClose(4002));
  ASSERT_TRUE(WaitUnregistered(client));
  EXPECT_EQ(SeenFor(client).size(), 2u);
  EXPECT_EQ(sink_->CountPrefix("error|Failed to write"), 1u);  // only the refusal above
  EXPECT_EQ(sink_->Count("error|Read err: websocket: close 4002"), 1u);
}

// A close handshake ends within its bound however the peer behaves: a peer that sends or answers
// a close frame but keeps its TCP connection open is cut off and unregistered. Writes meanwhile
// fail at once (logged), instead of waiting for the write bound and reporting a stalled peer.
TEST_F(RealtimeWs, CloseHandshakeIsBoundedWhenThePeerKeepsTheConnectionOpen) {
  struct Case {
    bool peerStarts;  // else we close (4002) and the peer answers
    std::uint16_t code;
    bool write;  // a write while the peer lingers
  } cases[] = {{true, 1000, false}, {true, 1000, true}, {false, 4002, true}};
  for (const auto& c : cases) {
    sink_->Clear();
    auto [ws, client] = Open("?auth=S1&user=U1");
    if (c.peerStarts) {
      ASSERT_TRUE(ws.SendClose(c.code));
    } else {
      ASSERT_TRUE(client->SendSessionClosedMessage());
    }
    auto frame = ws.Receive();
    ASSERT_TRUE(frame) << c.code;
    EXPECT_EQ(frame->CloseCode(), c.code);
    if (!c.peerStarts) {
      ASSERT_TRUE(ws.SendClose(c.code));
    }
    // Writes are refused from here on: our close is queued, or the server has answered the
    // peer's close (which it does only after taking note of it).
    if (c.write) {
      EXPECT_FALSE(client->SendMessage({1, nullptr})) << c.code;
    }
    const auto sent = std::chrono::steady_clock::now();
    // Kept open by the peer (this client does not even react to the server's FIN until it
    // reads on): the server ends it after the close bound (1 s here).
    EXPECT_TRUE(WaitUnregistered(client, 3s)) << c.code;
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 3s);
    EXPECT_TRUE(ws.WaitForEnd(1s)) << c.code;
    const std::size_t refused = c.write ? 1 : 0;
    EXPECT_EQ(sink_->Count("error|Failed to write ws message, err: ws connection is closing"), refused) << c.code;
    EXPECT_EQ(sink_->CountPrefix("error|Failed to write"), refused) << c.code;
    EXPECT_EQ(sink_->Count("error|Read err: websocket: close " + std::to_string(c.code)), 1u) << c.code;
  }
}

// After our close, a peer that sends one more frame and hangs up without answering has just gone:
// the close frame was written, so no write failed.
TEST_F(RealtimeWs, PeerThatHangsUpAfterOurCloseIsNoWriteFailure) {
  auto [ws, client] = Open("");
  std::weak_ptr<Connection> conn = client->ConnForSend();
  auto close = ws.Receive();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->CloseCode(), 4001);
  ASSERT_TRUE(ws.SendText("one more"));
  { WsClient gone = std::move(ws); }  // closes the socket without a close frame
  ASSERT_TRUE(WaitUnregistered(client));
  ASSERT_TRUE(WaitGone(conn));
  EXPECT_EQ(sink_->CountPrefix("error|"), 0u);
}

TEST_F(RealtimeWs, PeerCloseCodesAndReadErrLog) {
  struct Case {
    std::uint16_t code;  // 0: the network drops, no close frame
    bool logged;
  } cases[] = {{1000, true}, {4000, true}, {1001, false}, {0, false}};
  for (const auto& c : cases) {
    auto before = sink_->CountPrefix("error|Read err: ");
    auto [ws, client] = Open("?auth=S1&user=U1");
    if (c.code != 0) {
      ASSERT_TRUE(ws.SendClose(c.code));
    }
    { WsClient gone = std::move(ws); }  // closes the socket
    ASSERT_TRUE(WaitUnregistered(client)) << c.code;
    EXPECT_EQ(sink_->CountPrefix("error|Read err: ") - before, c.logged ? 1u : 0u) << c.code;
  }
  EXPECT_EQ(sink_->Count("error|Read err: websocket: close 1000"), 1u);
}

TEST_F(RealtimeWs, BothTabsOfASessionGetSessionMessages) {
  auto [tab1, c1] = Open("?auth=S1&user=U1");
  auto [tab2, c2] = Open("?auth=S1&user=U1");
  auto [other, c3] = Open("?auth=S2&user=U2");
  SendMessageOnlyToSessionId("S1", {25, nullptr});
  SendMessageOnlyToSessionId("S2", {1, nullptr});
  for (auto* ws : {&tab1, &tab2}) {
    auto frame = ws->Receive();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->payload, R"({"Cmd":25,"Body":null})");
  }
  auto frame = other.Receive();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload, R"({"Cmd":1,"Body":null})");  // S1's message never reached it
  for (auto* ws : {&tab1, &tab2, &other}) ws->Close();
  for (const auto& c : {c1, c2, c3}) EXPECT_TRUE(WaitUnregistered(c));
}

TEST_F(RealtimeWs, FanOutIsOneBatchPerIoThreadAndKeepsEachTabsOrder) {
  auto [tab1, c1] = Open("?auth=S1&user=U1");
  auto [tab2, c2] = Open("?auth=S2&user=U2");
  // Both connections live on the one IO context, so they share its batch queue.
  auto conn1 = c1->ConnForSend();
  auto conn2 = c2->ConnForSend();
  ASSERT_TRUE(conn1 && conn2);
  ASSERT_NE(conn1->Batch(), nullptr);
  EXPECT_EQ(conn1->Batch(), conn2->Batch());

  // Batched broadcasts and single sends interleave without reordering a tab's frames.
  for (int i = 0; i < 50; ++i) {
    BroadcastMessage({i, nullptr});
    ASSERT_TRUE(c1->SendMessage({1000 + i, nullptr}));
  }
  for (int i = 0; i < 50; ++i) {
    auto broadcast = tab1.Receive();
    auto single = tab1.Receive();
    ASSERT_TRUE(broadcast && single);
    EXPECT_EQ(broadcast->payload, fmt::format(R"({{"Cmd":{},"Body":null}})", i));
    EXPECT_EQ(single->payload, fmt::format(R"({{"Cmd":{},"Body":null}})", 1000 + i));
    auto other = tab2.Receive();
    ASSERT_TRUE(other);
    EXPECT_EQ(other->payload, fmt::format(R"({{"Cmd":{},"Body":null}})", i));
  }
  // A close queued after a broadcast still follows it.
  BroadcastMessage({7, nullptr});
  ASSERT_TRUE(c1->SendSessionClosedMessage());
  auto last = tab1.Receive();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->payload, R"({"Cmd":7,"Body":null})");
  auto close = tab1.Receive();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->CloseCode(), 4002);
  ASSERT_TRUE(tab1.SendClose(4002));
  tab2.Close();
  EXPECT_TRUE(WaitUnregistered(c1));
  EXPECT_TRUE(WaitUnregistered(c2));
}

TEST_F(RealtimeWs, PeerThatStopsReadingIsDroppedWithoutSlowingOthers) {
  WsClientOptions tiny;
  tiny.receiveBufferBytes = 4096;
  auto [slow, slowClient] = Open("?auth=S1&user=U1", tiny);
  auto [fast, fastClient] = Open("?auth=S2&user=U2");
  const auto slowConn = slowClient->ConnForSend();  // kept alive to be written to after its end

  const SendSocketMessage message{4, std::string(2000, 'm')};
  const int batches = 40, perBatch = 100;  // 8 MB in all, more than any socket buffer holds
  auto slowestSend = 0ms;
  for (int b = 0; b < batches; ++b) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < perBatch; ++i) BroadcastMessage(message);
    slowestSend = std::max(slowestSend, std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - start));
    for (int i = 0; i < perBatch; ++i) {
      auto frame = fast.Receive(5s);
      ASSERT_TRUE(frame) << "batch " << b << " message " << i << ": " << frame.error().message;
      ASSERT_EQ(frame->payload.size(), 2000u + 19);
    }
  }
  EXPECT_LT(slowestSend, 2000ms);  // queuing never waits for a peer
  ASSERT_TRUE(WaitUnregistered(slowClient, 15s));
  // The failure is logged once, and so are the writes refused after it (once per connection).
  EXPECT_FALSE(slowClient->SendMessage(message));
  const std::string refused = "error|Failed to write ws message, err: ws connection is closed";
  EXPECT_EQ(sink_->Count(refused), 1u);
  EXPECT_EQ(sink_->CountPrefix("error|Failed to write ws message, err: ") - sink_->Count(refused), 1u);
  ASSERT_TRUE(fastClient->SendMessage({1, nullptr}));
  EXPECT_TRUE(fast.Receive());
  fast.Close();
  EXPECT_TRUE(WaitUnregistered(fastClient));
}

// The fan-out backlog the hub waits on counts the frames queued for each tab (at most
// kFanoutBacklogPerConnection of them) and nothing once they are written or dropped: a share
// that leaked would make the hub wait on every event.
TEST_F(RealtimeWs, FanoutBacklogCountsQueuedFramesAndReturnsToZero) {
  WsClientOptions tiny;
  tiny.receiveBufferBytes = 4096;
  auto [slow, slowClient] = Open("?auth=S1&user=U1", tiny);
  auto [fast, fastClient] = Open("?auth=S2&user=U2");
  EXPECT_EQ(FanoutBacklog(), 0u);

  // Batches of 100 frames of 2 KB, the fast tab reading each, until the slow tab's socket is
  // full and frames wait in its queue (each batch is less than its queue cap).
  const SendSocketMessage message{4, std::string(2000, 'm')};
  auto settledBacklog = [] {
    // A write the fast tab has already read may still be counted until its handler has run.
    std::size_t last = FanoutBacklog();
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(10ms);
      const std::size_t now = FanoutBacklog();
      if (now == last) break;
      last = now;
    }
    return last;
  };
  std::size_t backlog = 0;
  for (int b = 0; b < 200 && backlog == 0; ++b) {
    for (int i = 0; i < 100; ++i) BroadcastMessage(message);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(fast.Receive(5s));
    backlog = settledBacklog();
  }
  // Only the slow tab's queue is left, and it counts at most its share.
  EXPECT_GT(backlog, 0u);
  EXPECT_LE(backlog, kFanoutBacklogPerConnection);
  WaitForFanoutBacklog();  // far below the limit: returns at once

  // The slow tab goes (its write time limit) with frames still queued: its share goes with it.
  const std::weak_ptr<Connection> slowConn = slowClient->ConnForSend();
  ASSERT_TRUE(WaitUnregistered(slowClient, 15s));
  slowClient.reset();
  ASSERT_TRUE(WaitGone(slowConn));
  EXPECT_EQ(FanoutBacklog(), 0u);
  fast.Close();
  EXPECT_TRUE(WaitUnregistered(fastClient));
}

TEST_F(RealtimeWs, BusyHubBlocksNoIoThread) {
  std::promise<void> release;
  auto released = release.get_future().share();
  onMessage = [released](const MessageEvent& m) {
    if (m.Msg == "block") released.wait();
  };
  auto [x, xClient] = Open("?auth=S1&user=U1");
  auto [y, yClient] = Open("?auth=S2&user=U2");
  ASSERT_TRUE(x.SendText("block"));
  ASSERT_TRUE(WaitFor("message"));  // the hub now sits in the command

  // While the hub is busy the IO thread still writes, reads and accepts.
  ASSERT_TRUE(yClient->SendMessage({5, nullptr}));
  auto frame = y.Receive(2s);
  ASSERT_TRUE(frame);
  ASSERT_TRUE(y.SendText("queued"));
  // A new connection completes its handshake; its registration waits for the hub.
  auto z = WsClient::Connect("127.0.0.1", port_, "/ws?auth=S3&user=U3");
  ASSERT_TRUE(z) << z.error().message;
  ASSERT_TRUE(x.SendText("waits its turn"));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(WaitFor("message", 2, 100ms));  // nothing passes the busy hub

  release.set_value();
  ASSERT_TRUE(WaitFor("message", 3));
  auto zClient = WaitFor("register", 3);
  ASSERT_TRUE(zClient);
  EXPECT_EQ(zClient->SessionId, "S3");
  z->Close();
  EXPECT_TRUE(WaitUnregistered(zClient));
  EXPECT_EQ(SeenFor(yClient).back().text, "queued");
  EXPECT_EQ(SeenFor(xClient).back().text, "waits its turn");
  x.Close();
  y.Close();
  EXPECT_TRUE(WaitUnregistered(xClient));
  EXPECT_TRUE(WaitUnregistered(yClient));
}

}  // namespace
