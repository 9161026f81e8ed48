/*
 * Takes form and XML bodies apart into name/value pairs and uploaded files. ParseMultipart reads
 * the boundary from the Content-Type, then moves a single position through the body from delimiter
 * to delimiter; each round reads the headers of a part, finds the end of its data and stores it as
 * a file or a value. Content-Type and Content-Disposition share one parameter parser. An error in
 * a later part fails the whole form, including the parts already read.
 */
#include "http/forms.hpp"

#include <algorithm>
#include <functional>

#include <pugixml.hpp>

#include "util/strings.hpp"

namespace http {
namespace {

bool IsWs(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimWs(std::string_view s) {
  while (!s.empty() && IsWs(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsWs(s.back())) s.remove_suffix(1);
  return s;
}

// Parameters of a header value like `form-data; name="a"; filename="b.png"`.
// Returns false on malformed syntax (e.g. an unclosed quote).
bool ParseHeaderParams(std::string_view value, std::string& type,
                       std::vector<std::pair<std::string, std::string>>& params) {
  auto semi = value.find(';');
  // The type and the parameter names are lower-cased, so callers compare them with lower-case
  // literals; parameter values keep their case.
  type = util::ToLower(TrimWs(value.substr(0, semi)));
  if (semi == std::string_view::npos) return true;
  std::string_view rest = value.substr(semi + 1);
  while (true) {
    rest = TrimWs(rest);
    // Reached after a trailing semicolon too, which is therefore accepted.
    if (rest.empty()) return true;
    auto eq = rest.find('=');
    if (eq == std::string_view::npos) return false;
    std::string name = util::ToLower(TrimWs(rest.substr(0, eq)));
    if (name.empty()) return false;
    rest = TrimWs(rest.substr(eq + 1));
    std::string val;
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        // A backslash adds the next character literally, so "a\"b" yields a"b instead of ending at
        // the inner quote.
        if (rest[i] == '\\' && i + 1 < rest.size()) {
          val += rest[++i];
        } else if (rest[i] == '"') {
          closed = true;
          break;
        } else {
          val += rest[i];
        }
      }
      if (!closed) return false;
      rest = TrimWs(rest.substr(i + 1));
    } else {
      auto end = rest.find(';');
      val = std::string(TrimWs(rest.substr(0, end)));
      // The semicolon stays in rest, so quoted and unquoted values go through the same separator
      // check below.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    params.emplace_back(std::move(name), std::move(val));
    if (rest.empty()) return true;
    // Refuses text directly after a closing quote, as in name="a"b.
    if (rest.front() != ';') return false;
    rest.remove_prefix(1);
  }
}

const std::string* Param(const std::vector<std::pair<std::string, std::string>>& params,
                         std::string_view name) {
  // With a repeated parameter, the first one wins.
  for (const auto& [k, v] : params) {
    if (k == name) return &v;
  }
  return nullptr;
}

}  // namespace

const MultipartFile* MultipartForm::File(std::string_view fieldName) const {
  for (const auto& f : files) {
    if (f.fieldName == fieldName) return &f;
  }
  return nullptr;
}

const std::string* MultipartForm::Value(std::string_view fieldName) const {
  // Returns the first value of that name, compared with case, whereas BindText ignores case and
  // takes the last one for a single-valued member.
  for (const auto& v : values) {
    if (v.name == fieldName) return &v.value;
  }
  return nullptr;
}

// Keeps order and duplicates, because BindText gives a list member every value of its name and
// other members the last.
TextValues MultipartForm::ValuesAsText() const {
  TextValues out;
  out.reserve(values.size());
  for (const auto& v : values) out.emplace_back(v.name, v.value);
  return out;
}

util::Result<TextValues> ParseUrlEncoded(std::string_view body) { return ParseQuery(body); }

util::Result<std::string> MultipartBoundary(std::string_view contentType) {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  if (!ParseHeaderParams(contentType, type, params)) return util::Fail("malformed Content-Type");
  if (!type.starts_with("multipart/")) return util::Fail("request Content-Type isn't multipart/form-data");
  const std::string* b = Param(params, "boundary");
  if (b == nullptr || b->empty()) return util::Fail("no multipart boundary param in Content-Type");
  if (b->size() > 70) return util::Fail("multipart boundary longer than 70 characters");
  return *b;
}

util::Result<MultipartForm> ParseMultipart(std::string_view body, std::string_view contentType) {
  auto boundary = MultipartBoundary(contentType);
  if (!boundary) return std::unexpected(boundary.error());
  const std::string dashBoundary = "--" + *boundary;
  // The CRLF before a boundary belongs to the delimiter, so it does not end up in the data of the
  // part.
  const std::string delimiter = "\r\n" + dashBoundary;
  // Built once for all searches. It refers to the characters of delimiter, which must stay alive
  // and unchanged while it is used.
  const std::boyer_moore_horspool_searcher searcher(delimiter.begin(), delimiter.end());

  // The first delimiter is at the very start or after a preamble ending in CRLF.
  std::size_t pos;
  if (body.starts_with(dashBoundary)) {
    pos = dashBoundary.size();
  } else {
    auto it = std::search(body.begin(), body.end(), searcher);
    if (it == body.end()) return util::Fail("multipart: first boundary not found");
    pos = static_cast<std::size_t>(it - body.begin()) + delimiter.size();
  }

  MultipartForm form;
  std::size_t parts = 0;
  while (true) {
    // After a delimiter: "--" closes the body, else optional padding and CRLF open a part.
    if (body.substr(pos).starts_with("--")) return form;
    while (pos < body.size() && IsWs(body[pos])) ++pos;
    // Also catches a line that merely begins with the boundary: with boundary X, "--Xtra" leaves
    // "tra" here and fails.
    if (!body.substr(pos).starts_with("\r\n")) return util::Fail("multipart: malformed boundary line");
    pos += 2;
    // Counted before the part is read, so parts that are skipped below count towards the limit
    // too.
    if (++parts > kMaxMultipartParts) return util::Fail("multipart: too many parts");

    // Part headers up to an empty line.
    auto headersEnd = body.find("\r\n\r\n", pos);
    std::size_t headerStart = pos;
    // A part without headers starts with its empty line. The search above would then miss it and
    // find a later blank line or none, so this case overrides that result.
    bool noHeaders = body.substr(pos).starts_with("\r\n");
    if (noHeaders) {
      headersEnd = pos;
    } else if (headersEnd == std::string_view::npos) {
      return util::Fail("multipart: truncated part headers");
    }
    if (headersEnd - headerStart > kMaxMultipartHeaderBytes) return util::Fail("multipart: part headers too large");
    std::string_view headers = body.substr(headerStart, headersEnd - headerStart);
    // Skips the single CRLF of a part without headers, or the 4 bytes that end the last header and
    // the empty line.
    pos = headersEnd + (noHeaders ? 2 : 4);

    std::string disposition, partType;
    while (!headers.empty()) {
      auto eol = headers.find("\r\n");
      std::string_view line = headers.substr(0, eol);
      // The last header line has no CRLF left, since the cut at headersEnd removed it; npos is the
      // normal end of this loop.
      headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 2);
      auto colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) return util::Fail("multipart: malformed part header");
      std::string_view name = line.substr(0, colon);
      std::string_view value = TrimWs(line.substr(colon + 1));
      // A repeated header replaces the earlier one.
      if (util::EqualsIgnoreCase(name, "Content-Disposition")) disposition = value;
      else if (util::EqualsIgnoreCase(name, "Content-Type")) partType = value;
    }

