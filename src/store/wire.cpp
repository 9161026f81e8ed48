/*
 * Builds statement commands and turns the answers back into cells, working on byte strings alone;
 * sending and receiving is left to the caller. Outgoing payloads from the command builders are
 * framed by AppendCommand, and incoming bytes pass through PacketReader, whose payloads go one at
 * a time into FeedPrepare or FeedExecute. Both feeders are state machines that keep their position
 * in the Reply, so one Reply serves one command. A prepare fills the Shape, which a later execute
 * uses to decode rows when the server does not resend the column definitions. The eofDeprecated
 * argument has to match what the connection negotiated, since it decides whether a separate end
 * packet is expected after the definitions.
 */
#include "store/wire.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <type_traits>

#include <fmt/format.h>

namespace store::wire {
namespace {

// Field types and flags of the protocol (the driver's enum_field_types and *_FLAG values).
enum : std::uint8_t {
  kDecimal = 0, kTiny = 1, kShort = 2, kLong = 3, kFloat = 4, kDouble = 5, kNull = 6, kTimestamp = 7,
  kLongLong = 8, kInt24 = 9, kDate = 10, kTime = 11, kDateTime = 12, kYear = 13, kNewDate = 14,
  kVarchar = 15, kBit = 16, kJson = 245, kNewDecimal = 246, kEnum = 247, kSet = 248, kTinyBlob = 249,
  kMediumBlob = 250, kLongBlob = 251, kBlob = 252, kVarString = 253, kString = 254, kGeometry = 255,
};
constexpr std::uint16_t kUnsignedFlag = 32;
// Decimal writes no leading zeros, so integer columns with this flag are turned away by Decodable.
constexpr std::uint16_t kZerofillFlag = 64;

// Shifting is done on the unsigned type so that negative values keep their bit pattern: -1 as
// int64 becomes eight 0xFF bytes, and 300 as uint16 becomes 2C 01.
template <class T>
void PutLE(std::string& out, T v) {
  using U = std::make_unsigned_t<T>;
  U u = static_cast<U>(v);
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
}

// The caller has to make sure that sizeof(T) bytes are there. The cast through unsigned char
// matters where char is signed: a byte of 0x80 would otherwise extend its sign over the higher
// bytes.
template <class T>
T GetLE(const char* p) {
  std::make_unsigned_t<T> u = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    u |= static_cast<std::make_unsigned_t<T>>(static_cast<unsigned char>(p[i])) << (8 * i);
  }
  return static_cast<T>(u);
}

// The 3-byte length at the start of a packet header.
std::size_t PayloadLength(const char* header) {
  return static_cast<unsigned char>(header[0]) | (static_cast<std::size_t>(static_cast<unsigned char>(header[1])) << 8) |
         (static_cast<std::size_t>(static_cast<unsigned char>(header[2])) << 16);
}

// First bytes from 251 up are markers, so only lengths to 250 fit in one byte: 250 is written as
// FA, 251 as FC FB 00 and 300 as FC 2C 01.
void PutLength(std::string& out, std::uint64_t n) {
  if (n < 251) {
    out.push_back(static_cast<char>(n));
  } else if (n < (1u << 16)) {
    out.push_back(static_cast<char>(0xFC));
    PutLE(out, static_cast<std::uint16_t>(n));
  } else if (n < (1u << 24)) {
    out.push_back(static_cast<char>(0xFD));
    for (int i = 0; i < 3; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  } else {
    out.push_back(static_cast<char>(0xFE));
    PutLE(out, n);
  }
}

// The result points into the packet and is not a copy. When the text is cut short, p has already
// moved past the length, so a caller must give up the packet after a failure.
std::optional<std::string_view> ReadString(std::string_view& p) {
  auto n = ReadLength(p);
  if (!n || *n > p.size()) return std::nullopt;
  std::string_view s = p.substr(0, *n);
  p.remove_prefix(*n);
  return s;
}

template <class T>
std::string Decimal(T v) {
  // The longest 64-bit values take 20 characters, sign included, so the conversion always fits and
  // ec needs no check.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
}

}  // namespace

void PacketReader::Append(const char* data, std::size_t size) {
  // No view handed out is in use any more: the consumed bytes can go.
  if (pos_ == buf_.size()) {
    buf_.clear();
  } else if (pos_ > 0) {
    // Moves an unfinished packet to the front, so consumed bytes do not pile up over the life of
    // the connection.
    buf_.erase(0, pos_);
  }
  pos_ = 0;
  buf_.append(data, size);
}

// Works in two passes: the first only measures and leaves pos_ alone, so an incomplete payload is
// measured again from its start on the next call; the second hands it out.
std::optional<std::string_view> PacketReader::Next() {
  // A payload of exactly kMaxPacket bytes is followed by at least one more packet.
  std::size_t at = pos_;
  std::size_t total = 0;
  int parts = 0;
  for (;;) {
    // The subtractions cannot wrap: at only moves past packets already found to be wholly in the
    // buffer.
    if (buf_.size() - at < 4) return std::nullopt;
    std::size_t len = PayloadLength(buf_.data() + at);
    if (buf_.size() - at - 4 < len) return std::nullopt;
    at += 4 + len;
    total += len;
    ++parts;
    if (len < kMaxPacket) break;
  }
  std::string_view out;
  if (parts == 1) {
    // The usual single packet is handed out straight from the buffer without a copy. The fourth
    // header byte, the sequence number, is skipped without being compared.
    out = std::string_view(buf_).substr(pos_ + 4, total);
  } else {
    // The headers between the parts have to go, so a split payload is copied into its own buffer.
    joined_.clear();
    joined_.reserve(total);
    for (std::size_t p = pos_; p < at;) {
      std::size_t len = PayloadLength(buf_.data() + p);
      joined_.append(buf_, p + 4, len);
      p += 4 + len;
    }
    out = joined_;
  }
  pos_ = at;
  return out;
}

// Appends without clearing, so several commands can stand one after another in one buffer, each
// starting again at sequence 0. A payload of kMaxPacket + 1 bytes becomes a full packet with
// sequence 0 and a one-byte packet with sequence 1.
void AppendCommand(std::string& out, std::string_view payload) {
  std::uint8_t seq = 0;
  do {
    std::size_t len = std::min(payload.size(), kMaxPacket);
    for (int i = 0; i < 3; ++i) out.push_back(static_cast<char>((len >> (8 * i)) & 0xFF));
    out.push_back(static_cast<char>(seq++));
    out.append(payload.substr(0, len));
    payload.remove_prefix(len);
    // A payload of exactly kMaxPacket bytes ends with an empty packet.
    if (len < kMaxPacket) break;
  } while (true);
}

// The text runs to the end of the packet, so it carries neither a length nor a terminator.
std::string PrepareCommand(std::string_view sql) {
  std::string p;
  p.reserve(1 + sql.size());
  p.push_back(0x16);  // COM_STMT_PREPARE
  p.append(sql);
  return p;
}

// Since the server stays silent on this one, a caller that matches answers to commands in order
// must not expect a Reply for it.
std::string CloseCommand(std::uint32_t statementId) {
  std::string p;
  p.push_back(0x19);  // COM_STMT_CLOSE (no answer)
  PutLE(p, statementId);
  return p;
}

// After ten fixed bytes come the NULL bitmap, a flag byte, two type bytes per value and then the
// values. For a null and "ab" that tail is 01, 01, 06 00 FE 00, 02 61 62. The number of arguments
// is not compared with the statement's parameters here; the caller has to keep them equal.
std::string ExecuteCommand(std::uint32_t statementId, const Args& args) {
  std::string p;
  p.reserve(16 + args.size() * 16);
  p.push_back(0x17);  // COM_STMT_EXECUTE
  PutLE(p, statementId);
  p.push_back(0);  // no cursor
  PutLE(p, std::uint32_t{1});  // iteration count
  if (args.empty()) return p;
  // An offset and not a pointer, because the appends below may reallocate the string.
  std::size_t bitmap = p.size();
  // One bit per argument, rounded up: 8 arguments take one byte, 9 take two. Unlike the bitmap of
  // a result row, this one starts at bit 0.
  p.append((args.size() + 7) / 8, '\0');
  p.push_back(1);  // the types follow
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::uint8_t type = std::visit(
        [](const auto& v) -> std::uint8_t {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::nullptr_t>) return kNull;
          else if constexpr (std::is_same_v<V, std::string>) return kString;
          else if constexpr (std::is_same_v<V, double>) return kDouble;
          else if constexpr (std::is_same_v<V, util::Time>) return kDateTime;
          else return kLongLong;  // bool, int64, uint64
        },
        args[i]);
    p.push_back(static_cast<char>(type));
    // The high bit marks the value as unsigned; without it a uint64 above the int64 maximum would
    // be read as negative.
    p.push_back(std::holds_alternative<std::uint64_t>(args[i]) ? static_cast<char>(0x80) : '\0');
    if (type == kNull) p[bitmap + i / 8] = static_cast<char>(p[bitmap + i / 8] | (1 << (i % 8)));
  }
  // Values need a second pass because all the types come before the first value. A null adds
  // nothing here; its bit in the bitmap is enough.
  for (const auto& arg : args) {
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::nullptr_t>) {
          } else if constexpr (std::is_same_v<V, std::string>) {
            PutLength(p, v.size());
            p.append(v);
          } else if constexpr (std::is_same_v<V, bool>) {
            // Widened to eight bytes because the type announced above for a bool is kLongLong.
            PutLE(p, std::int64_t{v ? 1 : 0});
          } else if constexpr (std::is_same_v<V, std::int64_t> || std::is_same_v<V, std::uint64_t>) {
            PutLE(p, v);
          } else if constexpr (std::is_same_v<V, double>) {
            PutLE(p, std::bit_cast<std::uint64_t>(v));
          } else {
            if (util::IsZero(v)) {
              p.push_back(0);  // the zero date
              return;
            }
            util::LocalParts t = util::ToLocal(v);
            // The length of what follows: two bytes of year, five single bytes and four bytes of
            // microseconds.
            p.push_back(11);
            PutLE(p, static_cast<std::uint16_t>(t.year));
            for (int part : {t.month, t.day, t.hour, t.minute, t.second}) p.push_back(static_cast<char>(part));
            // The wire counts microseconds: 250 ms is sent as 250000.
            PutLE(p, static_cast<std::uint32_t>(t.millisecond) * 1000u);
          }
        },
        arg);
  }
  return p;
}

