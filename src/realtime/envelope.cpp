#include "realtime/envelope.hpp"

#include <charconv>
#include <climits>
#include <cmath>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "util/strings.hpp"

namespace realtime {
namespace {

using nlohmann::json;

std::optional<unsigned> Hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return std::nullopt;
  unsigned v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return v;
}

// The JSON parser refuses invalid UTF-8 and unpaired surrogate escapes, while clients have always
// had them replaced by U+FFFD (one per bad byte). Returns the repaired text, or nothing when the
// text needs no repair (the common case, no copy).
std::optional<std::string> RepairText(std::string_view s) {
  std::string out;
  std::size_t flushed = 0;  // s[flushed, i) is still to be copied to out
  bool changed = false;
  auto replace = [&](std::size_t at, std::size_t length, std::string_view with) {
    out.append(s.substr(flushed, at - flushed));
    out.append(with);
    flushed = at + length;
    changed = true;
  };
  bool in_string = false;
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t n = util::Utf8SequenceLength(s, i);
      if (n == 0) {
        replace(i, 1, "\xEF\xBF\xBD");
        n = 1;
      }
      i += n;
      continue;
    }
    if (!in_string) {
      if (c == '"') in_string = true;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      ++i;
      continue;
    }
    if (c != '\\') {
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) break;
    if (s[i + 1] != 'u') {
      // A non-ASCII byte after the backslash is a syntax error; leave it to the loop.
      i += static_cast<unsigned char>(s[i + 1]) < 0x80 ? 2 : 1;
      continue;
    }
    auto unit = Hex4(s, i + 2);
    if (!unit) {
      i += 2;  // bad escape: the parser reports it
      continue;
    }
    if (*unit >= 0xD800 && *unit <= 0xDBFF) {
      if (i + 12 <= s.size() && s[i + 6] == '\\' && s[i + 7] == 'u') {
        auto low = Hex4(s, i + 8);
        if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
          i += 12;
          continue;
        }
      }
      replace(i, 6, "\\ufffd");
    } else if (*unit >= 0xDC00 && *unit <= 0xDFFF) {
      replace(i, 6, "\\ufffd");
    }
    i += 6;
  }
  if (!changed) return std::nullopt;
  out.append(s.substr(flushed));
  return out;
}

// The text of the envelope's Body object in `s`, a document the parser has accepted: empty unless
// exactly one top-level key names Body (in any case) and its value is an object.
std::string_view RawBodyText(std::string_view s) {
  std::size_t i = 0;
  auto skipSpace = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  };
  auto skipString = [&] {  // at the opening quote
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        ++i;
        return true;
      }
    }
    return false;
  };
  auto skipValue = [&] {
    if (i >= s.size()) return false;
    if (s[i] == '"') return skipString();
    if (s[i] != '{' && s[i] != '[') {
      while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ' ' && s[i] != '\t' && s[i] != '\n' &&
             s[i] != '\r') {
        ++i;
      }
      return true;
    }
    std::size_t depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        if (!skipString()) return false;
        continue;
      }
      ++i;
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return true;
      }
    }
    return false;
  };
  skipSpace();
  if (i >= s.size() || s[i] != '{') return {};
  ++i;
  std::string_view body;
  int bodies = 0;
  while (true) {
    skipSpace();
    if (i >= s.size() || s[i] == '}') break;
    if (s[i] == ',') {
      ++i;
      continue;
    }
    if (s[i] != '"') return {};
    std::size_t keyStart = i;
    if (!skipString()) return {};
    std::string_view rawKey = s.substr(keyStart, i - keyStart);
    std::string key(rawKey.substr(1, rawKey.size() - 2));
    if (rawKey.find('\\') != std::string_view::npos) {
      try {
        key = json::parse(rawKey).get<std::string>();
      } catch (const std::exception&) {
        return {};
      }
    }
    skipSpace();
    if (i >= s.size() || s[i] != ':') return {};
    ++i;
    skipSpace();
    std::size_t valueStart = i;
    if (!skipValue()) return {};
    if (util::EqualsIgnoreCase(key, "Body")) {
      ++bodies;
      body = s.substr(valueStart, i - valueStart);
    }
  }
  if (bodies != 1 || body.empty() || body.front() != '{') return {};
  return body;
}

// Builds the envelope while the text is parsed: only Body is kept as a tree, values of other keys
// are skipped, and the nesting depth is bounded before anything deep is built.
class EnvelopeSax {
 public:
  explicit EnvelopeSax(std::size_t input_size) : input_size_(input_size) {}

