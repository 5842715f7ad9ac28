// SPDX-License-Identifier: MIT
#include <cmath>
#include <string>

#include "marovex/general.h"
#include "test_support.h"

namespace {

using testsupport::capture;

// Pins down what the helpers for fields, numbers and markers in strings return, edge cases
// included: runs of separators, ordinals out of range, missing markers and text without digits.
// Each test walks a table of rows and names the current row with SCOPED_TRACE, so that a failure
// shows its input. put_string can also print, so its tests run it under capture and compare the
// output too.
class FieldsTest : public testsupport::TempDirTest {};

// A run of separators counts as one and leading ones are skipped, so "  a   b  " has two fields.
// Ordinals outside the range give the last field: 4, 0 and -1 on "a b c" all give "c". Of the
// separator ",;" only the comma splits, as "a;b" stays whole.
TEST_F(FieldsTest, GetStringTakesRunFieldsAndFallsBackToTheLast) {
  struct Row {
    std::string input, separator;
    int field;
    std::string result;
  } rows[] = {
      {"a b c", " ", 1, "a"},     {"a b c", " ", 2, "b"},     {"a b c", " ", 3, "c"},
      {"a b c", " ", 4, "c"},     {"a b c", " ", 0, "c"},     {"a b c", " ", -1, "c"},
      {"  a   b  ", " ", 1, "a"}, {"  a   b  ", " ", 2, "b"}, {"  a   b  ", " ", 3, "b"},
      {"", " ", 1, ""},           {"   ", " ", 1, ""},        {"   ", " ", 0, ""},
      {"a,b", ",;", 2, "b"},      {"a;b", ",;", 2, "a;b"},    {"a,b", "", 1, "a,b"},
      {"word", " ", 1, "word"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("«" + row.input + "» «" + row.separator + "» " + std::to_string(row.field));
    EXPECT_EQ(get_string(row.input, row.separator, row.field), row.result);
  }
}

// The separators around the field stay as they were, doubled ones too: replacing field 2 of "a  b
// c" gives "a  XY c". A replacement that succeeds prints nothing.
TEST_F(FieldsTest, PutStringReplacesOneRunFieldAndKeepsTheRest) {
  struct Row {
    std::string input;
    int field;
    std::string replacement, result;
  } rows[] = {
      {"a b", 2, "XY", "a XY"}, {"a b", 1, "XY", "XY b"},   {"a  b c", 2, "XY", "a  XY c"},
      {"  a  ", 1, "", "    "}, {"a b ", 2, "XY", "a XY "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("«" + row.input + "» " + std::to_string(row.field));
    std::string result;
    auto run = capture([&] { result = put_string(row.input, " ", row.field, row.replacement); });
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(run.out, "");
  }
}

// The message is compared whole, blanks before its line breaks included. Its first number is 2 for
// "a b", where the last field starts, and -1 for "a b ", which ends in a separator.
TEST_F(FieldsTest, PutStringReportsAFieldThatIsNotThere) {
  struct Row {
    std::string input;
    int field;
    std::string out;
  } rows[] = {
      {"a b", 3, "Numero no encontrado \n incicio = 2\n final   = -1\n"},
      {"a b ", 3, "Numero no encontrado \n incicio = -1\n final   = -1\n"},
      {"a b", 0, "Numero no encontrado \n incicio = 2\n final   = -1\n"},
      {"a b", -1, "Numero no encontrado \n incicio = 2\n final   = -1\n"},
      {"", 1, "Numero no encontrado \n incicio = -1\n final   = -1\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("«" + row.input + "» " + std::to_string(row.field));
    // Starts from another value, so that the result checked below must come from the call.
    std::string result = "unset";
    auto run = capture([&] { result = put_string(row.input, " ", row.field, "XY"); });
    EXPECT_EQ(result, "");
    EXPECT_EQ(run.out, row.out);
  }
}

// These three treat separators differently. The last field skips trailing ones, the count is one
// more than the number of separators, and the cut falls at the last separator. So "a b c " has
// last field "c" and count 4, but loses only its final blank, while "a  b" counts 3 and is cut to
// "a ".
TEST_F(FieldsTest, LastFieldCountAndCutTail) {
  struct Row {
    std::string input, last;
    int cut_fields;
    std::string without_last;
  } rows[] = {
      {"a b c ", "c", 4, "a b c"}, {"a b c", "c", 3, "a b"}, {"abc", "abc", 1, ""},
      {"  ", "", 3, " "},          {"", "", 1, ""},          {"  a   b ", "b", 7, "  a   b"},
      {"a  b", "b", 3, "a "},      {" a ", "a", 3, " a"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("«" + row.input + "»");
    EXPECT_EQ(get_last_field(row.input, " "), row.last);
    EXPECT_EQ(get_num_of_field(row.input, " "), row.cut_fields);
    EXPECT_EQ(get_string_without_last_field(row.input, " "), row.without_last);
  }
  // Here too only the first character of the separator splits, so "b;c" stays one field.
  EXPECT_EQ(get_last_field("a,b;c", ",;"), "b;c");
  EXPECT_EQ(get_num_of_field("a,b;c", ",;"), 2);
}

// Ordinals start at 1, and 0 or one past the last number gives 0. A lone hyphen takes an ordinal
// with the value 0, so the 3 in "file-name 3" is the second. What is joined to a number is passed
// over with it: "3-4 5" gives 3, then 5.
TEST_F(FieldsTest, GetNumFindsNumbersByOrdinal) {
  // At 102 characters, this checks that a long number is read whole and that the 8 after it is
  // still found as the second.
  const std::string long_number = std::string(100, '1') + ".5";
  struct Row {
    std::string input;
    int ordinal;
    double value;
  } rows[] = {
      {"x=1.5, y=-2", 1, 1.5},
      {"x=1.5, y=-2", 2, -2},
      {"x=1.5, y=-2", 3, 0},
      {"x=1.5, y=-2", 0, 0},
      {"+5", 1, 5},
      {"rev2.0", 1, 2},
      {"1,2,3", 3, 3},
      {"file-name 3", 1, 0},
      {"file-name 3", 2, 3},
      {"3-4 5", 1, 3},
      {"3-4 5", 2, 5},
      {"1.2.3", 1, 1.2},
      {"2.5e-3", 1, 0.0025},
      {"1.5e+03 7", 1, 1500},
      {"1.5e+03 7", 2, 7},
      {"1E3,4", 1, 1000},
      {"1E3,4", 2, 4},
      {"2e 9", 1, 2},
      {"2e 9", 2, 9},
      {"4e5x6", 2, 6},
      {"", 1, 0},
      {"no digits", 1, 0},
      {long_number + " 8", 1, std::stod(long_number)},
      {long_number + " 8", 2, 8},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("«" + row.input + "» " + std::to_string(row.ordinal));
    // Equality within 4 units in the last place, so values such as 0.0025 need not match to the
    // last bit.
    EXPECT_DOUBLE_EQ(get_num(row.input, row.ordinal), row.value);
  }
}

// The first opening marker wins, so "a<1> b<2>" gives "1". Without a closing marker the rest of
// the text is taken, "12>;" in the second row, but without an opening one the result is empty.
TEST_F(FieldsTest, FindAttributeTakesWhatStandsBetweenTheMarkers) {
  struct Row {
    std::string input, opening, closing, result;
  } rows[] = {
      {"size=<12>;", "<", ">", "12"}, {"size=<12>;", "<", "]", "12>;"},
      {"a<1> b<2>", "<", ">", "1"},   {"key: value", "key: ", "", ""},
      {"abc", "", "c", "ab"},         {"size=12", "<", ">", ""},
      {"x", "long opening", ">", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("«" + row.input + "» «" + row.opening + "» «" + row.closing + "»");
    EXPECT_EQ(find_attribute(row.input, row.opening, row.closing), row.result);
  }
}

// Only the first character of each argument counts: "_-" to " x" turns "a_b-c" into "a b-c". The
// explicit length 3 keeps std::string from stopping at the NUL inside the literal.
TEST_F(FieldsTest, ClearStringAllReplacesOneCharacterEverywhere) {
  struct Row {
    std::string input, from, to, result;
  } rows[] = {
      {"a_b_c", "_", " ", "a b c"},
      {"a_b-c", "_-", " x", "a b-c"},
      {"a_b", "_", "", std::string("a\0b", 3)},
      {std::string("a\0b", 3), "", "-", "a-b"},
      {"abc", "", "-", "abc"},
      {"", "_", " ", ""},
  };
  for (const Row& row : rows) {
    // PrintToString makes a NUL byte in the input visible as an escape.
    SCOPED_TRACE(testing::PrintToString(row.input));
    EXPECT_EQ(clear_string_all(row.input, row.from, row.to), row.result);
  }
}

// Leading white space is skipped and trailing text ignored. The integer readers stop at the point,
// so "3.5e2" is 350 as a double but 3 as an int. 9000000000 is held at 2147483647 as an int, while
// the long keeps it, which needs a 64-bit long.
TEST_F(FieldsTest, StringToNumberReadsTheLeadingValueOrGivesZero) {
  struct Row {
    std::string input;
    double as_double;
    int as_int;
    long as_long;
  } rows[] = {
      {" 42abc", 42, 42, 42}, {"3.9", 3.9, 3, 3},      {"3.5e2", 350, 3, 3},
      {"-7", -7, -7, -7},     {"\t\n 12", 12, 12, 12}, {"9000000000", 9e9, 2147483647, 9000000000L},
      {"abc", 0, 0, 0},       {"", 0, 0, 0},           {".", 0, 0, 0},
      {"-", 0, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("«" + row.input + "»");
    EXPECT_DOUBLE_EQ(string2double(row.input), row.as_double);
    EXPECT_EQ(string2int(row.input), row.as_int);
    EXPECT_EQ(string2long(row.input), row.as_long);
  }
}

}  // namespace
