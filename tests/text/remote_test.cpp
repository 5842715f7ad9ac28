// SPDX-License-Identifier: MIT
// The remote helpers against recording stand-ins for ssh and scp: the exact
// argument vectors, traces and results, and that nothing reaches a local shell.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "marovex/general.h"
#include "test_support.h"

namespace {

using testsupport::capture;
using testsupport::file_exists;
using testsupport::list_dir;
using testsupport::read_file;
using testsupport::write_text;
using Lines = std::vector<std::string>;

const std::string refused_target_message =
    "Refused: a user or host must not be empty, begin with '-' (it would be an ssh option) or "
    "hold a blank or a control character\n";

class RemoteTest : public testsupport::TempDirTest {
 protected:
  // A stand-in that appends its arguments, each in <>, and a newline per call
  // to <name>.calls, writes <name>.out (when there is one) and exits with
  // <name>.exit (0 when there is none). It does not read standard input.
  void fake(const std::string& name) {
    const std::string base = standins.dir() + "/" + name;
    standins.add(name, "for a in \"$@\"; do printf '<%s>' \"$a\" >> '" + base +
                           ".calls'; done\n"
                           "echo >> '" +
                           base + ".calls'\n" + script_hook(name) + "[ -f '" + base +
                           ".out' ] && cat '" + base +
                           ".out'\n"
                           "[ -f '" +
                           base + ".exit' ] && exit \"$(cat '" + base +
                           ".exit')\"\n"
                           "exit 0");
  }
  void SetUp() override {
    TempDirTest::SetUp();
    fake("ssh");
    fake("scp");
  }
  // Sets both files each time, so leaving out the code turns an earlier failure back into success.
  void answer(const std::string& name, const std::string& output, int exit_code = 0) {
    write_text(standins.dir() + "/" + name + ".out", output);
    write_text(standins.dir() + "/" + name + ".exit", std::to_string(exit_code));
  }
  std::string calls(const std::string& name) {
    return read_file(standins.dir() + "/" + name + ".calls");
  }

  testsupport::StandIns standins;

