// The plain file server and its path rules: nothing outside the root, no hidden names.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_http.hpp"
#include "webserver/webserver.hpp"

using namespace webserver;

namespace {

void write(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

}  // namespace

TEST(SegmentsToPath, Rules) {
  using V = std::vector<std::string>;
  struct Case {
    V segs;
    std::optional<std::string> want;
  } cases[] = {
      {{"a", "b.txt"}, "a/b.txt"},
      {{"a", "..", "b"}, "b"},
      {{"..", "..", "etc", "passwd"}, "etc/passwd"},  // never above the root
      {{".hidden"}, std::nullopt},
      {{"a", ".git", "config"}, std::nullopt},
      {{"."}, std::nullopt},
      {{"*x"}, std::nullopt},
      {{"x:"}, std::nullopt},
      {{"x<"}, std::nullopt},
      {{"x>"}, std::nullopt},
      {{"a/b"}, std::nullopt},
      {{std::string("a\0b", 3)}, std::nullopt},
      {{}, ""},
  };
  for (const auto& c : cases) {
    auto got = segments_to_path(c.segs);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->string(), *c.want);
    }
  }
  EXPECT_EQ(segments_to_path({".well-known", "x"}, true)->string(), ".well-known/x");
}

TEST(ContentTypes, FromExtension) {
  EXPECT_EQ(content_type_for_extension("html"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type_for_extension(".JS"), "text/javascript");
  // The extension is the file name's from its last dot on; a name that begins with its only dot
  // has none, and nor has a folder's dot.
  const std::pair<const char*, const char*> paths[] = {
      {"a/b/style.css", "text/css; charset=utf-8"},
      {"STYLE.CSS", "text/css; charset=utf-8"},
      {"app.js.gz", "application/gzip"},
      {"x.wdb", ""},
      {"noext", ""},
      {".js", ""},
      {"dir.js/file", ""},
      {"x.", ""},
      {"a/..", ""},
      {"a/.b.js", "text/javascript"},
  };
  for (auto [path, type] : paths) EXPECT_EQ(content_type_for_path(path), type) << path;
}

TEST(RequestTarget, SegmentsAreThePathsPiecesDecoded) {
  using V = std::vector<std::string>;
  const std::pair<const char*, V> cases[] = {
      {"/", {}},
      {"/assets/app.js", {"assets", "app.js"}},
      {"/a//b/", {"a", "b"}},
      {"/a/./b/../c", {"a", ".", "b", "..", "c"}},
      {"/./a", {"a"}},
      {"/a%2Fb/c%20d", {"a/b", "c d"}},
      {"/ap%70.js", {"app.js"}},
      {"/x:y@z/~w/a;b=c,d", {"x:y@z", "~w", "a;b=c,d"}},
      {"/list?sort=name", {"list"}},
  };
  for (const auto& [target, want] : cases) EXPECT_EQ(Request::make(Method::Get, target).segments(), want) << target;
  EXPECT_EQ(Request::make(Method::Get, "/list?sort=name").query("sort"), "name");
  for (const char* bad : {"", "assets/app.js", "/a b", "/a%zz", "/\x01"})
    EXPECT_THROW(Request::make(Method::Get, bad), std::invalid_argument) << bad;
}

// A request's segments live as long as the request, a WebSocket session's included: a target
// of slashes (as many as a header holds) keeps no room for the empty segments between them.
TEST(RequestTarget, EmptySegmentsKeepNoRoom) {
  const std::string slashes(16000, '/');
  for (const std::string& target : {"/api" + slashes + "state_ws" + slashes, slashes + "a", slashes}) {
    const auto req = Request::make(Method::Get, target);
    EXPECT_LE(req.segments().capacity(), std::max<std::size_t>(2 * req.segments().size(), 2)) << target.size();
  }
  EXPECT_EQ(Request::make(Method::Get, "/api" + slashes + "state_ws/").segments(),
            (std::vector<std::string>{"api", "state_ws"}));
}

class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = std::filesystem::temp_directory_path() / ("fileserver-" + std::to_string(::getpid()));
    std::filesystem::remove_all(base_);
    root_ = base_ / "root";
    write(root_ / "index.html", "root index");
    write(root_ / "a.txt", "alpha");
    write(root_ / ".hidden", "hidden");
    write(root_ / "sub" / "index.html", "sub index");
    write(root_ / "sub" / ".secret", "secret");
    write(root_ / "noindex" / "x.txt", "x");
    write(root_ / ".dir" / "f.txt", "in hidden dir");
    write(base_ / "outside.txt", "outside");
    std::filesystem::create_symlink(base_ / "outside.txt", root_ / "link.txt");
    std::filesystem::create_symlink(base_, root_ / "up");
    std::filesystem::create_symlink(root_ / "a.txt", root_ / "inner.txt");
    std::filesystem::create_symlink("../outside.txt", root_ / "rel_out.txt");
    std::filesystem::create_symlink("sub/index.html", root_ / "rel_in.html");
    std::filesystem::create_symlink("..", root_ / "sub" / "parent");
    // Larger than a socket buffer takes at once, so the answer goes out in pieces.
    big_.resize(6u << 20);
    for (std::size_t i = 0; i < big_.size(); ++i) big_[i] = static_cast<char>('a' + (i * 7919) % 26);
    write(root_ / "big.txt", big_);
    server_ = std::make_unique<Server>([] {
      Config c;
      c.port = 0;
      c.workers = 1;
      return c;
    }());
    server_->mount("/files", {file_server(root_)});
    port_ = *server_->start();
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(base_);
  }
  std::filesystem::path base_, root_;
  std::string big_;
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
};

