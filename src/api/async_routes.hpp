#pragma once
// Coroutine forms of routes (http/async_route.hpp), for the routes called most whose work is
// statements only: they run on the connection's IO thread with store::async.
#include "http/router.hpp"

namespace api {

// Attaches them to the routes SetupRoutes registered.
void AttachAsyncRoutes(http::Router& app);

}  // namespace api
