// The private scheme: what a path may reach (containment), content types and branding names.

#include "app/shell/ClientUIScheme.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

using namespace Quorvane::Shell;
using Quorvane::Platform::SchemeResponse;
namespace fs = std::filesystem;

namespace {
// Every test gets its own tree: the served root, a sibling folder whose name starts with the
// root's name, and a folder outside with a file that must never be reached. The process id and
// test name in the path keep runs side by side from sharing files.
class TempTree : public ::testing::Test {
protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() /
            ("qv-scheme-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left; create_symlink throws
    // when the link already exists.
    fs::remove_all(base_);
    root_ = base_ / "client-ui";
    fs::create_directories(root_ / "fonts");
    // "client-ui-old" begins with "client-ui", so a containment check that compared paths as plain
    // text prefixes would wrongly accept this sibling.
    fs::create_directories(base_ / "client-ui-old");
    fs::create_directories(base_ / "outside");
    Write(root_ / "index.html", "<html>index</html>");
    Write(root_ / "app.js", "js");
    Write(root_ / "fonts" / "x.WOFF2", "font");
    Write(root_ / "LICENSE", "plain");
    // A file whose real name is the text "%2e%2e". It gives a doubly encoded path something to
    // find after one round of decoding.
    Write(root_ / "%2e%2e", "literal");
    Write(base_ / "client-ui-old" / "index.html", "old");
    Write(base_ / "outside" / "secret.txt", "secret");
    // Both links sit inside the root by name but lead out of it, so only resolving links, not
    // tidying the path text, can tell that they must be refused.
    fs::create_symlink(base_ / "outside" / "secret.txt", root_ / "leak.txt");
    fs::create_symlink(base_ / "outside", root_ / "outdir");
    fs::create_symlink(root_ / "app.js", root_ / "alias.js"); // a link that stays inside
  }
  void TearDown() override { fs::remove_all(base_); }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next step runs.
  static void Write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
  fs::path base_, root_;
};
} // namespace

TEST_F(TempTree, ContainmentTable) {
  struct Case {
    const char* path;
    const char* served; // file name under the root, or null when refused
  };
  // "/%252e%252e" decodes once to "%2e%2e", the literal file. "/%2525252e" decodes once to
  // "%25252e", which names nothing in the tree. "/%2e%2e/..." decodes to a real "..", which climbs
  // out and is refused, while "/fonts/../app.js" climbs but stays inside.
  const Case cases[] = {
      {"", "index.html"},
      {"/", "index.html"},
      {"/index.html", "index.html"},
      {"/fonts/x.WOFF2", "fonts/x.WOFF2"},
      {"/fonts/../app.js", "app.js"},
      {"/alias.js", "app.js"},
      {"//app.js", "app.js"}, // extra slashes do not make the path absolute
      {"/%2525252e", nullptr},
      {"/%252e%252e", "%2e%2e"}, // decoded once only
      {"/../client-ui-old/index.html", nullptr},
      {"/%2e%2e/client-ui-old/index.html", nullptr},
      {"/..%2fclient-ui-old/index.html", nullptr},
      {"/../outside/secret.txt", nullptr},
      {"/leak.txt", nullptr},
      {"/outdir/secret.txt", nullptr},
      {"/fonts", nullptr}, // a folder
      {"/missing.html", nullptr},
      {"/index.html%00.png", nullptr},
      {"/%zz", nullptr},
      {"/%2", nullptr},
      {"/..", nullptr},
  };
  // The resolver returns a path with links followed, as "/alias.js" giving app.js shows. The root
  // must be made canonical too, or a temporary folder reached through a link would break the
  // comparison.
  fs::path canonicalRoot = fs::canonical(root_);
  for (const auto& c : cases) {
    auto resolved = ResolvePagePath(root_, c.path);
    if (!c.served) {
      // The message is evaluated only when the expectation fails, that is when resolved holds a
      // path, so the dereference is never of an empty optional.
      EXPECT_FALSE(resolved) << c.path << " reached " << resolved->string();
      continue;
    }
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(resolved) << c.path;
    EXPECT_EQ(*resolved, canonicalRoot / c.served) << c.path;
  }
  // A name of 5000 characters is longer than Linux file systems accept, so the lookup itself
  // fails; that has to come back as a refusal, not an exception.
  EXPECT_FALSE(ResolvePagePath(root_, "/" + std::string(5000, 'a')));
  EXPECT_FALSE(ResolvePagePath(base_ / "no-such-root", "/index.html"));
}

