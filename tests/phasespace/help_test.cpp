// The plotter's help text, byte for byte.
#include "marovex/utilities.h"
#include "test_support.h"

using namespace testsupport;

TEST(Help, PrintsTheOptionReference) {
  const std::string stars(70, '*');
  const std::string ten(10, ' ');
  const std::string expected =
      "\n" + stars + "\n*" + std::string(28, ' ') + "MAROVEX HELP" + std::string(28, ' ') + "*\n" +
      stars +
      "\n"
      "\n"
      "Command line sintax\n"
      "===================\n"
      "\n"
      "marovex [option]\n"
      "\n"
      "Input options\n"
      "=============\n"
      "\n"
      "-file\n" +
      ten + "-file [filename]\n-n\n" + ten + "-n [number of events to be considered]\n\n" + ten +
      "default values: all events in phsp\n"
      "\n"
      "Output options\n"
      "==============\n"
      "\n"
      "-x\n" +
      ten + "-x [x minimum value] [x maximum value] [x grid spacing]\n\n" + ten +
      "default values  -10.00 10.00 1\n-y\n" + ten +
      "-y [y minimum value] [y maximum value] [y grid spacing]\n\n" + ten +
      "default values  -10.00 10.00 1\n-plot\n" + ten + "-plot [plot mode]\n\n" + ten +
      "-plot 0   Number of particles\n" + ten + "-plot 1   Weighted number of particles\n" + ten +
      "-plot 2   Energy\n" + ten + "-plot 3   Weighted energy\n\n" + ten +
      "default value   0\n-w\n" + ten + "-w [minimum weight value]  [maximum weight value]\n\n" +
      ten + "default values  0.00 1.00\n-e\n" + ten +
      "-e [minimum energy value]  [maximum energy value]\n\n" + ten +
      "default values  0.0 100.0\n-color\n" + ten + "-color [colormap file name]\n\n" + ten +
      "default value   newmap\n"
      "\n"
      "Histogram options\n"
      "=================\n"
      "\n"
      "-whist\n" +
      ten + "enables a weight histogram\n" + ten +
      "-whist [minimum weight value]  [maximum weight value] [histogram binsize]\n\n" + ten +
      "default values  0.0 1.0 0.1\n-ehist\n" + ten + "enables an energy histogram\n" + ten +
      "-ehist [minimum energy value]  [maximum energy value] [histogram binsize]\n\n" + ten +
      "default values  0.0 1.0 0.1\n"
      "\n"
      "Other options\n"
      "=============\n"
      "\n"
      "-rewrite\n" +
      ten + "rewrite the phase space applying the selected cuts\n\n-help\n" + ten +
      "display help menu\n\n";
  Captured c = capture([] { print_help(); });
  EXPECT_EQ(c.out, expected);
  EXPECT_EQ(c.err, "");
}
