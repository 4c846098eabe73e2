/*
 * Checks HTTP Basic credentials against a single account read from a JSON file. The guard keeps
 * the account it was given, runs BasicAuth::check on each request, and either fails it with a
 * status or leaves the credentials on the request for later handlers. A separate hook adds the
 * login challenge to 401 responses. If the account could not be loaded, every request is refused.
 */
#include "panelhost/util/basicauth.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <iostream>

#include <nlohmann/json.hpp>

#include "kvr_interface/json_parse.hpp"
#include "kvr_interface/paths.hpp"
#include "kvr_interface/read_file.hpp"

namespace panelhost {

namespace {

// A character's position here is its six-bit value, which the checks for trailing bits rely on.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard base64 with required, canonical padding and nothing else in it.
std::optional<std::string> decode_base64_strict(std::string_view in) {
  // Empty input passes this and decodes to an empty text.
  if (in.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (!in.empty() && in.back() == '=') pad = (in.size() >= 2 && in[in.size() - 2] == '=') ? 2 : 1;
  // At most two padding characters are left out here, so a third, or one in the middle, fails as
  // not in the alphabet. White space fails too, which matters because EVP_DecodeBlock would trim
  // it at the ends.
  for (std::size_t i = 0; i < in.size() - pad; ++i)
    if (kAlphabet.find(in[i]) == std::string_view::npos) return std::nullopt;
  // No trailing bits: the unused low bits of the last character before the padding are 0.
  if (pad == 1 && (kAlphabet.find(in[in.size() - 2]) & 0x03) != 0) return std::nullopt;
  // YQ== decodes to a: Q is 16 and its low four bits are 0. YR== would give the same byte, but R
  // is 17, so it is refused.
  if (pad == 2 && (kAlphabet.find(in[in.size() - 3]) & 0x0F) != 0) return std::nullopt;
  std::string out(in.size() / 4 * 3, '\0');
  if (in.empty()) return out;
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n) - pad);  // EVP_DecodeBlock counts the padding as output
  return out;
}

// Equality that takes the same time wherever the texts differ, and whatever their lengths.
bool equal_constant_time(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp needs two buffers of equal length, and SHA-256 makes 32 bytes of any text.
  std::array<unsigned char, 32> da{}, db{};
  unsigned int la = 0, lb = 0;
  EVP_Digest(a.data(), a.size(), da.data(), &la, EVP_sha256(), nullptr);
  EVP_Digest(b.data(), b.size(), db.data(), &lb, EVP_sha256(), nullptr);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

}  // namespace

std::string_view debug_text(BasicAuthError e) { return e == BasicAuthError::BadCount ? "BadCount" : "Invalid"; }

std::optional<BasicAuthAccount> BasicAuthAccount::load() {
  return load_from(kvr_interface::paths::resolve(kAccountFile));
}

namespace {

enum class AccountProblem { Unreadable, Malformed };

// Tells an unreadable file from a malformed one, so that load_from can print a fitting message.
// Further members of the object are ignored.
std::expected<BasicAuthAccount, AccountProblem> read_account(const std::filesystem::path& file) {
  const auto text = kvr_interface::read_file(file);
  if (!text) return std::unexpected(AccountProblem::Unreadable);
  const auto parsed = kvr_interface::parse_json(*text);
  if (!parsed) return std::unexpected(AccountProblem::Malformed);
  const auto& j = *parsed;
  // The order matters: indexing a const object with an absent key is undefined, so contains has to
  // come first.
  if (!j.is_object() || !j.contains("username") || !j.contains("password") || !j["username"].is_string() ||
      !j["password"].is_string()) {
    return std::unexpected(AccountProblem::Malformed);
  }
  return BasicAuthAccount{j["username"].get<std::string>(), j["password"].get<std::string>()};
}

}  // namespace

std::optional<BasicAuthAccount> BasicAuthAccount::load_from(const std::filesystem::path& file) {
  auto account = read_account(file);
  if (account) return std::move(*account);
  if (account.error() == AccountProblem::Unreadable) {
    std::cerr << "No account for the read-only interface in " << file.string() << ": it refuses every request\n";
  } else {
    std::cerr << "Ignoring " << file.string()
              << ": not an object with the texts \"username\" and \"password\"; the read-only interface "
                 "refuses every request\n";
  }
  return std::nullopt;
}

// Reads the file anew on each call and prints nothing; without a usable account the list is empty.
std::vector<std::string> api_account_password() {
  auto account = read_account(kvr_interface::paths::resolve(kAccountFile));
  if (!account) return {};
  return {std::move(account->password)};
}

std::expected<BasicAuth, std::pair<unsigned, BasicAuthError>> BasicAuth::check(
    const webserver::Request& req, const std::optional<BasicAuthAccount>& account) {
  auto values = req.header_values("Authorization");
  // A request without credentials gets 401 and so, through the hook, the challenge that makes a
  // browser ask for them.
  if (values.empty()) return std::unexpected(std::pair{401u, BasicAuthError::Invalid});
  // With several headers it would be unclear which one counts, so none is used.
  if (values.size() > 1) return std::unexpected(std::pair{400u, BasicAuthError::BadCount});
  auto value = values.front();
  // The prefix has six characters, so at least one must follow it.
  if (value.size() < 7 || !value.starts_with("Basic "))
    return std::unexpected(std::pair{400u, BasicAuthError::Invalid});
  auto decoded = decode_base64_strict(value.substr(6));
  if (!decoded) return std::unexpected(std::pair{400u, BasicAuthError::Invalid});
  if (!webserver::valid_utf8(*decoded)) return std::unexpected(std::pair{500u, BasicAuthError::Invalid});
  // Split at the first colon: user:pa:ss gives the name user and the password pa:ss. A name can
  // therefore not contain a colon.
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::unexpected(std::pair{400u, BasicAuthError::Invalid});
  BasicAuth auth{decoded->substr(0, colon), decoded->substr(colon + 1)};
  // Both compared every time, so the answer time tells nothing about which one was wrong.
  if (!account) return std::unexpected(std::pair{401u, BasicAuthError::Invalid});
  bool user_ok = equal_constant_time(auth.username, account->username);
  bool pass_ok = equal_constant_time(auth.password, account->password);
  // A wrong name and a wrong password give the same answer, so the client does not learn which it
  // was.
  if (!(user_ok & pass_ok)) return std::unexpected(std::pair{401u, BasicAuthError::Invalid});
  return auth;
}

// The account is fixed when the guard is made; later changes to the file need a new guard.
webserver::Guard basic_auth_guard(std::optional<BasicAuthAccount> account) {
  return [account = std::move(account)](webserver::Request& req) -> webserver::GuardOutcome {
    auto r = BasicAuth::check(req, account);
    // Only the status reaches the client; the BasicAuthError is dropped here.
    if (!r) return webserver::Failure{r.error().first};
    req.set_local(std::move(*r));
    return webserver::Pass{};
  };
}

webserver::ResponseHook www_authenticate_hook() {
  return {"www-authenticate hook", [](const webserver::Request&, webserver::Response& res) {
            // Looks only at the status, so a 401 set by other code gets the challenge too, while a
            // 400 from the guard gets none.
            if (res.status == 401) res.add_header("WWW-Authenticate", std::string(kAuthenticateChallenge));
          }};
}

}  // namespace panelhost