  bool null() {
    if (Building()) return Add(json(nullptr));
    if (AtTopValue()) {
      // null leaves Cmd as it was and resets Body to empty.
      if (field_ == Field::kBody) body_ = json::object();
    }
    return true;
  }
  bool boolean(bool v) {
    if (Building()) return Add(json(v));
    if (depth_ == 0) RootMismatch("bool");
    if (AtTopValue()) TypeMismatch("bool");
    return true;
  }
  bool number_integer(json::number_integer_t v) {
    if (Building()) return Add(json(v));
    if (depth_ == 0) RootMismatch("number");
    if (AtTopValue()) {
      if (field_ == Field::kCmd && v >= INT_MIN && v <= INT_MAX) {
        cmd_ = static_cast<int>(v);
      } else {
        TypeMismatch(fmt::format("number {}", v));
      }
    }
    return true;
  }
  bool number_unsigned(json::number_unsigned_t v) {
    if (Building()) return Add(json(v));
    if (depth_ == 0) RootMismatch("number");
    if (AtTopValue()) {
      if (field_ == Field::kCmd && v <= static_cast<json::number_unsigned_t>(INT_MAX)) {
        cmd_ = static_cast<int>(v);
      } else {
        TypeMismatch(fmt::format("number {}", v));
      }
    }
    return true;
  }
  bool number_float(json::number_float_t v, const std::string& literal) {
    if (Building()) {
      // Out of range for a double, e.g. 1e400: refused like any value that does not fit.
      if (!std::isfinite(v)) {
        NoteError(fmt::format("json: cannot unmarshal number {} into a float64 value",
                              literal));
        return Add(json(nullptr));
      }
      return Add(json(v));
    }
    if (depth_ == 0) RootMismatch("number");
    if (AtTopValue()) TypeMismatch(fmt::format("number {}", literal));
    return true;
  }
  bool string(std::string& v) {
    if (Building()) return Add(json(std::move(v)));
    if (depth_ == 0) RootMismatch("string");
    if (AtTopValue()) TypeMismatch("string");
    return true;
  }
  bool binary(json::binary_t&) { return true; }  // not produced by the JSON reader

  bool start_object(std::size_t) {
    if (!Enter()) return false;
    if (Building()) {
      stack_.push_back(Insert(json::object()));
      return true;
    }
    if (depth_ == 1) {
      root_is_object_ = true;
    } else if (depth_ == 2 && root_is_object_ && field_ == Field::kBody) {
      // A second Body object adds to the first; keys repeated in it replace earlier values.
      if (!body_.is_object()) body_ = json::object();
      stack_.push_back(&body_);
    } else if (depth_ == 2 && root_is_object_ && field_ == Field::kCmd) {
      TypeMismatch("object");
    }
    return true;
  }
  bool end_object() {
    if (Building()) stack_.pop_back();
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    if (!Enter()) return false;
    if (Building()) {
      stack_.push_back(Insert(json::array()));
      return true;
    }
    if (depth_ == 1) {
      RootMismatch("array");
    } else if (depth_ == 2 && root_is_object_ && field_ != Field::kOther) {
      TypeMismatch("array");
    }
    return true;
  }
  bool end_array() {
    if (Building()) stack_.pop_back();
    --depth_;
    return true;
  }
  bool key(std::string& k) {
    if (Building()) {
      key_ = std::move(k);
      return true;
    }
    if (depth_ == 1 && root_is_object_) {
      if (util::EqualsIgnoreCase(k, "Cmd")) {
        field_ = Field::kCmd;
      } else if (util::EqualsIgnoreCase(k, "Body")) {
        field_ = Field::kBody;
      } else {
        field_ = Field::kOther;
      }
    }
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    // The parser's own message quotes the last token, which may be part of a password.
    if (position >= input_size_) {
      syntax_error_ = "unexpected end of JSON input";
    } else {
      syntax_error_ = fmt::format("invalid JSON at offset {}", position);
    }
    return false;
  }

  util::Result<ReceivedMessage> Finish(bool parsed) {
    if (!syntax_error_.empty()) return util::Fail(syntax_error_);
    if (!parsed) return util::Fail("invalid JSON");
    if (!type_error_.empty()) return util::Fail(type_error_);
    ReceivedMessage message;
    message.Cmd = cmd_;
    message.Body = body_.is_object() ? std::move(body_) : json::object();
    return message;
  }

 private:
  enum class Field { kOther, kCmd, kBody };

  bool Building() const { return !stack_.empty(); }
  // A scalar that is the value of a top-level key (depth_ counts open containers).
  // A top-level null is accepted and decodes as an empty envelope; other scalars are refused.
  bool AtTopValue() const { return depth_ == 1 && root_is_object_ && field_ != Field::kOther; }
  bool Enter() {
    if (depth_ >= kMaxReceivedDepth) {
      syntax_error_ = fmt::format("exceeded max depth of {}", kMaxReceivedDepth);
      return false;
    }
    ++depth_;
    return true;
  }
  json* Insert(json v) {
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    json& slot = parent[key_];
    slot = std::move(v);
    return &slot;
  }
  bool Add(json v) {
    Insert(std::move(v));
    return true;
  }
  void TypeMismatch(std::string_view what) {
    if (field_ == Field::kCmd) {
      NoteError(fmt::format(
          "json: cannot unmarshal {} into ReceivedMessage.Cmd of type int", what));
    } else {
      NoteError(fmt::format("json: cannot unmarshal {} into ReceivedMessage.Body of type object",
                            what));
    }
  }
  void RootMismatch(std::string_view what) {
    NoteError(fmt::format("json: cannot unmarshal {} into ReceivedMessage", what));
  }
  void NoteError(std::string text) {
    if (type_error_.empty()) type_error_ = std::move(text);
  }

