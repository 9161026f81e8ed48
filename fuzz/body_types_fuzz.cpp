// Body type checks of every received command on decoded messages.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "realtime/commands.hpp"
#include "realtime/envelope.hpp"

// Each decoded Body is tested against the whole command table, not just the command its Cmd names,
// so one input reaches the type checks of all specs.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = realtime::DecodeReceivedMessage(fuzz::AsText(data, size));
  if (!message) return 0;
  // Null means Cmd names no received command, which is allowed; a spec that is found must carry
  // the Cmd it was looked up by.
  const realtime::CommandSpec* own = realtime::FindReceivedCommand(message->Cmd);
  if (own != nullptr) FUZZ_CHECK(own->Cmd == message->Cmd);

  for (const realtime::CommandSpec& spec : realtime::ReceivedCommands()) {
    auto failed = realtime::CheckBodyTypes(spec, message->Body);
    // A truthy result means the check failed, so only Bodies that passed go on.
    if (failed) continue;
    // A passing Body has every required key with a usable value.
    for (const realtime::BodyKey& key : spec.Keys) {
      // An optional key may be absent even from a passing Body, so nothing is demanded of it.
      if (key.MayBeMissing) continue;
      auto it = message->Body.find(key.Name);
      FUZZ_CHECK(it != message->Body.end());
      if (key.Type == realtime::BodyType::StepNumber) FUZZ_CHECK(realtime::TruncateToUint8(*it).has_value());
      if (key.Type == realtime::BodyType::String) FUZZ_CHECK(it->is_string());
    }
    // Called only with a Body that passed this spec. A Category permission must then name its
    // category; for other kinds the result is not checked.
    auto permission = realtime::PermissionFor(spec, message->Body);
    if (spec.Permission.Kind == realtime::PermissionKind::Category) {
      FUZZ_CHECK(permission && permission->Category.has_value());
    }
  }
  return 0;
}
