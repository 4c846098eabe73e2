// Form bodies: URL-encoded fields, multipart fields and uploaded files spooled to disk.
#pragma once

#include <cstdint>
#include <filesystem>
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

class Form {
public:
    void add_field(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
    void add_file(FilePart f) { files_.push_back(std::move(f)); }

    const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
    const std::vector<FilePart>& files() const { return files_; }
    std::vector<FilePart>& files() { return files_; }

    // The last value of a field, if present.
    std::optional<std::string> field(std::string_view name) const;
    const FilePart* file(std::string_view name) const;

    // Record-style access: a required field that is missing or does not parse refuses the
    // request with 422 (webserver::Refuse). A flag that is absent reads false.
    std::string text(std::string_view name) const;
    std::uint64_t unsigned_number(std::string_view name) const;
    std::int64_t signed_number(std::string_view name) const;
    double decimal(std::string_view name) const;
    bool flag(std::string_view name) const;

private:
    std::vector<std::pair<std::string, std::string>> fields_;
    std::vector<FilePart> files_;
};

// Decodes an application/x-www-form-urlencoded body ("+" is a blank). Empty on bad input.
std::optional<Form> parse_urlencoded(std::string_view body);

}  // namespace webserver
