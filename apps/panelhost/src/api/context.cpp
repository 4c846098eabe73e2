#include "panelhost/api/context.hpp"

#include <charconv>
#include <stdexcept>

#include "panelhost/project_state.hpp"

namespace panelhost::api {

using webserver::Outcome;
using webserver::Response;

ProjectContext ProjectContext::of(const webserver::Request& req) {
    auto state = req.state<UIState>();
    if (!state) throw std::logic_error("no UIState managed by the server");
    return ProjectContext{std::move(state)};
}

webserver::Guard ProjectContext::guard() {
    return [](webserver::Request& req) -> webserver::GuardOutcome {
        req.set_local(ProjectContext::of(req));
        return webserver::Pass{};
    };
}

webserver::Route declare(webserver::Method method, std::string path, std::string name, webserver::BodyKind body,
                         webserver::Handler handler) {
    return webserver::Route::make(method, std::move(path), std::move(handler)).named(std::move(name)).reads(body);
}

Outcome answer_empty() { return Response::empty(200); }

Outcome answer_sentence(const std::expected<void, std::string>& r) {
    if (r) return Response::empty(200);
    return Response::text(r.error(), 400);
}

Outcome answer_json(std::string json_text) { return Response::json(std::move(json_text)); }

Outcome answer_json_or_sentence(const std::expected<std::string, std::string>& r) {
    if (r) return Response::json(*r);
    return Response::text(r.error(), 400);
}

Outcome answer_typed(std::string content_type, std::string text) {
    return Response::with_type(std::move(content_type), std::move(text));
}

std::expected<nlohmann::json, std::string> parse_json_map(std::string_view text, MapElement element) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) return std::unexpected("not JSON");
    if (!j.is_object()) return std::unexpected("not a JSON object");
    for (auto it = j.begin(); it != j.end(); ++it) {
        const auto& v = it.value();
        bool ok = true;
        switch (element) {
            case MapElement::Text: ok = v.is_string(); break;
            case MapElement::U32:
                ok = v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xFFFFFFFFull;
                break;
            case MapElement::I128: ok = v.is_number_integer(); break;
            case MapElement::Any: break;
        }
        if (!ok) return std::unexpected("value of \"" + it.key() + "\" has the wrong type");
    }
    return j;
}

nlohmann::json json_map(const webserver::Request& req, MapElement element) {
    auto r = parse_json_map(req.text(), element);
    if (!r) throw std::runtime_error("bad JSON map body: " + r.error());
    return std::move(*r);
}

__int128 as_i128(const nlohmann::json& v) {
    if (v.is_number_unsigned()) return static_cast<__int128>(v.get<std::uint64_t>());
    return static_cast<__int128>(v.get<std::int64_t>());
}

namespace {
// Decimal digits with an optional leading "+", within 64 bits; nothing else.
std::optional<std::uint64_t> parse_unsigned(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string_view digits(*text);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return v;
}
}  // namespace

std::optional<std::uint64_t> unsigned_segment(const webserver::Request& req, std::string_view name) {
    return parse_unsigned(req.param(name));
}

std::optional<std::uint64_t> optional_unsigned_query(const webserver::Request& req, std::string_view name) {
    return parse_unsigned(req.param(name));
}

std::string_view send_error_text(channels::TrySendError e) {
    return e == channels::TrySendError::Full ? "sending on a full channel" : "sending on a closed channel";
}

std::expected<void, channels::TrySendError> hand_over(const UIState& state, Command command) {
    return state.command_sender.try_send(std::move(command));
}

void wake_param_poll(const UIState& state) { (void)state.param_wake_sender.try_send(channels::Wake{}); }

}  // namespace panelhost::api
