// What the build embeds into the program besides its configuration: the front end, packed from
// the front-end folder, and the default window icon, decoded from config/icons/32x32.png.
#pragma once

#include <cstdint>
#include <span>

#include "shell/embedded_assets.h"

namespace kelmo::assets {

const shell::AssetTable& frontend();

struct RgbaImage {
  std::uint32_t width;
  std::uint32_t height;
  std::span<const std::uint8_t> rgba;
};
RgbaImage default_window_icon();

}  // namespace kelmo::assets
