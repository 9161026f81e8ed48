// How the public folder's files travel, against the real binary: validators and 304 answers,
// cache lifetimes per kind of file, and gzip (the console build's .gz copies as they are, other
// text compressed once), each from disk and from the hot-file cache.
#include <zlib.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "http/negotiation.hpp"
#include "http/static_files.hpp"
#include "support/suite_server.hpp"
#include "util/uuid.hpp"

namespace {

using test_support::HttpResponse;
namespace fs = std::filesystem;

// Creates missing parent folders and replaces existing content. The stream is a temporary, so it
// is flushed and closed at the end of the statement; a caller may read the file's size or change
// its time right after.
void WriteFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Reads the file byte for byte; one that cannot be opened reads as an empty string, which then
// fails the comparison with the expected content.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The bytes a gzip body stands for; "(not gzip)" when it is none.
std::string Gunzip(const std::string& data) {
  z_stream zs{};
  // 15 is zlib's largest window and adding 16 makes it accept only the gzip wrapper, so a bare
  // deflate or zlib stream is reported as no gzip.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return "(not gzip)";
  std::string out;
  char buf[16384];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  // Each pass offers an empty 16 KiB buffer and appends what inflate filled, so a 100 KiB text
  // needs at least seven passes. Truncated input ends the loop too: without progress inflate
  // returns Z_BUF_ERROR instead of Z_OK.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  // Z_STREAM_END means the checksum and length in the trailer matched. Requiring avail_in to be 0
  // also rejects bytes after the gzip member.
  return rc == Z_STREAM_END && zs.avail_in == 0 ? out : "(not gzip)";
}

// Compressible text of about `size` bytes.
std::string Text(std::size_t size, std::string_view word) {
  std::string s;
  // Appends whole lines, so the result may pass `size` by less than a line: Text(3000, "first")
  // gives 3008 bytes. The same arguments give the same text, which lets a test rebuild the
  // expected body, and words of equal length give texts of equal length.
  for (int i = 0; s.size() < size; ++i) s += std::string(word) + " line " + std::to_string(i % 97) + "\n";
  return s;
}

// These constants are initialised from top to bottom, and later ones use earlier ones (kT needs
// kTask), so their order matters.
const std::string kTask = util::NewUuidV4();
const std::string kT = "grouptasks/" + kTask + "/";
// Stands in asset names and comes back as their ETag: console-0123456789ab.js is expected to carry
// the tag "0123456789ab".
const std::string kHash = "0123456789ab";
const std::string kIndex = "<!doctype html><title>console</title>" + Text(2000, "index");
const std::string kBundle = Text(100 * 1024, "bundle");  // past the hot-file cache: streamed
const std::string kNotes = Text(4000, "notes");
const std::string kPage = Text(3000, "page");
// Past the cache's limit like kBundle, but with no .gz copy beside it, so even a client that takes
// gzip gets it uncompressed.
const std::string kBig = Text(200 * 1024, "big");
const std::string kStyle = Text(3000, "style");
// What the console's .gz copies hold: their own marker, so that a copy sent as it is can be
// told from the server compressing the file itself.
const std::string kIndexCopy = *http::GzipCompress("<p>the build's copy of index.html</p>");
// Unpacks to something other than kStyle, so an answer that used this copy is recognised by its
// content.
const std::string kStaleCopy = *http::GzipCompress("an old build");
const std::string kForeignCopy = *http::GzipCompress("<script>alert(1)</script>");

// All tests of the suite share one server and one public folder. They count on the files written
// here staying unchanged, so a test that has to modify a file creates its own.
class StaticDelivery : public test_support::SuiteServer {
 protected:
  static void SetUpTestSuite() {
    StartServer({.prepare = [](test_support::ServerProcess& s) {
      auto pub = [&](const std::string& p) { return s.Path("public/" + p); };
      WriteFile(pub("index.html"), kIndex);
      WriteFile(pub("index.html.gz"), kIndexCopy);
      WriteFile(pub("assets/console-" + kHash + ".js"), kBundle);
      // Unlike the copy of index.html, this one holds the real content, so its answer can be
      // unpacked and compared with kBundle.
      WriteFile(pub("assets/console-" + kHash + ".js.gz"), *http::GzipCompress(kBundle));
      WriteFile(pub("assets/console-1.css"), kStyle);
      WriteFile(pub("assets/icon-" + kHash + ".svg"), "<svg xmlns='http://www.w3.org/2000/svg'/>");
      WriteFile(pub("assets/old-" + kHash + ".css"), kStyle);
      // Written after its style sheet, so it would count as current; the hour taken off its time
      // below makes it stale whatever the file system's time resolution.
      WriteFile(pub("assets/old-" + kHash + ".css.gz"), kStaleCopy);
      // A copy older than its file is not sent.
      fs::last_write_time(pub("assets/old-" + kHash + ".css.gz"),
                          fs::last_write_time(pub("assets/old-" + kHash + ".css")) - std::chrono::hours(1));
      // The list of the console's own files, one path per line relative to the public folder. The
      // stale old-*.css.gz is listed, so only its age can rule it out; page.html.gz is not listed,
      // so it counts as foreign although it is as new as its page.
      WriteFile(pub(".console-files"), "index.html\nindex.html.gz\nassets/console-" + kHash + ".js\nassets/console-" +
                                           kHash + ".js.gz\nassets/console-1.css\nassets/icon-" + kHash +
                                           ".svg\nassets/old-" + kHash + ".css\nassets/old-" + kHash + ".css.gz\n");
      WriteFile(pub(kT + "notes.txt"), kNotes);
      WriteFile(pub(kT + "page.html"), kPage);
      WriteFile(pub(kT + "page.html.gz"), kForeignCopy);  // not the console's: never sent
      WriteFile(pub(kT + "big.txt"), kBig);
      // 3000 equal bytes would shrink well, so when this goes out uncompressed it is because of
      // its kind and not for lack of gain.
      WriteFile(pub(kT + "chart.png"), std::string(3000, 'p'));
      WriteFile(pub("avatars/a.png"), "png");
    }});
  }

