// The updater's two requests, both over https only (redirects too) with a time limit for the
// whole request, body included: the release document, read into memory up to a cap, and the
// update archive, written to a file and never past the size that was announced for it.
//
// Both block the calling thread until the request ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "support/result.h"

namespace kelmo::updater {

struct RequestOptions {
  std::chrono::milliseconds timeout{};
  std::string ca_file;  // tests' throw-away certificate authority; empty: the system's
};

// Called for every piece of the archive as it arrives: its length and the length the server
// announced (Content-Length), if any.
using ChunkCallback =
    std::function<void(std::uint64_t length, std::optional<std::uint64_t> announced)>;

Result<std::string> fetch_release_document(const std::string& url, const RequestOptions& options);

// Writes the archive at `url` to `destination` (created or truncated). Fails, having written
// no more than `max_bytes`, when the server announces or sends more than that.
Status download_archive(const std::string& url, const std::filesystem::path& destination,
                        std::uint64_t max_bytes, const RequestOptions& options,
                        const ChunkCallback& on_chunk);

}  // namespace kelmo::updater
