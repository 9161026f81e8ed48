// Statement text is constant: a scan of src/ for SQL text that is put together with anything
// but other constant text (concatenation, formatting, streams), and for SQL text that ends in an
// operator or an open quote, waiting for a value to be glued on. Only the statement builder of the
// store composes SQL, from the compile-time table definitions; it is reviewed and listed below.
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

fs::path SourceRoot() { return fs::path(DASHBOARD_FIXTURES_DIR) / ".." / ".." / ".." / "src"; }

// Files that build statement text from TableDef names and caller-given constant clauses; values
// never pass through them (they are bound by the connection).
const std::set<std::string> kReviewedBuilders = {
    "store/sql.cpp",
    "store/database.hpp",
    "store/database.cpp",
};

struct Literal {
  std::string text;
  std::size_t begin = 0;  // offset of the opening quote in the code
  std::size_t end = 0;    // one past the closing quote
};

// The code with comments blanked and every string literal recorded (raw strings included).
std::string StripAndCollect(const std::string& src, std::vector<Literal>& literals) {
  std::string code = src;
  std::size_t i = 0;
  while (i < code.size()) {
    if (code.compare(i, 2, "//") == 0) {
      while (i < code.size() && code[i] != '\n') code[i++] = ' ';
    } else if (code.compare(i, 2, "/*") == 0) {
      std::size_t end = code.find("*/", i + 2);
      end = end == std::string::npos ? code.size() : end + 2;
      for (; i < end; ++i) code[i] = code[i] == '\n' ? '\n' : ' ';
    } else if (code[i] == '\'') {
      ++i;
      while (i < code.size() && code[i] != '\'') i += code[i] == '\\' ? 2 : 1;
      ++i;
    } else if (code[i] == 'R' && i + 1 < code.size() && code[i + 1] == '"' &&
               (i == 0 || !(std::isalnum(static_cast<unsigned char>(code[i - 1])) || code[i - 1] == '_'))) {
      std::size_t paren = code.find('(', i + 2);
      std::string delim = ")" + code.substr(i + 2, paren - i - 2) + "\"";
      std::size_t end = code.find(delim, paren);
      end = end == std::string::npos ? code.size() : end + delim.size();
      literals.push_back({code.substr(paren + 1, end - delim.size() - paren - 1), i, end});
      i = end;
    } else if (code[i] == '"') {
      std::size_t start = i++;
      std::string text;
      while (i < code.size() && code[i] != '"') {
        if (code[i] == '\\' && i + 1 < code.size()) text += code[i++];
        text += code[i++];
      }
      ++i;
      literals.push_back({text, start, i});
    } else {
      ++i;
    }
  }
  return code;
}

bool LooksLikeSql(const std::string& s) {
  static const std::regex kSql(
      R"((SELECT |INSERT INTO|DELETE FROM|UPDATE `?[a-z_]+`? SET|[a-z_`]+ (=|<|>|<=|>=|<>|!=|LIKE|IN) \(?(\?|\{\}|%s|%d|')))");
  return std::regex_search(s, kSql);
}

// Text that ends where a value would follow: "name = ", "name LIKE '", "IN (".
bool WaitsForValue(const std::string& s) {
  static const std::regex kOpen(R"([a-z_`]+ ?(=|<|>|<=|>=|<>|!=|LIKE|IN) ?\(?'?\s*$)");
  return std::regex_search(s, kOpen);
}

// The statement around `pos`: from the last ';', '{' or '}' before it to the next ';'.
std::pair<std::size_t, std::size_t> StatementAround(const std::string& code, std::size_t pos) {
  std::size_t begin = code.find_last_of(";{}", pos);
  begin = begin == std::string::npos ? 0 : begin + 1;
  std::size_t end = code.find(';', pos);
  return {begin, end == std::string::npos ? code.size() : end};
}

