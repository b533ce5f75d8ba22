// The tray's image: a filled disc with a light ring, drawn once at compile time.

#include <array>
#include <cstdint>

#include "shell/tray/tray.hpp"

namespace qv::shell {
namespace {

constexpr int kSize = 64;

constexpr std::array<std::uint8_t, kSize * kSize * 4> draw() {
  std::array<std::uint8_t, kSize * kSize * 4> px{};
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      const int dx = 2 * x + 1 - kSize, dy = 2 * y + 1 - kSize;
      const int d2 = dx * dx + dy * dy;  // in half-pixel units
      std::uint8_t* p = &px[(y * kSize + x) * 4];
      if (d2 <= 60 * 60 && d2 >= 44 * 44) {
        p[0] = 0xe8, p[1] = 0xf1, p[2] = 0xff, p[3] = 0xff;
      } else if (d2 < 44 * 44) {
        p[0] = 0x1f, p[1] = 0x6f, p[2] = 0xeb, p[3] = 0xff;
      }
    }
  }
  return px;
}

constexpr auto kImage = draw();

}  // namespace

desktop::TrayImage tray_image() { return {kImage, kSize, kSize}; }

}  // namespace qv::shell
