#pragma once
// A route's coroutine form, run on the connection's IO thread instead of the worker pool, for
// handlers whose blocking work is only statements (see store/async.hpp). It returns nullopt
// before doing anything when the request needs the route's usual handler (e.g. a way of
// signing in that it does not cover); the server then runs the usual pipeline.
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"

namespace http {

struct AsyncRoute {
  std::function<boost::asio::awaitable<std::optional<Response>>(Request&)> handler;
};

}  // namespace http
