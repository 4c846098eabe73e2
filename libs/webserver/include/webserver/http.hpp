// Requests, answers and the outcome of guards and handlers.
#pragma once

#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "webserver/form.hpp"

namespace webserver {

enum class Method { Get, Head, Post, Put, Delete, Patch, Options, Other };

std::string_view method_name(Method m);
Method method_from_name(std::string_view name);

// The reason phrase of a status ("Not Found"), or "Unknown".
std::string_view reason_phrase(unsigned status);

using Header = std::pair<std::string, std::string>;

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool valid_utf8(std::string_view s);

// Case-insensitive comparison of header names (ASCII tokens: folding A-Z alone is the whole
// comparison).
bool header_name_equals(std::string_view a, std::string_view b);
// Whether the two are equal once A-Z are folded to a-z (no locale, nothing beyond ASCII).
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// The text without the blanks and tabs around it (as header values and list items are read).
std::string_view trim_blanks(std::string_view s);

// The non-empty pieces of a path between its slashes, as they stand (nothing decoded).
std::vector<std::string> path_segments(std::string_view path);

// An open file handed to the I/O side, which streams it.
struct OpenFile {
  int fd = -1;
  std::uint64_t size = 0;
  OpenFile() = default;
  OpenFile(int fd, std::uint64_t size) : fd(fd), size(size) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();
  // Gives up ownership of the descriptor.
  int release() { return std::exchange(fd, -1); }
};

struct Response {
  // Room for the fields an answer usually ends with (its own and the server's), made at once
  // where answers are made often, so that adding them does not move them again and again.
  static constexpr std::size_t kUsualHeaders = 8;

  unsigned status = 200;
  // In order; repeated names allowed. Connection, Content-Length and Transfer-Encoding are the
  // server's own: fields of those names are not sent.
  std::vector<Header> headers;
  std::string body;
  // When set, the body in place of `body`, shared with whoever else holds it (a small file
  // kept in memory), so that an answer does not copy it.
  std::shared_ptr<const std::string> shared_body;
  std::shared_ptr<OpenFile> file;  // when set, streamed in place of body
  // When set, the body is made piece by piece while it is sent, in place of body: the
  // producer runs on the blocking pool once per piece until it gives nothing. HTTP/1.1
  // clients get the pieces chunked; older ones get them until the connection closes.
  // A producer that throws cuts the answer off (the connection ends unfinished).
  std::function<std::optional<std::string>()> stream;

  // Appends a header (never replaces).
  Response& add_header(std::string name, std::string value);
  // Replaces every header of that name by one.
  Response& set_header(std::string_view name, std::string value);
  bool has_header(std::string_view name) const;
  std::optional<std::string_view> header(std::string_view name) const;
  std::vector<std::string_view> header_values(std::string_view name) const;

  static Response empty(unsigned status = 200);
  static Response text(std::string body, unsigned status = 200);
  static Response json(std::string body, unsigned status = 200);
  static Response with_type(std::string content_type, std::string body, unsigned status = 200);
};

// The plain sentence that the framework answers a refusal with: the status's own
// ("Nothing is found at this address.") or, given what was wrong, that sentence with it
// ("The request's content is not what this address takes: missing field `name`.").
std::string refusal_sentence(unsigned status, std::string_view why = {});

// The framework's standard error answer for a status: plain text, `sentence` or else the
// status's own sentence.
Response error_response(unsigned status, std::string_view sentence = {});

// A guard or handler gives up on the request.
struct Failure {
  unsigned status;
  std::string sentence{};  // what was wrong, for people; the status's own when empty
};  // answer with this status's error answer at once
struct Forward {
  unsigned status = 404;
};  // let the next matching route try; the last status answers when none is left

using Outcome = std::variant<Response, Failure, Forward>;

// Thrown from a handler or a body helper before it has done anything: the request is
// answered with `sentence` as plain text: the status's own sentence with `why` added
// (refusal_sentence), or the whole sentence given to told(). Other exceptions become 500.
struct Refuse : std::runtime_error {
  unsigned status;
  std::string sentence;
  explicit Refuse(unsigned status, std::string why = {})
      : std::runtime_error(why.empty() ? "refused" : why), status(status), sentence(refusal_sentence(status, why)) {}
  // A refusal that tells the client why, in a sentence meant for people.
  static Refuse told(unsigned status, std::string sentence) {
    Refuse r(status, sentence);
    r.sentence = std::move(sentence);
    return r;
  }
};

class Request {
 public:
  Method method() const { return method_; }
  std::string_view method_text() const { return method_text_; }
  const std::string& target() const { return target_; }
  // The percent-decoded, non-empty path segments.
  const std::vector<std::string>& segments() const { return segments_; }
  // First value of a query parameter, decoded ("+" is not a blank here).
  std::optional<std::string> query(std::string_view name) const;
  const std::vector<Header>& headers() const { return headers_; }
  std::vector<std::string_view> header_values(std::string_view name) const;
  std::optional<std::string_view> header(std::string_view name) const;

