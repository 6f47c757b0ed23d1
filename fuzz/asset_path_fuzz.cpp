// The webview's requests for the embedded front end: any address gets an answer, 200 with the
// bytes of an asset that the table holds, or 500 when not even the entry page is there.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/embedded_assets.h"
#include "fuzz_app.h"
#include "shell/asset_resolver.h"
#include "shell/embedded_assets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelmo;
  static const shell::AssetTable& table = assets::frontend();
  static const shell::EmbeddedAssetProvider assets(table);
  const std::string_view tail(reinterpret_cast<const char*>(data), size);
  // Half the inputs come on the application's origin, so the lookups behind it are reached.
  for (const std::string& uri :
       {std::string(tail), std::string(shell::kAppOrigin) + std::string(tail)}) {
    const auto response = shell::serve_app_asset(assets, uri);
    if (response.status != 200 && response.status != 500) {
      fuzzing::fail_property("an asset answer of status " + std::to_string(response.status));
    }
    if (response.status != 200) continue;
    bool from_table = false;
    for (const auto& entry : table.entries) {
      const auto bytes = assets.get(entry.key);
      if (!bytes) continue;
      const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
      from_table = from_table || text == response.body;
    }
    if (!from_table) fuzzing::fail_property("an answer that is no asset of the table: " + uri);
  }
  return 0;
}
