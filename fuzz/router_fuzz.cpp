// Route matching. Input: pattern, '\n', path for MatchPattern; the same path (and a method
// picked by the first byte) also goes through a router shaped like the /v1 table.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "http/router.hpp"

namespace {

http::Router MakeRouter() {
  http::Router r;
  auto ok = [](http::Request&) { return http::Response::Text(200, "route"); };
  r.Post("/v1/user/auth/login", ok);
  r.Get("/v1/user/", ok);
  r.Get("/v1/grouptasks/:category/:groupId", ok);
  r.Delete("/v1/users/:idForDeletion", ok);
  r.Get("/v1/equipment/:stockItemId/documentation/:documentationId", ok);
  r.Post("/v1/:a/:b/:c", ok);
  r.AddPrefix("/ws", [](http::Request&) { return http::Response::Status(426); });
  // A folder that does not exist: the static mount never serves and never throws.
  r.MountStatic("/", "/nonexistent-dashboard-fuzz-folder/");
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const http::Router router = MakeRouter();
  auto [pattern, path] = fuzz::SplitFirstLine(fuzz::AsText(data, size));

  http::Request request;
  bool matched = http::MatchPattern(pattern, path, &request);
  FUZZ_CHECK(matched == http::MatchPattern(pattern, path, nullptr));
  if (!matched) FUZZ_CHECK(request.params.empty());
  for (const auto& [name, value] : request.params) {
    FUZZ_CHECK(!value.empty());
    FUZZ_CHECK(value.find('/') == std::string::npos);
    FUZZ_CHECK(pattern.find(":" + name) != std::string_view::npos);
  }

  static constexpr const char* kMethods[] = {"GET", "HEAD", "POST", "DELETE", "PUT", "OPTIONS"};
  http::Request routed;
  routed.method = size > 0 ? kMethods[data[0] % 6] : "GET";
  routed.path = std::string(path);
  routed.target = routed.path;
  http::Response response = router.Handle(routed);
  FUZZ_CHECK(response.status == 200 || response.status == 404 || response.status == 405 ||
             response.status == 426);
  return 0;
}
