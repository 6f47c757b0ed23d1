/*
 * Turns a parsed JSON request into a scheme request with the name of its handler's scheme, and a
 * handler's response back into one line of JSON text. Parsing reports trouble as text in the
 * result's `error`, and the scheme name is worked out only when that text is empty. The id is
 * carried through untouched, so an answer can be matched to its request.
 */
#include "shell/headless/scheme_line.h"

#include <algorithm>

#include "json/write.h"
#include "support/base64.h"
#include "support/uri_parts.h"

namespace kelmo::shell::headless {

namespace {

constexpr std::string_view kLocalhostSuffix = ".localhost";

// Null and absent are the same for the optional members.
const ojson* member(const ojson& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// Answers the error text, or an empty string on success. Members are checked in turn, so after an
// error `out` may already hold the earlier ones.
std::string read_request(const ojson& scheme, SchemeRequest& out) {
  if (!scheme.is_object()) return "malformed request: \"scheme\" must be an object";
  const ojson* uri = member(scheme, "uri");
  if (uri == nullptr || !uri->is_string()) {
    return "malformed request: \"scheme.uri\" must be a string";
  }
  out.uri = uri->get<std::string>();
  out.method = "GET";
  if (const ojson* method = member(scheme, "method")) {
    if (!method->is_string()) return "malformed request: \"scheme.method\" must be a string";
    out.method = method->get<std::string>();
  }
  if (const ojson* headers = member(scheme, "headers")) {
    const bool all_text =
        headers->is_object() &&
        std::all_of(headers->begin(), headers->end(), [](const ojson& v) { return v.is_string(); });
    if (!all_text) return "malformed request: \"scheme.headers\" must be an object of strings";
    for (const auto& [name, value] : headers->items()) {
      out.headers.emplace_back(name, value.get<std::string>());
    }
  }
  if (const ojson* body = member(scheme, "body")) {
    std::optional<std::string> decoded;
    // A body that is not a string leaves `decoded` empty, and so gets the same error as text that
    // does not decode.
    if (body->is_string()) decoded = base64_decode(body->get_ref<const std::string&>());
    if (!decoded) return "malformed request: \"scheme.body\" must be standard base64 text";
    out.body = std::move(*decoded);
  }
  return {};
}

}  // namespace

// Looks only for the key: {"scheme": null} counts as a scheme line too, and read_request then
// answers it with an error.
bool is_scheme_line(const ojson& request) {
  return request.is_object() && request.contains("scheme");
}

SchemeLine parse_scheme_line(const ojson& request, const std::vector<std::string>& schemes) {
  SchemeLine line;
  // The id is taken before any check, so that a malformed request's answer still carries it; an
  // absent id becomes null.
  line.id = nullptr;
  if (auto id = request.find("id"); id != request.end()) line.id = *id;
  if (request.contains("cmd")) {
    line.error = "malformed request: give \"cmd\" or \"scheme\", not both";
    return line;
  }
  line.error = read_request(request.at("scheme"), line.request);
  if (line.error.empty()) line.scheme = scheme_for_uri(line.request.uri, schemes);
  return line;
}

std::string scheme_for_uri(std::string_view uri, const std::vector<std::string>& schemes) {
  const UriParts parts = split_uri(uri);
  if (!parts.scheme) return {};
  // With "kelmo-local" in `schemes`, the host "kelmo-local.localhost" loses its 10-character
  // suffix and gives "kelmo-local". A name not listed falls through to "http" or "https".
  if ((*parts.scheme == "http" || *parts.scheme == "https") && parts.host &&
      parts.host->ends_with(kLocalhostSuffix)) {
    const auto name = parts.host->substr(0, parts.host->size() - kLocalhostSuffix.size());
    if (std::find(schemes.begin(), schemes.end(), name) != schemes.end()) return std::string(name);
  }
  return std::string(*parts.scheme);
}

std::string scheme_answer_text(const ojson& id, const SchemeResponse& response) {
  ojson headers = ojson::object();
  // A header name set twice keeps only its last value.
  for (const auto& [name, value] : response.headers) headers[name] = value;
  ojson message;
  message["id"] = id;
  message["status"] = response.status;
  message["headers"] = std::move(headers);
  message["body"] = base64_encode(response.body);
  return to_json_text(message);
}

}  // namespace kelmo::shell::headless
