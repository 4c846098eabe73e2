// Form bodies: URL-encoded fields, multipart fields and uploaded files spooled to disk.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace webserver {

// A file in the server's temporary directory; removed when the last copy goes away,
// unless it was persisted.
class TempFile {
 public:
  TempFile() = default;
  explicit TempFile(std::filesystem::path path);
  const std::filesystem::path& path() const;
  bool valid() const { return state_ != nullptr; }
  // Moves the file to its final place (rename, or copy when across file systems).
  std::error_code persist_to(const std::filesystem::path& dest);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct FilePart {
  std::string field;      // the part's form field name
  std::string file_name;  // as the client sent it; never trust it as a path
  std::string content_type;
  std::uint64_t size = 0;
  TempFile file;
};

// What is wrong with one field of a form record, said to the person who filled it in.
struct FieldError {
  std::string field;
  std::string sentence;  // names the field, e.g. "The field \"read_time\" is missing."
};
template <class T>
using FieldResult = std::expected<T, FieldError>;

// A field's name as a record sees it: the part before the first "." or "[", so that
// "name[0]" and "name.first" both give "name".
std::string_view field_key(std::string_view name);

class Form {
 public:
  void add_field(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  void add_file(FilePart f) { files_.push_back(std::move(f)); }

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  const std::vector<FilePart>& files() const { return files_; }
  std::vector<FilePart>& files() { return files_; }

  // The first value of a field whose key (field_key) is `name`; later ones are ignored.
  std::optional<std::string> field(std::string_view name) const;
  const FilePart* file(std::string_view name) const;

  // Record-style reading that reports rather than refuses, so that a record can name
  // every bad field at once. Text is taken as it is, the empty text included; a whole
  // number is decimal digits with an optional leading "+", at most `max`; a decimal
  // number has an optional sign, fraction and exponent, or is one of the words inf,
  // infinity and nan in any case; a flag is "true", "on", "yes" or the empty text
  // (a ticked box) for true, "false", "off" or "no" for false, in any case, and reads
  // false when the field is absent.
  FieldResult<std::string> read_text(std::string_view name) const;
  FieldResult<std::uint64_t> read_unsigned(std::string_view name,
                                           std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) const;
  FieldResult<double> read_decimal(std::string_view name) const;
  FieldResult<bool> read_flag(std::string_view name) const;

  // The same, refusing the request with 422 and a body that names the field
  // (webserver::Refuse) when the field is missing or does not read.
  std::string text(std::string_view name) const;
  std::uint64_t unsigned_number(std::string_view name) const;
  std::int64_t signed_number(std::string_view name) const;
  double decimal(std::string_view name) const;
  bool flag(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
  std::vector<FilePart> files_;
};

// Refuses the request with 422 and a body holding every error's sentence, one per line.
[[noreturn]] void refuse_fields(const std::vector<FieldError>& errors);

// Decodes an application/x-www-form-urlencoded body ("+" and a raw blank are blanks).
// Empty on bad input.
std::optional<Form> parse_urlencoded(std::string_view body);

}  // namespace webserver
