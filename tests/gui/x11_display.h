// What the GUI test reads of the X display, kept apart from the test so that Xlib's macros
// (None, Bool, Status, ...) never meet GoogleTest's names.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace gui {

struct Screenshot {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  std::array<int, 3> at(int x, int y) const;
  bool save_png(const std::filesystem::path& path) const;
};

struct WindowGeometry {
  int x = 0, y = 0;  // on the root window
  int width = 0, height = 0;
  bool viewable = false;
};

struct SizeHints {
  std::optional<std::array<int, 2>> min, max;
};

class XDisplay {
 public:
  // Null when no display can be opened.
  static std::unique_ptr<XDisplay> open();
  ~XDisplay();

  // The top-level window with this title.
  std::optional<unsigned long> find_window(const std::string& title) const;
  WindowGeometry geometry(unsigned long window) const;
  SizeHints size_hints(unsigned long window) const;
  // A property of 32-bit items (CARDINAL and the like), empty when absent.
  std::vector<unsigned long> cardinal_property(unsigned long window, const char* name) const;
  Screenshot grab_screen() const;
  // Asks the window to close, as a window manager's close button does.
  void close_window(unsigned long window) const;

 private:
  explicit XDisplay(void* display) : display_(display) {}
  void* display_;
};

}  // namespace gui