TEST_F(FileServerTest, ServesTheRootOnlyAndNoHiddenNames) {
  struct Case {
    const char* target;
    unsigned status;
    const char* body;
  } cases[] = {
      {"/files/a.txt", 200, "alpha"},
      {"/files", 200, "root index"},
      {"/files/", 200, "root index"},
      {"/files/sub", 200, "sub index"},
      {"/files/noindex", 404, nullptr},
      {"/files/missing.txt", 404, nullptr},
      {"/files/.hidden", 404, nullptr},
      {"/files/%2ehidden", 404, nullptr},
      {"/files/sub/.secret", 404, nullptr},
      {"/files/.dir/f.txt", 404, nullptr},
      {"/files/../outside.txt", 404, nullptr},
      {"/files/%2e%2e/outside.txt", 404, nullptr},
      {"/files/sub/%2E%2E/%2E%2E/outside.txt", 404, nullptr},
      {"/files/..%2foutside.txt", 404, nullptr},
      {"/files/%2e%2e%2f%2e%2e%2foutside.txt", 404, nullptr},
      {"/files/sub/../a.txt", 200, "alpha"},
      {"/files/link.txt", 404, nullptr},  // a symbolic link out of the root
      {"/files/up/outside.txt", 404, nullptr},
      {"/files/inner.txt", 200, "alpha"},  // a link that stays inside is fine
      {"/files/rel_out.txt", 404, nullptr},
      {"/files/rel_in.html", 200, "sub index"},
      {"/files/sub/parent/a.txt", 200, "alpha"},
      {"/files/sub/parent/up/outside.txt", 404, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = test_http::get(port_, c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
    }
  }
  auto r = test_http::get(port_, "/files/a.txt");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(test_http::get(port_, "/files/sub").header("Content-Type"), "text/html; charset=utf-8");
  // A file answers HEAD with its length and type, without the content.
  auto [head, full] = test_http::head_then_get(port_, "/files/a.txt");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.headers, full.headers);
  EXPECT_EQ(head.header("Content-Length"), "5");
  EXPECT_EQ(full.body, "alpha");
  auto big = test_http::get(port_, "/files/big.txt");
  EXPECT_EQ(big.header("Content-Length"), std::to_string(big_.size()));
  EXPECT_TRUE(big.body == big_);
}

