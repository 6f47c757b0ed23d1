// A native dialog that the dialog plugin asks the window backend to show.
#pragma once

#include <string>
#include <vector>

namespace kelmo::shell {

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; "*" for any
};

struct DialogRequest {
  enum class Kind { kMessage, kOpen, kSave };
  Kind kind = Kind::kMessage;
  std::string title;
  // A message: its text, its level ("info", "warning" or "error") and the OK button's label.
  // It answers true once the user has dismissed it.
  std::string message;
  std::string level = "info";
  std::string ok_label;
  // A file chooser: it answers the chosen path (a list of paths when `multiple`), or null
  // when the user cancels.
  std::string default_path;
  bool directory = false;
  bool multiple = false;
  std::vector<DialogFilter> filters;
};

}  // namespace kelmo::shell