// Leaves p untouched on failure and moves it past the integer on success: FC 2C 01 gives 300 and
// consumes three bytes.
std::optional<std::uint64_t> ReadLength(std::string_view& p) {
  if (p.empty()) return std::nullopt;
  auto first = static_cast<unsigned char>(p[0]);
  // 99 is no real width; it marks first bytes that do not begin a length.
  std::size_t width = first < 251 ? 0 : first == 0xFC ? 2 : first == 0xFD ? 3 : first == 0xFE ? 8 : 99;
  if (width == 99 || p.size() < 1 + width) return std::nullopt;  // 0xFB (NULL) and 0xFF are no length
  std::uint64_t n = first < 251 ? first : 0;
  for (std::size_t i = 0; i < width; ++i) n |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[1 + i])) << (8 * i);
  p.remove_prefix(1 + width);
  return n;
}

std::optional<Column> ParseColumn(std::string_view packet) {
  std::string_view p = packet;
  std::optional<std::string_view> name;
  // Each pass overwrites name, so the fifth string is the one kept. The strings are read from the
  // front and the fixed part from the back, so whatever lies between them does not matter.
  for (int i = 0; i < 5; ++i) {  // catalog, schema, table, original table, name
    name = ReadString(p);
    if (!name) return std::nullopt;
  }
  // The fixed part closes the packet: 0x0C, character set (2), length (4), type, flags (2),
  // decimals, 2 unused bytes. (Extended type information, when sent, comes before it.)
  if (packet.size() < 13 || packet[packet.size() - 13] != 0x0C) return std::nullopt;
  // Points just past the 0x0C, which puts the type at offset 6 (2 + 4 bytes in) and the flags at 7
  // and 8.
  const char* fixed = packet.data() + packet.size() - 12;
  return Column{std::string(*name), static_cast<std::uint8_t>(fixed[6]), GetLE<std::uint16_t>(fixed + 7)};
}

