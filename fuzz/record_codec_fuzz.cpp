// The record codec for every record type, over any JSON text. The program reads a record from
// the text of a call's argument (the bridge's checking pass, then the text reader); the tree
// reader, which reads the parsed value, is kept here as the oracle. For every input both give
// the same record or the same refusal (with a text); reading a tree moved from gives what
// reading a copy gives; and a record read back from its own written form is written the same
// way again.
//
// Input: the first byte picks the record type; the rest is JSON text.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_app.h"
#include "json/write.h"
#include "records/database_records.h"
#include "records/file_records.h"
#include "records/oauth_records.h"
#include "records/page_records.h"
#include "records/sync_records.h"
#include "records/workspace_records.h"
#include "shell/call_arguments.h"
#include "support/calls.h"

namespace {

using namespace kelmo;

constexpr std::string_view kCommand = "fuzz";
constexpr std::string_view kKey = "record";

// What a reading gives, as one text: the written record, or "refused: " and the answer's text.
template <class R>
std::string outcome(const Result<R>& read) {
  if (!read) {
    if (read.error().message.ends_with(": ")) fuzzing::fail_property("a refusal without a text");
    return "refused: " + read.error().message;
  }
  return to_json_text(records::write_record(*read));
}

// The record under the argument `record` of a request line, as a command reads it; none when
// the text nests deeper than the bridge takes. The bridge refuses nothing else that the parser
// reads.
template <class R>
std::optional<Result<R>> read_as_argument(std::string_view text) {
  if (!json_depth_within(text)) return std::nullopt;
  auto call =
      testing::make_call_from_text(std::string(kCommand), "{\"record\":" + std::string(text) + "}");
  if (!call) {
    fuzzing::fail_property("the bridge refuses what the parser reads: " + call.error().message);
  }
  return shell::read_argument<R>(*call, kCommand, kKey);
}

// The tree reader's result as the command would answer it.
template <class R>
Result<R> as_argument(Result<R> read) {
  if (read) return read;
  return std::unexpected(shell::invalid_args(kKey, kCommand, read.error().message));
}

template <class R>
void compare(std::string_view text, const nlohmann::json& value) {
  auto from_text = read_as_argument<R>(text);
  if (!from_text) return;
  const std::string by_text = outcome(*from_text);
  const std::string by_tree = outcome(as_argument(records::read_record<R>(value)));
  if (by_text != by_tree) {
    fuzzing::fail_property("the text reader and the tree reader differ:\n  text: " + by_text +
                           "\n  tree: " + by_tree);
  }
  const std::string by_moved_tree = outcome(as_argument(read_value<R>(nlohmann::json(value))));
  if (by_moved_tree != by_tree) {
    fuzzing::fail_property("reading a moved tree differs from reading a copy:\n  moved: " +
                           by_moved_tree + "\n  copy: " + by_tree);
  }
  if (!*from_text) return;
  const std::string written = to_json_text(records::write_record(**from_text));
  auto again = read_as_argument<R>(written);
  if (!again || !*again) fuzzing::fail_property("a written record does not read back: " + written);
  if (to_json_text(records::write_record(**again)) != written) {
    fuzzing::fail_property("a record changed on its way through its written form: " + written);
  }
}

using Compare = void (*)(std::string_view, const nlohmann::json&);
// New types go at the end, so that the seeds keep the type their first byte picked.
constexpr Compare kRecordTypes[] = {
    compare<records::PageRecord>,     compare<records::PageSummaryRecord>,
    compare<records::PagePatch>,      compare<records::DatabaseRecord>,
    compare<records::PropertyRecord>, compare<records::PropertyPatch>,
    compare<records::ViewRecord>,     compare<records::ViewPatch>,
    compare<records::RowRecord>,      compare<records::WorkspaceRecord>,
    compare<records::UserRecord>,     compare<records::FavoriteRecord>,
    compare<records::ReplayOutcome>,  compare<records::SyncQueueEntry>,
    compare<records::SearchHit>,      compare<records::PrefetchCandidate>,
    compare<records::PageCacheStats>, compare<records::FileCacheStats>,
    compare<records::CachedFileUrl>,  compare<records::OAuthRedirectResult>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  // Text that parses as one JSON value, and only that, goes into the request line: anything
  // else could change the line's shape around it. (The parser also skips a byte order mark in
  // front and stops at a NUL byte, neither of which is JSON text.)
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) return 0;
  const auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  kRecordTypes[data[0] % std::size(kRecordTypes)](text, value);
  return 0;
}
