// SPDX-License-Identifier: MIT
// Support utilities: the comment-stripping line reader, number pickers, the
// error and print buffers, terminal questions, file and name helpers, byte
// order and raw float-array files.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "marovex/iaeaUtilities.h"
#include "test_support.h"

using namespace testsupport;

namespace {

// What view_errors shows beyond what was recorded before `fn` ran.
std::string errors_recorded_by(const std::function<void()>& fn) {
  // view_errors prints a newline, the text recorded so far and a last newline, so new text sits
  // just before the final newline of the second capture. With an empty record the first capture is
  // "\n\n", two characters; once an X is recorded the second is "\nX\n", and substr(1, 1) gives
  // "X". The comparison of the leading parts checks what this rests on: recording appends and
  // leaves the older text as it was.
  std::string before = capture([] { view_errors(); }).out;
  fn();
  std::string after = capture([] { view_errors(); }).out;
  EXPECT_EQ(after.compare(0, before.size() - 1, before, 0, before.size() - 1), 0);
  return after.substr(before.size() - 1, after.size() - before.size());
}

// Copying the four bytes keeps the exact pattern, so results can be compared where == on floats
// would not do, as for a NaN, which is unequal to itself.
uint32_t bits_of(float f) {
  uint32_t b;
  memcpy(&b, &f, 4);
  return b;
}

// The reverse of bits_of: it makes a float from a pattern that is awkward to write as a literal,
// such as the 0x0000C0FF used in ReversesBytes.
float float_of(uint32_t b) {
  float f;
  memcpy(&f, &b, 4);
  return f;
}

// check_byte_order prints this text on a little-endian machine, and the two writers that are asked
// for a named byte order print it too. It is compared character for character, its spelling and
// trailing blank included.
const char* const little_endian_message = "\n\n Byte order: INTEL / ALPHA,LINUX -> LITLE_ENDIAN \n";

}  // namespace

class LineReader : public TempDirTest {};

TEST_F(LineReader, StripsCommentsAndSkipsCommentOnlyLines) {
  struct Row {
    std::string file;
    std::vector<std::string> lines;  // what get_string returns, in order, before the end
    std::string out;                 // standard output of the whole read
    int last;                        // result of the call after the lines
  };
  const std::string long_line(200, 'q');
  const Row rows[] = {
      {"   1     // X is stored ?\n", {"   1     \n"}, "", -1},
      {"a /* b */ c\n", {"a  c\n"}, "", -1},
      {"x /* one\ntwo\nthree */ y\nz\n", {"x  y\n", "z\n"}, "", -1},
      {"// note\nnext\n", {"next\n"}, "", -1},
      {"/* whole */\n\nafter", {"\n", "after"}, "", -1},
      {long_line + "\n", {std::string(119, 'q'), std::string(81, 'q') + "\n"}, "", -1},
      {"z", {"z"}, "", -1},
      {"open /* never\nclosed */", {}, "\nERROR: Reading File, looking for end of comment */", -1},
      {"a /* x\n*/", {}, "\nERROR: Reading File, looking for end of comment */", -1},
      {std::string(100, 'a') + "/*\n*/" + std::string(50, 'b') + "\nlater\n",
       {},
       "\nERROR: Input line too long",
       -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    write_text("in.txt", row.file);
    FILE* f = fopen("in.txt", "r");
    ASSERT_NE(f, nullptr);
    std::vector<std::string> got;
    // The loop below stops at the first result that is not 0, so last then holds the code for the
    // end of the file or for an error. Both are -1 in the rows; the printed text tells them apart.
    int last = 0;
    std::string out = capture([&] {
                        char line[iaea_line_length + 1];
                        while ((last = get_string(f, line)) == 0) got.push_back(line);
                      }).out;
    fclose(f);
    EXPECT_EQ(got, row.lines);
    EXPECT_EQ(last, row.last);
    EXPECT_EQ(out, row.out);
  }
}

TEST_F(LineReader, RefusesMissingFileAndTinyLength) {
  char line[8] = "kept";
  EXPECT_EQ(get_string(nullptr, line), -1);
  write_text("in.txt", "abc\n");
  FILE* f = fopen("in.txt", "r");
  // The length counts the terminator, so 1 leaves no room for a character. The call is refused
  // before it reads anything: the next one, with length 3, still gets "ab" from the start of the
  // line.
  EXPECT_EQ(fget_c_string(line, 1, f), -1);
  EXPECT_EQ(fget_c_string(line, 3, f), 0);  // a two-character piece
  EXPECT_STREQ(line, "ab");
  fclose(f);
}

class Advance : public TempDirTest {};

TEST_F(Advance, StepsOverATokenAndTheBlanksAfterIt) {
  struct Row {
    const char* text;
    int length;
    int from;
    int to;
    int result;
  };
  // In "  12 34" the tokens start at 2 and 5 and the text ends at 7. From 0 there is no token, so
  // just the blanks are passed; from 2 the "12" and its blank are passed, which gives 5. A
  // position equal to the length is still valid and stays where it is, while 8 and -1 are refused
  // and left unchanged.
  const Row rows[] = {
      {"  12 34", 7, 0, 2, 0},    {"  12 34", 7, 2, 5, 0}, {"  12 34", 7, 5, 7, 0},
      {"  12 34", 7, 7, 7, 0},    {"  12 34", 7, 4, 5, 0}, {"  12 34", 7, 8, 8, -1},
      {"  12 34", 7, -1, -1, -1}, {"ab", 10, 0, 2, 0},  // stops at the terminator
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.text) + " from " + std::to_string(row.from));
    int position = row.from;
    EXPECT_EQ(advance(row.text, &position, row.length), row.result);
    EXPECT_EQ(position, row.to);
  }
}

