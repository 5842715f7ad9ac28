// SPDX-License-Identifier: MIT
// The test helpers themselves, and that the umbrella header stands alone.
#include "marovex/marovex.h"
#include "test_support.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

using namespace testsupport;

class Foundation : public TempDirTest {};

TEST_F(Foundation, RunsInItsOwnEmptyDirectory) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(std::string(cwd), dir);
  EXPECT_TRUE(list_dir(".").empty());
}

TEST_F(Foundation, CapturesBothStreamsAtDescriptorLevel) {
  Captured c = capture([] {
    printf("c-out ");
    std::cout << "cpp-out";
    fprintf(stderr, "c-err ");
    std::cerr << "cpp-err";
    // This bypasses the stdio and iostream buffers, so the order expected below holds only if the
    // earlier text has already reached descriptor 1.
    write(1, " fd-out", 7);
  });
  EXPECT_EQ(c.out, "c-out cpp-out fd-out");
  EXPECT_EQ(c.err, "c-err cpp-err");
}

TEST_F(Foundation, WritesFixturesByteForByte) {
  write_file("f.bin", Bytes().text("MODE0").i32(-2).f32(1.0f).f32be(1.0f).u8(0xFF));
  // -2 is FE FF FF FF with the low byte first; 1.0f, 0x3F800000, is 00 00 80 3F from f32 and the
  // reverse from f32be. With five text bytes and the last FF that makes 18.
  std::vector<uint8_t> expected = {'M', 'O', 'D', 'E', '0', 0xFE, 0xFF, 0xFF, 0xFF,
                                   0x00, 0x00, 0x80, 0x3F, 0x3F, 0x80, 0x00, 0x00, 0xFF};
  EXPECT_EQ(read_bytes("f.bin"), expected);
}

TEST_F(Foundation, StandInsRecordArgumentsAndInput) {
  StandIns stand_ins;
  stand_ins.record("fakeprog");
  RunResult r = run({"fakeprog", "a b", "-c"}, "script text\n");
  EXPECT_EQ(r.status, 0);
  // One argument stands on each line, without the program's name, so "a b" on one line shows that
  // its space did not split it.
  EXPECT_EQ(stand_ins.args("fakeprog"), "a b\n-c\n");
  EXPECT_EQ(stand_ins.input("fakeprog"), "script text\n");
}

TEST_F(Foundation, FeedsStandardInput) {
  std::string line;
  with_stdin("yes\n", [&] { std::getline(std::cin, line); });
  EXPECT_EQ(line, "yes");
}
