/*
 * Runs both requests through one helper that builds a client, sends a GET and turns transport
 * errors and unsuccessful answers into a failed Status. The body reaches the callers piece by
 * piece through a sink, and each sink refuses a piece that would break its byte limit before
 * storing it. One caller gathers the pieces in a string; the other writes them to a file and
 * reports progress.
 */
#include "updater/download.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "support/http_client.h"
#include "updater/feed.h"

namespace kelmo::updater {

namespace {

// Runs one GET with a fresh https-only client; a final status other than 2xx is an error.
Status get(const std::string& url, const RequestOptions& options, const http::BodySink& sink) {
  http::ClientOptions client_options;
  client_options.timeout = options.timeout;
  client_options.https_only = true;
  client_options.ca_file = options.ca_file;
  auto client = http::Client::build(client_options);
  if (!client) return std::unexpected(client.error());
  auto status = client->get(url, sink);
  if (!status) return std::unexpected(status.error());
  if (*status < 200 || *status > 299) {
    return fail("{} answered {}", url, http::status_text(*status));
  }
  return {};
}

}  // namespace

Result<std::string> fetch_release_document(const std::string& url, const RequestOptions& options) {
  std::string document;
  auto fetched = get(url, options, [&](std::string_view piece, std::optional<std::uint64_t>) {
    // Tested before the append, so the string never passes the cap of 1,048,576 bytes: with
    // 1,048,000 held, a piece of 576 still fits and one of 577 is refused.
    if (document.size() + piece.size() > MAX_RELEASE_DOCUMENT_BYTES) {
      return Status(fail("the release document at {} is longer than {} bytes", url,
                         MAX_RELEASE_DOCUMENT_BYTES));
    }
    document.append(piece);
    return Status();
  });
  if (!fetched) return std::unexpected(fetched.error());
  return document;
}

Status download_archive(const std::string& url, const std::filesystem::path& destination,
                        std::uint64_t max_bytes, const RequestOptions& options,
                        const ChunkCallback& on_chunk) {
  std::ofstream out(destination, std::ios::binary | std::ios::trunc);
  if (!out) {
    return fail("cannot write the update archive {}: {}", destination.string(),
                std::strerror(errno));
  }
  std::uint64_t written = 0;
  auto downloaded = get(
      url, options, [&](std::string_view piece, std::optional<std::uint64_t> announced) -> Status {
        if (announced && *announced > max_bytes) {
          return fail("the server announces {} bytes for the update archive, the release {}",
                      *announced, max_bytes);
        }
        // Counts what really arrives, since the announced length may be absent or wrong. With a
        // limit of 1000 and 900 written, a piece of 101 is refused whole.
        if (written + piece.size() > max_bytes) {
          return fail("the update archive is longer than the {} bytes announced", max_bytes);
        }
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        if (!out) {
          return fail("cannot write the update archive {}: {}", destination.string(),
                      std::strerror(errno));
        }
        written += piece.size();
        on_chunk(piece.size(), announced);
        return {};
      });
  if (!downloaded) return downloaded;
  // Closing flushes what the stream still buffers, so a full disk may show only here; without the
  // test that follows, a cut-off file would count as downloaded.
  out.close();
  if (!out) return fail("cannot write the update archive {}", destination.string());
  return {};
}

}  // namespace kelmo::updater
