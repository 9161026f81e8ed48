#pragma once
// Signing in and out: POST /v1/user/auth/login, DELETE /v1/user/auth/logout and
// DELETE /v1/user/session/:idForDeletion.
#include <string>
#include <string_view>
#include <tuple>

#include "http/binding.hpp"
#include "http/message.hpp"

namespace api {

struct UserLoginRequest {
  std::string Username;
  std::string Password;  // standard Base64 with padding

  static constexpr std::string_view kName = "UserLoginRequest";
  static constexpr auto kFields = std::make_tuple(http::Field("Username", &UserLoginRequest::Username),
                                                  http::Field("Password", &UserLoginRequest::Password));
};

struct UserLoginResponse {
  std::string Session;
};

struct UserSignOutSessionRequest {
  std::string IdForDeletion;

  static constexpr std::string_view kName = "UserSignOutSessionRequest";
  static constexpr auto kFields =
      std::make_tuple(http::Field("IdForDeletion", &UserSignOutSessionRequest::IdForDeletion));
};

// 200 {"Session": token}; 400 for any bad input, unknown user or wrong password, 401 for a
// deactivated user with the right password, 500 when no session could be made or stored.
http::Response UserLogin(http::Request& c);
// Ends the session of the request's "X-Authorization"; 201 "Created", 500 when the session row
// could not be deleted.
http::Response UserLogout(http::Request& c);
// Ends one of the acting user's sessions by its public handle; {"status":"ok"} whether or not
// one was found, 500 when the one found could not be deleted.
http::Response SignOutSession(http::Request& c);

}  // namespace api
