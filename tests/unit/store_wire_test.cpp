// The protocol pieces of pipelined reads: framing, the execute command, result rows and errors.
// (Against a real server: tests/integration/store_async_test.cpp.)
#include <gtest/gtest.h>

#include <string>

#include "store/wire.hpp"
#include "util/time.hpp"

namespace store::wire {
namespace {

using namespace std::string_literals;

// Builds one packet as the server would send it: a three-byte little-endian payload length, a
// sequence number, then the payload. "first" becomes 05 00 00 00 followed by its five bytes.
std::string Frame(std::string_view payload, unsigned char seq = 0) {
  std::string out;
  for (int i = 0; i < 3; ++i) out.push_back(static_cast<char>((payload.size() >> (8 * i)) & 0xFF));
  out.push_back(static_cast<char>(seq));
  out.append(payload);
  return out;
}

// Chunks of one byte split even the four-byte header. The empty packet must come out as an empty
// payload, distinct from the empty optional that means more bytes are needed, or the inner loop
// would stop early.
TEST(StoreWire, PacketsAreHandedOutWholeHoweverTheBytesArrive) {
  const std::string stream = Frame("first") + Frame("") + Frame("third one");
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{7}, stream.size()}) {
    PacketReader reader;
    std::vector<std::string> got;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      reader.Append(stream.data() + at, std::min(chunk, stream.size() - at));
      while (auto p = reader.Next()) got.emplace_back(*p);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"first", "", "third one"})) << "chunks of " << chunk;
    EXPECT_TRUE(reader.Empty());
  }
}

TEST(StoreWire, APayloadOfTheMaximumPacketSizeContinuesInTheNextPacket) {
  // Written: a full packet and an empty one; read back: one payload.
  std::string payload(kMaxPacket, 'x');
  std::string written;
  AppendCommand(written, payload);
  // Two headers of four bytes each. A packet of maximum length announces a continuation, so
  // without the empty packet after it the receiver would keep waiting.
  ASSERT_EQ(written.size(), kMaxPacket + 8);
  EXPECT_EQ(written[3], '\0');
  // The second header starts at kMaxPacket + 4, and its sequence number is the fourth byte.
  EXPECT_EQ(written[kMaxPacket + 4 + 3], '\1');  // sequence 1

  payload.back() = 'y';
  std::string stream = Frame(payload) + Frame("tail", 1) + Frame("next");
  PacketReader reader;
  // The frame of "next" has 8 bytes. Holding back 3 delivers its header and the "n", so the joined
  // payload is ready but the last one is not.
  reader.Append(stream.data(), stream.size() - 3);
  auto joined = reader.Next();
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->size(), kMaxPacket + 4);
  EXPECT_EQ(joined->substr(kMaxPacket - 1), "ytail");
  EXPECT_FALSE(reader.Next());  // "next" is not complete yet
  reader.Append(stream.data() + stream.size() - 3, 3);
  EXPECT_EQ(reader.Next(), "next");
}