  // Bound by the route being tried: "<name>" segments and "?<name>" query values.
  std::optional<std::string> param(std::string_view name) const;
  // The segments matched by a trailing "<name..>".
  const std::vector<std::string>& tail() const { return tail_; }

  // Body, once the route's reader has read it. A JSON body's value is built on first use:
  // built from a body of N bytes it can take many times N of memory, and most handlers
  // read the text with a reader of their own.
  const std::string& text() const { return text_; }
  const nlohmann::json& json() const {
    if (!json_) json_ = json_text_ ? nlohmann::json::parse(text_, nullptr, false) : nlohmann::json();
    return *json_;
  }
  Form& form() { return form_; }
  const Form& form() const { return form_; }

  // Typed conversion of a JSON body; a member of the wrong type or a missing member
  // refuses the request with 422.
  template <class T>
  T json_as() const {
    try {
      return json().get<T>();
    } catch (const nlohmann::json::exception& e) {
      throw Refuse(422, e.what());
    }
  }

  // The client's IP address in its standard text form, when the connection has one.
  const std::optional<std::string>& client_address() const { return client_address_; }
  void set_client_address(std::optional<std::string> a) { client_address_ = std::move(a); }

  // State that the server manages (Server::manage).
  template <class T>
  std::shared_ptr<T> state() const {
    if (!managed_) return nullptr;
    auto it = managed_->find(std::type_index(typeid(T)));
    if (it == managed_->end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // Values left by guards for the handler.
  template <class T>
  void set_local(T value) {
    locals_[std::type_index(typeid(T))] = std::move(value);
  }
  template <class T>
  const T* local() const {
    auto it = locals_.find(std::type_index(typeid(T)));
    return it == locals_.end() ? nullptr : std::any_cast<T>(&it->second);
  }

  // For the server and for tests that call guards and handlers directly.
  static Request make(Method method, std::string target, std::vector<Header> headers = {});
  void set_text(std::string t) { text_ = std::move(t); }
  void set_json(nlohmann::json j) { json_ = std::move(j); }
  // A body already checked to be well-formed JSON, its value left to json().
  void set_json_text(std::string t) {
    text_ = std::move(t);
    json_text_ = true;
    json_.reset();
  }
  void set_form(Form f) { form_ = std::move(f); }
  void set_params(std::vector<std::pair<std::string, std::string>> p, std::vector<std::string> tail) {
    params_ = std::move(p);
    tail_ = std::move(tail);
  }
  using Managed = std::map<std::type_index, std::shared_ptr<void>>;
  void set_managed(const Managed* m) { managed_ = m; }
  void set_method_text(std::string m) { method_text_ = std::move(m); }

 private:
  Method method_ = Method::Get;
  std::string method_text_ = "GET";
  std::string target_;
  std::optional<std::string> client_address_;
  std::string raw_query_;
  std::vector<std::string> segments_;
  std::vector<Header> headers_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::vector<std::string> tail_;
  std::string text_;
  mutable std::optional<nlohmann::json> json_;
  bool json_text_ = false;
  Form form_;
  std::map<std::type_index, std::any> locals_;
  const Managed* managed_ = nullptr;
};

}  // namespace webserver