// A client that goes away in the middle of a file answer ends that connection only: the
// process is not ended by the signal of a write to a connection the peer has reset.
TEST_F(FileServerTest, AClientLeavingDuringAFileAnswerEndsOnlyItsConnection) {
  for (int i = 0; i < 20; ++i) {
    test_http::Socket s(port_);
    s.send_all(test_http::build_request("GET", "/files/big.txt", {}, {}));
    ASSERT_FALSE(s.recv_some(4096).empty());  // the answer has begun; most of it is still to come
    if (i % 2) {
      const linger reset{1, 0};  // closed with a reset at once
      ::setsockopt(s.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
  }  // the other half closed with the answer unread, which resets them as well
  EXPECT_EQ(test_http::get(port_, "/files/a.txt").body, "alpha");
  EXPECT_TRUE(test_http::get(port_, "/files/big.txt").body == big_);
}

// The held-open root finds exactly what contained_file finds, and follows a root that is
// removed and made anew while it is held.
namespace {

// What an answer carries: its body, or its open file's content.
std::string content(const std::expected<Response, std::error_code>& r) {
  if (r->shared_body) return *r->shared_body;
  if (!r->file) return r->body;
  std::string out(r->file->size, '\0');
  EXPECT_EQ(::pread(r->file->fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
  return out;
}

}  // namespace

TEST_F(FileServerTest, OpenRootMatchesContainedFile) {
  OpenRoot open(root_);
  struct Case {
    const char* rel;
    const char* body;  // null: not served
    bool directory;
  } cases[] = {
      {"a.txt", "alpha", false},
      {"", nullptr, true},
      {"sub", nullptr, true},
      {"sub/parent", nullptr, true},
      {"missing.txt", nullptr, false},
      {"link.txt", nullptr, false},
      {"up/outside.txt", nullptr, false},
      {"inner.txt", "alpha", false},
      {"rel_out.txt", nullptr, false},
      {"rel_in.html", "sub index", false},
      {"sub/parent/a.txt", "alpha", false},
      {"sub/parent/up/outside.txt", nullptr, false},
  };
  for (int round = 0; round < 2; ++round)  // the second from what the first kept in memory
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rel) + (round ? " (again)" : ""));
    auto held = open.file(c.rel);
    auto fresh = contained_file(root_, c.rel);
    ASSERT_EQ(held.has_value(), fresh.has_value());
    if (!held) {
      EXPECT_EQ(held.error(), fresh.error());
    }
    EXPECT_EQ(held.has_value(), c.body != nullptr);
    if (held && c.body) {
      EXPECT_EQ(content(held), c.body);
      EXPECT_EQ(held->headers, fresh->headers);
    }
    EXPECT_EQ(open.is_directory(c.rel), c.directory);
  }

  std::filesystem::remove_all(root_);
  write(root_ / "a.txt", "beta");
  auto again = open.file("a.txt");
  ASSERT_TRUE(again);
  EXPECT_EQ(content(again), "beta");
}

// A file kept (a small one in memory, a larger one as its open descriptor) is answered from
// there only while its name leads to the same, unchanged file: rewritten, replaced, linked out
// of the root or removed, it is looked up anew.
TEST_F(FileServerTest, AKeptFileIsNeverAnOldOrForeignOne) {
  // The small file's texts, or the large file's: each text repeated past what is kept in memory.
  for (const bool large : {false, true}) {
    SCOPED_TRACE(large ? "large" : "small");
    const auto text = [&](std::string_view word) {
      std::string out(word);
      while (large && out.size() <= OpenRoot::kKeptBytesMax) out += word;
      return out;
    };
    const auto descriptors = [] {
      return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
    };
    const auto before = descriptors();
    OpenRoot open(root_, std::chrono::nanoseconds(0));  // files written here are kept at once
    auto served = [&](const char* rel) -> std::optional<std::string> {
      auto r = open.file(rel);
      if (!r) return std::nullopt;
      return content(r);
    };
    write(root_ / "a.txt", text("alpha"));
    ASSERT_EQ(served("a.txt"), text("alpha"));
    ASSERT_EQ(served("a.txt"), text("alpha"));  // kept now
    if (large) {
      EXPECT_EQ(open.file("a.txt")->file, open.file("a.txt")->file) << "one descriptor kept";
    } else {
      EXPECT_TRUE(open.file("a.txt")->shared_body) << "a small file is answered from memory";
    }

    // In place: the same inode. Its modification time is set apart from the last one's, as a
    // clock tick apart would: within one tick only the settling rule (below) tells them apart.
    const auto rewrite = [](const std::filesystem::path& p, std::string_view content) {
      const auto was = std::filesystem::last_write_time(p);
      std::ofstream(p, std::ios::trunc) << content;
      std::filesystem::last_write_time(p, was + std::chrono::seconds(1));
    };
    struct Case {
      const char* what;
      std::function<void()> change;
      std::optional<std::string> want;
    } cases[] = {
        {"rewritten in place, same size", [&] { rewrite(root_ / "a.txt", text("gamma")); }, text("gamma")},
        {"rewritten in place, longer", [&] { rewrite(root_ / "a.txt", text("gamma delta")); }, text("gamma delta")},
        {"replaced by another file",
         [&] {
           write(root_ / "a.new", text("epsilon"));
           std::filesystem::rename(root_ / "a.new", root_ / "a.txt");
         },
         text("epsilon")},
        {"replaced by a link out of the root",
         [&] {
           std::filesystem::remove(root_ / "a.txt");
           std::filesystem::create_symlink(base_ / "outside.txt", root_ / "a.txt");
         },
         std::nullopt},
        {"a file again",
         [&] {
           std::filesystem::remove(root_ / "a.txt");
           write(root_ / "a.txt", text("zeta"));
         },
         text("zeta")},
        {"removed", [&] { std::filesystem::remove(root_ / "a.txt"); }, std::nullopt},
        {"made a directory", [&] { write(root_ / "a.txt" / "index.html", "dir"); }, std::nullopt},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      c.change();
      EXPECT_EQ(served("a.txt"), c.want);
      EXPECT_EQ(served("a.txt"), c.want);
    }
    // Nothing is kept of a name that no longer leads to a file: the root's own descriptor alone.
    EXPECT_EQ(descriptors(), before + 1);
    std::filesystem::remove_all(root_ / "a.txt");
  }

  // A file changed less than the settling time ago is opened anew each time.
  OpenRoot settling(root_, std::chrono::hours(1));
  write(root_ / "fresh.txt", "eta");
  auto first = settling.file("fresh.txt");
  auto second = settling.file("fresh.txt");
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->file && second->file && first->file != second->file);
  EXPECT_EQ(content(second), "eta");
}

