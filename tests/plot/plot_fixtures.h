// SPDX-License-Identifier: MIT
#ifndef MAROVEX_TESTS_PLOT_FIXTURES_H
#define MAROVEX_TESTS_PLOT_FIXTURES_H

// What the viewer tests share: a stand-in gnuplot for the PNG renderers, the
// smallest complete PNG, and an environment variable set or unset for a while.

#include <cstdlib>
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

// Installs the stand-in "gnuplot" in `stand_ins`: it records its script,
// keeps a copy of the binary cell file the script plots (as cells.bin in the
// working directory), writes the PNG of `outcome` to the script's output and
// ends with its status. Scripts it reads must name plain files.
// `fixture_dir` receives the PNG it copies from.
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
  return std::regex_replace(script, std::regex("\\.marovex-tmp\\.[A-Za-z0-9]{6}'"),
                            ".marovex-tmp.XXXXXX'");
}

// Sets (or, given null, unsets) an environment variable for the object's life.
class environment_setting {
 public:
  environment_setting(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~environment_setting() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }
  environment_setting(const environment_setting&) = delete;
  environment_setting& operator=(const environment_setting&) = delete;

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace testsupport

#endif
