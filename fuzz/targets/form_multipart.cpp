// The multipart/form-data reader. Input: the Content-Type header value, a line feed, then the
// body, which arrives in reads of any size as the server hands them over. A body taken whole
// and the same body taken in pieces must give the same form; no spooled file outlives it.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "fuzz_support.hpp"
#include "multipart.hpp"
#include "webserver/config.hpp"

namespace fs = std::filesystem;
using webserver::detail::MultipartReader;

namespace {

const fs::path& temp_dir() {
  static const fuzz::ScratchDir d("fuzz-multipart");
  return d.path();
}

// Small limits, so that short inputs reach every limit check.
webserver::Limits limits() {
  webserver::Limits l;
  l.string = 64;
  l.file = 256;
  l.data_form = 4096;
  l.header = 512;
  return l;
}

// What the fields may hold together: a few of them at the "string" limit.
constexpr std::uint64_t kFieldsLimit = 200;

struct Outcome {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  // field, file name, content type, contents
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> files;
};

Outcome read_body(const std::string& boundary, const std::vector<fuzz::Bytes>& pieces) {
  Outcome out;
  MultipartReader reader(boundary, limits(), kFieldsLimit, temp_dir());
  for (const auto& p : pieces) {
    if ((out.status = reader.feed(fuzz::as_text(p)))) return out;
  }
  if ((out.status = reader.finish())) return out;
  auto form = reader.take();
  out.fields = form.fields();
  for (const auto& f : form.files()) {
    std::ifstream in(f.file.path(), std::ios::binary);
    std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    FUZZ_CHECK(contents.size() == f.size, "spooled file size differs from the part's size");
    out.files.emplace_back(f.field, f.file_name, f.content_type, std::move(contents));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::as_text({data, size});
  const auto nl = in.find('\n');
  if (nl == std::string_view::npos) return 0;
  const auto ct = webserver::detail::parse_content_type(in.substr(0, nl));
  // The server's own checks before it starts a reader.
  if (ct.type != "multipart/form-data") return 0;
  const auto b = ct.params.find("boundary");
  if (b == ct.params.end() || b->second.empty() || b->second.size() > 200) return 0;

  const fuzz::Bytes body(data + nl + 1, size - nl - 1);
  const Outcome whole = read_body(b->second, {body});
  const Outcome split = read_body(b->second, fuzz::reads(body, 1024));
  // A body that is both too large and malformed may be refused for either, depending on
  // whether its size or its fault shows first; taken or refused must not depend on the cut.
  FUZZ_CHECK((whole.status == 0) == (split.status == 0), "a body is taken in one cut and refused in another");
  FUZZ_CHECK(whole.fields == split.fields, "form fields depend on how the body was cut");
  FUZZ_CHECK(whole.files == split.files, "form files depend on how the body was cut");
  FUZZ_CHECK(fs::is_empty(temp_dir()), "a spooled upload outlived its form");
  return 0;
}
