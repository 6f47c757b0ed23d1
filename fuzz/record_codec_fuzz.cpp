// The record codec over any JSON value, for every record type: reading never fails but with a
// text, and a record read back from its own written form is written the same way again.
//
// Input: the first byte picks the record type; the rest is JSON text.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "fuzz_app.h"
#include "json/write.h"
#include "records/database_records.h"
#include "records/file_records.h"
#include "records/oauth_records.h"
#include "records/page_records.h"
#include "records/sync_records.h"
#include "records/workspace_records.h"

namespace {

using namespace kelmo;

template <class R>
void round_trip(const nlohmann::json& value) {
  auto read = records::read_record<R>(value);
  if (!read) {
    if (read.error().message.empty()) fuzzing::fail_property("a refusal without a text");
    return;
  }
  const nlohmann::ordered_json written = records::write_record(*read);
  const std::string text = to_json_text(written);
  auto again = records::read_record<R>(nlohmann::json::parse(text));
  if (!again) fuzzing::fail_property("a written record does not read back: " + text);
  if (to_json_text(records::write_record(*again)) != text) {
    fuzzing::fail_property("a record changed on its way through its written form: " + text);
  }
}

using RoundTrip = void (*)(const nlohmann::json&);
constexpr RoundTrip kRecordTypes[] = {
    round_trip<records::PageRecord>,     round_trip<records::PageSummaryRecord>,
    round_trip<records::PagePatch>,      round_trip<records::DatabaseRecord>,
    round_trip<records::PropertyRecord>, round_trip<records::PropertyPatch>,
    round_trip<records::ViewRecord>,     round_trip<records::ViewPatch>,
    round_trip<records::RowRecord>,      round_trip<records::WorkspaceRecord>,
    round_trip<records::UserRecord>,     round_trip<records::FavoriteRecord>,
    round_trip<records::ReplayOutcome>,  round_trip<records::SyncQueueEntry>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  kRecordTypes[data[0] % std::size(kRecordTypes)](value);
  return 0;
}
