// SPDX-License-Identifier: MIT
#include "marovex/FILE2MEMORY.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

using testsupport::capture;
using testsupport::read_file;
using testsupport::write_text;
using Lines = std::vector<std::string>;

// Exercises FILE2MEMORY, which holds a text as three parallel lists (text, number and length of
// each line) plus the index of the last line. Objects come either from a file written with
// write_text and then loaded, or from holding(), which needs no file. Tables of rows then drive
// one method at a time. A result is judged by its return value together with the text that capture
// collected, because several methods report a failure on standard output as well as in what they
// return.
class File2MemoryTest : public testsupport::TempDirTest {
 protected:
  // Lines go in one by one through push_back, so the tables built on this helper also depend on
  // push_back keeping all three lists.
  static FILE2MEMORY holding(const Lines& lines) {
    FILE2MEMORY file;
    for (const std::string& text : lines) file.push_back(text);
    return file;
  }
  // The three lists describe the same lines, numbered 1.. and measured.
  static void expect_consistent(const FILE2MEMORY& file, const Lines& lines) {
    // Fits only objects that have lost no line: the lines {"a", ""} must give last_index 1,
    // numbers {1, 2} and lengths {1, 0}, while a removal can leave numbers that no longer start at
    // 1.
    EXPECT_EQ(file.line, lines);
    // The cast comes before the subtraction so that an empty list gives -1; in size_t the same sum
    // would wrap to a huge value.
    EXPECT_EQ(file.last_index, static_cast<int>(lines.size()) - 1);
    std::vector<int> numbers, lengths;
    for (size_t i = 0; i < lines.size(); ++i) {
      numbers.push_back(static_cast<int>(i) + 1);
      lengths.push_back(static_cast<int>(lines[i].size()));
    }
    EXPECT_EQ(file.line_number, numbers);
    EXPECT_EQ(file.line_length, lengths);
  }
};

