// The kelmo-local scheme: how the webview loads cached files and pending uploads, by
// "kelmo-local://localhost/{id}" with a row id of `cached_files` (or an upload's temporary id).
// The handler answers 200 with the file's bytes, its type and "Access-Control-Allow-Origin: *",
// or 404 "not found"; it never fails the shell's call and answers every request once.
//
// Thread-safety: the handler may run on any thread and on several at once; each request takes
// its own pooled connection.
#pragma once

#include <string>
#include <string_view>

#include "shell/app.h"

namespace kelmo::files {

// The handler that start-up registers for the scheme.
void handle_local_file_request(shell::AppHandle app, shell::SchemeRequest request,
                               shell::SchemeResponder responder);

// The whole answer to one request. Only the request's URI is read.
shell::SchemeResponse serve_local_file(const shell::AppHandle& app,
                                       const shell::SchemeRequest& request);

// 200 with `bytes`, `content_type` and "Access-Control-Allow-Origin: *"; the not-found answer
// when `content_type` cannot be a header value (a control character in it).
shell::SchemeResponse file_response(std::string bytes, std::string_view content_type);

// 404, "Content-Type: text/plain", "not found".
shell::SchemeResponse not_found_response();

// The request's URI as the rejection's log record shows it.
std::string display_request_uri(const shell::SchemeRequest& request);

// The type a pending upload is served with, by the extension of its file name (the whole
// name when it has no '.'), compared without case; "application/octet-stream" when unknown.
std::string_view pending_file_content_type(std::string_view name);

}  // namespace kelmo::files