// Has to stay in step with DecodeRow: a type accepted here needs a case there, or must arrive as
// length-prefixed text for its default branch.
bool Decodable(const Column& c) {
  switch (c.type) {
    case kTiny: case kShort: case kLong: case kInt24: case kLongLong: case kYear:
      return (c.flags & kZerofillFlag) == 0;
    case kFloat: case kDouble: case kTime: case kBit:
      // DecodeRow has no case for these types; its default branch asks this function and refuses
      // them instead of reading their bytes as text.
      return false;
    case kDecimal: case kNewDecimal: case kNull: case kTimestamp: case kDate: case kDateTime: case kNewDate:
    case kVarchar: case kJson: case kEnum: case kSet: case kTinyBlob: case kMediumBlob: case kLongBlob:
    case kBlob: case kVarString: case kString: case kGeometry:
      return true;
    default:
      return false;
  }
}

// The bytes FF 28 04 followed by #42000 and a message give code 1064 and "Error 1064 (42000):
// message". The first byte is not looked at; telling an error packet from others is the caller's
// part.
ServerError ParseError(std::string_view packet) {
  ServerError e;
  if (packet.size() < 3) {
    e.code = 2027;  // CR_MALFORMED_PACKET
    e.text = "Error 2027 (HY000): Malformed packet";
    return e;
  }
  e.code = GetLE<std::uint16_t>(packet.data() + 1);
  std::string_view rest = packet.substr(3);
  std::string_view state = "HY000";
  // Without the # marker the general state HY000 stands and the whole rest is the message.
  if (rest.size() >= 6 && rest[0] == '#') {
    state = rest.substr(1, 5);
    rest.remove_prefix(6);
  }
  e.text = fmt::format("Error {} ({}): {}", e.code, state, rest);
  return e;
}