  std::size_t input_size_;
  std::size_t depth_ = 0;
  bool root_is_object_ = false;
  Field field_ = Field::kOther;
  int cmd_ = 0;
  json body_ = json::object();
  std::vector<json*> stack_;  // open containers inside Body; empty when not inside Body
  std::string key_;
  std::string syntax_error_;
  std::string type_error_;
};

void AppendGoValue(std::string& out, const json& value, int depth);

void AppendGoMap(std::string& out, const json& object, int depth,
                 const std::vector<std::string_view>& redacted = {}) {
  out += "map[";
  bool first = true;
  for (const auto& [k, v] : object.items()) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    bool hide = false;
    for (std::string_view name : redacted) hide = hide || util::EqualsIgnoreCase(k, name);
    if (hide) {
      out += kRedacted;
    } else {
      AppendGoValue(out, v, depth + 1);
    }
  }
  out += ']';
}

void AppendGoValue(std::string& out, const json& value, int depth) {
  // The decoder bounds the depth; this guards values built elsewhere.
  if (depth > static_cast<int>(kMaxReceivedDepth)) {
    out += "...";
    return;
  }
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      out += "<nil>";
      break;
    case json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case json::value_t::string:
      out += value.get_ref<const std::string&>();
      break;
    case json::value_t::number_integer:
      out += FormatGoFloat(static_cast<double>(value.get<json::number_integer_t>()));
      break;
    case json::value_t::number_unsigned:
      out += FormatGoFloat(static_cast<double>(value.get<json::number_unsigned_t>()));
      break;
    case json::value_t::number_float:
      out += FormatGoFloat(value.get<double>());
      break;
    case json::value_t::object:
      AppendGoMap(out, value, depth);
      break;
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ' ';
        first = false;
        AppendGoValue(out, element, depth + 1);
      }
      out += ']';
      break;
    }
    case json::value_t::binary:
      out += "[]";
      break;
  }
}

}  // namespace

util::Result<ReceivedMessage> DecodeReceivedMessage(std::string_view text) {
  try {
    std::optional<std::string> repaired = RepairText(text);
    std::string_view input = repaired ? std::string_view(*repaired) : text;
    EnvelopeSax sax(input.size());
    bool parsed = json::sax_parse(input.begin(), input.end(), &sax);
    auto message = sax.Finish(parsed);
    if (message) message->RawBody = RawBodyText(input);
    return message;
  } catch (const std::exception& e) {
    // bad_alloc or a library fault; the text itself is not quoted.
    return util::Fail(fmt::format("failed to decode message: {}", e.what()));
  }
}

std::string FormatGoFloat(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip digits, then the %v rule: exponent form when the decimal exponent is
  // below -4 or at least 6 (older clients' logs read 1e+06, 100000, 1.5e-05, 0.0001).
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) return "NaN";
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  bool negative = !sci.empty() && sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  std::string out = negative ? "-" : "";
  if (exponent < -4 || exponent >= 6) {
    out += digits.front();
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exponent < 0 ? "e-" : "e+";
    int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
    return out;
  }
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
    return out;
  }
  auto int_digits = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= int_digits) {
    out += digits;
    out.append(int_digits - digits.size(), '0');
  } else {
    out.append(digits, 0, int_digits);
    out += '.';
    out.append(digits, int_digits);
  }
  return out;
}

std::string FormatGoValue(const nlohmann::json& value) {
  std::string out;
  AppendGoValue(out, value, 0);
  return out;
}

std::string FormatReceivedForDebug(const ReceivedMessage& message) {
  // Case variants of the password keys are hidden too: harmless, and a client's typo should not
  // put a password into the log.
  static const std::vector<std::string_view> kCreateUserSecrets = {"Password"};
  static const std::vector<std::string_view> kProfileSecrets = {"oldPassword", "newPassword"};

  std::string out = fmt::format("{{{} ", message.Cmd);
  const json& body = message.Body;
  if (!body.is_object()) {
    AppendGoValue(out, body, 0);
  } else if (message.Cmd == 12) {
    AppendGoMap(out, body, 0, kCreateUserSecrets);
  } else if (message.Cmd == 6) {
    out += "map[";
    bool first = true;
    for (const auto& [k, v] : body.items()) {
      if (!first) out += ' ';
      first = false;
      out += k;
      out += ':';
      if (k == "changes" && v.is_object()) {
        AppendGoMap(out, v, 1, kProfileSecrets);
      } else {
        AppendGoValue(out, v, 1);
      }
    }
    out += ']';
  } else {
    AppendGoMap(out, body, 0);
  }
  out += '}';
  return out;
}

}  // namespace realtime