 private:
  // The ssh stand-in runs a get_remote_env script as the remote shell would,
  // and the scp stand-in keeps a copy of the file it was given.
  std::string script_hook(const std::string& name) {
    // The arguments are "--", the target and the command, so $3 is the command. Only one that
    // starts with the script path is executed; "chmod u+x ..." and "rm -f ..." are recorded and
    // nothing more.
    if (name == "ssh") return "case \"$3\" in /tmp/temp_exe_*) sh \"$3\";; esac\n";
    // For an upload $2 is the local file; for a download it is "u@h:...", which is no file here,
    // so nothing is copied.
    return "[ -f \"$2\" ] && cp \"$2\" '" + standins.dir() + "/scp.copy'\n";
  }
};

// Starts with the quote that closes the command in the trace.
const std::string capture_trace = "' > get_ssh_remote_string_vector_system.tmp\n";

// Leading empty lines are dropped, but the last line stays even if it is empty, so "\n\n" gives
// the list {""} and an empty text. The lines and their sizes are echoed only when at least two
// remain, which is why "alpha\n" has an empty echo. An empty line between others is kept.
TEST_F(RemoteTest, CsshFormsDeliverTheFirstNonEmptyLineOn) {
  struct Row {
    std::string remote_output;
    std::string text;
    Lines list;
    std::string echoed;  // between "Just to print " and "EXE_READY"
  } rows[] = {
      {"\nalpha\nbeta\n",
       "alpha",
       {"alpha", "beta"},
       "alpha\nbeta\n End Print\n Size[0] 5\n Size[1] 4\n"},
      {"alpha\n", "alpha", {"alpha"}, ""},
      {"", "", {}, ""},
      {"\n\n", "", {""}, ""},
      {"\n\ngamma\n\ndelta",
       "gamma",
       {"gamma", "", "delta"},
       "gamma\n\ndelta\n End Print\n Size[0] 5\n Size[1] 0\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.remote_output));
    answer("ssh", row.remote_output);
    const std::string run_trace = "ssh u@h 'date" + capture_trace;
    const std::string tail = "Just to print \n" + row.echoed + "EXE_READY\n";
    // Counts lines before any are dropped: the newlines, plus one for an unterminated tail.
    // "\n\ngamma\n\ndelta" has four newlines and a tail, so 5 are loaded though 3 are delivered.
    const size_t loaded = std::count(row.remote_output.begin(), row.remote_output.end(), '\n') +
                          (!row.remote_output.empty() && row.remote_output.back() != '\n');

    std::string plain = "unset";
    auto run = capture([&] { plain = cssh("u", "h", "date"); });
    EXPECT_EQ(plain, row.text);
    EXPECT_EQ(run.out, run_trace + tail);

    // Starting from an old value shows that the result is replaced, not appended to.
    std::string text = "old value";
    int status = -7;
    run = capture([&] { status = cssh("u", "h", "date", text); });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(text, row.text);
    EXPECT_EQ(run.out, run_trace + tail);

    Lines list = {"old"};
    status = -7;
    run = capture([&] { status = cssh("u", "h", "date", list); });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(list, row.list);
    EXPECT_EQ(run.out,
              run_trace + "FILE2MEMORY line.size()=" + std::to_string(loaded) + "\n" + tail);

    // Each of the three forms makes exactly one ssh call, and "--" ends the options before the
    // target.
    EXPECT_EQ(calls("ssh"), "<--><u@h><date>\n<--><u@h><date>\n<--><u@h><date>\n");
    EXPECT_EQ(list_dir("."), Lines{});
    // Without this the next row would also see the calls of this one.
    unlink((standins.dir() + "/ssh.calls").c_str());
  }
}

TEST_F(RemoteTest, CsshPassesTheWireStatusOnAndClearsAnOldOutput) {
  answer("ssh", "", 3);
  std::string text = "old value";
  Lines list = {"old"};
  capture([&] {
    // The exit code sits in the second byte of the wait status, so 3 arrives as 768.
    EXPECT_EQ(cssh("u", "h", "false", text), 3 * 256);
    EXPECT_EQ(cssh("u", "h", "false", list), 3 * 256);
  });
  EXPECT_EQ(text, "");
  EXPECT_EQ(list, Lines{});
}

// The hosts use ${IFS} where a shell would need a blank, because a real blank would have the
// target refused before ssh is reached.
TEST_F(RemoteTest, ShellTextsReachSshAsOneArgumentEach) {
  struct Row {
    std::string host, command;
  } rows[] = {
      {"h", "echo 'a b' \"it's\"; ls -l | wc -l > out.txt"},
      {"h;touch${IFS}pwned-host", "date"},
      {"h", "x' ; touch pwned-quote ; echo '"},
      {"h`touch${IFS}pwned-tick`", "$(touch pwned-dollar)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host + " / " + row.command);
    auto run = capture([&] { cssh("u", row.host, row.command); });
    EXPECT_EQ(calls("ssh"), "<--><u@" + row.host + "><" + row.command + ">\n");
    // Compares the first line of the trace only, which shows the command as given, without
    // escaping.
    EXPECT_EQ(run.out.substr(0, run.out.find('\n') + 1),
              "ssh u@" + row.host + " '" + row.command + capture_trace);
    EXPECT_EQ(list_dir("."), Lines{});
    unlink((standins.dir() + "/ssh.calls").c_str());
  }
}

// Every remote helper refuses the target: nothing runs, outputs are emptied,
// and each says so once.
void expect_every_helper_refuses(const std::string& user, const std::string& host) {
  // Old contents make it visible that a refusal empties the outputs and does not just leave them
  // alone.
  std::string text = "old value";
  Lines list = {"old"};
  auto run = capture([&] {
    EXPECT_EQ(cssh(user, host, "date"), "");
    EXPECT_EQ(cssh(user, host, "date", text), -1);
    EXPECT_EQ(cssh(user, host, "date", list), -1);
    EXPECT_EQ(mscp(user, host, "a.txt", "/data/"), -1);
    EXPECT_EQ(mscp2h(user, host, "a.txt", "/data"), -1);
    EXPECT_EQ(get_remote_env(user, host, "HOME"), "");
  });
  EXPECT_EQ(text, "");
  EXPECT_EQ(list, Lines{});
  // The refusal comes before the first trace line, so standard output stays empty.
  EXPECT_EQ(run.out, "");
  std::string six_times;
  // One message for each of the six calls above, even when both user and host are bad.
  for (int i = 0; i < 6; ++i) six_times += refused_target_message;
  EXPECT_EQ(run.err, six_times);
}

TEST_F(RemoteTest, OptionLikeOrEmptyTargetsAreRefusedBeforeAnythingRuns) {
  const std::pair<std::string, std::string> targets[] = {
      {"", "h"},
      {"u", ""},
      {"-oProxyCommand=touch pwned", "h"},
      {"u", "-oProxyCommand=touch pwned"},
      {"-l", "-p"},
  };
  for (const auto& target : targets) {
    const std::string& user = target.first;
    const std::string& host = target.second;
    SCOPED_TRACE(user + "@" + host);
    expect_every_helper_refuses(user, host);
  }
  EXPECT_EQ(calls("ssh") + calls("scp"), "");
  EXPECT_EQ(list_dir("."), Lines{});
}

// Each bad name is tried as user and as host, with a good partner, so each side is checked by
// itself. The entry with a zero byte gives its length, since the text would otherwise end after
// "h".
TEST_F(RemoteTest, NamesWithBlanksOrControlCharactersAreRefusedByEveryHelper) {
  const std::string bad_names[] = {
      "a b",
      " h",
      "h ",
      "h\t",
      "a\tb",
      "h\n",
      "h\ntouch pwned",
      "\rh",
      std::string("h\0x", 3),
      "h\x01",
      "\x1b[2Jh",
      "h\x1f",
      "h\x7f",
      "-",
      "-oProxyCommand=touch pwned",
      "-F/dev/null",
  };
  for (const std::string& bad : bad_names) {
    for (bool as_user : {true, false}) {
      const std::string user = as_user ? bad : "u";
      const std::string host = as_user ? "h" : bad;
      SCOPED_TRACE(testing::PrintToString(user) + " @ " + testing::PrintToString(host));
      expect_every_helper_refuses(user, host);
      EXPECT_EQ(calls("ssh") + calls("scp"), "");
    }
  }
  EXPECT_EQ(list_dir("."), Lines{});
  EXPECT_EQ(list_dir(standins.dir()), (Lines{"scp", "ssh"}));

  // Names that only look unusual still reach ssh and scp, each as it stands.
  const std::pair<std::string, std::string> good[] = {
      {"user_1", "host-name.example.org"}, {"u", "::1"}, {"j\xc3\xa9r\xc3\xb4me", "h"}};
  // Adds up over the loop because the records are not deleted between targets. The accented name
  // passes since its UTF-8 bytes lie above the ASCII control range.
  std::string expected_ssh, expected_scp;
  for (const auto& target : good) {
    std::string output;
    capture([&] {
      EXPECT_EQ(cssh(target.first, target.second, "date", output), 0);
      EXPECT_EQ(mscp(target.first, target.second, "a.txt", "/d"), 0);
      EXPECT_EQ(mscp2h(target.first, target.second, "a.txt", "/d"), 0);
    });
    const std::string at = target.first + "@" + target.second;
    expected_ssh += "<--><" + at + "><date>\n";
    expected_scp += "<--><a.txt><" + at + ":/d>\n<--><" + at + ":/d//a.txt><.>\n";
  }
  EXPECT_EQ(calls("ssh"), expected_ssh);
  EXPECT_EQ(calls("scp"), expected_scp);
}

// "x:y.txt" gets "./" in front because scp takes a colon before the first slash for the end of a
// host name; "dir/x:y" has its slash first and stays as it is. "-r" needs no change after "--".
// The trace shows the name as the caller gave it, not the changed one.
TEST_F(RemoteTest, CopiesTraceTheirArgumentsAndVerdict) {
  struct Row {
    bool to_remote;
    std::string a, b;  // local path and remote path, or remote file and directory
    int exit_code;
    std::string out, argv;
  } rows[] = {
      {true, "a.txt", "/data/", 0, "\nu\nh\na.txt\n/data/\n\nscp a.txt u@h:/data/\nCP_READY\n",
       "<--><a.txt><u@h:/data/>\n"},
      {false, "a.txt", "/data", 0, "\nu\nh\na.txt\n/data\n\nscp u@h:/data//a.txt .\nCP_READY\n",
       "<--><u@h:/data//a.txt><.>\n"},
      {true, "a.txt", "/data/", 1, "\nu\nh\na.txt\n/data/\n\nscp a.txt u@h:/data/\nCP Error\n",
       "<--><a.txt><u@h:/data/>\n"},
      {false, "a.txt", "/data", 2, "\nu\nh\na.txt\n/data\n\nscp u@h:/data//a.txt .\nCP Error\n",
       "<--><u@h:/data//a.txt><.>\n"},
      // A local name that scp would read as host:path, or as an option.
      {true, "x:y.txt", "/d", 0, "\nu\nh\nx:y.txt\n/d\n\nscp x:y.txt u@h:/d\nCP_READY\n",
       "<--><./x:y.txt><u@h:/d>\n"},
      {true, "-r", "/d", 0, "\nu\nh\n-r\n/d\n\nscp -r u@h:/d\nCP_READY\n", "<--><-r><u@h:/d>\n"},
      {true, "dir/x:y", "/d; touch pwned", 0,
       "\nu\nh\ndir/x:y\n/d; touch pwned\n\nscp dir/x:y u@h:/d; touch pwned\nCP_READY\n",
       "<--><dir/x:y><u@h:/d; touch pwned>\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.out);
    answer("scp", "", row.exit_code);
    int status = -7;
    auto run = capture([&] {
      status = row.to_remote ? mscp("u", "h", row.a, row.b) : mscp2h("u", "h", row.a, row.b);
    });
    // An exit code of 2 comes back as 512, and any of the nonzero codes here ends the trace with
    // "CP Error".
    EXPECT_EQ(status, row.exit_code * 256);
    EXPECT_EQ(run.out, row.out);
    EXPECT_EQ(calls("scp"), row.argv);
    EXPECT_EQ(list_dir("."), Lines{});
    unlink((standins.dir() + "/scp.calls").c_str());
  }
}

TEST_F(RemoteTest, MissingProgramsGiveStatusMinusOne) {
  const char* old_path = getenv("PATH");
  // Copied because the pointer from getenv may no longer be valid after setenv.
  const std::string saved = old_path ? old_path : "";
  setenv("PATH", dir.c_str(), 1);  // an empty directory: neither ssh nor scp
  std::string text = "old value";
  int ssh_status = 0, scp_status = 0;
  auto run = capture([&] {
    ssh_status = cssh("u", "h", "date", text);
    scp_status = mscp("u", "h", "a.txt", "/d");
  });
  // Restored before the checks, so that a failing one cannot leave later tests without a PATH.
  setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(ssh_status, -1);
  EXPECT_EQ(scp_status, -1);
  EXPECT_EQ(text, "");
  // The traces look the same as for programs that run; only the status and "CP Error" tell the
  // difference.
  EXPECT_EQ(run.out, "ssh u@h 'date" + capture_trace +
                         "Just to print \nEXE_READY\n"
                         "\nu\nh\na.txt\n/d\n\nscp a.txt u@h:/d\nCP Error\n");
}

TEST_F(RemoteTest, RemoteEnvRunsAOneLineScriptUnderAPrivateName) {
  setenv("MAROVEX_PROBE", "probe value", 1);
  std::string value;
  auto run = capture([&] { value = get_remote_env("u", "h", "MAROVEX_PROBE"); });
  unsetenv("MAROVEX_PROBE");
  EXPECT_EQ(value, "probe value");

  std::smatch copy;
  // Kept in a named variable because the match results point into the text they were found in.
  const std::string scp_calls = calls("scp");
  // regex_match has to cover the whole record, so this also proves that there was just one scp
  // call.
  ASSERT_TRUE(std::regex_match(scp_calls, copy,
                               std::regex("<--><(/tmp/temp_exe_[A-Za-z0-9]{6})><u@h:/tmp/>\n")))
      << scp_calls;
  const std::string script = copy[1];
  EXPECT_EQ(read_file(standins.dir() + "/scp.copy"), "echo $MAROVEX_PROBE\n");
  // The order matters: make the script executable, run it, then delete it on the remote side.
  EXPECT_EQ(calls("ssh"), "<--><u@h><chmod u+x " + script + ">\n<--><u@h><" + script +
                              ">\n<--><u@h><rm -f " + script + ">\n");

  std::smatch number;
  ASSERT_TRUE(std::regex_search(run.out, number, std::regex("^ N = ([0-9]+)\n")));
  EXPECT_GE(std::stoi(number[1]), 1);
  EXPECT_LE(std::stoi(number[1]), 100);
  const std::string ssh_tail = capture_trace + "Just to print \nEXE_READY\n";
  // Rebuilds the whole trace from the number and script name found in this run, so an extra or
  // missing line fails the test.
  EXPECT_EQ(run.out, number[0].str() + "\nu\nh\n" + script + "\n/tmp/\n\nscp " + script +
                         " u@h:/tmp/\nCP_READY\n" + "ssh u@h 'chmod u+x " + script + ssh_tail +
                         "ssh u@h '" + script + ssh_tail + "ssh u@h 'rm -f " + script + ssh_tail);

  EXPECT_FALSE(file_exists(script));
  // Drops the five characters of "/tmp/", so the search below also finds names that merely contain
  // the script's name.
  const std::string base = script.substr(5);
  for (const std::string& name : list_dir("/tmp"))
    EXPECT_EQ(name.find(base), std::string::npos) << name;
  EXPECT_EQ(list_dir("."), Lines{});
}

// The name ends up in a shell script, so only letters, digits and underscores pass, with no digit
// in front. The newline in "HOME\n" and the non-ASCII letter are refused as well, each with one
// message and no trace.
TEST_F(RemoteTest, RemoteEnvTakesOnlyShellIdentifiers) {
  for (const std::string name :
       {"", "1A", "A-B", "HOME; touch pwned", "$(touch pwned)", "A B", "HOME\n", "é"}) {
    SCOPED_TRACE(testing::PrintToString(name));
    std::string value = "unset";
    auto run = capture([&] { value = get_remote_env("u", "h", name); });
    EXPECT_EQ(value, "");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Refused: not a shell variable name: " + name + "\n");
  }
  for (const std::string name : {"_", "a1", "PATH_2"}) {
    SCOPED_TRACE(name);
    capture([&] { get_remote_env("u", "h", name); });
    // Each upload overwrites the copy, so this reads the script of the current name.
    EXPECT_EQ(read_file(standins.dir() + "/scp.copy"), "echo $" + name + "\n");
  }
  EXPECT_EQ(list_dir("."), Lines{});
}

TEST_F(RemoteTest, PwdIsTheWorkingDirectory) {
  // Resolves symbolic links, since the working directory is reported by its real path; the buffer
  // comes from malloc and has to be freed.
  char* real = realpath(dir.c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  std::string expected = real;
  free(real);
  auto run = capture([&] { EXPECT_EQ(get_pwd(), expected); });
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(list_dir("."), Lines{});

  // A working directory that no longer exists has no name to give.
  ASSERT_EQ(mkdir("gone", 0755), 0);
  ASSERT_EQ(chdir("gone"), 0);
  // Removed by its absolute path while the process is still inside it.
  ASSERT_EQ(rmdir((expected + "/gone").c_str()), 0);
  std::string pwd;
  run = capture([&] { pwd = get_pwd(); });
  // Goes back first, because the remaining work of the test and its fixture needs a directory that
  // exists.
  ASSERT_EQ(chdir(dir.c_str()), 0);
  // The same text and message that FILE2MEMORY gives for an index outside its lines.
  EXPECT_EQ(pwd, "1");
  EXPECT_EQ(run.out, "Index more big than possible\n");
}

}  // namespace
