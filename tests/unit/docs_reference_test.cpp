// The committed API documents must describe the server as built: the protocol reference is the
// generator's output byte for byte, and the OpenAPI document lists exactly the route table.
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/routes.hpp"
#include "http/validation.hpp"
#include "realtime/commands.hpp"

namespace {

using nlohmann::json;

const std::string kSourceDir = DASHBOARD_SOURCE_DIR;

// A file that cannot be opened gives an empty string, not an error. Callers notice through their
// own checks: the comparison with non-empty generated text fails, and the JSON parse is discarded.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Standard output of a command, and its exit status.
std::pair<std::string, int> RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  // The callers demand status 0, so -1 makes a pipe that could not be opened count as a failed
  // command.
  if (pipe == nullptr) return {"", -1};
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // pclose waits for the command and returns its wait status, not the bare exit code: on Linux
  // exit code 1 comes back as 256. Comparing with 0 is right either way.
  return {out, ::pclose(pipe)};
}

TEST(ProtocolReference, CommittedFileIsTheGeneratedText) {
  auto [generated, status] = RunCommand(std::string("'") + PROTOCOL_DOC_BINARY + "'");
  ASSERT_EQ(status, 0);
  // Without this check, an empty output and an unreadable committed file would compare as equal.
  ASSERT_FALSE(generated.empty());
  const std::string committed = ReadFile(kSourceDir + "/docs/websocket.md");
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both whole documents; the message
  // names the command to run instead.
  EXPECT_TRUE(generated == committed)
      << "docs/websocket.md is out of date; regenerate it with: " << PROTOCOL_DOC_BINARY
      << " > docs/websocket.md";
}

TEST(ProtocolReference, ListsEveryCommandOfBothTables) {
  auto [generated, status] = RunCommand(std::string("'") + PROTOCOL_DOC_BINARY + "'");
  ASSERT_EQ(status, 0);
  for (const auto& spec : realtime::ReceivedCommands()) {
    // The bar and space before the number matter: a search for command 2 must not be satisfied by
    // the row of command 12.
    EXPECT_NE(generated.find("| " + std::to_string(spec.Cmd) + " | `" + std::string(spec.Name) + "` |"),
              std::string::npos)
        << "received " << spec.Cmd;
  }
  for (const auto& spec : realtime::SentCommands()) {
    EXPECT_NE(generated.find("| " + std::to_string(spec.Cmd) + " | `" + std::string(spec.Name) + "` |"),
              std::string::npos)
        << "sent " << spec.Cmd;
  }
}

// Parses the document anew for each test, because the tests index it with the non-const
// operator[], which inserts missing keys. A failed assertion in SetUp keeps the test body from
// running, so the bodies can rely on "paths" being there.
class OpenApiDocument : public ::testing::Test {
 protected:
  void SetUp() override {
    // With exceptions turned off, a syntax error or the empty text of a missing file yields a
    // discarded value, which the next line reports.
    document_ = json::parse(ReadFile(kSourceDir + "/swagger/openapi.json"), nullptr, false);
    ASSERT_FALSE(document_.is_discarded()) << "swagger/openapi.json is not valid JSON";
    ASSERT_TRUE(document_.contains("paths"));
  }

  // "/v1/user/session/:idForDeletion" -> "/v1/user/session/{idForDeletion}"
  static std::string TemplatePath(std::string_view routePath) {
    // A name ends at the first character that is no letter, digit or underscore, so "/a/:id/b"
    // becomes "/a/{id}/b".
    static const std::regex param(":([A-Za-z0-9_]+)");
    return std::regex_replace(std::string(routePath), param, "{$1}");
  }

  static std::string Lower(std::string_view text) {
    std::string out(text);
    // tolower is undefined for negative values other than EOF, which a plain char can hold, hence
    // the step through unsigned char.
    for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
  }

  json document_;
};

// An OpenAPI path item may also hold keys that are no methods, such as "parameters" or "summary".
// Looking only for these names keeps such keys from counting as operations.
constexpr const char* kHttpMethods[] = {"get", "put", "post", "delete", "options", "head", "patch", "trace"};

