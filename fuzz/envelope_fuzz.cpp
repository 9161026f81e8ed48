// The /ws envelope and the debug text form of decoded messages.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_support.hpp"
#include "realtime/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  auto message = realtime::DecodeReceivedMessage(text);
  if (message) {
    FUZZ_CHECK(message->Body.is_object());
    // Re-encoding must succeed: invalid UTF-8 was repaired while decoding.
    (void)message->Body.dump();
    auto line = realtime::FormatReceivedForDebug(*message);
    FUZZ_CHECK(line.starts_with("{"));
    (void)realtime::FormatGoValue(message->Body);
  }
  if (size >= sizeof(double)) {
    double d;
    std::memcpy(&d, data, sizeof d);
    (void)realtime::FormatGoFloat(d);
  }
  return 0;
}
