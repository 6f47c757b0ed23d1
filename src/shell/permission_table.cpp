/*
 * Rebuilds a permission set from flat arrays with two cursors, one over the numbers and one over
 * the texts. The layout's walk decides which field comes next and calls the reader, which moves
 * the matching cursor on. Tables that end early, run over or have bad text bounds throw, so no
 * partial set is returned.
 */
#include "shell/permission_table.h"

#include <stdexcept>
#include <string>

#include "shell/permission_table_layout.h"

namespace kelmo::shell {

namespace {

class Reader {
 public:
  // Makes the walk fill containers from the counts it reads.
  static constexpr bool kReading = true;
  Reader(std::span<const std::uint64_t> numbers, std::string_view text,
         std::span<const std::uint32_t> text_ends)
      : numbers_(numbers), text_(text), text_ends_(text_ends) {}
  void number(std::uint64_t& value) {
    if (next_number_ == numbers_.size()) throw std::runtime_error("the permission table ends early");
    value = numbers_[next_number_++];
  }
  void text(std::string& value) { value = next_text(); }
  void json(nlohmann::json& value) { value = nlohmann::json::parse(next_text()); }
  bool at_end() const {
    return next_number_ == numbers_.size() && next_text_ == text_ends_.size();
  }

 private:
  std::string_view next_text() {
    if (next_text_ == text_ends_.size()) {
      throw std::runtime_error("the permission table ends early");
    }
    // Texts lie end to end, so each starts where the previous one ended: ends {3, 7} give [0, 3)
    // and [3, 7).
    const std::size_t start = next_text_ == 0 ? 0 : text_ends_[next_text_ - 1];
    const std::size_t end = text_ends_[next_text_++];
    if (end < start || end > text_.size()) {
      throw std::runtime_error("the permission table's texts are out of order");
    }
    return text_.substr(start, end - start);
  }
  std::span<const std::uint64_t> numbers_;
  std::string_view text_;
  std::span<const std::uint32_t> text_ends_;
  std::size_t next_number_ = 0;
  std::size_t next_text_ = 0;
};

}  // namespace

PermissionSet read_permission_table(std::span<const std::uint64_t> numbers, std::string_view text,
                                    std::span<const std::uint32_t> text_ends) {
  Reader reader(numbers, text, text_ends);
  PermissionSet set;
  permission_table_layout::walk(reader, set);
  // Leftovers mean that the tables and the layout disagree, though each single read succeeded.
  if (!reader.at_end()) throw std::runtime_error("the permission table goes on after the set");
  return set;
}

}  // namespace kelmo::shell
