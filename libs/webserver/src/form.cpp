#include "webserver/form.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <boost/url/parse_query.hpp>
#include <boost/url/params_view.hpp>

#include "webserver/http.hpp"

namespace webserver {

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

const std::filesystem::path& TempFile::path() const {
    static const std::filesystem::path none;
    return state_ ? state_->path : none;
}

std::error_code TempFile::persist_to(const std::filesystem::path& dest) {
    if (!state_) return std::make_error_code(std::errc::no_such_file_or_directory);
    std::error_code ec;
    std::filesystem::rename(state_->path, dest, ec);
    if (ec == std::errc::cross_device_link) {
        ec.clear();
        std::filesystem::copy_file(state_->path, dest, std::filesystem::copy_options::overwrite_existing, ec);
        if (!ec) std::filesystem::remove(state_->path, ec);
    }
    if (!ec) {
        state_->persisted = true;
        state_->path = dest;
    }
    return ec;
}

std::optional<std::string> Form::field(std::string_view name) const {
    for (auto it = fields_.rbegin(); it != fields_.rend(); ++it)
        if (it->first == name) return it->second;
    return std::nullopt;
}

const FilePart* Form::file(std::string_view name) const {
    for (const auto& f : files_)
        if (f.field == name) return &f;
    return nullptr;
}

std::string Form::text(std::string_view name) const {
    auto v = field(name);
    if (!v) throw Refuse(422, "missing form field");
    return *v;
}

namespace {
template <class T>
T parse_number(const std::optional<std::string>& v) {
    if (!v) throw Refuse(422, "missing form field");
    T out{};
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), out);
    if (v->empty() || ec != std::errc{} || end != v->data() + v->size()) throw Refuse(422, "bad form field");
    return out;
}
}  // namespace

std::uint64_t Form::unsigned_number(std::string_view name) const { return parse_number<std::uint64_t>(field(name)); }
std::int64_t Form::signed_number(std::string_view name) const { return parse_number<std::int64_t>(field(name)); }
double Form::decimal(std::string_view name) const { return parse_number<double>(field(name)); }

bool Form::flag(std::string_view name) const {
    auto v = field(name);
    if (!v) return false;
    std::string s = *v;
    std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (s == "on" || s == "true" || s == "yes" || s == "1") return true;
    if (s == "off" || s == "false" || s == "no" || s == "0") return false;
    throw Refuse(422, "bad form flag");
}

std::optional<Form> parse_urlencoded(std::string_view body) {
    // Boost.URL's query parser reads on to a NUL terminator: give it text that has one
    // where the view ends.
    const std::string text(body);
    if (!boost::urls::parse_query(text)) return std::nullopt;
    Form form;
    for (auto p : boost::urls::params_view(text, boost::urls::encoding_opts(true)))
        if (!p.key.empty() || p.has_value) form.add_field(std::string(p.key), std::string(p.value));
    return form;
}

}  // namespace webserver
