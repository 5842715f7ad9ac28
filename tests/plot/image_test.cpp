// SPDX-License-Identifier: MIT
// The PNG images of the grid and the histogram are drawn beside their
// target and replace it only when gnuplot succeeded and left a complete
// PNG: checked with stand-ins that write whole, cut or no images or fail,
// and with the real gnuplot on a disk made full by a file-size limit.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "marovex/histogram.h"
#include "marovex/matrix.h"
#include "plot_fixtures.h"
#include "test_support.h"

using namespace testsupport;

namespace {

class Images : public TempDirTest {};

const std::string old_image = "the previous image";

// The two renderers, each drawing into g.png.
struct renderer {
  const char* what;
  const char* source;  // as messages name it
  std::function<int()> render;
};

std::vector<renderer> renderers() {
  return {
      {"grid", "gMATRIX",
       [] {
         matrix m(20, 30);
         m.get_grid(1, -1, -15, -10);
         for (int r = 0; r < 20; ++r)
           for (int c = 0; c < 30; ++c) m.asign_matrix(r, c, static_cast<float>(r + c));
         return m.render_png("gMATRIX", "g.png", "gMATRIX", "Number of particles");
       }},
      {"histogram", "hist.dat",
       [] {
         histogram h(0, 10, 0.5f, 2);
         h.fill_histogram();
         for (int i = 0; i < 100; ++i) h.putin_histogram(static_cast<float>(i % 23) * 0.5f);
         if (h.save_histogram("hist.dat") != 0) return -2;
         return h.render_png("hist.dat", "g.png");
       }},
  };
}

}  // namespace

TEST_F(Images, ReplaceTheOldOneOnlyWhenComplete) {
  struct Row {
    image_outcome outcome;
    int result;
    const char* message;  // %s: the source
  };
  const Row table[] = {
      {{"a complete image", 45, 0}, 0, ""},
      {{"an image cut short", 30, 0},
       -1,
       "gnuplot did not complete the image g.png (is the disk full?); it is unchanged\n"},
      {{"an empty file", 0, 0},
       -1,
       "gnuplot did not complete the image g.png (is the disk full?); it is unchanged\n"},
      {{"no image", -1, 0},
       -1,
       "gnuplot did not complete the image g.png (is the disk full?); it is unchanged\n"},
      {{"a complete image, then failure", 45, 1}, -1, "gnuplot could not draw %s into g.png\n"},
  };
  for (const renderer& r : renderers()) {
    for (const Row& row : table) {
      SCOPED_TRACE(std::string(r.what) + ": " + row.outcome.what);
      for (bool had_one : {true, false}) {
        StandIns stand_ins;
        image_stand_in(stand_ins, dir, row.outcome);
        remove("g.png");
        if (had_one) write_text("g.png", old_image);
        int result = 0;
        Captured c = capture([&] { result = r.render(); });
        EXPECT_EQ(result, row.result);
        std::string message = row.message;
        size_t at = message.find("%s");
        if (at != std::string::npos) message.replace(at, 2, r.source);
        EXPECT_EQ(c.err, message);
        if (row.result == 0) {
          EXPECT_EQ(read_bytes("g.png"), complete_png_bytes().data());
        } else if (had_one) {
          EXPECT_EQ(read_file("g.png"), old_image);
        } else {
          EXPECT_FALSE(file_exists("g.png"));
        }
        for (const std::string& name : list_dir("."))
          EXPECT_TRUE(name == "g.png" || name == "complete.png" || name == "cells.bin" ||
                      name == "hist.dat")
              << "left behind: " << name;
      }
    }
  }
}

// A full disk, as a file-size limit makes it for the real gnuplot: the
// renderer fails with a message naming the image, the old image stays and
// no temporary file is left.
TEST_F(Images, AFullDiskLeavesTheOldImage) {
  for (const renderer& r : renderers()) {
    SCOPED_TRACE(r.what);
    write_text("g.png", old_image);
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (freopen("err.txt", "w", stderr) == nullptr) _exit(90);
      signal(SIGXFSZ, SIG_IGN);  // writes past the limit fail instead
      struct rlimit limit = {4096, 4096};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(91);
      int result = r.render();
      fflush(nullptr);
      _exit(result == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(read_file("g.png"), old_image);
    std::string err = read_file("err.txt");
    EXPECT_NE(err.find(" g.png"), std::string::npos) << err;
    remove("err.txt");
    for (const std::string& name : list_dir("."))
      EXPECT_TRUE(name == "g.png" || name == "hist.dat") << "left behind: " << name;
  }
}