// A larger kept file holds its descriptor open; once its name no longer leads to it (removed,
// made a directory, linked out of the root), the next lookup lets the descriptor go, so that a
// removed asset's space on the card is given back.
TEST_F(FileServerTest, AKeptDescriptorIsLetGoOnceItsNameLeadsElsewhere) {
  const std::string large(OpenRoot::kKeptBytesMax + 1, 'k');
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> change;
  } cases[] = {
      {"removed", [](const std::filesystem::path& p) { std::filesystem::remove(p); }},
      {"made a directory",
       [](const std::filesystem::path& p) {
         std::filesystem::remove(p);
         std::filesystem::create_directory(p);
       }},
      {"linked out of the root",
       [&](const std::filesystem::path& p) {
         std::filesystem::remove(p);
         std::filesystem::create_symlink(base_ / "outside.txt", p);
       }},
  };
  OpenRoot open(root_, std::chrono::nanoseconds(0));  // files written here are kept at once
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = root_ / "kept.bin";
    std::filesystem::remove_all(path);
    write(path, large);
    struct stat was {};
    ASSERT_EQ(::stat(path.c_str(), &was), 0);
    int fd = -1;
    {
      auto first = open.file("kept.bin");
      auto again = open.file("kept.bin");
      ASSERT_TRUE(first && again && again->file);
      ASSERT_EQ(first->file, again->file) << "kept";
      fd = again->file->fd;
    }
    c.change(path);
    EXPECT_FALSE(open.file("kept.bin"));
    struct stat now {};
    EXPECT_FALSE(::fstat(fd, &now) == 0 && now.st_ino == was.st_ino && now.st_dev == was.st_dev)
        << "descriptor " << fd << " still holds the file";
  }
}