  // The headers are a list and not a map, so a case can send the same field twice. No
  // Accept-Encoding is added here, which makes a plain Get the request for the uncompressed form.
  static HttpResponse Get(const std::string& target, test_support::Headers headers = {},
                          std::string_view method = "GET") {
    headers.emplace_back("Host", "localhost");
    return Call(method, target, headers);
  }
  static HttpResponse Gzip(const std::string& target, test_support::Headers headers = {}) {
    headers.emplace_back("Accept-Encoding", "gzip, deflate");
    return Get(target, headers);
  }
};

TEST_F(StaticDelivery, CacheLifetimeAndValidatorsByKindOfFile) {
  struct Case {
    std::string target;
    std::string cacheControl;
    std::string etag;  // when fixed: the hashed assets' tag is their hash
    bool text;
  };
  // 31536000 seconds are 365 days. Such a lifetime suits only names that change with their
  // content, hence the hash in the name.
  const std::string immutable = "public, max-age=31536000, immutable";
  const std::vector<Case> cases = {
      {"/", "no-cache", "", true},
      {"/index.html", "no-cache", "", true},
      {"/assets/console-" + kHash + ".js", immutable, "\"" + kHash + "\"", true},
      {"/assets/icon-" + kHash + ".svg", immutable, "\"" + kHash + "\"", true},
      {"/assets/console-1.css", "no-cache", "", true},  // no hash in the name
      {"/" + kT + "notes.txt", "no-cache", "", true},
      {"/" + kT + "big.txt", "no-cache", "", true},
      {"/" + kT + "chart.png", "no-cache", "", false},
      {"/avatars/a.png", "no-cache", "", false},
  };
  for (const auto& c : cases) {
    for (std::string_view method : {"GET", "GET", "HEAD"}) {  // from disk, from the cache, HEAD
      SCOPED_TRACE(std::string(method) + " " + c.target);
      auto r = Get(c.target, {}, method);
      ASSERT_EQ(r.status, 200);
      EXPECT_EQ(r.Header("Cache-Control"), c.cacheControl);
      std::string etag = r.Header("ETag");
      if (!c.etag.empty()) EXPECT_EQ(etag, c.etag);
      // A weak tag starts with W/, so requiring a quote as the first character rules it out; a
      // size above 2 rules out the empty tag "".
      EXPECT_TRUE(etag.size() > 2 && etag.front() == '"' && etag.back() == '"') << etag;  // strong
      auto modified = http::ParseHttpDate(r.Header("Last-Modified"));
      ASSERT_TRUE(modified) << r.Header("Last-Modified");
      // The files were written when the suite started, so ten minutes leave room for a slow run,
      // while a date wrong by a time zone (3600 s) still fails.
      EXPECT_NEAR(static_cast<double>(*modified), static_cast<double>(std::time(nullptr)), 600.0);
      // Text names Accept-Encoding even when this answer is uncompressed, since another client may
      // get gzip from the same address and a shared cache must keep the two apart.
      EXPECT_EQ(r.Header("Vary"), c.text ? "Accept-Encoding, Origin" : "Origin");
      EXPECT_FALSE(r.HasHeader("Content-Encoding"));
      EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST_F(StaticDelivery, ConditionalRequestsGet304WithTheValidatorsAndPolicyButNoBody) {
  const std::vector<std::string> targets = {
      "/index.html", "/assets/console-" + kHash + ".js", "/" + kT + "notes.txt", "/" + kT + "big.txt",
      "/avatars/a.png"};
  for (const auto& target : targets) {
    auto first = Get(target);
    ASSERT_EQ(first.status, 200) << target;
    const std::string etag = first.Header("ETag");
    const std::string date = first.Header("Last-Modified");
    // HTTP dates count whole seconds, so one second less is the closest date that is earlier than
    // the file's.
    const std::string before = http::FormatHttpDate(*http::ParseHttpDate(date) - 1);
    struct Case {
      test_support::Headers headers;
      int status;
    };
    // A date equal to the file's or later means unchanged, one second earlier means changed, and a
    // date that cannot be parsed is ignored. The malformed tag is the real one without its closing
    // quote, so it must not match by prefix.
    const std::vector<Case> cases = {
        {{{"If-None-Match", etag}}, 304},
        {{{"If-None-Match", "W/" + etag}}, 304},  // weak comparison
        {{{"If-None-Match", "\"other\", " + etag}}, 304},
        {{{"If-None-Match", "\"other\""}, {"If-None-Match", etag}}, 304},  // two fields, one list
        {{{"If-None-Match", "*"}}, 304},
        {{{"If-None-Match", "\"other\""}}, 200},
        {{{"If-None-Match", etag.substr(0, etag.size() - 1)}}, 200},  // malformed
        {{{"If-Modified-Since", date}}, 304},
        {{{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}}, 304},
        {{{"If-Modified-Since", before}}, 200},
        {{{"If-Modified-Since", "yesterday"}}, 200},
        // If-None-Match decides alone when it is there.
        {{{"If-None-Match", "\"other\""}, {"If-Modified-Since", date}}, 200},
        {{{"If-None-Match", etag}, {"If-Modified-Since", before}}, 304},
    };
    for (const auto& c : cases) {
      for (std::string_view method : {"GET", "GET", "HEAD"}) {
        SCOPED_TRACE(std::string(method) + " " + target + " " + c.headers.front().first + ": " +
                     c.headers.front().second);
        auto r = Get(target, c.headers, method);
        ASSERT_EQ(r.status, c.status);
        // Checked for 200 and 304 alike: a condition decides whether the body is sent, not which
        // validators and policies come with the answer.
        EXPECT_EQ(r.Header("ETag"), etag);
        EXPECT_EQ(r.Header("Last-Modified"), date);
        EXPECT_EQ(r.Header("Cache-Control"), first.Header("Cache-Control"));
        EXPECT_EQ(r.Header("Vary"), first.Header("Vary"));
        EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(r.Header("Content-Security-Policy"), first.Header("Content-Security-Policy"));
        EXPECT_EQ(r.Header("X-Frame-Options"), first.Header("X-Frame-Options"));
        EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
        if (c.status == 304) {
          EXPECT_FALSE(r.HasHeader("Content-Length"));
          EXPECT_FALSE(r.HasHeader("Content-Type"));
        } else if (method == "GET") {
          EXPECT_EQ(r.body.size(), first.body.size());
        }
      }
    }
  }

  // Nothing follows a 304 on the connection: the next answer on it is read cleanly.
  auto client = test_support::HttpClient::Connect("127.0.0.1", Port());
  ASSERT_TRUE(client);
  const std::string etag = Get("/index.html").Header("ETag");
  // Both requests use one connection, so stray bytes after the first 304 would be read as the
  // start of the second answer.
  for (int i = 0; i < 2; ++i) {
    auto r = client->Request("GET", "/index.html", {{"If-None-Match", etag}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 304);
    EXPECT_EQ(r->body, "");
  }
  auto next = client->Request("GET", "/index.html");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
  EXPECT_EQ(next->body, kIndex);
}

TEST_F(StaticDelivery, AChangedFileGetsNewValidators) {
  const std::string path = Server().Path("public/" + kT + "changing.txt");
  WriteFile(path, Text(3000, "first"));
  auto first = Get("/" + kT + "changing.txt");
  auto firstGzip = Gzip("/" + kT + "changing.txt");
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(firstGzip.Header("Content-Encoding"), "gzip");
  // The same size, written a little later.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  WriteFile(path, Text(3000, "again"));
  // Guards the premise of the test: with equal sizes (3008 bytes each), a tag made from the size
  // alone would not change.
  ASSERT_EQ(fs::file_size(path), first.body.size());
  // Answers from memory may stand for up to the recheck interval.
  ASSERT_TRUE(test_support::PollFor([&] { return Get("/" + kT + "changing.txt").Header("ETag") != first.Header("ETag"); }));
  // Sends the outdated tag once the plain form is known to have changed; a 304 here would leave
  // the client with the old text.
  auto changed = Get("/" + kT + "changing.txt", {{"If-None-Match", first.Header("ETag")}});
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body, Text(3000, "again"));
  // The gzip form was fetched before the change as well, so this shows that its old bytes and tag
  // do not outlive those of the plain form.
  auto changedGzip = Gzip("/" + kT + "changing.txt", {{"If-None-Match", firstGzip.Header("ETag")}});
  EXPECT_EQ(changedGzip.status, 200);
  EXPECT_NE(changedGzip.Header("ETag"), firstGzip.Header("ETag"));
  EXPECT_EQ(Gunzip(changedGzip.body), Text(3000, "again"));
}

TEST_F(StaticDelivery, GzipOnlyForClientsThatTakeIt) {
  struct Case {
    std::optional<std::string> acceptEncoding;
    bool gzip;
  };
  // No header and an empty one are separate cases. A weight of 0 refuses gzip, and 0.001, the
  // smallest above it, still accepts it. An entry naming gzip outranks "*", so "*, gzip;q=0" gets
  // the plain form.
  const std::vector<Case> cases = {
      {std::nullopt, false},
      {"", false},
      {"gzip", true},
      {"GZIP;Q=0.5", true},
      {"deflate, br;q=1.0, gzip;q=0.001", true},
      {"x-gzip", true},
      {"*", true},
      {"gzip;q=0", false},
      {"gzip; q=0.000, br", false},
      {"*, gzip;q=0", false},
      {"br, deflate", false},
      {"identity", false},
      {"gzip;q=2", false},  // not a weight
  };
  const std::string target = "/" + kT + "notes.txt";
  const std::string identityTag = Get(target).Header("ETag");
  for (const auto& c : cases) {
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(c.acceptEncoding.value_or("(none)"));
      test_support::Headers headers;
      if (c.acceptEncoding) headers.emplace_back("Accept-Encoding", *c.acceptEncoding);
      auto r = Get(target, headers);
      ASSERT_EQ(r.status, 200);
      EXPECT_EQ(r.Header("Vary"), "Accept-Encoding, Origin");
      EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.Header("Content-Security-Policy"), "sandbox");
      if (c.gzip) {
        EXPECT_EQ(r.Header("Content-Encoding"), "gzip");
        EXPECT_LT(r.body.size(), kNotes.size());
        EXPECT_EQ(Gunzip(r.body), kNotes);
        // The two forms differ in their bytes, so a strong tag may not be shared between them.
        EXPECT_NE(r.Header("ETag"), identityTag);
      } else {
        EXPECT_FALSE(r.HasHeader("Content-Encoding"));
        EXPECT_EQ(r.body, kNotes);
        EXPECT_EQ(r.Header("ETag"), identityTag);
      }
    }
  }
  // The gzip answer's own tag gives a 304 to gzip requests only.
  const std::string gzipTag = Gzip(target).Header("ETag");
  EXPECT_EQ(Gzip(target, {{"If-None-Match", gzipTag}}).status, 304);
  // The tag matches the gzip form, but this request would get the plain one, so it needs the full
  // body.
  EXPECT_EQ(Get(target, {{"If-None-Match", gzipTag}}).status, 200);
  EXPECT_EQ(Gzip(target, {{"If-None-Match", identityTag}}).status, 200);

  // Not text, or past the cache's limit: never compressed.
  for (const std::string t : {"/" + kT + "chart.png", "/" + kT + "big.txt"}) {
    SCOPED_TRACE(t);
    for (int round = 0; round < 2; ++round) {
      auto r = Gzip(t);
      ASSERT_EQ(r.status, 200);
      EXPECT_FALSE(r.HasHeader("Content-Encoding"));
      // The size on disk is the uncompressed size, so equality shows that the body was not
      // compressed without a header saying so.
      EXPECT_EQ(r.body.size(), fs::file_size(Server().Path("public" + t)));
    }
  }
}

TEST_F(StaticDelivery, TheConsoleBuildsCopiesAreSentAsTheyAre) {
  struct Case {
    std::string target;
    std::string copy;  // the file whose bytes are the body
    std::string etag;  // when fixed
  };
  const std::string js = "assets/console-" + kHash + ".js";
  const std::vector<Case> cases = {
      {"/", "index.html.gz", ""},
      {"/index.html", "index.html.gz", ""},
      {"/" + js, js + ".gz", "\"" + kHash + "-gz\""},  // the file itself is streamed, its copy is not
  };
  for (const auto& c : cases) {
    for (std::string_view method : {"GET", "GET", "HEAD"}) {
      SCOPED_TRACE(std::string(method) + " " + c.target);
      auto r = Get(c.target, {{"Accept-Encoding", "gzip"}}, method);
      ASSERT_EQ(r.status, 200);
      EXPECT_EQ(r.Header("Content-Encoding"), "gzip");
      EXPECT_EQ(r.Header("Vary"), "Accept-Encoding, Origin");
      EXPECT_NE(r.Header("Content-Security-Policy"), "sandbox");  // still the console's policy
      EXPECT_EQ(r.Header("X-Frame-Options"), "DENY");
      if (!c.etag.empty()) EXPECT_EQ(r.Header("ETag"), c.etag);
      EXPECT_NE(r.Header("ETag"), Get(c.target).Header("ETag"));
      if (method == "GET") {
        // Compares the compressed bytes themselves: had the server compressed the page, the body
        // would unpack to kIndex and not to the marker text.
        EXPECT_EQ(r.body, ReadFile(Server().Path("public/" + c.copy)));
      } else {
        // HEAD has no body to compare, so its length must be that of the copy and not of the
        // uncompressed file.
        EXPECT_EQ(r.Header("Content-Length"), std::to_string(fs::file_size(Server().Path("public/" + c.copy))));
      }
      auto again = Get(c.target, {{"Accept-Encoding", "gzip"}, {"If-None-Match", r.Header("ETag")}}, method);
      EXPECT_EQ(again.status, 304);
      EXPECT_EQ(again.Header("Content-Security-Policy"), r.Header("Content-Security-Policy"));
    }
  }
  EXPECT_EQ(Gunzip(Gzip("/" + js).body), kBundle);

  // A copy older than its file, and one beside a file that is not the console's, are not
  // sent: the file is compressed here instead.
  for (const auto& [target, content, copy] :
       {std::tuple{"/assets/old-" + kHash + ".css", kStyle, kStaleCopy}, std::tuple{"/" + kT + "page.html", kPage, kForeignCopy}}) {
    SCOPED_TRACE(target);
    auto r = Gzip(target);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Encoding"), "gzip");
    // Being gzip is not enough, as the rejected copy is gzip too; the body must differ from it and
    // unpack to the file's current content.
    EXPECT_NE(r.body, copy);
    EXPECT_EQ(Gunzip(r.body), content);
  }
}

TEST_F(StaticDelivery, OtherTextIsCompressedOnceAndKept) {
  const std::string target = "/" + kT + "notes.txt";
  auto first = Gzip(target);
  ASSERT_EQ(first.Header("Content-Encoding"), "gzip");
  // From the cache on the IO thread, then again once the recheck interval has passed.
  auto second = Gzip(target);
  // Waits just past the server's own constant, so the third request comes when the cached entry is
  // due for a check against the disk. The file is unchanged, so body and tag must stay the same.
  std::this_thread::sleep_for(http::StaticFiles::kRecheckInterval + std::chrono::milliseconds(100));
  auto third = Gzip(target);
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(third.body, first.body);
  EXPECT_EQ(third.Header("ETag"), first.Header("ETag"));
  EXPECT_EQ(Gunzip(first.body), kNotes);
  // Nothing was written beside the file.
  EXPECT_FALSE(fs::exists(Server().Path("public/" + kT + "notes.txt.gz")));
}

// The installer puts the build's .gz copies beside the console's files, never beside a file of the
// same name that is not the console's, and never older than the file they stand for.
TEST(ConsoleInstall, GzipCopiesGoOnlyBesideTheConsolesOwnFiles) {
  const fs::path source = fs::path(DASHBOARD_FIXTURES_DIR).parent_path().parent_path().parent_path();
  const fs::path base = fs::temp_directory_path() / ("console-install-" + util::NewUuidV4());
  const fs::path dist = base / "dist", pub = base / "public";
  const std::string js = "assets/console-" + kHash + ".js";
  WriteFile((dist / "index.html").string(), "console");
  WriteFile((dist / "index.html.gz").string(), "gz of console");
  WriteFile((dist / js).string(), "js");
  WriteFile((dist / (js + ".gz")).string(), "gz of js");
  // This page is there before the install and no .console-files list claims it, so the installer
  // must leave it alone and add no copy beside it.
  WriteFile((pub / "index.html").string(), "another front end");

  // The single quotes keep paths with spaces whole, and 2>&1 brings the script's error messages
  // into the output shown on failure.
  const std::string command = "bash '" + (source / "web/install.sh").string() + "' console '" + pub.string() + "' '" +
                              dist.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[512];
  // Reads to the end before pclose, so the script cannot block on a full pipe while the test waits
  // for it.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
  int status = ::pclose(pipe);
  // pclose returns a wait status, not an exit code; WEXITSTATUS has a meaning only after
  // WIFEXITED, since a script killed by a signal has no exit code.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;

  EXPECT_EQ(ReadFile((pub / "index.html").string()), "another front end");
  EXPECT_FALSE(fs::exists(pub / "index.html.gz"));
  EXPECT_EQ(ReadFile((pub / (js + ".gz")).string()), "gz of js");
  // The list holds exactly what was installed. Had index.html been recorded, the other front end's
  // page would pass for the console's.
  EXPECT_EQ(ReadFile((pub / ".console-files").string()), js + "\n" + js + ".gz\n");
  // The server passes over a copy older than its file, so the installed times must keep this order
  // for the copy to be used.
  EXPECT_GE(fs::last_write_time(pub / (js + ".gz")), fs::last_write_time(pub / js));
  fs::remove_all(base);
}

}  // namespace
