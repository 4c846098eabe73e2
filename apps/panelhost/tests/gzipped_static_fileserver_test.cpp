// The asset server: gzip twins, cache and date headers, and nothing outside its root.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "panelhost/api/gzipped_static_fileserver.hpp"
#include "source_paths.hpp"
#include "test_http.hpp"
#include "webserver/webserver.hpp"

using namespace panelhost;

namespace {

void write(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace

TEST(GzippedFileServer, AcceptsGzip) {
  struct Case {
    std::vector<std::string> values;
    bool want;
  } cases[] = {
      {{}, false},
      {{"gzip"}, true},
      {{"deflate, br"}, false},
      {{"br, gzip;q=0.8"}, true},
      {{"deflate;q=0.5, x-gzip"}, true},  // a name holding the letters counts
      {{"GZIP"}, false},                  // the test is case-sensitive
      {{"gzip;q=0"}, true},               // a quality of 0 does not turn it off
      {{"identity", " gzip "}, true},     // any value of any header
      {{"deflate;gzip"}, false},          // only what comes before ";" counts
  };
  for (const auto& c : cases) {
    std::vector<webserver::Header> h;
    for (auto& v : c.values) h.emplace_back("Accept-Encoding", v);
    auto req = webserver::Request::make(webserver::Method::Get, "/assets/a.js", h);
    EXPECT_EQ(accepts_gzip(req), c.want) << (c.values.empty() ? "(none)" : c.values[0]);
  }
}

class AssetServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = std::filesystem::temp_directory_path() / ("assets-" + std::to_string(::getpid()));
    std::filesystem::remove_all(base_);
    root_ = base_ / "assets";
    write(root_ / "app.js", "plain js");
    write(root_ / "app.js.gz", "gzipped js");
    write(root_ / "only.css.gz", "gz only");
    write(root_ / "plain.txt", "plain text");
    write(root_ / "noext.gz", "gz noext");
    write(root_ / "noext", "noext");
    write(root_ / ".env", "secret");
    write(root_ / "sub" / "index.html", "sub index");
    write(root_ / "sub" / ".hidden.js", "hidden");
    write(root_ / "sub.gz", "not the directory's");  // a twin never hides a directory
    write(base_ / "secret.txt", "outside");
    write(base_ / "secret.txt.gz", "outside gz");
    std::filesystem::create_symlink(base_ / "secret.txt", root_ / "link.txt");
    std::filesystem::create_symlink(base_ / "secret.txt.gz", root_ / "twinlink.txt.gz");
    write(root_ / "twinlink.txt", "inside");
    webserver::Config c;
    c.port = 0;
    c.workers = 1;
    server_ = std::make_unique<webserver::Server>(c);
    server_->mount("/assets", {GzippedFileServer{root_}.route()});
    port_ = *server_->start();
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(base_);
  }
  test_http::Reply get(std::string_view target, bool gzip) {
    if (gzip) return test_http::get(port_, target, {{"Accept-Encoding", "deflate;q=0.5, gzip"}});
    return test_http::get(port_, target);
  }
  std::filesystem::path base_, root_;
  std::unique_ptr<webserver::Server> server_;
  std::uint16_t port_ = 0;
};

