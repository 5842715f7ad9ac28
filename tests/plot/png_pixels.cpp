// SPDX-License-Identifier: MIT
#include "png_pixels.h"

#include <zlib.h>

#include <cstdlib>
#include <vector>

#include "test_support.h"

namespace testsupport {

namespace {

// Decodes a small subset of PNG into plain RGB bytes for tests that look up single pixels.
// read_png gathers the IDAT chunks, inflates them in one go and undoes the row filters from the
// top down, since each row may build on the one above. It fills the image only once everything has
// succeeded, so a false return leaves the caller's image as it was.
uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

int paeth(int a, int b, int c) {
  int p = a + b - c, pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
  return pa <= pb && pa <= pc ? a : (pb <= pc ? b : c);
}

}  // namespace

uint32_t rgb_image::at(int x, int y) const {
  // Neither coordinate is checked, so x must be below width and y below height. In an image 10
  // wide, (2, 1) starts at byte (10 + 2) * 3 = 36.
  size_t i = (static_cast<size_t>(y) * width + x) * 3;
  return uint32_t(uint8_t(pixels[i])) << 16 | uint32_t(uint8_t(pixels[i + 1])) << 8 |
         uint8_t(pixels[i + 2]);
}

bool read_png(const std::string& path, rgb_image& image) {
  std::vector<uint8_t> b = read_bytes(path);
  // The signature (8 bytes) and a whole IHDR chunk (25) make 33, so the header bytes read below
  // exist.
  if (b.size() < 33 || b[12] != 'I' || b[15] != 'R') return false;
  int width = static_cast<int>(be32(b, 16)), height = static_cast<int>(be32(b, 20));
  int depth = b[24], colour = b[25], interlace = b[28];
  if (depth != 8 || (colour != 2 && colour != 6) || interlace != 0) return false;
  int channels = colour == 6 ? 4 : 3;
  std::vector<uint8_t> packed;
  for (size_t at = 8; at + 12 <= b.size();) {
    size_t length = be32(b, at);
    if (at + 12 + length > b.size()) return false;
    if (std::string(b.begin() + at + 4, b.begin() + at + 8) == "IDAT")
      packed.insert(packed.end(), b.begin() + at + 8, b.begin() + at + 8 + length);
    at += 12 + length;
  }
  size_t stride = static_cast<size_t>(width) * channels;
  std::vector<uint8_t> raw((stride + 1) * height);
  // uncompress takes the room available here and puts back the size it produced; any other size
  // than one filter byte plus stride per row is refused.
  uLongf raw_size = raw.size();
  if (uncompress(raw.data(), &raw_size, packed.data(), packed.size()) != Z_OK ||
      raw_size != raw.size())
    return false;
  std::vector<uint8_t> rows(stride * height);
  for (int y = 0; y < height; ++y) {
    const uint8_t* in = &raw[y * (stride + 1)];
    uint8_t* out = &rows[y * stride];
    const uint8_t* above = y > 0 ? out - stride : nullptr;
    for (size_t i = 0; i < stride; ++i) {
      int a = i >= static_cast<size_t>(channels) ? out[i - channels] : 0;
      int up = above ? above[i] : 0;
      int c = above && i >= static_cast<size_t>(channels) ? above[i - channels] : 0;
      int x = in[1 + i];
      switch (in[0]) {
        case 1:
          x += a;
          break;
        case 2:
          x += up;
          break;
        case 3:
          x += (a + up) / 2;
          break;
        case 4:
          x += paeth(a, up, c);
          break;
        default:
          break;
      }
      out[i] = static_cast<uint8_t>(x);
    }
  }
  image.width = width;
  image.height = height;
  image.pixels.clear();
  for (size_t p = 0; p < static_cast<size_t>(width) * height; ++p)
    image.pixels.append(reinterpret_cast<const char*>(&rows[p * channels]), 3);
  return true;
}

}  // namespace testsupport
