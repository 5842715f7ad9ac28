#ifndef MAROVEX_TESTS_IMAGE_STAND_IN_H
#define MAROVEX_TESTS_IMAGE_STAND_IN_H

// A stand-in gnuplot for the PNG renderers: it records its script, keeps a
// copy of the binary cell file the script plots (as cells.bin in the working
// directory), writes a PNG of its choice to the script's output and ends with
// the status given. Scripts it reads must name plain files.

#include <regex>
#include <string>

#include "test_support.h"

namespace testsupport {

// The smallest file the renderers take for a complete PNG: the signature, an
// IHDR chunk and an IEND chunk (no CRC but IEND's is checked).
inline Bytes complete_png_bytes() {
  Bytes b;
  b.u8(0x89).text("PNG\r\n").u8(0x1A).u8('\n');
  b.u32be(13).text("IHDR").u32be(2).u32be(2).u8(8).u8(2).u8(0).u8(0).u8(0).u32be(0);
  b.u32be(0).text("IEND").u32be(0xAE426082);
  return b;
}

// What the stand-in writes to the output and how it ends.
struct image_outcome {
  const char* what;
  int bytes_written;  // of the complete PNG; -1 none, 0 an empty file
  int status;
};

// Installs the stand-in as "gnuplot" in `stand_ins`; `fixture_dir` receives
// the PNG it copies from.
inline void image_stand_in(StandIns& stand_ins, const std::string& fixture_dir,
                           const image_outcome& outcome) {
  std::string fixture = fixture_dir + "/complete.png";
  write_file(fixture, complete_png_bytes());
  std::string part = stand_ins.dir() + "/gnuplot.part";
  std::string body = "cat > '" + part + "'\ncat '" + part + "' >> '" + stand_ins.dir() +
                     "/gnuplot.stdin'\n"
                     "out=$(sed -n \"s/^set output '\\(.*\\)'$/\\1/p\" '" +
                     part +
                     "')\n"
                     "cells=$(sed -n \"s/^plot '\\([^']*\\)' binary.*/\\1/p\" '" +
                     part +
                     "')\n"
                     "[ -n \"$cells\" ] && cp \"$cells\" cells.bin\n";
  if (outcome.bytes_written >= 0)
    body += "head -c " + std::to_string(outcome.bytes_written) + " '" + fixture + "' > \"$out\"\n";
  body += "exit " + std::to_string(outcome.status);
  stand_ins.add("gnuplot", body);
}

// The script with the random parts of the temporary names as XXXXXX.
inline std::string with_fixed_temporaries(const std::string& script) {
  return std::regex_replace(script, std::regex("(\\.png|\\.cells)\\.[A-Za-z0-9]{6}'"),
                            "$1.XXXXXX'");
}

}  // namespace testsupport

#endif