// The column count precedes the parameter count in this packet, although the parameter definitions
// are sent first afterwards.
std::optional<PrepareOk> ParsePrepareOk(std::string_view packet) {
  if (packet.size() < 12 || packet[0] != 0) return std::nullopt;
  return PrepareOk{GetLE<std::uint32_t>(packet.data() + 1), GetLE<std::uint16_t>(packet.data() + 5),
                   GetLE<std::uint16_t>(packet.data() + 7)};
}

// Inside the switch, continue means the cell is done, while break means the packet ended early or
// made no sense and leads to the failure below it. A new case must end in one of the two.
util::Result<std::vector<Cell>> DecodeRow(std::string_view packet, const std::vector<Column>& columns) {
  const std::size_t n = columns.size();
  // One bit per column plus two reserved bits, rounded up: 6 columns need one byte, 7 need two.
  const std::size_t bitmap = (n + 9) / 8;
  if (packet.size() < 1 + bitmap || packet[0] != 0) return util::Fail("Error 2027 (HY000): Malformed packet");
  const char* nulls = packet.data() + 1;
  std::string_view p = packet.substr(1 + bitmap);
  // Cells start out as NULL, so a column that is skipped needs no assignment.
  std::vector<Cell> row(n);
  auto take = [&](std::size_t width) -> const char* {
    if (p.size() < width) return nullptr;
    const char* at = p.data();
    p.remove_prefix(width);
    return at;
  };
  for (std::size_t i = 0; i < n; ++i) {
    // The two reserved bits come first: column 0 is bit 2 of the first byte and column 6 is bit 0
    // of the second. A NULL column has no bytes in the row, so nothing is taken from p.
    if (static_cast<unsigned char>(nulls[(i + 2) / 8]) & (1u << ((i + 2) % 8))) continue;
    const Column& c = columns[i];
    const bool isUnsigned = (c.flags & kUnsignedFlag) != 0;
    const char* at = nullptr;
    switch (c.type) {
      case kTiny:
        if (!(at = take(1))) break;
        // The flag decides how the same byte reads: 0xFF is "255" when unsigned and "-1"
        // otherwise.
        row[i] = isUnsigned ? Decimal(static_cast<std::uint8_t>(*at)) : Decimal(static_cast<std::int8_t>(*at));
        continue;
      case kShort:
      case kYear:
        if (!(at = take(2))) break;
        row[i] = isUnsigned ? Decimal(GetLE<std::uint16_t>(at)) : Decimal(GetLE<std::int16_t>(at));
        continue;
      case kLong:
      // A three-byte integer still travels as four bytes.
      case kInt24:
        if (!(at = take(4))) break;
        row[i] = isUnsigned ? Decimal(GetLE<std::uint32_t>(at)) : Decimal(GetLE<std::int32_t>(at));
        continue;
      case kLongLong:
        if (!(at = take(8))) break;
        row[i] = isUnsigned ? Decimal(GetLE<std::uint64_t>(at)) : Decimal(GetLE<std::int64_t>(at));
        continue;
      case kNull:
        continue;
      case kTimestamp:
      case kDate:
      case kDateTime:
      case kNewDate: {
        const char* len = take(1);
        if (!len) break;
        auto width = static_cast<unsigned char>(*len);
        // Trailing parts that are zero may be left off: 0 bytes for a zero date, 4 for a date, 7
        // with the time of day and 11 with microseconds. Parts left off keep the zeros set below.
        if (width != 0 && width != 4 && width != 7 && width != 11) break;
        if (!(at = take(width))) break;
        util::LocalParts t{0, 0, 0, 0, 0, 0, 0};
        if (width >= 4) {
          t.year = GetLE<std::uint16_t>(at);
          t.month = static_cast<unsigned char>(at[2]);
          t.day = static_cast<unsigned char>(at[3]);
        }
        if (width >= 7) {
          t.hour = static_cast<unsigned char>(at[4]);
          t.minute = static_cast<unsigned char>(at[5]);
          t.second = static_cast<unsigned char>(at[6]);
        }
        // The rest below a millisecond is cut off, not rounded: 123999 microseconds become 123.
        if (width == 11) t.millisecond = static_cast<int>(GetLE<std::uint32_t>(at + 7) / 1000);
        if (t.year == 0 && t.month == 0 && t.day == 0) {
          row[i] = util::kZeroTime;
        } else {
          row[i] = util::FromLocal(t);
        }
        continue;
      }
      default: {
        if (!Decodable(c)) return util::Fail(fmt::format("column {} has a type read only by the driver", c.name));
        auto s = ReadString(p);
        if (!s) break;
        // Copied because the packet view dies with the reader's next call.
        row[i] = std::string(*s);
        continue;
      }
    }
    return util::Fail("Error 2027 (HY000): Malformed packet");
  }
  return row;
}

