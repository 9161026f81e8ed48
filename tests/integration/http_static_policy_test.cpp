// The headers of the public folder's answers against the real binary: the console's listed files
// get its strict policy, everything from scripts and users is sandboxed (or a download), each
// type as the README's table says, from disk, from the hot-file cache and streamed alike.
#include <filesystem>
#include <fstream>

#include "support/suite_server.hpp"
#include "util/uuid.hpp"

namespace {

using test_support::HttpResponse;
namespace fs = std::filesystem;

// Creates missing parent folders and replaces an existing file. Binary mode keeps the bytes as
// given, and the temporary stream closes at the end of its statement, so the content is written
// out before the caller goes on.
void WriteFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Counts a header's occurrences, ignoring letter case. A count shows what a single looked-up value
// cannot: a header sent twice, or one that is present but empty. Sizes are compared first, because
// std::equal would otherwise read past the end of a shorter name.
std::size_t HeaderCount(const HttpResponse& r, std::string_view name) {
  std::size_t n = 0;
  for (const auto& [k, v] : r.headers) {
    n += k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
      // tolower is undefined for negative values, which a plain char can hold, hence the casts.
      return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
  }
  return n;
}

// Fixed once per process, so the folders written at suite setup and the targets requested in the
// tests carry the same ids.
const std::string kTask = util::NewUuidV4();
const std::string kDoc = util::NewUuidV4();
const std::string kBig(200 * 1024, 'x');  // past the hot-file cache: streamed from disk

class StaticPolicy : public test_support::SuiteServer {
 protected:
  static void SetUpTestSuite() {
    StartServer({.prepare = [](test_support::ServerProcess& s) {
      auto pub = [&](const std::string& p) { return s.Path("public/" + p); };
      WriteFile(pub("index.html"), "<script src=/assets/console-1.js></script>");
      WriteFile(pub("assets/console-1.js"), "export {};");
      WriteFile(pub("assets/console-1.css"), "body{}");
      WriteFile(pub("assets/console-big.js"), kBig);
      // A list that also names a file in the avatars folder: that folder is never the console's.
      WriteFile(pub(".console-files"),
                "index.html\nassets/console-1.js\nassets/console-1.css\nassets/console-big.js\navatars/listed.html\n");
      // In the root of the public folder but missing from the list above, so its place alone must
      // not earn it the console's policy.
      WriteFile(pub("other.html"), "<p>another front end</p>");
      WriteFile(pub("avatars/listed.html"), "<script>alert(1)</script>");
      WriteFile(pub("avatars/a.png"), "png");
      WriteFile(pub("sounds/ping.wav"), "wav");
      WriteFile(pub("equipmentdocumentation/" + kDoc + "/n.jpeg"), "jpeg");
      const std::string t = "grouptasks/" + kTask + "/";
      WriteFile(pub(t + "report.html"), "<script>sessionStorage.x = 1</script>");
      WriteFile(pub(t + "chart.svg"), "<svg xmlns='http://www.w3.org/2000/svg'><script>1</script></svg>");
      WriteFile(pub(t + "data.xml"), "<a/>");
      WriteFile(pub(t + "notes.txt"), "text");
      WriteFile(pub(t + "rows.csv"), "a,b");
      WriteFile(pub(t + "out.json"), "{}");
      WriteFile(pub(t + "evil.js"), "alert(1)");
      WriteFile(pub(t + "evil.mjs"), "alert(1)");
      WriteFile(pub(t + "evil.css"), "body{}");
      WriteFile(pub(t + "result.pdf"), "%PDF-1.4");
      // The same 204800 bytes as console-big.js, so the streamed path is covered for a sandboxed
      // download as well as for a console file.
      WriteFile(pub(t + "big.pdf"), kBig);
      WriteFile(pub(t + "bundle.zip"), "PK");
      WriteFile(pub(t + "module.wasm"), "wasm");
      WriteFile(pub(t + "no-extension"), "bytes");
      WriteFile(pub(t + "page.unknown"), "bytes");
    }});
  }

  static HttpResponse Get(const std::string& target, const std::string& host = "localhost",
                          std::string_view method = "GET") {
    return Call(method, target, {{"Host", host}});
  }

