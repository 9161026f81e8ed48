#include "grouptasks/step_control_commands.hpp"

#include <string>

#include <spdlog/spdlog.h>

#include "cluster/cluster.hpp"
#include "grouptasks/running_steps.hpp"
#include "realtime/message.hpp"
#include "realtime/socket_client.hpp"

namespace grouptasks {
namespace {

using realtime::CommandContext;
using realtime::ReceivedCmd;

// A missing key becomes an empty string, which the handlers pass on as it is.
std::string str(const nlohmann::json& body, const char* key) { return realtime::BodyString(body, key).value_or(""); }

void cancelStep(CommandContext& ctx) {
  const auto& body = ctx.Message.Body;
  std::string groupTaskId = str(body, "groupTaskId");
  if (CancelRunningStep(groupTaskId, str(body, "category"), ctx.UserId) == CancelResult::NothingRunning) {
    spdlog::error("Failed to cancel a step of groupTaskId {}, err: no step of it runs", groupTaskId);
  }
}

// Another process was asked to cancel a step; the process that runs it ends it.
void cancelAnnounced(const cluster::Message& m) {
  auto header = nlohmann::json::parse(m.Header, nullptr, false);
  if (!header.is_object()) return;
  (void)CancelRunningStepHere(header.value("groupTaskId", std::string()), header.value("category", std::string()),
                              header.value("userId", std::string()));
}

void getStepOutput(CommandContext& ctx) {
  const auto& body = ctx.Message.Body;
  if (!ctx.Client) return;
  // The callback captures by reference, so it must run before this handler returns.
  SendStepOutputSoFar(str(body, "groupTaskId"), str(body, "category"), [&](nlohmann::ordered_json output) {
    (void)ctx.Client->SendMessage(
        realtime::SendSocketMessage{static_cast<int>(realtime::SentCmd::StepOutput), std::move(output)});
  });
}

}  // namespace

util::Status RegisterStepControlCommands(realtime::CommandHandlers& handlers) {
  cluster::OnMessage(kCancelAnnouncement, cancelAnnounced);
  if (auto set = handlers.SetHandler(ReceivedCmd::CancelStep, cancelStep); !set) return set;
  return handlers.SetHandler(ReceivedCmd::GetStepOutput, getStepOutput);
}

}  // namespace grouptasks