// A newline ends a line rather than separating two, so "a\nb\n" and "a\nb" both hold two lines,
// "\n" holds one empty line and "" holds none. Carriage returns, tabs and blanks stay part of the
// line. The last row passes its lengths explicitly because a plain literal would stop at the zero
// byte.
TEST_F(File2MemoryTest, LoadsLinesAsTheFileHoldsThem) {
  struct Row {
    std::string content;
    Lines lines;
  } rows[] = {
      {"a\nb\n", {"a", "b"}},
      {"a\nb", {"a", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"a\r\nb\r\n", {"a\r", "b\r"}},
      {" a\t \n", {" a\t "}},
      {"\n", {""}},
      {"\n\n", {"", ""}},
      {"", {}},
      {std::string("x\0y\n", 4), {std::string("x\0y", 3)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.content));
    write_text("in.txt", row.content);
    // The std::string and the const char* constructor are separate overloads and must load the
    // same lines.
    expect_consistent(FILE2MEMORY(std::string("in.txt")), row.lines);
    expect_consistent(FILE2MEMORY("in.txt"), row.lines);
  }
}

TEST_F(File2MemoryTest, LoadFileReplacesEverythingHeld) {
  write_text("long.txt", "1\n2\n3\n4\n");
  write_text("short.txt", "p\nq\n");
  FILE2MEMORY file("long.txt");
  // Removing a line first means load_file meets lists that differ from a fresh load, so leftovers
  // in any of them would show in the next check.
  file.clear(0);
  file.load_file("short.txt");
  expect_consistent(file, {"p", "q"});
  // A load that fails must also drop the old lines: the object ends up empty and does not keep "p"
  // and "q".
  file.load_file("missing.txt");
  expect_consistent(file, {});
}

TEST_F(File2MemoryTest, UnreadableSourcesGiveAnEmptyObjectSilently) {
  // A directory is a path that exists but yields no lines, which is a different failure from a
  // missing name.
  mkdir("subdir", 0755);
  for (const char* name : {"missing.txt", "subdir", ""}) {
    SCOPED_TRACE(name);
    auto run = capture([&] { expect_consistent(FILE2MEMORY(name), {}); });
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
  }
  // The cast makes the const char* constructor the exact match for the null pointer.
  auto run = capture([] { expect_consistent(FILE2MEMORY(static_cast<const char*>(nullptr)), {}); });
  EXPECT_EQ(run.out, "");
}

// The two lookups fail differently: get_line answers with the text "1", find_line with the index
// -1. An empty search text matches any stored line, yet finds nothing here because no line is
// stored.
TEST_F(File2MemoryTest, MissingFileAnswersWithFailureTexts) {
  FILE2MEMORY file("missing.txt");
  std::string text;
  int index = 0;
  auto run = capture([&] {
    text = file.get_line(0);
    index = file.find_line("", 0, 1);
  });
  EXPECT_EQ(text, "1");
  EXPECT_EQ(index, -1);
  EXPECT_EQ(run.out, "Index more big than possible\nNo Results\n");
}

// With three lines the valid indices are 0 to 2; both ends are probed, down to the smallest int.
// That value is written as a subtraction because 2147483648 does not fit an int literal.
TEST_F(File2MemoryTest, GetLineCopiesOnlyStoredLines) {
  FILE2MEMORY file = holding({"a", "b", "c"});
  struct Row {
    int index;
    std::string text, out;
  } rows[] = {
      {0, "a", ""},
      {2, "c", ""},
      {3, "1", "Index more big than possible\n"},
      {-1, "1", "Index more big than possible\n"},
      {-2147483647 - 1, "1", "Index more big than possible\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.index);
    std::string text;
    auto run = capture([&] { text = file.get_line(row.index); });
    EXPECT_EQ(text, row.text);
    EXPECT_EQ(run.out, row.out);
  }
}

TEST_F(File2MemoryTest, FindLineCountsMatchesAndAppliesTheOffset) {
  FILE2MEMORY file = holding({"x1", "y", "x2"});
  // No row may use -100 as a real start, or it would silently test the other overload.
  const int from_front = -100;  // marks the three-argument form
  struct Row {
    std::string text;
    int offset, occurrence, start, index;
    std::string out;
  } rows[] = {
      {"x", 0, 2, from_front, 2, ""},
      {"x", 1, 1, from_front, 1, ""},
      {"x", 1, 2, from_front, -1, "line out of file\n"},
      {"x", 2147483647, 1, from_front, -1, "line out of file\n"},
      {"x", 0, 3, from_front, -1, "No Results\n"},
      {"x", 0, 0, from_front, -1, "No Results\n"},
      {"x", 0, -1, from_front, -1, "No Results\n"},
      {"x", -1, 2, from_front, 1, ""},
      {"x", -3, 1, from_front, -3, ""},  // a negative target is passed on
      {"X", 0, 1, from_front, -1, "No Results\n"},
      {"", 0, 1, from_front, 0, ""},
      {"", 0, 3, from_front, 2, ""},
      {"x1", 0, 1, from_front, 0, ""},
      {"x", 0, 1, 1, 2, ""},
      {"x", 0, 2, 1, -1, "No Results\n"},
      {"x", 0, 1, 3, -1, "No Results\n"},
      {"x", 0, 1, 2, 2, ""},
      {"x", 0, 2, -5, 2, ""},  // a negative start searches from the front
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text + " offset " + std::to_string(row.offset) + " occurrence " +
                 std::to_string(row.occurrence) + " start " + std::to_string(row.start));
    int index = 0;
    auto run = capture([&] {
      index = row.start == from_front
                  ? file.find_line(row.text, row.offset, row.occurrence)
                  : file.find_line(row.text, row.offset, row.occurrence, row.start);
    });
    EXPECT_EQ(index, row.index);
    EXPECT_EQ(run.out, row.out);
  }
}

TEST_F(File2MemoryTest, FindTextAndFindTextoAnswerWithTheTargetLine) {
  FILE2MEMORY file = holding({"x1", "y", "x2"});
  struct Row {
    std::string text;
    int offset, occurrence;
    std::string result, out_text, out_texto;
  } rows[] = {
      {"x", 0, 2, "x2", "", ""},
      {"x", 1, 1, "y", "", ""},
      {"", 0, 1, "x1", "", ""},
      {"x", 1, 2, "1", "line out of file\n", "line out of file\n"},
      {"x", -1, 1, "1", "line out of file\n", "line out of file\n"},
      {"z", 0, 1, "1", "No Results\n", ""},
      {"x", 0, 0, "1", "No Results\n", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text + " offset " + std::to_string(row.offset) + " occurrence " +
                 std::to_string(row.occurrence));
    std::string text, texto;
    auto run_text = capture([&] { text = file.find_text(row.text, row.offset, row.occurrence); });
    auto run_texto =
        capture([&] { texto = file.find_texto(row.text, row.offset, row.occurrence); });
    EXPECT_EQ(text, row.result);
    EXPECT_EQ(texto, row.result);
    EXPECT_EQ(run_text.out, row.out_text);
    EXPECT_EQ(run_texto.out, row.out_texto);
  }
  auto run = capture([] { EXPECT_EQ(FILE2MEMORY().find_texto("a", 0, 1), "1"); });
  EXPECT_EQ(run.out, "");
}

// Fields count from 1, leading separators are skipped and a run of them counts as one, so field 3
// of the first line is "peak". A field number past the end gives the last field. A bad line index
// gives an empty text without a message, unlike get_line.
TEST_F(File2MemoryTest, GetStringFromLineCutsOneLineAndNeverReadsOutside) {
  FILE2MEMORY file = holding({"  7.5  MeV  peak", "a,b"});
  struct Row {
    int index;
    std::string separator;
    int field;
    std::string result;
  } rows[] = {
      {0, " ", 1, "7.5"}, {0, " ", 3, "peak"}, {0, " ", 9, "peak"},
      {1, ",", 2, "b"},   {2, " ", 1, ""},     {-1, " ", 1, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.index);
    std::string result;
    auto run =
        capture([&] { result = file.get_stringFromLine(row.index, row.separator, row.field); });
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(run.out, "");
  }
}

// An index outside the lines changes nothing and prints nothing. Stripping empty lines stops at
// the first line with text and leaves at least one line, so {"", ""} becomes {""}; empty lines
// further down stay.
TEST_F(File2MemoryTest, RemovingLinesKeepsTheListsInStep) {
  struct Row {
    Lines before;
    int clear_index;  // -100: clear_empty_at_the_biginning instead
    Lines after;
  } rows[] = {
      {{"a", "b", "c"}, 1, {"a", "c"}},
      {{"a", "b", "c"}, 2, {"a", "b"}},
      {{"a", "b", "c"}, 5, {"a", "b", "c"}},
      {{"a", "b", "c"}, 3, {"a", "b", "c"}},
      {{"a", "b", "c"}, -1, {"a", "b", "c"}},
      {{}, 0, {}},
      {{"", "", "a", "", "b"}, -100, {"a", "", "b"}},
      {{"", ""}, -100, {""}},
      {{""}, -100, {""}},
      {{}, -100, {}},
      {{"a", "", ""}, -100, {"a", "", ""}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.before) + " " + std::to_string(row.clear_index));
    FILE2MEMORY file = holding(row.before);
    auto run = capture([&] {
      if (row.clear_index == -100)
        file.clear_empty_at_the_biginning();
      else
        file.clear(row.clear_index);
    });
    EXPECT_EQ(file.line, row.after);
    EXPECT_EQ(file.last_index, static_cast<int>(row.after.size()) - 1);
    // Only the sizes are compared, since the numbers need not run from 1 after a removal.
    EXPECT_EQ(file.line_number.size(), row.after.size());
    EXPECT_EQ(file.line_length.size(), row.after.size());
    EXPECT_EQ(run.out, "");
  }
}