// A statement in which the SQL literal `sql` (offset within `statement`) is combined with text
// computed at run time: glued to a non-literal with `+`, formatted, or streamed. Appending
// constant text to constant text (`where += " AND b = ?"`) and values computed for binding are fine.
bool ComposesAtRunTime(const std::string& statement, std::size_t sqlBegin, std::size_t sqlEnd) {
  std::string marked = statement.substr(0, sqlBegin) + "\x01" + statement.substr(sqlEnd);
  static const std::regex kLiteral(R"("(\\.|[^"\\])*")");
  marked = std::regex_replace(marked, kLiteral, "#");
  std::size_t s = marked.find('\x01');  // the SQL literal, kept apart from the others
  marked.replace(s, 1, "@");
  static const std::regex kGlue(
      R"((@\s*\+\s*[^#@\s])|([\w)\]]\s*\+\s*@)|(format\s*\(\s*@)|(<<\s*@)|(@\s*<<)|(printf\s*\([^@]*@))");
  return std::regex_search(marked, kGlue);
}

TEST(SqlConstant, StatementTextIsNeverBuiltFromValues) {
  const fs::path root = SourceRoot();
  ASSERT_TRUE(fs::exists(root / "store" / "sql.cpp")) << root;
  std::size_t sqlLiterals = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
    const std::string rel = fs::relative(entry.path(), root).generic_string();
    if (kReviewedBuilders.contains(rel)) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::vector<Literal> literals;
    const std::string code = StripAndCollect(ss.str(), literals);
    for (const Literal& lit : literals) {
      if (!LooksLikeSql(lit.text) && !(WaitsForValue(lit.text) && LooksLikeSql(lit.text + "?"))) continue;
      ++sqlLiterals;
      const auto line = 1 + std::count(code.begin(), code.begin() + static_cast<std::ptrdiff_t>(lit.begin), '\n');
      SCOPED_TRACE(rel + ":" + std::to_string(line) + ": \"" + lit.text + "\"");
      EXPECT_FALSE(WaitsForValue(lit.text)) << "SQL text that ends where a value would be glued on";
      auto [b, e] = StatementAround(code, lit.begin);
      // The statement as written, literals included, for the composition check.
      std::string statement = ss.str().substr(b, e - b);
      EXPECT_FALSE(ComposesAtRunTime(statement, lit.begin - b, lit.end - b))
          << "SQL text composed at run time: " << statement;
    }
  }
  // The scan found the statements it is meant to guard.
  EXPECT_GT(sqlLiterals, 20u);
}

// The scanner itself: composed text is caught, constant text passes.
TEST(SqlConstant, ScannerTellsComposedFromConstant) {
  EXPECT_TRUE(LooksLikeSql("id = ? AND user_id = ?"));
  EXPECT_TRUE(LooksLikeSql("SELECT 1"));
  EXPECT_TRUE(LooksLikeSql("id = {}"));
  EXPECT_FALSE(LooksLikeSql("Failed to get user, err: {}"));
  EXPECT_TRUE(WaitsForValue("username = '"));
  EXPECT_TRUE(WaitsForValue("id IN ("));
  EXPECT_FALSE(WaitsForValue("id = ?"));
  struct Case {
    std::string statement;
    std::string sql;  // the SQL literal in it, quotes included
    bool composed;
  };
  const std::vector<Case> cases = {
      {R"(DB().First<User>("id = '" + id + "'", {}))", R"("id = '")", true},
      {R"(auto w = fmt::format("id = {}", id))", R"("id = {}")", true},
      {R"(auto w = prefix + "id = ?")", R"("id = ?")", true},
      {R"(out << "SELECT " << column)", R"("SELECT ")", true},
      {R"(DB().First<User>("id = ? AND " "role_id = ?", {id, role}))", R"("id = ? AND ")", false},
      {R"(where += " AND name = ?")", R"(" AND name = ?")", false},
      {R"(DB().Find<User>({"name LIKE ?", {prefix + "%"}}))", R"("name LIKE ?")", false},
      {R"(DB().Count<User>("id = ?", {id}))", R"("id = ?")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    std::size_t at = c.statement.find(c.sql);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(ComposesAtRunTime(c.statement, at, at + c.sql.size()), c.composed);
  }
}

}  // namespace
