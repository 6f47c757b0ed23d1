/*
 * Reads an X display through Xlib and turns the answers into plain structs and vectors for a test
 * to compare. Opening yields an object that owns the connection until it is destroyed. A window is
 * first looked up by title, and the id found is then passed to the calls that read its geometry,
 * hints and properties or ask it to close. Failed queries give empty or default results instead of
 * throwing.
 */
#include "x11_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>

namespace gui {

namespace {

::Display* dpy(void* d) { return static_cast<::Display*>(d); }

// Scales one colour field of a pixel to 0..255. Shifting the mask down to bit 0 gives both the
// shift and the field's largest value: with mask 0xF800 the shift is 11 and the mask ends as 31,
// so pixel 0x8000 gives 16 * 255 / 31 = 131.
int channel(unsigned long pixel, unsigned long mask) {
  int shift = 0;
  while (mask != 0 && (mask & 1) == 0) {
    mask >>= 1;
    ++shift;
  }
  return mask == 0 ? 0 : static_cast<int>(((pixel >> shift) & mask) * 255 / mask);
}

}  // namespace

std::array<int, 3> Screenshot::at(int x, int y) const {
  // No real colour has a negative part, so a point outside the picture, or any point of an empty
  // one, never equals an expected colour.
  if (x < 0 || y < 0 || x >= width || y >= height) return {-1, -1, -1};
  const auto* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
  return {p[0], p[1], p[2]};
}

bool Screenshot::save_png(const std::filesystem::path& path) const {
  std::filesystem::create_directories(path.parent_path());
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGB;
  // The zero row stride tells libpng that rows are tightly packed, as `rgb` holds them.
  return png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), 0, nullptr) != 0;
}

std::unique_ptr<XDisplay> XDisplay::open() {
  ::Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return nullptr;
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<XDisplay>(new XDisplay(display));
}

XDisplay::~XDisplay() { XCloseDisplay(dpy(display_)); }

std::optional<unsigned long> XDisplay::find_window(const std::string& title) const {
  ::Window root_return, parent;
  ::Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(dpy(display_), DefaultRootWindow(dpy(display_)), &root_return, &parent, &children,
                  &count)) {
    return std::nullopt;
  }
  std::optional<unsigned long> found;
  // Only direct children of the root are looked at, and the title must match exactly; the first
  // match ends the loop.
  for (unsigned i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(dpy(display_), children[i], &name) && name != nullptr) {
      if (title == name) found = children[i];
      XFree(name);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

WindowGeometry XDisplay::geometry(unsigned long window) const {
  WindowGeometry g;
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(dpy(display_), window, &attributes)) return g;
  g.width = attributes.width;
  g.height = attributes.height;
  g.viewable = attributes.map_state == IsViewable;
  ::Window child;
  // The attributes' own x and y are relative to the parent window, so the window's corner (0, 0)
  // is translated to root coordinates instead.
  XTranslateCoordinates(dpy(display_), window, DefaultRootWindow(dpy(display_)), 0, 0, &g.x, &g.y,
                        &child);
  return g;
}

SizeHints XDisplay::size_hints(unsigned long window) const {
  SizeHints out;
  XSizeHints hints{};
  long supplied = 0;
  if (!XGetWMNormalHints(dpy(display_), window, &hints, &supplied)) return out;
  // A size counts only when its flag is set; otherwise the optional stays empty, which tells "no
  // limit given" from a limit of 0.
  if (hints.flags & PMinSize) out.min = std::array<int, 2>{hints.min_width, hints.min_height};
  if (hints.flags & PMaxSize) out.max = std::array<int, 2>{hints.max_width, hints.max_height};
  return out;
}

std::vector<unsigned long> XDisplay::cardinal_property(unsigned long window,
                                                       const char* name) const {
  std::vector<unsigned long> values;
  // True means look up only: a name that no client has interned gives None, not a new atom.
  Atom atom = XInternAtom(dpy(display_), name, True);
  if (atom == None) return values;
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  // The length limit counts 32-bit units, so up to 4 MiB are read.
  if (XGetWindowProperty(dpy(display_), window, atom, 0, 1 << 20, False, AnyPropertyType, &type,
                         &format, &count, &after, &data) == Success &&
      data != nullptr) {
    // Xlib hands 32-bit items back as longs.
    if (format == 32) {
      const auto* longs = reinterpret_cast<const unsigned long*>(data);
      values.assign(longs, longs + count);
    }
    XFree(data);
  }
  return values;
}

Screenshot XDisplay::grab_screen() const {
  ::Window root = DefaultRootWindow(dpy(display_));
  XWindowAttributes attributes;
  Screenshot shot;
  if (!XGetWindowAttributes(dpy(display_), root, &attributes)) return shot;
  XImage* image =
      XGetImage(dpy(display_), root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
  if (image == nullptr) return shot;
  // Set only once the image is in hand, so a failed grab stays 0 by 0.
  shot.width = attributes.width;
  shot.height = attributes.height;
  shot.rgb.resize(static_cast<std::size_t>(shot.width) * shot.height * 3);
  for (int y = 0; y < shot.height; ++y) {
    for (int x = 0; x < shot.width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      auto* p = &shot.rgb[(static_cast<std::size_t>(y) * shot.width + x) * 3];
      p[0] = static_cast<unsigned char>(channel(pixel, image->red_mask));
      p[1] = static_cast<unsigned char>(channel(pixel, image->green_mask));
      p[2] = static_cast<unsigned char>(channel(pixel, image->blue_mask));
    }
  }
  XDestroyImage(image);
  return shot;
}

void XDisplay::close_window(unsigned long window) const {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(dpy(display_), "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] =
      static_cast<long>(XInternAtom(dpy(display_), "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With no event mask the message goes to the client that created the window, which may then
  // close it in its own way.
  XSendEvent(dpy(display_), window, False, NoEventMask, &event);
  // No reply is awaited here, so without the flush the request could stay in Xlib's buffer.
  XFlush(dpy(display_));
}

}  // namespace gui