TEST_F(TempTree, HandlerServesPagesWithTheirHeadersAndFailsWithFileDoesNotExist) {
  // No photo source is needed here: null is passed because these URIs ask for page files only.
  ClientUISchemeHandler handler(root_, nullptr);
  EXPECT_TRUE(handler.IndexBundled());
  for (const char* uri : {"quorvane-app://ui/", "quorvane-app://ui", "quorvane-app://ui?x=1"}) {
    auto r = handler.Handle(uri);
    ASSERT_EQ(r.failure, SchemeResponse::Failure::none) << uri;
    EXPECT_EQ(r.body, "<html>index</html>");
    // The whole list is compared, so the order counts and an extra header fails the test. The
    // length is that of the body: 6 + 5 + 7 = 18 bytes.
    EXPECT_EQ(r.headers,
              (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/html"},
                                                                {"Content-Length", "18"},
                                                                {"Cache-Control", "no-store"}}));
  }
  // A host other than "ui" is still answered from the same root.
  EXPECT_EQ(handler.Handle("quorvane-app://other/app.js").body, "js");
  EXPECT_EQ(handler.Handle("quorvane-app://ui/LICENSE").headers[0].second,
            "application/octet-stream");
  for (const char* uri :
       {"quorvane-app://ui/../client-ui-old/index.html", "not a uri", "quorvane-app://ui/leak.txt"})
    EXPECT_EQ(handler.Handle(uri).failure, SchemeResponse::Failure::fileDoesNotExist) << uri;
}

TEST(ClientUIScheme, ContentTypes) {
  // "a.JPEG" and "x.WOFF2" hold the rule that the extension's case does not matter; an unlisted or
  // absent extension gets the generic binary type.
  const std::map<std::string, std::string> table = {{"a.html", "text/html"},
                                                    {"a.css", "text/css"},
                                                    {"a.js", "application/javascript"},
                                                    {"a.json", "application/json"},
                                                    {"a.png", "image/png"},
                                                    {"a.jpg", "image/jpeg"},
                                                    {"a.JPEG", "image/jpeg"},
                                                    {"a.svg", "image/svg+xml"},
                                                    {"a.otf", "font/otf"},
                                                    {"a.ttf", "font/ttf"},
                                                    {"a.woff", "font/woff"},
                                                    {"x.WOFF2", "font/woff2"},
                                                    {"a.txt", "application/octet-stream"},
                                                    {"noext", "application/octet-stream"}};
  for (const auto& [name, type] : table)
    EXPECT_EQ(ContentTypeFor(name), type) << name;
}

namespace {
struct Photos : BrandingPhotoSource {
  std::map<std::string, std::string> cache;
  std::optional<std::string> CachedPhoto(const std::string& sha) override {
    auto it = cache.find(sha);
    // The explicit optional is needed because std::nullopt and a plain string have no common type
    // for the conditional.
    return it == cache.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
};
} // namespace

TEST(ClientUIScheme, BrandingNames) {
  Photos photos;
  // A valid name is 64 lowercase hex digits; the 7 puts a digit among the letters.
  std::string name(64, 'a');
  name[3] = '7';
  photos.cache[name] = "jpegbytes";
  // The root does not exist, which shows that photos come from the source and not from the page
  // folder.
  ClientUISchemeHandler handler("/nonexistent", &photos);
  auto ok = handler.Handle("quorvane-app://branding/" + name);
  ASSERT_EQ(ok.failure, SchemeResponse::Failure::none);
  EXPECT_EQ(ok.body, "jpegbytes");
  EXPECT_EQ(ok.headers[0], (std::pair<std::string, std::string>{"Content-Type", "image/jpeg"}));
  EXPECT_EQ(ok.headers[2].second, "private, max-age=31536000, immutable");
  std::string upper = name;
  upper[0] = 'A';
  // In turn: an uppercase digit, 63 characters, a trailing path, a well-formed name that is not
  // cached, and a letter outside the hex digits. All end in the same failure as a missing page.
  for (const std::string& bad :
       {upper, name.substr(1), name + "/x", std::string(64, 'b'), std::string(64, 'g')})
    EXPECT_EQ(handler.Handle("quorvane-app://branding/" + bad).failure,
              SchemeResponse::Failure::fileDoesNotExist)
        << bad;
}

TEST(ClientUIScheme, AppOrigin) {
  EXPECT_TRUE(IsAppPageUri("quorvane-app://ui/index.html"));
  EXPECT_TRUE(IsAppPageUri("quorvane-app://ui"));
  for (const char* uri : {"quorvane-app://branding/x", "http://ui/index.html",
                          "quorvane-app://ui.evil/index.html", "about:blank", ""})
    EXPECT_FALSE(IsAppPageUri(uri)) << uri;
}
