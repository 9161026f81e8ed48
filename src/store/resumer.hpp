#pragma once
// Resuming a coroutine that waits for something another piece of code completes (a statement's
// answer, a batch's update): the completion handler of its co_await, kept type-erased and posted
// through its own executor when the wait is over (no timer, no system call on the same thread).
//
//   co_await net::async_initiate<decltype(net::use_awaitable), void()>(
//       [&](auto handler) { waiting = store::async::MakeResumer(std::move(handler)); }, net::use_awaitable);
//   ...
//   waiting->Resume();  // from any thread
#include <memory>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>

namespace store::async {

struct Resumer {
  virtual ~Resumer() = default;
  // Once; the coroutine goes on on its own executor.
  virtual void Resume() = 0;
};

template <class Handler>
struct ResumerFor final : Resumer {
  explicit ResumerFor(Handler h) : handler(std::move(h)) {}
  void Resume() override {
    auto ex = boost::asio::get_associated_executor(handler);
    boost::asio::post(ex, std::move(handler));
  }
  Handler handler;
};

template <class Handler>
std::unique_ptr<Resumer> MakeResumer(Handler handler) {
  return std::make_unique<ResumerFor<Handler>>(std::move(handler));
}

}  // namespace store::async
