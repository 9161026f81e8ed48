#pragma once
// The parts of MariaDB's client/server protocol that pipelined reads speak on a connection the
// driver has opened (handshake, login and session setup stay with Connector/C): framing, the
// prepare and execute commands, and the binary result rows. Values and cells follow the rules
// of Connection::Execute, so a pipelined read returns exactly what the driver would.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/value.hpp"
#include "util/result.hpp"

namespace store::wire {

inline constexpr std::size_t kMaxPacket = 0xFFFFFF;  // longer payloads continue in the next packet

// Splits a byte stream into packet payloads; a payload of kMaxPacket bytes or more arrives as
// several packets and is handed out joined.
class PacketReader {
 public:
  // Invalidates the views handed out before.
  void Append(const char* data, std::size_t size);
  // The next whole payload, or nothing until more bytes arrive. The view is valid until the
  // next call.
  std::optional<std::string_view> Next();
  bool Empty() const { return pos_ == buf_.size(); }

 private:
  std::string buf_;
  std::size_t pos_ = 0;
  std::string joined_;
};

// Appends one command (payload starting with the command byte) as packets with sequence 0, 1, ...
void AppendCommand(std::string& out, std::string_view payload);

std::string PrepareCommand(std::string_view sql);
// COM_STMT_EXECUTE with every value bound, typed as Connection::Execute binds it.
std::string ExecuteCommand(std::uint32_t statementId, const Args& args);
std::string CloseCommand(std::uint32_t statementId);

// A result column as the protocol describes it.
struct Column {
  std::string name;
  std::uint8_t type = 0;
  std::uint16_t flags = 0;
};
// Reads a column definition packet; nothing when it is malformed.
std::optional<Column> ParseColumn(std::string_view packet);
// True when rows of this column can be decoded here exactly as the driver converts them to text
// or a time (strings, integers, dates and date-times); floating point and TIME columns are not.
bool Decodable(const Column& c);

// An error packet (first byte 0xFF) as the driver words it: "Error N (STATE): message".
struct ServerError {
  unsigned code = 0;
  std::string text;
};
ServerError ParseError(std::string_view packet);

// The answer to COM_STMT_PREPARE: the statement's id and how many parameter and column
// definitions follow.
struct PrepareOk {
  std::uint32_t id = 0;
  unsigned columns = 0;
  unsigned params = 0;
};
std::optional<PrepareOk> ParsePrepareOk(std::string_view packet);

// A length-encoded integer at `p`, advancing it; nothing when the packet ends first.
std::optional<std::uint64_t> ReadLength(std::string_view& p);

// One binary result row (first byte 0x00) into cells; an error when it does not match `columns`.
util::Result<std::vector<Cell>> DecodeRow(std::string_view packet, const std::vector<Column>& columns);

// ---- The answers to COM_STMT_PREPARE and COM_STMT_EXECUTE, packet by packet ----

// A statement as the server prepared it on one connection.
struct Shape {
  std::uint32_t id = 0;
  unsigned params = 0;
  std::vector<Column> columns;
};

// Where the answer to one command stands, and what it brought so far.
struct Reply {
  enum class Stage { kHead, kParams, kParamsEof, kColumns, kColumnsEof, kRows } stage = Stage::kHead;
  unsigned left = 0;
  unsigned columnsToCome = 0;         // of a prepare: after its parameters
  std::vector<Column> columns;        // of an execute: resent with the rows, when the statement changed
  bool metadataResent = false;
  bool undecodable = false;           // a column only the driver reads
  QueryResult rows;
  std::optional<util::Error> failure;  // the server's error packet, or a row that did not decode
  unsigned failureCode = 0;            // the server's error number of `failure` (0: not from the server)
};

enum class Fed {
  kMore,       // the answer goes on
  kComplete,   // the answer is whole (possibly a failure)
  kMalformed,  // not the protocol: nothing after it on the connection can be trusted
};

// One packet of the answer to a prepare; fills `shape` (id, parameter count, columns).
Fed FeedPrepare(Reply& reply, Shape& shape, std::string_view packet, bool eofDeprecated);
// One packet of the answer to an execute of `shape`; rows that do not decode fail the reply
// (the rest of its rows is read and dropped).
Fed FeedExecute(Reply& reply, const Shape& shape, std::string_view packet, bool eofDeprecated);

}  // namespace store::wire