// After the command byte come the statement id in little-endian order, a zero flags byte and an
// iteration count of 1. Each value has a two-byte type, where 0x80 in the second byte marks
// unsigned. The null value has a type and a bitmap bit but no value bytes, and true travels as an
// 8-byte integer 1.
TEST(StoreWire, ExecuteBindsEachValueAsTheDriverDoes) {
  const Args args{nullptr, std::string("ab"), std::uint64_t{7}, std::int64_t{-2}, true};
  const std::string p = ExecuteCommand(0x01020304, args);
  const std::string expected = std::string("\x17\x04\x03\x02\x01", 5) + std::string("\0\1\0\0\0", 5) +
                               std::string("\x01", 1) +  // null bitmap: the first value
                               std::string("\x01", 1) +  // the types follow
                               std::string("\x06\x00\xFE\x00\x08\x80\x08\x00\x08\x00", 10) +
                               std::string("\x02" "ab", 3) + std::string("\x07\0\0\0\0\0\0\0", 8) +
                               std::string("\xFE\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8) + std::string("\x01\0\0\0\0\0\0\0", 8);
  EXPECT_EQ(p, expected);
  // No values: no bitmap and no types.
  EXPECT_EQ(ExecuteCommand(9, {}), std::string("\x17\x09\0\0\0\0\1\0\0\0", 10));
}

TEST(StoreWire, RowsDecodeToTheDriversTextAndTimes) {
  const std::vector<Column> columns{
      {"big", 8, 32},           // BIGINT UNSIGNED
      {"small", 1, 0},          // TINYINT
      {"gone", 253, 0},         // VARCHAR, NULL in this row
      {"at", 12, 0},            // DATETIME(3)
      {"day", 10, 0},           // DATE
      {"zero", 12, 0},          // the zero date
      {"name", 253, 0},         // VARCHAR
      {"count", 3, 0},          // INT
  };
  std::string row("\0", 1);
  // Result rows reserve the first two bits, so column 2 is bit 4, or 0x10. Eight columns plus two
  // bits need two bytes. The NULL column has no bytes further down.
  row += std::string("\x10\x00", 2);  // null bitmap, offset 2: column 2
  // Read as unsigned because of flag 32; signed, the same bytes would be -1.
  row += std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8);
  row += std::string("\xFB", 1);
  // The leading 0x0B counts 11 bytes. EA 07 is 0x07EA = 2026, and the last four are microseconds:
  // 0x00030D40 = 200000, or 200 ms.
  row += std::string("\x0B\xEA\x07\x0C\x15\x0E\x1E\x2D\x40\x0D\x03\x00", 12);  // 2026-12-21 14:30:45.200
  // Length 4 carries a date only, so the time of day becomes midnight. The length 0 that follows
  // is the zero date.
  row += std::string("\x04\xEA\x07\x01\x02", 5);
  row += std::string("\x00", 1);
  row += std::string("\x06h\xC3\xA9llo", 7);
  row += std::string("\xF6\xFF\xFF\xFF", 4);
  auto cells = DecodeRow(row, columns);
  ASSERT_TRUE(cells) << cells.error().message;
  ASSERT_EQ(cells->size(), columns.size());
  EXPECT_EQ((*cells)[0], Cell(std::string("18446744073709551615")));
  EXPECT_EQ((*cells)[1], Cell(std::string("-5")));
  EXPECT_EQ((*cells)[2], Cell(std::monostate{}));
  EXPECT_EQ((*cells)[3], Cell(util::FromLocal({2026, 12, 21, 14, 30, 45, 200})));
  EXPECT_EQ((*cells)[4], Cell(util::FromLocal({2026, 1, 2, 0, 0, 0, 0})));
  EXPECT_EQ((*cells)[5], Cell(util::kZeroTime));
  EXPECT_EQ((*cells)[6], Cell(std::string("h\xC3\xA9llo")));
  EXPECT_EQ((*cells)[7], Cell(std::string("-10")));

  // A row cut short, or one that is no row, is refused rather than read past its end.
  EXPECT_FALSE(DecodeRow(row.substr(0, row.size() - 1), columns));
  // A binary row starts with a zero byte; any other first byte must be rejected.
  EXPECT_FALSE(DecodeRow(std::string("\xFE\0\0", 3), columns));
}

TEST(StoreWire, ColumnsAndErrorsReadAsTheServerSendsThem) {
  // catalog, schema, table, original table, name, original name, then the fixed part.
  std::string def = "\x03" "def" "\x02" "db" "\x01" "t" "\x01" "t" "\x04" "name" "\x04" "name"s +
                    std::string("\x0C\x2D\x00\x00\x01\x00\x00\xFD\x01\x00\x00\x00\x00", 13);
  auto column = ParseColumn(def);
  ASSERT_TRUE(column);
  EXPECT_EQ(column->name, "name");
  EXPECT_EQ(column->type, 253);
  EXPECT_EQ(column->flags, 1);
  EXPECT_TRUE(Decodable(*column));
  // Ten bytes end just after the length of the original table name, so that string's content is
  // missing.
  EXPECT_FALSE(ParseColumn(def.substr(0, 10)));

  // Floating-point, TIME and BIT columns are refused, and so is an INT with the zerofill flag 64,
  // while the same INT with the unsigned flag 32 is accepted. DECIMAL and TIMESTAMP pass.
  for (auto [type, flags, decodable] : {std::tuple{5, 0, false}, {4, 0, false}, {11, 0, false}, {16, 0, false},
                                        {3, 64, false}, {3, 32, true}, {246, 0, true}, {7, 0, true}}) {
    EXPECT_EQ(Decodable(Column{"c", static_cast<std::uint8_t>(type), static_cast<std::uint16_t>(flags)}), decodable)
        << "type " << type << " flags " << flags;
  }

  // The code is little-endian: 1E 04 is 0x041E = 1054. The # introduces a five-character SQL
  // state; the second message has none and is reported with the general state HY000.
  auto e = ParseError("\xFF\x1E\x04" "#42S22Unknown column 'x'"s);
  EXPECT_EQ(e.code, 1054u);
  EXPECT_EQ(e.text, "Error 1054 (42S22): Unknown column 'x'");
  EXPECT_EQ(ParseError(std::string("\xFF\x87\x07" "Connection was killed", 24)).text,
            "Error 1927 (HY000): Connection was killed");
}

}  // namespace
}  // namespace store::wire
