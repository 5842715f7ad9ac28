// SPDX-License-Identifier: MIT
// The interactive viewers for real, on a virtual X display (Xvfb): the grid's
// octave figure and gnuplot window and the histogram's gnuplot window are
// drawn, a screenshot of each window's area of the root window is taken and
// checked to hold the plot, not a blank or empty frame. The files are named
// with hostile texts, which must reach the viewers intact and run nothing.
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "marovex/histogram.h"
#include "marovex/matrix.h"
#include "plot_fixtures.h"
#include "test_support.h"

#ifndef MAROVEX_NO_X11
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#endif

using namespace testsupport;

namespace {

class InteractiveViewers : public TempDirTest {};

const std::string hostile = "g`touch PWNED`$(touch PWNED);|'q\"\n\xe9";

bool on_path(const char* program) {
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "";
  for (size_t at = 0; at <= dirs.size();) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(at, end - at) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

// Polls `ready` every 100 ms for up to `seconds`; true when it held.
bool wait_until(const std::function<bool()>& ready, int seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// A child process of the test's, killed and reaped when the object ends
// unless it ended before.
class child_process {
 public:
  pid_t pid = -1;
  int status = 0;
  bool ended = false;

  // Waits up to `seconds` for the child to end.
  bool wait(int seconds) {
    return wait_until(
        [&] {
          ended = ended || waitpid(pid, &status, WNOHANG) == pid;
          return ended;
        },
        seconds);
  }
  ~child_process() {
    if (pid <= 0 || ended) return;
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
};

#ifndef MAROVEX_NO_X11

// An Xvfb server of the test's own on a free display number, listening on
// no socket file (only the abstract local one), so nothing lands in /tmp.
// Stopping it also ends any viewer still drawing on it.
class virtual_display {
 public:
  std::string name;  // ":N"
  Display* x = nullptr;

  bool start(std::string& why) {
    if (!on_path("Xvfb")) {
      why = "Xvfb is not installed (apt-get install xvfb): the viewers' windows are not checked";
      return false;
    }
    int fds[2];
    if (pipe(fds) != 0) return fail(why, "no pipe");
    child_.pid = fork();
    if (child_.pid == 0) {
      close(fds[0]);
      if (freopen("/dev/null", "w", stdout) == nullptr ||
          freopen("/dev/null", "w", stderr) == nullptr)
        _exit(126);
      std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten",
             "tcp", "-nolisten", "unix", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    struct pollfd p = {fds[0], POLLIN, 0};
    char c;
    while (number.find('\n') == std::string::npos && poll(&p, 1, 30000) == 1 &&
           read(fds[0], &c, 1) == 1)
      number += c;
    close(fds[0]);
    if (number.empty() || number.back() != '\n') return fail(why, "Xvfb did not start");
    name = ":" + number.substr(0, number.size() - 1);
    wait_until([&] { return (x = XOpenDisplay(name.c_str())) != nullptr; }, 10);
    if (x == nullptr) return fail(why, "cannot connect to Xvfb on " + name);
    return true;
  }
  ~virtual_display() {
    if (x != nullptr) XCloseDisplay(x);
    if (child_.pid > 0 && !child_.ended) {
      kill(child_.pid, SIGTERM);
      if (!child_.wait(10)) kill(child_.pid, SIGKILL);
    }
  }

 private:
  child_process child_;
  bool fail(std::string& why, const std::string& what) {
    why = what;
    ADD_FAILURE() << what;
    return false;
  }
};

// The first viewable window of at least 100 x 100 pixels whose name begins
// with `prefix`, or 0.
Window find_window(Display* x, Window w, const std::string& prefix) {
  char* name = nullptr;
  if (XFetchName(x, w, &name) && name != nullptr) {
    bool named = strncmp(name, prefix.c_str(), prefix.size()) == 0;
    XFree(name);
    XWindowAttributes a;
    if (named && XGetWindowAttributes(x, w, &a) && a.map_state == IsViewable && a.width >= 100 &&
        a.height >= 100)
      return w;
  }
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  Window found = 0;
  if (XQueryTree(x, w, &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count && found == 0; ++i) found = find_window(x, children[i], prefix);
    if (children != nullptr) XFree(children);
  }
  return found;
}

Window wait_for_window(Display* x, const std::string& prefix, int seconds) {
  Window found = 0;
  wait_until(
      [&] {
        found = find_window(x, DefaultRootWindow(x), prefix);
        return found != 0;
      },
      seconds);
  return found;
}

// What a screenshot of a window's area holds.
struct shot {
  long pixels = 0;
  long saturated = 0;         // pixels far from grey: data, not text, frame or background
  int saturated_colours = 0;  // distinct colours of those
  long violet = 0;            // pixels of gnuplot's first line colour, full or faded
};

int shift_of(unsigned long mask) {
  int s = 0;
  while (mask != 0 && (mask & 1) == 0) mask >>= 1, ++s;
  return s;
}

// Takes the window's area from the root window, as a screenshot would.
shot screenshot(Display* x, Window w) {
  shot s;
  XWindowAttributes a;
  Window child;
  int left = 0, top = 0;
  if (!XGetWindowAttributes(x, w, &a) ||
      !XTranslateCoordinates(x, w, DefaultRootWindow(x), 0, 0, &left, &top, &child))
    return s;
  int width = std::min(a.width, DisplayWidth(x, DefaultScreen(x)) - left);
  int height = std::min(a.height, DisplayHeight(x, DefaultScreen(x)) - top);
  if (left < 0 || top < 0 || width <= 0 || height <= 0) return s;
  XImage* image = XGetImage(x, DefaultRootWindow(x), left, top, width, height, AllPlanes, ZPixmap);
  if (image == nullptr) return s;
  std::set<unsigned long> colours;
  for (int py = 0; py < height; ++py)
    for (int px = 0; px < width; ++px) {
      unsigned long p = XGetPixel(image, px, py);
      int r = static_cast<int>((p & image->red_mask) >> shift_of(image->red_mask));
      int g = static_cast<int>((p & image->green_mask) >> shift_of(image->green_mask));
      int b = static_cast<int>((p & image->blue_mask) >> shift_of(image->blue_mask));
      ++s.pixels;
      if (std::max({r, g, b}) - std::min({r, g, b}) > 60) {
        ++s.saturated;
        colours.insert(p);
      }
      s.violet += r > g + 40 && b > g + 40;
    }
  XDestroyImage(image);
  s.saturated_colours = static_cast<int>(colours.size());
  return s;
}

// Screenshots until `good` holds (drawing takes its time); the last one.
shot wait_for_shot(Display* x, Window w, const std::function<bool(const shot&)>& good) {
  shot s;
  wait_until(
      [&] {
        s = screenshot(x, w);
        return good(s);
      },
      30);
  return s;
}

// Asks the window to close, as its close button does.
void close_window(Display* x, Window w) {
  XEvent e;
  memset(&e, 0, sizeof e);
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(x, w, False, NoEventMask, &e);
  XFlush(x);
}

// Ends the viewer owning the window (gnuplot keeps its window after it ended).
void end_viewer(Display* x, Window w) {
  XKillClient(x, w);
  XSync(x, False);
}

// The settings every viewer run here gets: the display, and a home and a
// runtime directory inside the test's own.
struct viewer_environment {
  environment_setting display, home, runtime;
  viewer_environment(const std::string& display_name, const std::string& dir)
      : display("DISPLAY", display_name.c_str()),
        home("HOME", (dir + "/home").c_str()),
        runtime("XDG_RUNTIME_DIR", (dir + "/runtime").c_str()) {
    mkdir((dir + "/home").c_str(), 0700);
    mkdir((dir + "/runtime").c_str(), 0700);
  }
};

#endif

}  // namespace

#ifdef MAROVEX_NO_X11

TEST_F(InteractiveViewers, ViewersDrawTheirWindows) {
  GTEST_SKIP() << "built without the X11 client headers (libx11-dev): the viewers' windows are "
                  "not checked";
}

#else

// octave shows the grid in its figure and waits until it is closed; then
// gnuplot draws it in a window that stays after gnuplot ended.
TEST_F(InteractiveViewers, GridWindowsOfOctaveAndGnuplotHoldThePlot) {
  virtual_display screen;
  std::string why;
  if (!screen.start(why)) GTEST_SKIP() << why;
  viewer_environment environment(screen.name, dir);
  const std::string grid = hostile + "MATRIX", colours = hostile + "colors";
  matrix m(40, 60);
  m.get_grid(0.5f, -0.5f, -15, -10);
  for (int r = 0; r < 40; ++r)
    for (int c = 0; c < 60; ++c) m.asign_matrix(r, c, static_cast<float>(r * 60 + c));
  ASSERT_EQ(m.save_matrix(grid), 0);
  ASSERT_EQ(m.colorscale(colours), 0);

  fflush(nullptr);
  child_process viewers;
  viewers.pid = fork();
  ASSERT_GE(viewers.pid, 0);
  if (viewers.pid == 0) {
    if (freopen("viewers.log", "w", stdout) == nullptr) _exit(2);
    dup2(fileno(stdout), 2);
    int status = m.plot_matrix(grid, colours);
    fflush(nullptr);
    _exit(status == 0 ? 0 : 1);
  }
  Window figure = wait_for_window(screen.x, "Figure 1", 120);
  ASSERT_NE(figure, 0u) << "no octave figure; the viewers wrote:\n" << read_file("viewers.log");
  // The image fills much of the figure in many colours of the map; the
  // menu and tool bar alone have far fewer such pixels.
  shot octave = wait_for_shot(screen.x, figure, [](const shot& s) {
    return s.saturated * 4 >= s.pixels && s.saturated_colours >= 64;
  });
  EXPECT_GE(octave.saturated * 4, octave.pixels) << "octave's figure holds no picture of the grid";
  EXPECT_GE(octave.saturated_colours, 64) << "octave's figure holds no picture of the grid";
  EXPECT_TRUE(file_exists(grid + ".ps") == false) << "gnuplot ran before octave's figure closed";
  close_window(screen.x, figure);

  ASSERT_TRUE(viewers.wait(120)) << read_file("viewers.log");
  EXPECT_TRUE(WIFEXITED(viewers.status) && WEXITSTATUS(viewers.status) == 0)
      << read_file("viewers.log");
  Window plot = wait_for_window(screen.x, "Gnuplot", 30);
  ASSERT_NE(plot, 0u) << "no gnuplot window; the viewers wrote:\n" << read_file("viewers.log");
  shot gnuplot =
      wait_for_shot(screen.x, plot, [](const shot& s) { return s.violet * 100 >= s.pixels; });
  EXPECT_GE(gnuplot.violet * 100, gnuplot.pixels) << "gnuplot's window holds no surface";
  end_viewer(screen.x, plot);
  EXPECT_GT(read_file(grid + ".ps").size(), 10000u);
  EXPECT_FALSE(file_exists("PWNED"));
}

// plot_histogram returns once gnuplot has drawn; its window stays, with the
// boxes of the bins.
TEST_F(InteractiveViewers, HistogramWindowHoldsTheBoxes) {
  virtual_display screen;
  std::string why;
  if (!screen.start(why)) GTEST_SKIP() << why;
  viewer_environment environment(screen.name, dir);
  const std::string data = hostile + "EHIST";
  histogram h(0, 2, 1, 2);
  h.fill_histogram();
  for (float v : {0.5f, 1.5f, 1.5f, 2.5f, 9.0f}) h.putin_histogram(v);
  h.title = hostile;
  ASSERT_EQ(h.save_histogram(data.c_str()), 0);
  int status = -1;
  Captured c = capture([&] { status = h.plot_histogram(data.c_str()); });
  EXPECT_EQ(status, 0) << c.err;
  Window plot = wait_for_window(screen.x, "Gnuplot", 30);
  ASSERT_NE(plot, 0u) << "no gnuplot window; gnuplot wrote:\n" << c.err;
  shot boxes =
      wait_for_shot(screen.x, plot, [](const shot& s) { return s.violet * 10 >= s.pixels; });
  EXPECT_GE(boxes.violet * 10, boxes.pixels) << "gnuplot's window holds no boxes";
  end_viewer(screen.x, plot);
  EXPECT_FALSE(file_exists("PWNED"));
}

#endif
