// The reply reader of pipelined reads (store/wire): whatever bytes a server sends back, packets
// are cut out of the stream, the answers to a prepare and the executes after it are read or
// refused as malformed, and every decoded row has exactly one cell per column.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "store/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // First byte: protocol options; the rest: the bytes on the connection.
  const bool eofDeprecated = (data[0] & 1) != 0;
  const bool chunked = (data[0] & 2) != 0;  // arrives in small pieces
  std::string_view stream = fuzz::AsText(data + 1, size - 1);

  store::wire::PacketReader reader;
  store::wire::Shape shape;
  store::wire::Reply reply;
  bool preparing = true;
  int replies = 0;
  auto feed = [&](std::string_view packet) {
    using store::wire::Fed;
    Fed fed = preparing ? store::wire::FeedPrepare(reply, shape, packet, eofDeprecated)
                        : store::wire::FeedExecute(reply, shape, packet, eofDeprecated);
    if (fed == Fed::kMalformed) return false;
    if (fed == Fed::kComplete) {
      if (!reply.failure && !reply.undecodable) {
        for (const auto& row : reply.rows.rows) FUZZ_CHECK(row.size() == reply.rows.columns.size());
      }
      if (preparing) {
        FUZZ_CHECK(reply.failure || reply.left == 0);
      }
      preparing = false;
      reply = {};
      ++replies;
    }
    return true;
  };
  std::size_t at = 0;
  while (at < stream.size()) {
    std::size_t n = chunked ? std::min<std::size_t>(7, stream.size() - at) : stream.size() - at;
    reader.Append(stream.data() + at, n);
    at += n;
    while (auto packet = reader.Next()) {
      if (!feed(*packet)) return 0;
    }
  }
  // The commands we send are framed so that the reader cuts them out again whole.
  std::string out;
  store::wire::AppendCommand(out, store::wire::PrepareCommand(stream.substr(0, 64)));
  store::wire::PacketReader again;
  again.Append(out.data(), out.size());
  auto packet = again.Next();
  FUZZ_CHECK(packet && packet->size() == 1 + std::min<std::size_t>(64, stream.size()));
  return replies >= 0 ? 0 : 1;
}