namespace {

// A refusal by the server is a whole answer and not a broken stream, so the connection stays in
// step. Rows decoded earlier remain in the reply, so failure has to be checked before they are
// used.
Fed Refused(Reply& r, std::string_view packet) {
  ServerError e = ParseError(packet);
  r.failure = util::Error{e.text};
  r.failureCode = e.code;
  return Fed::kComplete;
}

// No columns means a statement that returns no rows, and nothing more follows.
Fed StartColumns(Reply& r) {
  r.left = r.columnsToCome;
  r.stage = Reply::Stage::kColumns;
  return r.left == 0 ? Fed::kComplete : Fed::kMore;
}

// Runs after the head and after each parameter definition. With 2 parameters and 3 columns a
// prepare takes 8 packets, of which two are end packets, or 6 when eofDeprecated is set. Without
// parameters their end packet is not sent, so none is awaited.
Fed AfterParams(Reply& r, const Shape& shape, bool eofDeprecated) {
  if (r.left > 0) return Fed::kMore;
  if (shape.params > 0 && !eofDeprecated && r.stage == Reply::Stage::kParams) {
    r.stage = Reply::Stage::kParamsEof;
    return Fed::kMore;
  }
  return StartColumns(r);
}

// Runs once per execute, when the definitions in force are known and before the first row. One
// column that cannot be decoded marks the whole reply.
void ColumnNames(Reply& r, const Shape& shape) {
  const auto& columns = r.metadataResent ? r.columns : shape.columns;
  r.rows.columns.reserve(columns.size());
  for (const auto& col : columns) r.rows.columns.push_back(col.name);
  if (!std::all_of(columns.begin(), columns.end(), Decodable)) r.undecodable = true;
}

}  // namespace

