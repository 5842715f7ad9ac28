// SPDX-License-Identifier: MIT
// The plotter's help text, byte for byte: the original option reference as it
// always was, then the options added since, with their defaults and units.
#include <string>
#include <vector>

#include "marovex/utilities.h"
#include "test_support.h"

using namespace testsupport;

// Builds the whole expected help text from literals, captures what one call of print_help()
// prints, and compares the two in consecutive pieces cut at the length of the first. Nothing is
// computed from the program's own option tables or defaults, so a change of wording, order,
// spacing or default value in the printed help needs the same change here. The test covers the
// text alone: it does not run any option, nor show that a default named in the help is the one in
// force.
TEST(Help, PrintsTheOptionReferenceThenTheAddedOptions) {
  // The count comes before the character in this constructor. Both arguments convert to the
  // other's type, so swapping them would still compile and give 42 letters F in ASCII. The 70 also
  // fits the title line below: one star, 28 spaces, the 12 characters of the title, 28 spaces and
  // one star make 1 + 28 + 12 + 28 + 1 = 70. A longer title needs fewer spaces around it to keep
  // the box closed.
  const std::string stars(70, '*');
  // The indent of the description lines in both parts of the text. Option names themselves start
  // in the first column, so they are written without it.
  const std::string ten(10, ' ');
  // Adjacent literals are joined before any + is applied, and the sum runs from left to right
  // starting with a literal plus a std::string, so each + has a std::string on its left. Starting
  // with two literals joined by + would not compile. Line ends are written out by hand in this
  // part, unlike in the list below: an option name often follows the \n of the default line before
  // it within one literal. The two \n at the end put one blank line between this part and the
  // heading "More options", and they count in the length at which the output is cut.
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
  // One entry per line.
  const std::vector<std::string> added_lines = {
      "More options",
      "============",
      "",
      "-png",
      ten + "-png [image file name]",
      ten +
          "renders the grid as a PNG image (histograms: [name]_WHIST.png, [name]_EHIST.png), "
          "no viewer",
      "",
      "-noplot",
      ten + "saves the grid and histogram files; starts no viewer",
      "",
      "-matrix",
      ten + "-matrix [grid file name]",
      ten + "names the grid file (for a source in a directory that cannot be written)",
      "",
      ten + "default value   [base name]MATRIX beside the source",
      "",
      "-j",
      ten + "-j [number of threads]",
      ten + "scores with that many threads (sums in double precision, the same for any number "
            "above 1)",
      "",
      ten + "default value   1",
      "",
      "-o",
      ten + "-o [output file name]",
      ten + "names the phase space written by -rewrite",
      "",
      ten + "default value   [base name]_cut.egsphsp1",
      "",
      "-iaeaheader",
      ten + "-iaeaheader [header file name]",
      ten + "writes an IAEA header describing the phase space",
      "",
      "-toiaea",
      ten + "-toiaea [output base name]",
      ten + "converts an EGS phase space into [base].IAEAheader and [base].IAEAphsp",
      "",
      "-z",
      ten + "-z [z position in cm]",
      ten + "z of the records written by -toiaea",
      "",
      ten + "default value   0",
      "",
      "-toegs",
      ten + "-toegs [output file name]",
      ten + "converts an IAEA phase space into an EGS file (total energies, LATCH and ZLAST kept)",
      "",
      "-merge",
      ten + "-merge [output base name] [IAEA header] ...",
      ten + "concatenates IAEA phase spaces into [base].IAEAheader and [base].IAEAphsp",
      "",
      "-check",
      ten + "-check [phase-space file] ...",
      ten +
          "reports where each file disagrees with itself or its format (exit status 1 when one "
          "does)",
      "",
      "-json",
      ten + "prints the report of -check as JSON",
      "",
      "-fixheader",
      ten + "-fixheader [output name]",
      ten + "writes the file of -check with a header saying what its data hold",
      "",
      "-combine",
      ten + "-combine [output file] [EGS file] ...",
      ten + "concatenates EGS phase spaces of one mode into one, counts and NINC added",
      "",
      "-split",
      ten + "-split [number of parts] [output base name]",
      ten +
          "splits the phase space into [base]_1 ... at new histories, NINC shared by the histories",
      "",
      "-sample",
      ten + "-sample [N]",
      ten + "thins -rewrite, -toiaea, -toegs and -split to one primary history in N",
      "",
      "-seed",
      ten + "-seed [seed]",
      ten + "draws the history -sample keeps of every N at random",
      "",
      ten + "default value   the first of every N",
      "",
      "-translate",
      ten + "-translate [dx] [dy] [dz]",
      ten + "moves every particle read by dx, dy and dz",
      "",
      ten + "default value   dz 0",
      "",
      "-rotate",
      ten + "-rotate [angle]",
      ten + "rotates every particle read about the beam axis",
      "",
      "-reflect",
      ten + "-reflect [x or y]",
      ten + "reflects every particle read: x and u, or y and v, negated",
      "",
      "-type",
      ten + "-type [particle type][,particle type]...",
      ten +
          "selects photon, electron, positron, charged, neutron, proton or all; each name is "
          "analysed apart",
      "",
      "-latch",
      ten + "-latch [any|all|none] [LATCH bit numbers 0 to 31, comma separated]",
      ten + "selects the particles with any, all or none of these LATCH bits set",
      "",
      "-r",
      ten + "-r [minimum radius] [maximum radius]",
      ten + "selects the particles within these radii",
      "",
      "-region",
      ten + "-region [x minimum] [x maximum] [y minimum] [y maximum]",
      ten + "selects the particles within this x-y region (also for -rewrite and the conversions)",
      "",
      "-fluence",
      ten +
          "scores the grid ([base]MATRIX_FLUENCE) and the distributions per cm^2 per incident "
          "particle",
      "",
      "-cosine",
      ten + "particle fluence: each particle weighted by 1/|w|, |w| at least cos 85",
      "",
      "-histories",
      ten + "-histories [number of incident particles]",
      ten + "the incident particles (NINC, ORIG_HISTORIES) when the file gives none or another",
      "",
      "-errors",
      ten + "writes the errors of the grid's cells, history by history",
      "",
      "-spectrum",
      ten + "-spectrum [minimum energy] [maximum energy] [bins] [log]",
      ten + "energy spectrum: counts and fluence per MeV ([base]_spectrum.txt)",
      "",
      "-efluence",
      ten + "-efluence [minimum energy] [maximum energy] [bins] [log]",
      ten + "energy fluence spectrum ([base]_efluence.txt)",
      "",
      "-meanenergy",
      ten + "-meanenergy [minimum radius] [maximum radius] [bins]",
      ten + "mean energy against the radius ([base]_meanenergy.txt)",
      "",
      "-radial",
      ten + "-radial [minimum radius] [maximum radius] [bins]",
      ten + "fluence in annuli ([base]_radial.txt)",
      "",
      "-xprofile",
      ten + "-xprofile [x minimum] [x maximum] [bins] [strip width]",
      ten + "fluence along x in the strip |y| <= width / 2 ([base]_xprofile.txt)",
      "",
      ten + "default value   strip width 1",
      "",
      "-yprofile",
      ten + "-yprofile [y minimum] [y maximum] [bins] [strip width]",
      ten + "fluence along y in the strip |x| <= width / 2 ([base]_yprofile.txt)",
      "",
      ten + "default value   strip width 1",
      "",
      "-angular",
      ten + "-angular [minimum angle] [maximum angle] [bins]",
      ten + "per steradian and per degree of the polar angle from w ([base]_angular.txt)",
      "",
      "-zlast",
      ten + "-zlast [minimum ZLAST] [maximum ZLAST] [bins]",
      ten + "ZLAST distribution: EGS MODE2, IAEA with a ZLAST extra ([base]_zlast.txt)",
      "",
      "-weights",
      ten + "-weights [minimum weight] [maximum weight] [bins]",
      ten + "weight distribution in logarithmic bins ([base]_weights.txt)",
      "",
      "-csv",
      ten + "also writes each distribution as CSV ([base]_[name].csv)",
      "",
      "-log",
      ten + "draws the distributions' images of -png on log axes",
      "",
      "--version",
      ten + "displays the version",
      "",
      "--help, -h",
      ten + "same as -help",
      "",
      "Units",
      "=====",
      "",
      ten + "positions, grid spacings, -z and -translate in cm; weights have no unit",
      ten + "-e and -ehist are kinetic energies in MeV for every format",
      ten + "-rotate in degrees, counterclockwise seen from +z",
      ten + "reflections come first, then the rotation, then the translation",
      ten + "-r, -region and the distributions' radii, x, y and ZLAST in cm",
      ten + "-spectrum and -efluence in MeV (kinetic), -angular in degrees",
      "",
  };
  // Collects the second part as one string, so that it can be compared in a single step with all
  // that follows the first part.
  std::string added;
  // Each entry gets exactly one line end, so an empty entry becomes a blank line, and the empty
  // last entry makes the text end in two line ends. Entries must not carry a \n of their own. A
  // long line spread over two literals with no comma between them is still one entry; a comma lost
  // between two entries that are both plain literals would likewise join them into one line
  // without a compile error.
  for (const std::string& line : added_lines) added += line + "\n";
  // The call runs inside the capture, so both output streams are held for the checks below.
  Captured c = capture([] { print_help(); });
  // This has to stop the test, not just record a failure: substr throws std::out_of_range when its
  // start lies beyond the end of the string, which the last comparison of c.out would meet with a
  // shorter output. Equal lengths pass here, since substr then gives an empty string, and the
  // comparison with the added part reports what is absent.
  ASSERT_GE(c.out.size(), expected.size());
  // Comparing the two parts apart shows where a difference lies, as long as the first part keeps
  // its length. One byte too many in it shifts the cut, so the second comparison then starts one
  // byte early and fails as well; look at this failure first.
  EXPECT_EQ(c.out.substr(0, expected.size()), expected);
  // Without a length, substr runs to the end of the output, so text printed after the last
  // expected line fails here too.
  EXPECT_EQ(c.out.substr(expected.size()), added);
  // The help belongs on standard output alone; a single byte on standard error fails the test,
  // even when the text itself is right.
  EXPECT_EQ(c.err, "");
}
