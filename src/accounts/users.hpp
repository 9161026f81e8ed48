#pragma once
// User administration and the own profile, all run as hub commands: profile changes (6), role
// assignment (11), creation (12), deletion (13) and deactivation (14). The hub checks the
// sender's permission and the Body types it knows before it calls these.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "realtime/commands.hpp"

namespace accounts {

// User names are 2 to 20 bytes.
inline constexpr std::size_t kUsernameMin = 2;
inline constexpr std::size_t kUsernameMax = 20;

// Result values of command 18.
inline constexpr int kProfileResultUsernameTaken = 0;
inline constexpr int kProfileResultEmailTaken = 1;
inline constexpr int kProfileResultPasswordRefused = 2;
// Result values of command 26.
inline constexpr int kCreateResultUsernameTaken = 0;
inline constexpr int kCreateResultEmailTaken = 1;

// min <= byte length <= max.
bool isValueLenValid(std::string_view value, std::size_t min, std::size_t max);
// No user has this name / address (the database's comparison). A failed read counts as taken.
bool isUsernameAvailable(const std::string& username);
bool isEmailAvailable(const std::string& email);

// Command 6 on the sender's own account; `changes` holds "username", "email", "oldPassword"
// and "newPassword" (Base64). A stored new password ends every session of the user (close 4002)
// instead of answering; a password change that cannot be stored answers Result 2 and stores
// nothing.
void UpdateUserProfile(const realtime::CommandContext& ctx, const nlohmann::json& changes);
// Command 11. Neither the user nor the role needs to exist. A sender without the master role is
// refused (command 25, audit line) the master role and any role for himself.
void UpdateUserRole(const realtime::CommandContext& ctx, const std::string& userId, const std::string& roleId);
// Command 12 with {"Username", "Email", "Password" (Base64), "RoleId"}. Only a holder of the
// master role creates a user with the master role; others are refused (command 25, audit line).
void AllUsersCreateNewUser(const realtime::CommandContext& ctx, const nlohmann::json& body);
// Command 13: avatar file, user row, sessions, scanner, open connections.
void AllUsersDeleteUser(const realtime::CommandContext& ctx, const std::string& userId);
// Command 14. Deactivating ends every session of the user.
void AllUsersUserDeactivation(const realtime::CommandContext& ctx, const std::string& userId, bool deactivation);

}  // namespace accounts
