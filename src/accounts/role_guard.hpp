#pragma once
// What the role and user commands need to keep roles from being used to climb: the sender's role
// and the target role as stored (never as the message names them), and the one way a refusal is
// answered and audited. Only holders of the master role give, change, move or delete the master
// role, change the permissions of their own role or give themselves another role; other editors
// grant only permissions their own role holds.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "realtime/commands.hpp"
#include "store/records.hpp"
#include "util/result.hpp"

namespace accounts {

// Reasons of the refusals, the end of their audit lines.
inline constexpr std::string_view kReasonMasterRoleChange = "only a holder of the master role changes the master role";
inline constexpr std::string_view kReasonMasterRoleMove = "only a holder of the master role moves the master role";
inline constexpr std::string_view kReasonMasterRoleDelete = "only a holder of the master role deletes the master role";
inline constexpr std::string_view kReasonMasterRoleGive = "only a holder of the master role gives the master role";
inline constexpr std::string_view kReasonOwnRolePermissions =
    "only a holder of the master role changes the permissions of his own role";
inline constexpr std::string_view kReasonOwnRole = "only a holder of the master role gives himself another role";
// Followed by the names as a JSON list.
inline constexpr std::string_view kReasonGrantNotHeld = "his own role lacks the permissions ";

// The sender's role as stored. A user or role that is not stored holds nothing and is no master.
struct ActingRole {
  std::string RoleId;                    // the user's stored role id; empty when the user is gone
  bool Master = false;                   // that role is stored with Master = true
  std::vector<std::string> Permissions;  // the role's permission rows, byte for byte
};

// Fails only when a read fails: a refusal must rest on what is stored, not on a failed read.
util::Result<ActingRole> ReadActingRole(const std::string& userId);
// ReadActingRole with a failed read logged ("Failed to read the role of user ..."): nothing then.
std::optional<ActingRole> ActingRoleOf(const std::string& userId);

// The stored role with this id; nothing when none is stored (or the id is empty).
util::Result<std::optional<store::Role>> FindStoredRole(const std::string& roleId);

// The stored user's id; nothing when none is stored (or the id is empty).
util::Result<std::optional<std::string>> FindStoredUserId(const std::string& userId);

// Answers command 25 to the sender's session and writes the audit line
// "User <sender> was refused permission to <action>: <reason>". Nothing else happens.
void RefuseCommand(const realtime::CommandContext& ctx, std::string_view action, std::string_view reason);

// The names of `wanted` that `held` lacks, in the order of `wanted` (byte-exact comparison).
std::vector<std::string> MissingPermissions(const std::vector<std::string>& held,
                                            const std::vector<std::string>& wanted);

}  // namespace accounts