// Content kept in memory stays within its budget: files past it are kept as descriptors, and
// what a file no longer kept, or a new version of one, held gives its place back.
TEST_F(FileServerTest, KeptContentStaysWithinItsMemoryBudget) {
  constexpr std::size_t kFits = OpenRoot::kKeptMemoryMax / OpenRoot::kKeptBytesMax;
  constexpr std::size_t kFiles = kFits + 2;
  OpenRoot open(root_, std::chrono::nanoseconds(0));  // files written here are kept at once
  const auto name = [](std::size_t i) { return "f" + std::to_string(i) + ".js"; };
  // Each file of the largest size kept in memory, told apart by its number at the end.
  const auto text = [](std::size_t i, char c) {
    auto number = std::to_string(i);
    return std::string(OpenRoot::kKeptBytesMax - number.size(), c) + number;
  };
  // Looked up twice (kept at the first); whether the second answer came from memory.
  const auto from_memory = [&](std::size_t i, const std::string& want) {
    auto first = open.file(name(i));
    auto again = open.file(name(i));
    EXPECT_TRUE(first && again) << name(i);
    if (!first || !again) return false;
    EXPECT_EQ(content(again), want) << name(i);
    return static_cast<bool>(again->shared_body);
  };
  const auto count_from_memory = [&](std::size_t files, char c) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < files; ++i) n += from_memory(i, text(i, c)) ? 1 : 0;
    return n;
  };

  for (std::size_t i = 0; i < kFiles; ++i) write(root_ / name(i), text(i, 'a'));
  EXPECT_EQ(count_from_memory(kFiles, 'a'), kFits) << "as many as the budget holds, the rest as descriptors";

  // New versions take the places of the old ones.
  for (std::size_t i = 0; i < kFiles; ++i) {
    std::filesystem::remove(root_ / name(i));
    write(root_ / name(i), text(i, 'b'));
  }
  EXPECT_EQ(count_from_memory(kFiles, 'b'), kFits);

  // A file removed gives its place to the next one read.
  std::size_t gone = 0;
  while (gone < kFiles && !open.file(name(gone))->shared_body) ++gone;
  ASSERT_LT(gone, kFiles);
  std::filesystem::remove(root_ / name(gone));
  EXPECT_FALSE(open.file(name(gone)));
  write(root_ / name(kFiles), text(kFiles, 'c'));
  EXPECT_TRUE(from_memory(kFiles, text(kFiles, 'c')));
  write(root_ / name(kFiles + 1), text(kFiles + 1, 'c'));
  EXPECT_FALSE(from_memory(kFiles + 1, text(kFiles + 1, 'c'))) << "the budget is full again";
}

TEST(Patterns, DefaultRanksAndJoin) {
  EXPECT_LT(default_rank("/items/special"), default_rank("/items/<id>"));
  EXPECT_LT(default_rank("/items/<id>"), default_rank("/<a>/<b>"));
  EXPECT_LT(default_rank("/error_log?<limit>"), default_rank("/error_log"));
  EXPECT_EQ(join_path("/api/", "/state_ws"), "/api/state_ws");
  EXPECT_EQ(join_path("/", "/"), "/");
  EXPECT_EQ(join_path("/assets", "/<path..>"), "/assets/<path..>");
}

TEST(Forms, UrlEncodedAndRecordAccess) {
  auto f = parse_urlencoded("a=1&b=x+y%21&a=2&flag=on&empty=");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->field("a"), "1");  // the first value counts
  EXPECT_EQ(f->text("b"), "x y!");
  EXPECT_TRUE(f->flag("flag"));
  EXPECT_FALSE(f->flag("absent"));
  EXPECT_EQ(f->text("empty"), "");
  EXPECT_THROW(f->unsigned_number("b"), Refuse);
  EXPECT_THROW(f->text("absent"), Refuse);
  EXPECT_THROW(f->decimal("empty"), Refuse);
  EXPECT_DOUBLE_EQ(parse_urlencoded("x=-1.5")->decimal("x"), -1.5);
  EXPECT_FALSE(parse_urlencoded("a=%zz"));
}
