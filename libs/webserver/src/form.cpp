/*
 * Turns submitted form data into typed values, or into sentences that say which field is wrong.
 * parse_urlencoded fills a Form with decoded name and value pairs. The read_ methods look a field
 * up by its key and give back either the value or a FieldError, which lets a caller gather several
 * errors before passing them to refuse_fields. The shorter accessors throw that refusal, a 422, at
 * the first bad field. TempFile owns a file on disk and deletes it unless persist_to has moved it
 * to a lasting place.
 */
#include "webserver/form.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include <fmt/format.h>

#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>

#include "webserver/http.hpp"

namespace webserver {

// Held through a shared_ptr, so the file goes when the last holder does. The removal takes an
// error_code because a destructor must not throw.
struct TempFile::State {
  std::filesystem::path path;
  bool persisted = false;
  ~State() {
    if (!persisted) {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  }
};

TempFile::TempFile(std::filesystem::path path) : state_(std::make_shared<State>()) { state_->path = std::move(path); }

// A TempFile without state still has to return a reference, hence the static empty path, which
// outlives the call.
const std::filesystem::path& TempFile::path() const {
  static const std::filesystem::path none;
  return state_ ? state_->path : none;
}

std::error_code TempFile::persist_to(const std::filesystem::path& dest) {
  if (!state_) return std::make_error_code(std::errc::no_such_file_or_directory);
  std::error_code ec;
  std::filesystem::rename(state_->path, dest, ec);
  // A rename cannot cross file systems, so the content is copied and the source removed. If that
  // removal fails, the error is returned and persisted stays false, which leaves the source to the
  // destructor.
  if (ec == std::errc::cross_device_link) {
    ec.clear();
    std::filesystem::copy_file(state_->path, dest, std::filesystem::copy_options::overwrite_existing, ec);
    if (!ec) std::filesystem::remove(state_->path, ec);
  }
  if (!ec) {
    // From here the destructor leaves the file alone, and path() gives the new place.
    state_->persisted = true;
    state_->path = dest;
  }
  return ec;
}

// Cuts a name at its first "." or "[": "tags[0]" and "tags.x" both give "tags". Without either,
// find_first_of returns npos and min takes the full length.
std::string_view field_key(std::string_view name) {
  return name.substr(0, std::min(name.find_first_of(".["), name.size()));
}

// Compares the stored name's key with `name` as given, so asking for "tags[0]" finds nothing while
// "tags" does. Of several matches the first one added wins.
std::optional<std::string> Form::field(std::string_view name) const {
  for (const auto& [n, v] : fields_)
    if (field_key(n) == name) return v;
  return std::nullopt;
}

// The pointer leads into this form's own list, so it must not outlive the form.
const FilePart* Form::file(std::string_view name) const {
  for (const auto& f : files_)
    if (field_key(f.field) == name) return &f;
  return nullptr;
}

namespace {

std::string lower(std::string_view v) {
  std::string s(v);
  // tolower is undefined for negative values, which a plain char above 127 can be; hence the
  // unsigned char.
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

FieldError missing(std::string_view name) {
  return {std::string(name), fmt::format("The field \"{}\" is missing.", name)};
}

FieldError unreadable(std::string_view name, std::string_view what) {
  return {std::string(name), fmt::format("The field \"{}\" must be {}.", name, what)};
}

// One optional leading "+", never followed by another sign.
std::string_view without_plus(std::string_view v) {
  if (v.starts_with('+')) v.remove_prefix(1);
  return v;
}

}  // namespace

FieldResult<std::string> Form::read_text(std::string_view name) const {
  auto v = field(name);
  if (!v) return std::unexpected(missing(name));
  return *v;
}

FieldResult<std::uint64_t> Form::read_unsigned(std::string_view name, std::uint64_t max) const {
  auto v = field(name);
  if (!v) return std::unexpected(missing(name));
  const std::string_view digits = without_plus(*v);
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // from_chars stops quietly at the first character it cannot use, so "12a" is caught only by
  // comparing `end`. The digit test also refuses "+-5" once its plus is gone, and the empty test
  // must come before front().
  const bool whole = !digits.empty() && std::isdigit(static_cast<unsigned char>(digits.front())) && ec == std::errc{} &&
                     end == digits.data() + digits.size();
  if (!whole || out > max) return std::unexpected(unreadable(name, fmt::format("a whole number from 0 to {}", max)));
  return out;
}

FieldResult<double> Form::read_decimal(std::string_view name) const {
  auto v = field(name);
  if (!v) return std::unexpected(missing(name));
  std::string_view text = *v;
  // The sign is taken off here and put back at the end, so the words and the number parser see
  // unsigned text. A second sign, as in "+-1", then fails the first-character test below.
  const bool negative = text.starts_with('-');
  if (negative || text.starts_with('+')) text.remove_prefix(1);
  const std::string word = lower(text);
  double out = 0;
  bool ok = false;
  if (word == "inf" || word == "infinity") {
    out = std::numeric_limits<double>::infinity();
    ok = true;
  } else if (word == "nan") {
    out = std::numeric_limits<double>::quiet_NaN();
    ok = true;
  } else if (!text.empty() && (std::isdigit(static_cast<unsigned char>(text.front())) || text.front() == '.')) {
    // from_chars would take "nan(...)" and the like too: only digits may start here.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    ok = (ec == std::errc{} || ec == std::errc::result_out_of_range) && end == text.data() + text.size();
    // Out of range, from_chars leaves the value untouched (0 here, a wrong reading): a
    // number too large reads as infinite, as strtod has it, and one too small as about 0.
    if (ok && ec == std::errc::result_out_of_range) out = std::strtod(std::string(text).c_str(), nullptr);
  }
  if (!ok) return std::unexpected(unreadable(name, "a decimal number"));
  return negative ? -out : out;
}

FieldResult<bool> Form::read_flag(std::string_view name) const {
  auto v = field(name);
  // A missing field is no error here but means false, since a browser sends nothing for an
  // unticked checkbox. A field that is present but empty means true.
  if (!v) return false;
  const std::string s = lower(*v);
  if (s.empty() || s == "on" || s == "true" || s == "yes") return true;
  if (s == "off" || s == "false" || s == "no") return false;
  return std::unexpected(unreadable(name, "one of true, on, yes, false, off and no, or empty"));
}

namespace {
template <class T>
T or_refuse(FieldResult<T> r) {
  // refuse_fields throws, so the value below is read only when there is one.
  if (!r) refuse_fields({r.error()});
  return std::move(*r);
}
}  // namespace

std::string Form::text(std::string_view name) const { return or_refuse(read_text(name)); }
std::uint64_t Form::unsigned_number(std::string_view name) const { return or_refuse(read_unsigned(name)); }
double Form::decimal(std::string_view name) const { return or_refuse(read_decimal(name)); }
bool Form::flag(std::string_view name) const { return or_refuse(read_flag(name)); }

std::int64_t Form::signed_number(std::string_view name) const {
  auto v = field(name);
  if (!v) refuse_fields({missing(name)});
  const std::string_view text = without_plus(*v);
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Overflow shows in `ec`, trailing text in `end`: "-12" gives -12, while "12 " is refused.
  if (text.empty() || text.front() == '+' || ec != std::errc{} || end != text.data() + text.size())
    refuse_fields({unreadable(name, "a whole number")});
  return out;
}

// Joins the sentences with line breaks, so two bad fields give one 422 answer of two lines.
void refuse_fields(const std::vector<FieldError>& errors) {
  std::string body;
  for (const auto& e : errors) {
    if (!body.empty()) body += '\n';
    body += e.sentence;
  }
  throw Refuse::told(422, body.empty() ? std::string("The form could not be read.") : body);
}

std::optional<Form> parse_urlencoded(std::string_view body) {
  // Boost.URL's query parser reads on to a NUL terminator: give it text that has one
  // where the view ends. A raw blank, as curl's -d sends it, reads as the "+" a browser
  // would have sent for it.
  std::string text(body);
  std::ranges::replace(text, ' ', '+');
  // Checked first because params_view throws on a malformed query, such as one holding "%zz".
  if (!boost::urls::parse_query(text)) return std::nullopt;
  Form form;
  // The option makes "+" decode to a blank. Empty pairs are skipped, so "a=1&&b=2" gives two
  // fields, but a lone "=" counts as a field with an empty name.
  for (auto p : boost::urls::params_view(text, boost::urls::encoding_opts(true)))
    if (!p.key.empty() || p.has_value) form.add_field(std::string(p.key), std::string(p.value));
  return form;
}

}  // namespace webserver