    auto it = std::search(body.begin() + static_cast<std::ptrdiff_t>(pos), body.end(), searcher);
    if (it == body.end()) return util::Fail("multipart: missing final boundary");
    std::size_t dataEnd = static_cast<std::size_t>(it - body.begin());
    // For an empty field the delimiter starts right at pos, so dataEnd equals pos and the data is
    // empty.
    std::string_view data = body.substr(pos, dataEnd - pos);
    // Must happen before the checks below: their continue starts the next round, which expects pos
    // just behind a delimiter.
    pos = dataEnd + delimiter.size();

    std::string dispType;
    std::vector<std::pair<std::string, std::string>> params;
    if (!disposition.empty() && !ParseHeaderParams(disposition, dispType, params)) {
      return util::Fail("multipart: malformed Content-Disposition");
    }
    const std::string* fieldName = Param(params, "name");
    // Parts that are not form data or have no name are skipped without an error. A missing
    // Content-Disposition ends here too, because dispType is then still empty.
    if (dispType != "form-data" || fieldName == nullptr || fieldName->empty()) continue;
    const std::string* fileName = Param(params, "filename");
    // A part counts as a file only with a non-empty file name; with filename="" it is stored as a
    // plain value.
    if (fileName != nullptr && !fileName->empty()) {
      // Only the last path element of a client-sent file name is kept.
      std::string base = *fileName;
      if (auto slash = base.find_last_of("/\\"); slash != std::string::npos) base = base.substr(slash + 1);
      form.files.push_back(MultipartFile{*fieldName, std::move(base),
                                         partType.empty() ? "application/octet-stream" : partType, data});
    } else {
      form.values.push_back(MultipartField{*fieldName, std::string(data)});
    }
  }
}

util::Result<TextValues> ParseXmlFields(std::string_view body) {
  pugi::xml_document doc;
  // Default parsing: no DTD processing or external entities.
  pugi::xml_parse_result res = doc.load_buffer(body.data(), body.size(), pugi::parse_default);
  if (!res) {
    return util::Fail(std::string("XML syntax error: ") + res.description() + " at offset " +
                      std::to_string(res.offset));
  }
  pugi::xml_node root = doc.document_element();
  if (!root) return util::Fail("XML syntax error: no root element");
  TextValues out;
  // Only direct children of the root become fields, and the name of the root itself is not
  // checked.
  for (pugi::xml_node child : root.children()) {
    if (child.type() != pugi::node_element) continue;
    std::string_view name = child.name();
    // Drops a namespace prefix: "a:Name" is stored as "Name".
    if (auto colon = name.find(':'); colon != std::string_view::npos) name = name.substr(colon + 1);
    std::string text;
    // Joins the text and CDATA pieces directly inside the element and leaves out nested elements:
    // <A>x<B>y</B>z</A> gives "xz".
    for (pugi::xml_node t : child.children()) {
      if (t.type() == pugi::node_pcdata || t.type() == pugi::node_cdata) text += t.value();
    }
    // An element without text gives an empty value, which BindText ignores for members that are
    // not lists.
    out.emplace_back(std::string(name), std::move(text));
  }
  return out;
}

}  // namespace http