class ArrayRead : public TempDirTest {};

TEST_F(ArrayRead, PicksNumbersOutOfAText) {
  struct Row {
    const char* text;
    int max_count;
    std::vector<float> values;
  };
  // Blanks, tabs and commas separate the numbers. A word that is no number is passed over after a
  // number, as in the first row, but at the start of the text it yields a 0, as in the second.
  // Reading ends once max_count values are stored, so a count of 0 stores nothing.
  const Row rows[] = {
      {"1.5, 2.5\tabc 4", 10, {1.5f, 2.5f, 4.0f}},
      {"abc 2", 10, {0.0f, 2.0f}},
      {"1 2 3 4", 2, {1.0f, 2.0f}},
      {" ,\t", 10, {}},
      {"", 10, {}},
      {"7", 0, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // The row's text is a string literal and must not be written to, so the call gets a copy in an
    // array of its own.
    char text[64];
    strcpy(text, row.text);
    float values[10] = {};
    int n = array_read(text, values, row.max_count);
    EXPECT_EQ(std::vector<float>(values, values + (n > 0 ? n : 0)), row.values);
  }
}

TEST_F(ArrayRead, LeavesTheCallersStrtokAlone) {
  char outer[] = "first second third";
  // strtok keeps its place in hidden static state. If array_read used that same state, the later
  // strtok(nullptr, " ") would go on in inner instead of returning "second".
  char* token = strtok(outer, " ");
  ASSERT_STREQ(token, "first");
  char inner[] = "1 2";
  float values[2];
  EXPECT_EQ(array_read(inner, values, 2), 2);
  EXPECT_STREQ(strtok(nullptr, " "), "second");
}

class ArrayReadFile : public TempDirTest {};

TEST_F(ArrayReadFile, ReadsOneLineOfNumbers) {
  write_text("in.txt", "# comment\n-3 4\n   \n.5\nabc\n+2,x,3\n");
  FILE* f = fopen("in.txt", "r");
  // One entry per line of the file: a call uses up one line even when there is no number on it and
  // then returns 0, which keeps such a line apart from the -1 at the end of the file. Unlike the
  // reader of a text, this one gives no 0 for a leading word: "abc" yields nothing.
  const std::vector<std::vector<float>> expected = {{}, {-3.0f, 4.0f}, {}, {0.5f},
                                                    {}, {2.0f, 3.0f}};
  for (const std::vector<float>& want : expected) {
    // The 99s show which elements were written. A line without numbers must leave the array as it
    // was.
    float values[4] = {99.0f, 99.0f, 99.0f, 99.0f};
    int n = array_read(f, values, 4);
    ASSERT_EQ(n, static_cast<int>(want.size()));
    EXPECT_EQ(std::vector<float>(values, values + n), want);
    if (n == 0) {
      EXPECT_EQ(values[0], 99.0f);  // untouched
    }
  }
  float values[4];
  EXPECT_EQ(array_read(f, values, 4), -1);
  fclose(f);
  // The cast picks the overload that takes a FILE*; a bare nullptr would suit the one that takes
  // text as well.
  EXPECT_EQ(array_read(static_cast<FILE*>(nullptr), values, 4), -1);
}

class Messages : public TempDirTest {
 protected:
  // pbuffer is a global and outlives a test. Setting it to null after the free lets the next test
  // start without a buffer and makes a second free harmless, since free(nullptr) does nothing.
  void TearDown() override {
    free(pbuffer);
    pbuffer = nullptr;
    TempDirTest::TearDown();
  }
};

TEST_F(Messages, ErrorsAreRecordedSilentlyAndShownOnDemand) {
  std::string long_text(200, 'e');
  int lengths[3] = {};
  std::string printed;
  // Two captures are nested here: the inner one shows that eprintf prints nothing itself, the
  // outer call fetches what it recorded. A message is cut to 127 characters, and the returned
  // length is that of the stored text: 16 for the first message with its leading newline, 127 for
  // the 200 times e.
  std::string recorded = errors_recorded_by([&] {
    printed = capture([&] {
                lengths[0] = eprintf("\n ERROR: first %d", 1);
                lengths[1] = eprintf("%s", "");
                lengths[2] = eprintf("%s", long_text.c_str());
              }).out;
  });
  EXPECT_EQ(printed, "");
  EXPECT_EQ(lengths[0], 16);
  EXPECT_EQ(lengths[1], 0);
  EXPECT_EQ(lengths[2], 127);
  EXPECT_EQ(recorded, "\n ERROR: first 1" + std::string(127, 'e'));
}

TEST_F(Messages, NoRecordedErrorShowsAnEmptyRecord) {
  // A fresh process: nothing recorded by other tests. That process runs SetUp
  // for itself and exits before TearDown, so it removes its own directory.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit code is what the parent gets to see, so the comparison is made in the child and
  // turned into 0 or 1. The "\n\n" is the frame around an empty record that errors_recorded_by
  // counts on.
  EXPECT_EXIT(
      {
        std::string out = capture([] { view_errors(); }).out;
        TearDown();
        exit(out == "\n\n" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Messages, PrintBufferKeepsWhatFitsAndSaysWhenFull) {
  struct Row {
    size_t filled;  // characters already in the buffer
    std::string message;
    std::string out;
    size_t kept;  // buffer length afterwards
  };
  const std::string long_text(200, 'p');
  // The text can grow to 16383 characters: 16379 + 4 just fits, 16380 + 4 does not. A message that
  // does not fit is still printed, followed by the error, and the buffer keeps its old text. As
  // with eprintf, a single message is cut to 127 characters.
  const Row rows[] = {
      {0, "hello 5", "hello 5", 7},
      {16379, "abcd", "abcd", 16383},
      {16380, "abcd", "abcd\n ERROR: pbuffer is full", 16380},
      {0, long_text, std::string(127, 'p'), 127},
      {0, "", "", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.filled);
    // Each row needs a fresh buffer: the fill below writes no terminator, so the byte after it has
    // to be zero already for the text to end there.
    free(pbuffer);
    allocate_pbuffer();
    ASSERT_NE(pbuffer, nullptr);
    ASSERT_STREQ(pbuffer, "");
    memset(pbuffer, 'f', row.filled);
    int length = 0;
    std::string out = capture([&] { length = pprintf("%s", row.message.c_str()); }).out;
    EXPECT_EQ(out, row.out);
    EXPECT_EQ(length, static_cast<int>(std::min<size_t>(row.message.size(), 127)));
    EXPECT_EQ(strlen(pbuffer), row.kept);
  }
  // Without a buffer pprintf still prints its message and then reports the buffer as full, so a
  // caller may use it before allocate_pbuffer.
  free(pbuffer);
  pbuffer = nullptr;
  EXPECT_EQ(capture([] { pprintf("x=%d", 3); }).out, "x=3\n ERROR: pbuffer is full");
}

class Questions : public TempDirTest {};

TEST_F(Questions, OnlyYesAnswersYes) {
  struct Row {
    std::string input;
    int answer;
  };
  // The first character alone decides, in either case of the letter. A leading blank therefore
  // means no, and so do an empty line and the end of the input.
  const Row rows[] = {{"y\n", 1}, {"Yes please\n", 1}, {"n\n", 0}, {"\n", 0}, {" y\n", 0}, {"", 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    int answer = -1;
    with_stdin(row.input, [&] { answer = ok_check(); });
    EXPECT_EQ(answer, row.answer);
  }
  int answer = -1;
  std::string out;
  // The input is replaced outside and the output captured inside, so out holds the question as
  // ok_checks prints it, with a newline and a blank before it and nothing after it.
  with_stdin("y\n", [&] { out = capture([&] { answer = ok_checks("Overwrite?"); }).out; });
  EXPECT_EQ(answer, 1);
  EXPECT_EQ(out, "\n Overwrite?");
}

class OpenFile : public TempDirTest {};

TEST_F(OpenFile, AppendsTheExtensionUnlessTheNameEndsInIt) {
  struct Row {
    const char* name;
    const char* opened;
  };
  // The name is compared at its end, so a dot elsewhere, as in "my.run", does not count as an
  // extension. A name that is nothing but ".dat" gets the extension as well and becomes
  // ".dat.dat".
  const Row rows[] = {{"run.dat", "run.dat"},
                      {"run", "run.dat"},
                      {"my.run", "my.run.dat"},
                      {".dat", ".dat.dat"},
                      {"a.dat.dat", "a.dat.dat"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    char name[iaea_line_length];
    strcpy(name, row.name);
    FILE* f = open_file(name, ".dat", "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_TRUE(file_exists(row.opened));
    // Once the expected file is removed the directory must be empty. That shows no second file was
    // made under another name, and the next row starts clean.
    remove(row.opened);
    EXPECT_TRUE(list_dir(".").empty());
  }
}

TEST_F(OpenFile, AsksForAMissingNameOnStandardInput) {
  char name[iaea_line_length] = "";
  FILE* f = nullptr;
  std::string out;
  // An empty name makes open_file ask. It takes the first word of the answer and stores it in name
  // without the extension, although the file on disk is beam.dat.
  with_stdin("beam extra words\n",
             [&] { out = capture([&] { f = open_file(name, ".dat", "w"); }).out; });
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_EQ(out, "\n INPUT FILENAME (w) >  FILE beam opened \n");
  EXPECT_STREQ(name, "beam");
  EXPECT_EQ(list_dir("."), std::vector<std::string>{"beam.dat"});
}

TEST_F(OpenFile, ReportsLongNamesAndFailedOpens) {
  struct Row {
    std::string name;
    const char* mode;
    std::string out;
  };
  // With the four characters of ".dat" 115 becomes 119, the longest name accepted, and 116 becomes
  // 120, one too many.
  const std::string fits(115, 'n');
  const std::string too_long(116, 'n');
  const Row rows[] = {
      {too_long, "w", "\n ERROR: String Length  of " + too_long + "..dat Exceeds Maximum"},
      {"missing", "r", "\n ERROR OPENING FILE missing.dat (mode r)"},
  };
  for (const Row& row : rows) {
    char name[iaea_line_length + 8];
    strcpy(name, row.name.c_str());
    FILE* f = stdin;  // any non-null value, to see it replaced
    std::string out = capture([&] { f = open_file(name, ".dat", row.mode); }).out;
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(out, row.out);
  }
  char name[iaea_line_length];
  strcpy(name, fits.c_str());
  FILE* f = open_file(name, ".dat", "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
}

TEST_F(OpenFile, BoundsANameTypedOnStandardInput) {
  char name[iaea_line_length] = "";
  FILE* f = stdin;  // any non-null value, to see it replaced
  std::string out;
  with_stdin(std::string(300, 'k') + "\n", [&] {
    out = capture([&] { f = open_file(name, ".dat", "w"); }).out;
    while (fgetc(stdin) != EOF) {  // leave no typed rest for later readers
    }
  });
  // Of the 300 typed characters 119 are kept, and these leave no room for the extension. The
  // "opened" text comes out before the length is checked, so it appears here although nothing was
  // opened.
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(strlen(name), 119u);
  EXPECT_EQ(out, "\n INPUT FILENAME (w) >  FILE " + std::string(119, 'k') + " opened \n" +
                     "\n ERROR: String Length  of " + std::string(119, 'k') +
                     "..dat Exceeds Maximum");
}

class Copy : public TempDirTest {};

TEST_F(Copy, CopiesEveryByte) {
  std::vector<uint8_t> bytes(2500);
  // Since 7 is odd, the pattern runs through all 256 byte values before it repeats, so a lost or
  // shifted piece of the file changes the comparison.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  write_file("source.bin", bytes);
  write_text("old.bin", "previous contents, longer than nothing");
  EXPECT_EQ(copy("source.bin", "new.bin"), 0);
  EXPECT_EQ(copy("source.bin", "old.bin"), 0);
  EXPECT_EQ(read_bytes("new.bin"), bytes);
  EXPECT_EQ(read_bytes("old.bin"), bytes);
  write_file("empty.bin", std::vector<uint8_t>{});
  // new.bin still holds 2500 bytes at this point, so an empty source must cut the destination down
  // to nothing.
  EXPECT_EQ(copy("empty.bin", "new.bin"), 0);
  EXPECT_EQ(read_file("new.bin"), "");
}

TEST_F(Copy, RefusesMissingSourceUnwritableDestinationAndItself) {
  write_text("a.bin", "keep me");
  struct Row {
    const char* source;
    const char* destination;
    std::string out;
    std::string err;
  };
  // Opening a file for writing empties it, so copying a file onto itself has to be refused before
  // that. The "./a.bin" row shows that comparing the two names as text is not enough. These
  // refusals are no system errors, so nothing goes to standard error.
  const Row rows[] = {
      {"nosuch", "b.bin", "\n ERROR: copy: Opening Source File nosuch",
       "\n ERROR: copy: : No such file or directory\n"},
      {"a.bin", "a.bin", "\n ERROR: copy: Opening Destination File a.bin", ""},
      {"a.bin", "./a.bin", "\n ERROR: copy: Opening Destination File ./a.bin", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.destination);
    int result = 0;
    Captured c = capture([&] { result = copy(row.source, row.destination); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(c.out, row.out);
    EXPECT_EQ(c.err, row.err);
  }
  EXPECT_EQ(read_file("a.bin"), "keep me");
  EXPECT_EQ(list_dir("."), std::vector<std::string>{"a.bin"});

  int result = 0;
  Captured c = capture([&] { result = copy("a.bin", "nodir/b.bin"); });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(c.out, "\n ERROR: copy: Opening Destination File nodir/b.bin");
  EXPECT_EQ(c.err, "\n ERROR: copy:: No such file or directory\n");
}

class Names : public TempDirTest {};

TEST_F(Names, CleanNameAndLatexString) {
  struct Row {
    const char* input;
    const char* clean;
    const char* latex;
  };
  // clean_name drops leading blanks, turns the other blanks into underscores, a trailing one
  // included, and leaves out tabs, newlines, bytes outside ASCII and marks such as & : / * and the
  // comma. latex_string trims blanks at both ends, puts a backslash before characters special to
  // LaTeX, sets < and > between dollar signs and passes the rest through.
  const Row rows[] = {
      {"  my file: v1&2 ", "my_file_v12_", "my file: v1\\&2"},
      {" 50% of a_b ", "50%_of_a_b_", "50\\% of a\\_b"},
      {"a<b>c", "a<b>c", "a$<$b$>$c"},
      {"#$&{}_", "#${}_", "\\#\\$\\&\\{\\}\\_"},
      {"x\t\n y/z*,w", "x_yzw", "x\t\n y/z*,w"},
      {"caf\xc3\xa9", "caf", "caf\xc3\xa9"},
      {"   ", "", ""},
      {"", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    char out[64];
    EXPECT_EQ(clean_name(row.input, out), 0);
    EXPECT_STREQ(out, row.clean);
    char in_place[64];
    strcpy(in_place, row.input);
    EXPECT_EQ(clean_name(in_place), 0);
    EXPECT_STREQ(in_place, row.clean);
    EXPECT_EQ(latex_string(row.input, out), 0);
    EXPECT_STREQ(out, row.latex);
  }
}

class Strings : public TempDirTest {};

TEST_F(Strings, StrnsetAndAscii) {
  struct Row {
    const char* text;
    int c;
    unsigned n;
    const char* result;
  };
  // Filling stops at the terminator, so n may exceed the length: "hi" with 10 becomes "xx" and
  // nothing past the text is touched. Filling with 0 leaves an empty string.
  const Row rows[] = {
      {"hello", 'x', 3, "xxxlo"}, {"hi", 'x', 10, "xx"}, {"abc", 0, 2, ""},
      {"abc", 'x', 0, "abc"},     {"", 'x', 5, ""},
  };
  for (const Row& row : rows) {
    char text[16];
    strcpy(text, row.text);
    EXPECT_EQ(strnset(text, row.c, row.n), text);
    EXPECT_STREQ(text, row.result);
  }
  const int codes[] = {-1, 0, 127, 128, 255};
  const int ascii[] = {0, 1, 1, 0, 0};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(my_isascii(codes[i]), ascii[i]) << codes[i];
}

class Interpolate : public TempDirTest {};

TEST_F(Interpolate, StraightLineThroughTwoPoints) {
  // The arguments are x1, x2, x, y1, y2. The second case lies outside the two points and goes on
  // along the same line: 100 + 20 * 10 = 300.
  EXPECT_FLOAT_EQ(interpolate(0.0f, 10.0f, 5.0f, 100.0f, 200.0f), 150.0f);
  EXPECT_FLOAT_EQ(interpolate(0.0f, 10.0f, 20.0f, 100.0f, 200.0f), 300.0f);
  EXPECT_FLOAT_EQ(interpolate(2.0f, 4.0f, 2.0f, -1.0f, 5.0f), -1.0f);
}

class RuntimeInfo : public TempDirTest {};

TEST_F(RuntimeInfo, PrintsTheCommandLineAndTime) {
  char program[] = "prog";
  char option[] = "-x";
  char* argv[] = {program, option};
  std::string out = capture([&] { print_runtime_info(2, argv); }).out;
  const std::string head = "\n Command Line:  prog -x\n Run on ";
  // The time between head and the last two newlines differs from run to run and is not compared.
  // This check stops the test before substr could be asked for more than there is.
  ASSERT_GT(out.size(), head.size());
  EXPECT_EQ(out.substr(0, head.size()), head);
  EXPECT_EQ(out.substr(out.size() - 2), "\n\n");
}

class ByteOrder : public TempDirTest {};

TEST_F(ByteOrder, ReversesBytes) {
  EXPECT_EQ(reverse_int_byte_order(0x04030201), 0x01020304);
  EXPECT_EQ(reverse_int_byte_order(static_cast<int>(0xFF000080u)), static_cast<int>(0x800000FFu));
  // 258 is 0x0102 and becomes 0x0201, which is 513. 255 is 0x00FF and becomes 0xFF00, which a
  // signed short reads as -256.
  EXPECT_EQ(reverse_short_byte_order(258), 513);
  EXPECT_EQ(reverse_short_byte_order(255), -256);
  EXPECT_EQ(reverse_short_byte_order(-256), 255);
  EXPECT_EQ(bits_of(reverse_float_byte_order(1.0f)), 0x0000803Fu);
  // Reversal may pass through a NaN pattern and must still come back intact.
  EXPECT_EQ(bits_of(reverse_float_byte_order(float_of(0x0000C0FFu))), 0xFFC00000u);
  EXPECT_EQ(bits_of(reverse_float_byte_order(reverse_float_byte_order(-2.5f))), bits_of(-2.5f));
}

TEST_F(ByteOrder, ThisMachineIsLittleEndian) {
  int order = 0;
  EXPECT_EQ(capture([&] { order = check_byte_order(); }).out, little_endian_message);
  EXPECT_EQ(order, 1234);
}

class BinaryFiles : public TempDirTest {};

TEST_F(BinaryFiles, WritersPutOutTheAskedByteOrder) {
  const float data[] = {1.0f, -2.5f};
  const std::vector<uint8_t> little = {0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x20, 0xC0};
  const std::vector<uint8_t> big = {0x3F, 0x80, 0x00, 0x00, 0xC0, 0x20, 0x00, 0x00};
  struct Row {
    const char* what;
    std::function<int()> write;
    std::vector<uint8_t> bytes;
    std::string out;
  };
  // The first two writers find out the machine's order, which prints the message, and then swap if
  // needed. writeBinaryFile prints nothing and just obeys its flag, so "as is" gives little-endian
  // bytes because this machine is little-endian.
  const Row rows[] = {
      {"big", [&] { return writeBigEndianBinaryFile("f.bin", 2, data); }, big,
       little_endian_message},
      {"little", [&] { return writeLittleEndianBinaryFile("f.bin", 2, data); }, little,
       little_endian_message},
      {"as is", [&] { return writeBinaryFile("f.bin", 2, data, 0); }, little, ""},
      {"swapped", [&] { return writeBinaryFile("f.bin", 2, data, 1); }, big, ""},
      {"empty", [&] { return writeBinaryFile("f.bin", 0, data, 1); }, {}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    int result = -1;
    EXPECT_EQ(capture([&] { result = row.write(); }).out, row.out);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(read_bytes("f.bin"), row.bytes);
    EXPECT_EQ(list_dir("."), std::vector<std::string>{"f.bin"});
  }
  EXPECT_EQ(data[1], -2.5f);  // a swapped write leaves the caller's array alone
}

TEST_F(BinaryFiles, ReadsWithAndWithoutSwap) {
  write_file("big.bin", Bytes().f32be(1.0f).f32be(-2.5f));
  struct Row {
    int swap;
    uint32_t first;
    uint32_t second;
  };
  // 1.0f is stored big-endian as 3F 80 00 00. Read without a swap on this machine these bytes form
  // 0x0000803F, a denormal number of about 4.6e-41, so a forgotten swap yields tiny values and no
  // error.
  const Row rows[] = {{1, bits_of(1.0f), bits_of(-2.5f)}, {0, 0x0000803Fu, 0x000020C0u}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.swap);
    FILE* f = fopen("big.bin", "rb");
    float values[2];
    EXPECT_EQ(readBinaryDataFromFile(f, 2, values, row.swap), 0);
    fclose(f);
    EXPECT_EQ(bits_of(values[0]), row.first);
    EXPECT_EQ(bits_of(values[1]), row.second);
  }
  FILE* f = fopen("big.bin", "rb");
  float values[2];
  readBinaryDataFromFile(f, 2, values, 0);
  fclose(f);
  EXPECT_NEAR(values[0], 4.6e-41, 0.01e-41);
}

TEST_F(BinaryFiles, ShortReadKeepsWhatArrivedAndRecordsTheCounts) {
  Bytes six;
  for (int i = 0; i < 6; ++i) six.f32(static_cast<float>(i + 1));
  six.u8(0xAA).u8(0xBB);  // half a seventh value does not count
  write_file("six.bin", six);
  FILE* f = fopen("six.bin", "rb");
  float values[10] = {};
  int result = 0;
  std::string recorded =
      errors_recorded_by([&] { result = readBinaryDataFromFile(f, 10, values, 0); });
  fclose(f);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(recorded, "\n ERROR: Wrong number read from file (6 10)\n");
  for (int i = 0; i < 6; ++i) EXPECT_EQ(values[i], static_cast<float>(i + 1));
}

TEST_F(BinaryFiles, AllocatingReaderHandsOverOnlyOnSuccess) {
  write_file("two.bin", Bytes().f32be(1.0f).f32be(-2.5f));
  FILE* f = fopen("two.bin", "rb");
  float* array = nullptr;
  // On success the array belongs to the caller, who frees it. When fewer values arrive than were
  // asked for, as in the second call, the pointer stays null and there is nothing to free.
  ASSERT_EQ(readBinaryDataFromFile(f, 2, &array, 1), 0);
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(array[0], 1.0f);
  EXPECT_EQ(array[1], -2.5f);
  free(array);

  rewind(f);
  array = nullptr;
  int result = 0;
  std::string out = capture([&] { result = readBinaryDataFromFile(f, 3, &array, 1); }).out;
  EXPECT_EQ(result, -1);
  EXPECT_EQ(out, "\n ERROR: Reading binary data from file");
  EXPECT_EQ(array, nullptr);
  fclose(f);

  out = capture([&] { result = readBinaryDataFromFile(nullptr, -1, &array, 0); }).out;
  EXPECT_EQ(result, -1);
  EXPECT_EQ(out, "\n ERROR: Allocating memory for inputArray in readBinaryDataFromFile");
}

TEST_F(BinaryFiles, WriteFailuresAreRecorded) {
  const float data[] = {1.0f, 2.0f, 3.0f};
  struct Row {
    const char* what;
    std::function<int()> write;
    std::string recorded;
  };
  FILE* full = fopen("/dev/full", "wb");
  ASSERT_NE(full, nullptr);
  // Writes to /dev/full fail for lack of space. Without a buffer the write itself fails and the
  // count is 0; with one, the 12 bytes would be accepted and the failure would show up later, when
  // the stream is flushed.
  setvbuf(full, nullptr, _IONBF, 0);
  // The text tells which step failed. With a swap, a negative count already fails when the swapped
  // copy is allocated, before the check that names nItemsToWrite. writeBinaryFile adds its own
  // line after that of the inner writer. For /dev/full it records that line alone, without a
  // count.
  const Row rows[] = {
      {"negative", [&] { return writeBinaryDataToFile(stdout, -1, data, 0); },
       "\n ERROR: writeBinaryDataToFile: nItemsToWrite= -1 < 0"},
      {"negative swapped", [&] { return writeBinaryDataToFile(stdout, -1, data, 1); },
       "\n ERROR: Allocating memory for swabbedArray in writeBinaryFile"},
      {"device full", [&] { return writeBinaryDataToFile(full, 3, data, 0); },
       "\n ERROR: Wrong number written to file (0 3)\n"},
      {"no values", [&] { return writeBinaryDataToFile(stdout, 3, nullptr, 0); },
       "\n ERROR: Wrong number written to file (0 3)\n"},
      {"nowhere to read into",
       [&] { return readBinaryDataFromFile(stdin, 3, static_cast<float*>(nullptr), 0); },
       "\n ERROR: Wrong number read from file (0 3)\n"},
      {"no directory", [&] { return writeBinaryFile("nodir/f.bin", 3, data, 0); },
       "\n ERROR: Cannot open file nodir/f.bin for writing\n"},
      {"negative file", [&] { return writeBinaryFile("keep.bin", -1, data, 0); },
       "\n ERROR: writeBinaryDataToFile: nItemsToWrite= -1 < 0\n ERROR: Writing Binary File"},
      {"full device file", [&] { return writeBinaryFile("/dev/full", 3, data, 0); },
       "\n ERROR: Writing Binary File"},
  };
  write_text("keep.bin", "old");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    int result = 0;
    Captured printed;
    std::string recorded =
        errors_recorded_by([&] { printed = capture([&] { result = row.write(); }); });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(recorded, row.recorded);
    EXPECT_EQ(printed.out + printed.err, "");  // recorded, not printed
  }
  fclose(full);
  EXPECT_EQ(read_file("keep.bin"), "old");  // a failed rewrite keeps the old file
  EXPECT_EQ(list_dir("."), std::vector<std::string>{"keep.bin"});

  int result = 0;
  // Unlike the functions in the rows, this writer prints its failure to standard output.
  std::string out =
      capture([&] { result = writeLittleEndianBinaryFile("nodir/f.bin", 3, data); }).out;
  EXPECT_EQ(result, -1);
  EXPECT_EQ(out, std::string(little_endian_message) + "\n ERROR: Writing dose file nodir/f.bin");
}