TEST_F(AssetServerTest, TwinWithGzipPlainWithout) {
  auto r = get("/assets/app.js", true);
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "gzipped js");
  ASSERT_GE(r.headers.size(), 4u);
  // In this order, as the server adds them.
  EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Content-Encoding", "gzip"}));
  EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>{"Content-Type", "text/javascript"}));
  EXPECT_EQ(r.headers[2], (std::pair<std::string, std::string>{"Cache-Control", "max-age=604800"}));
  EXPECT_EQ(r.headers[3].first, "Date");
  EXPECT_EQ(r.headers[3].second.size(), 29u);

  r = get("/assets/app.js", false);
  EXPECT_EQ(r.body, "plain js");
  EXPECT_FALSE(r.header("Content-Encoding"));
  EXPECT_EQ(r.header("Content-Type"), "text/javascript");
  EXPECT_EQ(r.header("Cache-Control"), "max-age=604800");
  EXPECT_TRUE(r.header("Date"));

  EXPECT_EQ(get("/assets/only.css", false).status, 404u);  // twin only: not for plain browsers
  r = get("/assets/only.css", true);
  EXPECT_EQ(r.body, "gz only");
  EXPECT_EQ(r.header("Content-Type"), "text/css; charset=utf-8");
  r = get("/assets/plain.txt", true);  // no twin: plain file
  EXPECT_EQ(r.body, "plain text");
  EXPECT_FALSE(r.header("Content-Encoding"));
  r = get("/assets/noext", true);  // unknown type: no content type at all
  EXPECT_EQ(r.body, "gz noext");
  EXPECT_FALSE(r.header("Content-Type"));

  r = get("/assets/sub", true);  // a directory answers its index, without cache headers
  EXPECT_EQ(r.body, "sub index");
  EXPECT_FALSE(r.header("Cache-Control"));
}

TEST_F(AssetServerTest, NothingOutsideTheRootAndNoHiddenNames) {
  struct Case {
    const char* target;
    unsigned status;
    const char* body;
  } cases[] = {
      {"/assets/.env", 404, nullptr},
      {"/assets/%2eenv", 404, nullptr},
      {"/assets/sub/.hidden.js", 404, nullptr},
      {"/assets/../secret.txt", 404, nullptr},
      {"/assets/%2e%2e/secret.txt", 404, nullptr},
      {"/assets/sub/%2E%2E/%2E%2E/secret.txt", 404, nullptr},
      {"/assets/..%2fsecret.txt", 404, nullptr},
      {"/assets/link.txt", 404, nullptr},       // symbolic link out of the root
      {"/assets/twinlink.txt", 200, "inside"},  // the escaping twin is skipped
      {"/assets/sub/../app.js", 200, "gzipped js"},
      {"/assets/*app.js", 404, nullptr},
      {"/assets/app.js:", 404, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = get(c.target, true);
    EXPECT_EQ(r.status, c.status);
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
    }
  }
}

TEST(StaticPage, CommittedTwinsMatchTheirFiles) {
  // The page's assets ship with precompressed twins; a stale twin would serve old code.
  auto assets = panelhost::testing::static_dir() / "assets";
  ASSERT_TRUE(std::filesystem::is_directory(assets));
  int twins = 0;
  for (const auto& e : std::filesystem::directory_iterator(assets)) {
    if (e.path().extension() != ".gz") continue;
    auto plain = e.path();
    plain.replace_extension();
    ASSERT_TRUE(std::filesystem::exists(plain)) << plain;
    std::string cmd = "gzip -dc '" + e.path().string() + "' | cmp -s - '" + plain.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << e.path() << " is stale: run scripts/static-twins";
    ++twins;
  }
  EXPECT_GE(twins, 1);
}

TEST(StaticPage, NamesEachAssetByItsContent) {
  // Assets are cached for a week: the page asks for "?v=" + the CRC-32 of the content (the
  // twin's gzip trailer holds it), so a browser fetches a changed file at once.
  auto read = [](const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  const auto page = read(panelhost::testing::static_dir() / "index.html");
  ASSERT_FALSE(page.empty());
  for (const char* asset : {"app.js", "app.css"}) {
    const auto twin = read(panelhost::testing::static_dir() / "assets" / (std::string(asset) + ".gz"));
    ASSERT_GE(twin.size(), 18u) << asset;
    std::uint32_t crc = 0;
    for (int i = 3; i >= 0; --i) crc = (crc << 8) | static_cast<unsigned char>(twin[twin.size() - 8 + i]);
    char want[64];
    std::snprintf(want, sizeof want, "/assets/%s?v=%08x\"", asset, crc);
    EXPECT_NE(page.find(want), std::string::npos)
        << "static/index.html should ask for " << want << ": run scripts/static-twins";
  }
}