  // Builds the whole expected policy, so the order of directives and the spacing count too.
  // hostPart is appended straight after connect-src 'self' and must therefore begin with a space;
  // an empty one leaves 'self' as the only source.
  static std::string PolicyFor(const std::string& hostPart) {
    return "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'self'; "
           "media-src 'self'; connect-src 'self'" + hostPart +
           "; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
  }
};

TEST_F(StaticPolicy, HeadersByFolderAndType) {
  // kConsole expects the full policy and its companion headers, kInline the bare sandbox, and
  // kDownload the sandbox plus an attachment disposition.
  enum Kind { kConsole, kInline, kDownload };
  struct Case {
    std::string target;
    std::string type;
    Kind kind;
  };
  const std::string t = "/grouptasks/" + kTask + "/";
  const std::vector<Case> cases = {
      {"/", "text/html; charset=utf-8", kConsole},
      {"/index.html", "text/html; charset=utf-8", kConsole},
      {"/assets/console-1.js", "text/javascript; charset=utf-8", kConsole},
      {"/assets/console-1.css", "text/css; charset=utf-8", kConsole},
      {"/assets/console-big.js", "text/javascript; charset=utf-8", kConsole},
      {"/other.html", "text/html; charset=utf-8", kInline},
      {"/avatars/listed.html", "text/html; charset=utf-8", kInline},
      {"/avatars/a.png", "image/png", kInline},
      {"/sounds/ping.wav", "audio/wav", kInline},
      {"/equipmentdocumentation/" + kDoc + "/n.jpeg", "image/jpeg", kInline},
      {t + "report.html", "text/html; charset=utf-8", kInline},
      {t + "chart.svg", "image/svg+xml", kInline},
      {t + "data.xml", "text/xml; charset=utf-8", kInline},
      {t + "notes.txt", "text/plain; charset=utf-8", kInline},
      {t + "rows.csv", "text/csv; charset=utf-8", kInline},
      {t + "out.json", "application/json", kInline},
      // Never a script or style sheet of this origin: plain text, which nosniff keeps from running.
      {t + "evil.js", "text/plain; charset=utf-8", kInline},
      {t + "evil.mjs", "text/plain; charset=utf-8", kInline},
      {t + "evil.css", "text/plain; charset=utf-8", kInline},
      {t + "result.pdf", "application/pdf", kDownload},
      {t + "big.pdf", "application/pdf", kDownload},
      {t + "bundle.zip", "application/zip", kDownload},
      {t + "module.wasm", "application/wasm", kDownload},
      {t + "no-extension", "application/octet-stream", kDownload},
      {t + "page.unknown", "application/octet-stream", kDownload},
      {"/.console-files", "application/octet-stream", kDownload},
  };
  // The two 204800-byte files are past the cache, so their second GET streams from disk again and
  // must still give the same headers.
  for (const auto& c : cases) {
    // From disk, then from the hot-file cache, then HEAD: the same headers each time.
    for (std::string_view method : {"GET", "GET", "HEAD"}) {
      SCOPED_TRACE(std::string(method) + " " + c.target);
      auto r = Get(c.target, "localhost", method);
      ASSERT_EQ(r.status, 200);
      EXPECT_EQ(r.Header("Content-Type"), c.type);
      EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
      // Browsers enforce every policy header they receive, so a second one would change the
      // effective policy even if the first had the right value.
      EXPECT_EQ(HeaderCount(r, "Content-Security-Policy"), 1u);
      EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");  // the cross-origin headers stay
      if (c.kind == kConsole) {
        EXPECT_EQ(r.Header("Content-Security-Policy"), PolicyFor(" ws://localhost wss://localhost"));
        EXPECT_EQ(r.Header("X-Frame-Options"), "DENY");
        EXPECT_EQ(r.Header("Referrer-Policy"), "no-referrer");
        EXPECT_EQ(r.Header("Cross-Origin-Opener-Policy"), "same-origin");
        EXPECT_EQ(HeaderCount(r, "Content-Disposition"), 0u);
      } else {
        EXPECT_EQ(r.Header("Content-Security-Policy"), "sandbox");
        EXPECT_EQ(r.Header("Content-Disposition"), c.kind == kDownload ? "attachment" : "");
        // Counted instead of compared with an empty string, so a header sent without a value fails
        // as well.
        EXPECT_EQ(HeaderCount(r, "X-Frame-Options"), 0u);
      }
    }
  }
  // A file that is not there still falls through to the not-found answer.
  EXPECT_EQ(Get(t + "missing.html").status, 404);
}

// The policy belongs to the request, not to the file: each case asks for the same page under
// another Host and must find its own name in connect-src.
TEST_F(StaticPolicy, ConnectSourceNamesTheRequestsOwnHostOnly) {
  struct Case {
    std::string host;
    std::string part;
  };
  const std::vector<Case> cases = {
      {"dash.example.org:8080", " ws://dash.example.org:8080 wss://dash.example.org:8080"},
      {"127.0.0.1:3000", " ws://127.0.0.1:3000 wss://127.0.0.1:3000"},
      {"[::1]:3000", " ws://[::1]:3000 wss://[::1]:3000"},
      // A Host that is not a plain name never writes into the policy.
      {"x; script-src *", ""},
      {"evil.example 'unsafe-inline'", ""},
      {"a,b", ""},
  };
  for (const auto& c : cases) {
    // The second round catches a policy cached together with the file: /index.html was last served
    // to the previous case's host, whose name must not show up here.
    for (int round = 0; round < 2; ++round) {  // from disk and from the cache
      SCOPED_TRACE(c.host);
      auto r = Get("/index.html", c.host);
      // A Host that is kept out of the policy is still answered with the page; its connect-src
      // just stays at 'self'.
      ASSERT_EQ(r.status, 200);
      EXPECT_EQ(r.Header("Content-Security-Policy"), PolicyFor(c.part));
    }
  }
}

// Removes the list, replaces it and puts it back on the server that the whole suite shares. The
// checks in between are EXPECTs, so a failed one does not skip the restoring at the end.
TEST_F(StaticPolicy, TheConsoleListIsReadAgainWhenItChanges) {
  const std::string list = Server().Path("public/.console-files");
  // Read in a lambda so that the stream is closed before the file is removed.
  const std::string saved = [&] {
    std::ifstream in(list);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  // "sandbox" stands for a file that is not the console's; a policy of another value marks one
  // that is.
  auto policyOf = [](const std::string& target) { return Get(target).Header("Content-Security-Policy"); };
  // Without this starting point the first poll below could succeed before the list had any effect.
  ASSERT_NE(policyOf("/index.html"), "sandbox");

  // No list: nothing is the console's.
  fs::remove(list);
  // Polled, since the server may notice the change a little later. Once one answer shows it, the
  // next checks ask only once.
  EXPECT_TRUE(test_support::PollFor([&] { return policyOf("/index.html") == "sandbox"; })) << policyOf("/index.html");
  EXPECT_EQ(policyOf("/assets/console-big.js"), "sandbox");
  // The type follows the list as well: the same file was text/javascript while it was listed.
  EXPECT_EQ(Get("/assets/console-1.js").Header("Content-Type"), "text/plain; charset=utf-8");

  // A new list (a new install) is seen, and names only what it lists.
  WriteFile(list + ".tmp", "./index.html\r\nother.html\n");
  // Written under another name and moved into place, so the server finds either no list or the
  // complete one, never half of it.
  fs::rename(list + ".tmp", list);
  EXPECT_TRUE(test_support::PollFor([&] { return policyOf("/other.html") != "sandbox"; }));
  // Listed as "./index.html" with a carriage return before the newline, so this holds only if
  // neither spoils the match.
  EXPECT_NE(policyOf("/index.html"), "sandbox");
  // The new list replaces the old one instead of adding to it.
  EXPECT_EQ(policyOf("/assets/console-1.js"), "sandbox");

  WriteFile(list, saved);
  // Both directions are awaited, console-1.js back in and other.html out, so that a test running
  // later starts from the original list.
  EXPECT_TRUE(test_support::PollFor([&] { return policyOf("/assets/console-1.js") != "sandbox"; }));
  EXPECT_TRUE(test_support::PollFor([&] { return policyOf("/other.html") == "sandbox"; }));
}

}  // namespace
