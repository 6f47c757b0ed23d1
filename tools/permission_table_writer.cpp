/*
 * Flattens a permission set into number and text tables: the shared layout walk hands each value
 * to a Writer, which appends it, so the order of the calls is the table's format.
 */
#include "tools/permission_table_writer.h"

#include <limits>
#include <stdexcept>
#include <string_view>

#include "shell/permission_table_layout.h"

namespace kelmo::tools {

namespace {

class Writer {
 public:
  static constexpr bool kReading = false;
  void number(std::uint64_t& value) { table.numbers.push_back(value); }
  void text(std::string& value) { add(value); }
  void json(nlohmann::json& value) { add(value.dump()); }
  PermissionTable table;

 private:
  // Stores only where a text ends: "ab", "" and "cde" give the ends 2, 2 and 5. The size is
  // checked before the cast, which would otherwise cut it short.
  void add(std::string_view value) {
    table.text += value;
    if (table.text.size() > std::numeric_limits<std::uint32_t>::max()) {
      throw std::runtime_error("the permission table's texts pass 4 GiB");
    }
    table.text_ends.push_back(static_cast<std::uint32_t>(table.text.size()));
  }
};

}  // namespace

PermissionTable write_permission_table(const shell::PermissionSet& set) {
  Writer writer;
  // The walk takes its values by reference, as reading sets them.
  shell::PermissionSet copy = set;
  shell::permission_table_layout::walk(writer, copy);
  return std::move(writer.table);
}

}  // namespace kelmo::tools