// Lines keep the numbers they were given, while push_back numbers a new line by the count now
// held. Two lines remain here, so "f" becomes number 3 beside the old 3: numbers are not unique
// after a removal.
TEST_F(File2MemoryTest, RemovedLinesTakeTheirNumbersAlong) {
  FILE2MEMORY file = holding({"", "abc", "de"});
  file.clear_empty_at_the_biginning();
  EXPECT_EQ(file.line_number, (std::vector<int>{2, 3}));
  EXPECT_EQ(file.line_length, (std::vector<int>{3, 2}));
  file.push_back("f");
  EXPECT_EQ(file.line_number, (std::vector<int>{2, 3, 3}));
}

// A single line prints nothing at all; from two lines on, each one is followed by a newline, empty
// ones included.
TEST_F(File2MemoryTest, PrintWritesTwoOrMoreLinesOnly) {
  struct Row {
    Lines lines;
    std::string out;
  } rows[] = {
      {{}, ""},
      {{"only"}, ""},
      {{"a", "b"}, "a\nb\n"},
      {{"", "x", ""}, "\nx\n\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.lines));
    FILE2MEMORY file = holding(row.lines);
    EXPECT_EQ(capture([&] { file.print(); }).out, row.out);
  }
}

TEST_F(File2MemoryTest, SaveAsWritesEveryLineAndLoadsBackTheSame) {
  struct Row {
    Lines lines;
    std::string content;
  } rows[] = {
      {{}, ""},
      {{"a"}, "a\n"},
      {{"a\r", "", " b "}, "a\r\n\n b \n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.lines));
    // The older, longer content shows whether save_as truncates, since a leftover tail would break
    // the comparison below.
    write_text("out.txt", "old content that is longer\n");
    EXPECT_EQ(holding(row.lines).save_as("out.txt"), 0);
    EXPECT_EQ(read_file("out.txt"), row.content);
    expect_consistent(FILE2MEMORY("out.txt"), row.lines);
  }
  // Saving must leave no helper file beside the target.
  EXPECT_EQ(testsupport::list_dir("."), Lines{"out.txt"});
}

TEST_F(File2MemoryTest, SaveAsReportsAFileItCannotWrite) {
  int result = 0;
  auto run = capture([&] { result = holding({"a"}).save_as("no/such/dir/out.txt"); });
  EXPECT_EQ(result, -1);
  // Only the path is looked for, so the rest of the message may change freely.
  EXPECT_NE(run.err.find("no/such/dir/out.txt"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
}

}  // namespace