// Column definitions are appended, so the shape has to come in with no columns.
Fed FeedPrepare(Reply& r, Shape& shape, std::string_view p, bool eofDeprecated) {
  // An empty packet counts as 0xFF: at the head it becomes a malformed-packet failure, and where
  // an end packet is due it is rejected.
  const auto first = static_cast<unsigned char>(p.empty() ? 0xFF : p[0]);
  switch (r.stage) {
    case Reply::Stage::kHead: {
      if (first == 0xFF) return Refused(r, p);
      auto ok = ParsePrepareOk(p);
      if (!ok) return Fed::kMalformed;
      shape.id = ok->id;
      shape.params = ok->params;
      // Kept aside because left counts the parameters first.
      r.columnsToCome = ok->columns;
      r.left = ok->params;
      r.stage = Reply::Stage::kParams;
      return AfterParams(r, shape, eofDeprecated);
    }
    case Reply::Stage::kParams:
      // Parameter definitions are only counted, never parsed. The count is above zero here, since
      // AfterParams leaves this stage on reaching zero.
      --r.left;
      return AfterParams(r, shape, eofDeprecated);
    case Reply::Stage::kParamsEof:
      if (first != 0xFE) return Fed::kMalformed;
      return StartColumns(r);
    case Reply::Stage::kColumns: {
      auto column = ParseColumn(p);
      if (!column) return Fed::kMalformed;
      shape.columns.push_back(std::move(*column));
      if (--r.left > 0) return Fed::kMore;
      if (eofDeprecated) return Fed::kComplete;
      r.stage = Reply::Stage::kColumnsEof;
      return Fed::kMore;
    }
    case Reply::Stage::kColumnsEof:
      if (first != 0xFE) return Fed::kMalformed;
      return Fed::kComplete;
    case Reply::Stage::kRows:
      break;
  }
  return Fed::kMalformed;
}

Fed FeedExecute(Reply& r, const Shape& shape, std::string_view p, bool eofDeprecated) {
  const auto first = static_cast<unsigned char>(p.empty() ? 0xFF : p[0]);
  // Chosen on entry, before the head packet may change metadataResent; that does no harm because
  // only the rows stage uses it.
  const std::vector<Column>& columns = r.metadataResent ? r.columns : shape.columns;
  switch (r.stage) {
    case Reply::Stage::kHead: {
      if (first == 0xFF) return Refused(r, p);
      if (first == 0x00) {  // OK: no rows (not a read after all)
        std::string_view rest = p.substr(1);
        auto affected = ReadLength(rest);
        r.rows.affectedRows = affected ? *affected : 0;
        return Fed::kComplete;
      }
      std::string_view rest = p;
      auto count = ReadLength(rest);
      if (!count) return Fed::kMalformed;
      // With metadata caching the server says whether the column definitions follow.
      r.metadataResent = rest.empty() || rest[0] != 0;
      if (*count > 0xFFFF) return Fed::kMalformed;  // more columns than a table can have
      r.left = static_cast<unsigned>(*count);
      if (r.metadataResent) {
        r.stage = Reply::Stage::kColumns;
        // A count of zero would wrap around at the --r.left of the columns stage.
        if (r.left == 0) return Fed::kMalformed;
        return Fed::kMore;
      }
      // The rows will be decoded with the definitions from the prepare; a different count would
      // shift the bitmap and the cells.
      if (r.left != shape.columns.size()) return Fed::kMalformed;
      ColumnNames(r, shape);
      r.stage = eofDeprecated ? Reply::Stage::kRows : Reply::Stage::kColumnsEof;
      return Fed::kMore;
    }
    case Reply::Stage::kColumns: {
      auto column = ParseColumn(p);
      if (!column) return Fed::kMalformed;
      r.columns.push_back(std::move(*column));
      if (--r.left > 0) return Fed::kMore;
      ColumnNames(r, shape);
      r.stage = eofDeprecated ? Reply::Stage::kRows : Reply::Stage::kColumnsEof;
      return Fed::kMore;
    }
    case Reply::Stage::kColumnsEof:
      if (first != 0xFE) return Fed::kMalformed;
      r.stage = Reply::Stage::kRows;
      return Fed::kMore;
    case Reply::Stage::kRows: {
      // Rows start with 0x00 in this format, so the first byte alone tells them from the end and
      // from an error.
      if (first == 0xFE) return Fed::kComplete;  // end of the rows
      // Comes before the check for an earlier failure, so an error from the server replaces a
      // decoding error and sets its code.
      if (first == 0xFF) return Refused(r, p);
      if (r.failure || r.undecodable) return Fed::kMore;  // the rest of the rows is read and dropped
      auto row = DecodeRow(p, columns);
      if (!row) {
        // Going on with kMore keeps the stream in step: the remaining rows must still be consumed
        // before the next command's answer. failureCode stays 0, as the server reported nothing.
        r.failure = row.error();
        return Fed::kMore;
      }
      r.rows.rows.push_back(std::move(*row));
      return Fed::kMore;
    }
    case Reply::Stage::kParams:
    case Reply::Stage::kParamsEof:
      break;
  }
  return Fed::kMalformed;
}

}  // namespace store::wire
