/*
 * Exercises the tables of received and sent commands and the functions that work from them.
 * Lookups by number are compared by address with the table rows, so the rows themselves are the
 * shared data behind each check. Bodies are built from a row's key list and then damaged one key
 * at a time, to see which key CheckBodyTypes names. The remaining tests cover narrowing a number
 * to a byte, deriving a permission from a row and a body, and storing one handler per command
 * number.
 */
#include <cmath>
#include <limits>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "realtime/commands.hpp"

namespace {

using nlohmann::json;
using namespace realtime;

// A value of the key's type, and one of another type.
json ValidValue(BodyType type) {
  // Number gets a fraction and Any gets an array, so a check that accepted only whole numbers or
  // only scalars would fail on a valid body.
  switch (type) {
    case BodyType::String:
      return "s";
    case BodyType::Number:
      return 3.7;
    case BodyType::StepNumber:
      return 2;
    case BodyType::Boolean:
      return true;
    case BodyType::Object:
      return json::object();
    case BodyType::Any:
      return json::array({1});
  }
  // Reached only for a value outside the listed enumerators; it gives the function a result on
  // that path too.
  return nullptr;
}

// The wrong values look like right ones: "1" for a number, "true" for a boolean, an array for an
// object. A check that converted instead of comparing types would let them through.
json WrongValue(BodyType type) {
  switch (type) {
    case BodyType::String:
      return 1;
    case BodyType::Number:
    case BodyType::StepNumber:
      return "1";
    case BodyType::Boolean:
      return "true";
    case BodyType::Object:
      return json::array();
    case BodyType::Any:
      // No JSON type is wrong for Any, so it falls through to null, which a required key must
      // refuse whatever its type.
      break;
  }
  return nullptr;
}

// Optional keys are filled in as well, so a test can start from a complete body and take away or
// change exactly one key.
json ValidBody(const CommandSpec& spec) {
  json body = json::object();
  for (const BodyKey& key : spec.Keys) body[std::string(key.Name)] = ValidValue(key.Type);
  return body;
}

TEST(RealtimeCommands, TableCoversOneToThirtyExceptSeventeen) {
  std::vector<int> numbers;
  std::set<std::string_view> names;
  for (const CommandSpec& spec : ReceivedCommands()) {
    numbers.push_back(spec.Cmd);
    // insert() reports false in second when the name is already there, which exposes a name used
    // by two commands.
    EXPECT_TRUE(names.insert(spec.Name).second) << spec.Name;
    // Comparing addresses shows that the lookup hands out the table's own row and not an equal
    // copy.
    EXPECT_EQ(FindReceivedCommand(spec.Cmd), &spec);
    // A permission that depends on a category carries the placeholder XY in its name, and the
    // category comes from the body. Such a command must therefore list "category" among its keys.
    if (spec.Permission.Kind == PermissionKind::Category) {
      EXPECT_NE(spec.Permission.Name.find(".XY."), std::string_view::npos) << spec.Cmd;
      bool reads_category = false;
      for (const BodyKey& key : spec.Keys) reads_category |= key.Name == "category";
      EXPECT_TRUE(reads_category) << spec.Cmd;
    }
  }
  std::vector<int> want;
  for (int i = 1; i <= kMaxReceivedCmd; ++i) {
    if (i != 17) want.push_back(i);
  }
  // Comparing whole vectors checks the order too: a missing, doubled or swapped row fails, not
  // just a wrong count.
  EXPECT_EQ(numbers, want);
  // 17 is the gap inside the range; the others lie below or above it.
  for (int unknown : {0, 17, -1, 31, 1000}) EXPECT_EQ(FindReceivedCommand(unknown), nullptr);
}

TEST(RealtimeCommands, EveryRequiredKeyMissingOrMistypedFails) {
  for (const CommandSpec& spec : ReceivedCommands()) {
    // Stays const and is copied for each variant, so only the key under test can be the one
    // reported.
    const json valid = ValidBody(spec);
    EXPECT_EQ(CheckBodyTypes(spec, valid), std::nullopt) << spec.Cmd;
    for (const BodyKey& key : spec.Keys) {
      const std::string name(key.Name);
      json missing = valid;
      missing.erase(name);
      json wrong = valid;
      wrong[name] = WrongValue(key.Type);
      // Null counts as missing: an optional key may be null, a required one is reported.
      json null_value = valid;
      null_value[name] = nullptr;
      if (key.MayBeMissing) {
        EXPECT_EQ(CheckBodyTypes(spec, missing), std::nullopt) << spec.Cmd << " " << name;
        EXPECT_EQ(CheckBodyTypes(spec, null_value), std::nullopt) << spec.Cmd << " " << name;
      } else {
        // The result is the name of the offending key, and an empty optional means the body
        // passed.
        EXPECT_EQ(CheckBodyTypes(spec, missing), name) << spec.Cmd;
        EXPECT_EQ(CheckBodyTypes(spec, wrong), name) << spec.Cmd;
        EXPECT_EQ(CheckBodyTypes(spec, null_value), name) << spec.Cmd;
      }
    }
  }
}

TEST(RealtimeCommands, KeyChecksOfNamedCommands) {
  const CommandSpec& start = *FindReceivedCommand(1);
  json body = ValidBody(start);
  // 3.7 passes although it is no whole number, while 256 and -1 are refused: the value has to fit
  // a byte once its fraction is cut off.
  body["numberOfSteps"] = 3.7;
  EXPECT_EQ(CheckBodyTypes(start, body), std::nullopt);
  body["numberOfSteps"] = 256;
  EXPECT_EQ(CheckBodyTypes(start, body), "numberOfSteps");
  body["numberOfSteps"] = -1;
  EXPECT_EQ(CheckBodyTypes(start, body), "numberOfSteps");

  // Command 2 with the step as a string has no effect.
  const CommandSpec& retry = *FindReceivedCommand(2);
  body = ValidBody(retry);
  body["step"] = "1";
  EXPECT_EQ(CheckBodyTypes(retry, body), "step");

  // Keys are matched exactly inside Body.
  const CommandSpec& deactivate = *FindReceivedCommand(14);
  // "userId" differs from "UserId" only in case and still counts as missing. In the next check 0
  // does not stand in for false.
  EXPECT_EQ(CheckBodyTypes(deactivate, json{{"userId", "u"}, {"Deactivation", false}}), "UserId");
  EXPECT_EQ(CheckBodyTypes(deactivate, json{{"UserId", "u"}, {"Deactivation", 0}}),
            "Deactivation");

  // Commands that read no key accept any object, and nothing else.
  const CommandSpec& notifications = *FindReceivedCommand(24);
  EXPECT_EQ(CheckBodyTypes(notifications, json::object()), std::nullopt);
  // When the body is not an object there is no key to blame, so the result is "Body".
  EXPECT_EQ(CheckBodyTypes(notifications, json::array()), "Body");
  const CommandSpec& update_role = *FindReceivedCommand(8);
  // A command that passes its whole body on lists no keys to check, so an unknown key such as
  // "anything" is accepted.
  EXPECT_TRUE(update_role.PassesWholeBody);
  EXPECT_EQ(CheckBodyTypes(update_role, json{{"anything", 1}}), std::nullopt);
}

TEST(RealtimeCommands, TruncateToUint8) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The fraction is cut off before the range counts: -0.5 becomes 0 and 255.9 becomes 255, while
  // -1 and 256 are already outside. NaN and the infinities give no value.
  const std::vector<std::pair<double, std::optional<std::uint8_t>>> cases = {
      {0, 0},          {3.7, 3},          {255, 255},          {255.9, 255},
      {-0.5, 0},       {-1, std::nullopt}, {256, std::nullopt}, {1e300, std::nullopt},
      {nan, std::nullopt}, {inf, std::nullopt}, {-inf, std::nullopt},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(TruncateToUint8(value), want) << value;

  // nlohmann::json stores signed and unsigned integers as different kinds, so both need a case.
  // Keeping only the low byte would turn 300 into 44 and the largest 64-bit value into 255; both
  // must give no value instead.
  EXPECT_EQ(TruncateToUint8(json(7)), 7);
  EXPECT_EQ(TruncateToUint8(json(7u)), 7);
  EXPECT_EQ(TruncateToUint8(json(300u)), std::nullopt);
  EXPECT_EQ(TruncateToUint8(json(-3)), std::nullopt);
  EXPECT_EQ(TruncateToUint8(json(std::numeric_limits<std::uint64_t>::max())), std::nullopt);
  EXPECT_EQ(TruncateToUint8(json("3")), std::nullopt);
  EXPECT_EQ(TruncateToUint8(json(nullptr)), std::nullopt);
}

TEST(RealtimeCommands, PermissionFor) {
  // The name keeps its XY placeholder and the category is returned beside it, spelled as in the
  // body.
  auto reload = PermissionFor(*FindReceivedCommand(4), json{{"category", "Print"}});
  ASSERT_TRUE(reload.has_value());
  EXPECT_EQ(reload->Name, "group_tasks.overview.XY.reload_group_config");
  EXPECT_EQ(reload->Category, "Print");

  // This permission does not depend on a category, so an empty body is enough and Category stays
  // empty.
  auto add = PermissionFor(*FindReceivedCommand(27), json::object());
  ASSERT_TRUE(add.has_value());
  EXPECT_EQ(add->Name, "admin_area.manage.add_log_manager_server_connection");
  EXPECT_EQ(add->Category, std::nullopt);

  EXPECT_EQ(PermissionFor(*FindReceivedCommand(24), json::object()), std::nullopt);
  EXPECT_EQ(PermissionText(FindReceivedCommand(19)->Permission), "none");
  // Retrying, continuing and typing into a step need what starting a group task needs.
  for (int cmd : {1, 2, 3, 5}) {
    EXPECT_EQ(PermissionText(FindReceivedCommand(cmd)->Permission), "group_tasks.overview.XY.new_task for category")
        << cmd;
  }
  EXPECT_EQ(PermissionText(FindReceivedCommand(21)->Permission),
            "group_tasks.overview.XY.install_python_packages for category");
}

TEST(RealtimeCommands, HandlersAreWiredOncePerCommand) {
  CommandHandlers handlers;
  EXPECT_EQ(handlers.Unwired().size(), ReceivedCommands().size());
  EXPECT_EQ(handlers.Find(24), nullptr);

  int called = 0;
  // Storing the command number from the context shows that the handler ran and was given the right
  // message.
  ASSERT_TRUE(handlers.SetHandler(ReceivedCmd::DeleteAllNotifications,
                                  [&](CommandContext& ctx) { called = ctx.Message.Cmd; }));
  // A handler is refused for the gap at 17, for numbers outside the table on either side, and, for
  // a valid command, when the handler itself is empty.
  EXPECT_FALSE(handlers.SetHandler(17, [](CommandContext&) {}));
  EXPECT_FALSE(handlers.SetHandler(0, [](CommandContext&) {}));
  EXPECT_FALSE(handlers.SetHandler(31, [](CommandContext&) {}));
  EXPECT_FALSE(handlers.SetHandler(-5, [](CommandContext&) {}));
  EXPECT_FALSE(handlers.SetHandler(1, CommandHandler{}));

  const CommandHandler* handler = handlers.Find(24);
  ASSERT_NE(handler, nullptr);
  ReceivedMessage message{24, json::object()};
  // The null first member does no harm here, because the handler above reads nothing but Message.
  CommandContext ctx{nullptr, "user", "session", message, *FindReceivedCommand(24)};
  (*handler)(ctx);
  EXPECT_EQ(called, 24);
  EXPECT_EQ(handlers.Find(17), nullptr);
  EXPECT_EQ(handlers.Find(1000), nullptr);
  // Exactly one fewer than at the start, so the refused calls changed nothing.
  EXPECT_EQ(handlers.Unwired().size(), ReceivedCommands().size() - 1);

  for (const CommandSpec& spec : ReceivedCommands()) {
    // Command 24 already has a handler and is set again here, so setting a command twice must
    // succeed.
    ASSERT_TRUE(handlers.SetHandler(spec.Cmd, [](CommandContext&) {}));
  }
  EXPECT_TRUE(handlers.Unwired().empty());
}

TEST(RealtimeCommands, SentTable) {
  std::vector<int> numbers;
  for (const SentCommandSpec& spec : SentCommands()) {
    numbers.push_back(spec.Cmd);
    EXPECT_FALSE(spec.Meaning.empty());
    EXPECT_FALSE(spec.Body.empty());
    EXPECT_FALSE(spec.Audience.empty());
    // Together with the sort check below this rules out duplicates: two rows with one number would
    // sort fine, but the lookup can return the address of only one of them.
    EXPECT_EQ(FindSentCommand(spec.Cmd), &spec);
  }
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
  // Adding or removing a sent command means changing this count. 46 equals 53 minus the seven
  // numbers listed below as never sent.
  EXPECT_EQ(numbers.size(), 46u);
  EXPECT_EQ(FindSentCommand(48)->Name, "database_unavailable");
  EXPECT_EQ(FindSentCommand(49)->Name, "python_packages_install_output");
  EXPECT_EQ(FindSentCommand(50)->Name, "step_attempt_changed");
  EXPECT_EQ(FindSentCommand(51)->Name, "schedule_changed");
  EXPECT_EQ(FindSentCommand(52)->Name, "schedule_deleted");
  EXPECT_EQ(FindSentCommand(53)->Name, "cluster_state");
  for (int never : {1, 11, 12, 14, 15, 29, 40}) EXPECT_EQ(FindSentCommand(never), nullptr);
  EXPECT_EQ(FindSentCommand(static_cast<int>(SentCmd::NoPermissions))->Name, "no_permissions");
  EXPECT_EQ(static_cast<int>(SentCmd::LogManagerConnectionRemoved), 46);
}

}  // namespace
