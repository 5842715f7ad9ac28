// SPDX-License-Identifier: MIT
#ifndef MAROVEX_TESTS_PNG_PIXELS_H
#define MAROVEX_TESTS_PNG_PIXELS_H

// Reads the pixels of the PNG images gnuplot's pngcairo terminal writes (8-bit
// RGB or RGBA, not interlaced), so tests can check where colours were drawn.

#include <cstdint>
#include <string>

namespace testsupport {

struct rgb_image {
  int width = 0, height = 0;
  std::string pixels;  // 3 bytes (red, green, blue) per pixel, rows from the top

  uint32_t at(int x, int y) const;  // 0xRRGGBB
};

// True when the file is such a PNG; its pixels are stored in `image`.
bool read_png(const std::string& path, rgb_image& image);

}  // namespace testsupport

#endif