TEST_F(OpenApiDocument, ListsExactlyTheRoutesOfTheRouteTable) {
  std::set<std::string> documented;
  for (const auto& [path, item] : document_["paths"].items()) {
    for (const char* method : kHttpMethods) {
      if (item.contains(method)) documented.insert(std::string(method) + " " + path);
    }
  }
  std::set<std::string> routed;
  for (const api::RouteEntry& route : api::RouteTable()) {
    // Both sets hold entries of the form "get /v1/x", so the method is lowered and the path
    // rewritten to match the spelling of the document.
    routed.insert(Lower(route.Method) + " " + TemplatePath(route.Path));
  }
  // Checking each direction on its own names the entry at fault and the side that lacks it, which
  // one comparison of the sets would not.
  for (const auto& entry : routed) EXPECT_TRUE(documented.count(entry)) << "not documented: " << entry;
  for (const auto& entry : documented) EXPECT_TRUE(routed.count(entry)) << "not a route: " << entry;
}

TEST_F(OpenApiDocument, OperationsCarryTheirAccessAndPathParameters) {
  const json& globalSecurity = document_["security"];
  ASSERT_TRUE(globalSecurity.is_array() && !globalSecurity.empty());
  for (const api::RouteEntry& route : api::RouteTable()) {
    const std::string path = TemplatePath(route.Path);
    SCOPED_TRACE(std::string(route.Method) + " " + path);
    // For an absent path or method, operator[] adds a null value, which the is_object assertion
    // then catches.
    const json& operation = document_["paths"][path][Lower(route.Method)];
    ASSERT_TRUE(operation.is_object());
    EXPECT_EQ(operation.value("operationId", ""), route.HandlerName);

    // Open routes opt out of the document-wide requirement; validated ones keep it.
    const json& security = operation.contains("security") ? operation["security"] : globalSecurity;
    if (route.Access == api::RouteAccess::kOpen) {
      // An explicit empty array lifts the requirement, while a missing key inherits the global
      // one. An open route that lacks the key therefore fails here, as the global list is known
      // not to be empty.
      EXPECT_EQ(security, json::array());
    } else {
      EXPECT_FALSE(security.empty());
      EXPECT_TRUE(operation["responses"].contains("401"));
    }

    std::set<std::string> templated;
    static const std::regex param("\\{([A-Za-z0-9_]+)\\}");
    for (std::sregex_iterator it(path.begin(), path.end(), param), end; it != end; ++it) {
      // Group 1 leaves out the braces, so "/a/{x}/b/{y}" gives the names x and y.
      templated.insert((*it)[1]);
    }
    std::set<std::string> declared;
    for (const json& p : operation.value("parameters", json::array())) {
      if (p.value("in", "") == "path") declared.insert(p.value("name", ""));
    }
    // Equality catches both a placeholder that no parameter declares and a declared path parameter
    // that the path does not contain.
    EXPECT_EQ(declared, templated);
  }
}

// A body whose record has no validation rules can only fail to parse; a documented list of
// failed rules would be an answer the route never gives.
TEST_F(OpenApiDocument, ValidationFailuresOnlyForRecordsWithRules) {
  http::ValidatorInit();
  const std::string prefix = "#/components/schemas/";
  for (const auto& [path, item] : document_["paths"].items()) {
    for (const auto& [method, operation] : item.items()) {
      const json& badRequest = operation["responses"].value("400", json::object());
      // Searching the dumped text finds the reference at whatever depth it sits, for instance
      // under the items of an array. Operations whose 400 answer does not mention it are skipped.
      if (badRequest.value("content", json::object()).dump().find(prefix + "ErrorResponse") == std::string::npos) continue;
      SCOPED_TRACE(method + " " + path);
      const std::string ref = operation["requestBody"]["content"]["application/json"]["schema"].value("$ref", "");
      ASSERT_TRUE(ref.starts_with(prefix));
      const std::string record = ref.substr(prefix.size());
      bool anyRule = false;
      for (const auto& [property, schema] : document_["components"]["schemas"][record]["properties"].items()) {
        std::string field = property;
        // Rules are looked up under the property name with its first letter raised: "email" is
        // tried as "Email", with the rest unchanged.
        field[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(field[0])));
        // One property with a rule is enough, since the record can then fail validation.
        if (http::FindRules(record, field) != nullptr) anyRule = true;
      }
      EXPECT_TRUE(anyRule) << record << " has no validation rules, so no list of ErrorResponse is ever answered";
    }
  }
}

}  // namespace
