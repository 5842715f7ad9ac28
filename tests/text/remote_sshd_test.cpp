// SPDX-License-Identifier: MIT
// The remote helpers against a real sshd on 127.0.0.1, started by the fixture
// with its own host key, configuration and authorized key, and reached through
// ssh/scp wrappers that add a client configuration made for the test.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "marovex/general.h"
#include "test_support.h"

// SetUp makes the keys, starts the server on a free port and only then writes the client files,
// because the port can change with each attempt. Tests call the helpers through quietly(), whose
// ssh and scp calls go through the wrappers. Client and server share one machine and one account,
// so a test can look at the "remote" files directly. TearDown undoes this in reverse and prints
// the server's log if a check failed.
extern char** environ;

namespace {

using testsupport::capture;
using testsupport::file_exists;
using testsupport::read_file;
using testsupport::write_text;
using Lines = std::vector<std::string>;

// Absolute on purpose: sshd executes itself again for connections and refuses to start under a
// relative name.
const char* const sshd_program = "/usr/sbin/sshd";
const char* const loopback_host = "127.0.0.1";

// The first executable `name` on PATH, or an empty text.
std::string find_program(const std::string& name) {
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "";
  size_t begin = 0;
  // The bound is inclusive so that the last entry is handled too. For "/bin:/usr/bin" begin takes
  // the values 0 and 5, then 14, which is past the length 13 and ends the loop.
  while (begin <= dirs.size()) {
    size_t end = dirs.find(':', begin);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(begin, end - begin) + "/" + name;
    // An empty entry (begin equal to end) is skipped; it would otherwise turn into "/name" in the
    // root directory.
    if (end > begin && access(candidate.c_str(), X_OK) == 0) return candidate;
    begin = end + 1;
  }
  return "";
}

// A port on 127.0.0.1 that was free a moment ago.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = -1;
  // The port is still zero here, which lets the kernel choose one; getsockname then reads back the
  // choice. If either call fails, the result stays -1.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  // From here on another process may take the port, which is why SetUp makes several attempts.
  close(fd);
  return port;
}

bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A completed TCP connect is enough to show that something listens; no SSH exchange takes place.
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

class RealSshdTest : public testsupport::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // TearDown runs even after a skip or a failed assertion in here, so it has to cope with no
    // server and no wrappers.
    if (access(sshd_program, X_OK) != 0)
      GTEST_SKIP() << "sshd is not installed (" << sshd_program << "): install openssh-server";
    // Looked up before the wrappers exist, so these are the paths of the real programs.
    const std::string ssh = find_program("ssh"), scp = find_program("scp"),
                      keygen = find_program("ssh-keygen");
    ASSERT_FALSE(ssh.empty() || scp.empty() || keygen.empty()) << "openssh-client is missing";
    passwd* me = getpwuid(getuid());
    ASSERT_NE(me, nullptr);
    user = me->pw_name;
    home = me->pw_dir;

    keys = dir + "/keys";
    ASSERT_EQ(mkdir(keys.c_str(), 0700), 0);
    // One pair identifies the server, the other logs the client in.
    for (const char* key : {"host_key", "client_key"})
      ASSERT_EQ(testsupport::run({keygen, "-q", "-t", "ed25519", "-N", "", "-C", "marovex-test",
                                  "-f", keys + "/" + key})
                    .status,
                0);
    write_text(keys + "/authorized_keys", read_file(keys + "/client_key.pub"));
    // Privilege separation needs its empty directory when sshd runs as root.
    if (geteuid() == 0 && !file_exists("/run/sshd")) mkdir("/run/sshd", 0755);

    // start_server sets pid only on success, so the loop ends with the first server that answers,
    // or after five failures.
    for (int attempt = 0; attempt < 5 && pid < 0; ++attempt) start_server();
    ASSERT_GT(pid, 0) << "sshd did not start:\n" << read_file(keys + "/sshd.log");

    std::string host_key = read_file(keys + "/host_key.pub");
    // The file reads "type key comment" and a newline. Cutting at the last blank removes the
    // comment and the newline together, which works only while the comment given to ssh-keygen is
    // a single word.
    host_key = host_key.substr(0, host_key.rfind(' '));  // drop the comment
    // The "[host]:port" form is what ssh looks up for a port other than 22; with strict checking
    // on, a missing entry would end each connection.
    write_text(keys + "/known_hosts",
               "[" + std::string(loopback_host) + "]:" + std::to_string(port) + " " + host_key + "\n");
    // Keeps the run independent of the account's own ssh files: one key, one known_hosts file, no
    // shared connections and no prompts that could hang a test.
    write_text(keys + "/ssh_config",
               "Host *\n"
               "  Port " +
                   std::to_string(port) +
                   "\n"
                   "  IdentityFile " +
                   keys +
                   "/client_key\n"
                   "  IdentitiesOnly yes\n"
                   "  UserKnownHostsFile " +
                   keys +
                   "/known_hosts\n"
                   "  GlobalKnownHostsFile /dev/null\n"
                   "  StrictHostKeyChecking yes\n"
                   "  UpdateHostKeys no\n"
                   "  BatchMode yes\n"
                   "  ControlMaster no\n"
                   "  ControlPath none\n"
                   "  LogLevel ERROR\n");
    wrappers = std::make_unique<testsupport::StandIns>();
    // The full path keeps the wrapper from finding itself on PATH, exec hands the program's exit
    // status straight back, and "$@" keeps arguments with blanks whole.
    wrappers->add("ssh", "exec '" + ssh + "' -F '" + keys + "/ssh_config' \"$@\"");
    wrappers->add("scp", "exec '" + scp + "' -F '" + keys + "/ssh_config' \"$@\"");
  }

  void TearDown() override {
    wrappers.reset();
    // Read before the base TearDown, while the keys directory is still there.
    if (HasFailure()) std::cerr << "sshd log:\n" << read_file(keys + "/sshd.log");
    // pid is -1 when no server came up, and kill(-1, ...) would signal every process the user may
    // signal.
    if (pid > 0) {
      kill(pid, SIGTERM);
      // Reaps the server so that no zombie is left for the tests that follow.
      waitpid(pid, nullptr, 0);
    }
    TempDirTest::TearDown();
  }

  // Runs fn with an empty standard input (ssh would read ours) and its output
  // captured.
  testsupport::Captured quietly(const std::function<void()>& fn) {
    testsupport::Captured result;
    testsupport::with_stdin("", [&] { result = capture(fn); });
    return result;
  }

  std::string user, home, keys;

 private:
  // Makes one attempt. On failure it returns with pid still negative and its child reaped, so it
  // can simply be called again.
  void start_server() {
    port = free_port();
    const std::string config = keys + "/sshd_config";
    // StrictModes is off because sshd would otherwise reject key files below directories that
    // others can write to. Root may log in by key, for runs as root, and the sftp subsystem serves
    // scp clients that copy over SFTP.
    write_text(config, "Port " + std::to_string(port) +
                           "\n"
                           "ListenAddress " +
                           loopback_host +
                           "\n"
                           "HostKey " +
                           keys +
                           "/host_key\n"
                           "AuthorizedKeysFile " +
                           keys +
                           "/authorized_keys\n"
                           "PidFile none\n"
                           "UsePAM no\n"
                           "StrictModes no\n"
                           "PubkeyAuthentication yes\n"
                           "PasswordAuthentication no\n"
                           "KbdInteractiveAuthentication no\n"
                           "PermitRootLogin prohibit-password\n"
                           "AllowUsers " +
                           user +
                           "\n"
                           "Subsystem sftp internal-sftp\n");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Appending keeps the output of earlier attempts, so the message in SetUp shows why each of
    // them failed.
    posix_spawn_file_actions_addopen(&actions, 1, (keys + "/sshd.log").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Has to follow the open of descriptor 1, since it copies that one; -e makes sshd log to
    // standard error.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> argv = {sshd_program, "-D", "-e", "-f", config};
    // These pointers lead into argv, so argv must stay alive and unchanged until the spawn is
    // done. posix_spawn finds the end of the list by the null pointer.
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(&arg[0]);
    args.push_back(nullptr);
    pid_t started = -1;
    // With -D the server stays in the foreground, so this pid is the server's own and can be
    // waited for and signalled.
    int rc = posix_spawn(&started, sshd_program, &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return;
    // Ready once it accepts; a server that exits (port taken meanwhile) is retried.
    for (int i = 0; i < 400; ++i) {
      // Checked before the port, since a connect could also succeed against the process that took
      // the port.
      if (waitpid(started, nullptr, WNOHANG) == started) return;
      if (accepts(port)) {
        pid = started;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    kill(started, SIGKILL);
    waitpid(started, nullptr, 0);
  }

  pid_t pid = -1;
  int port = -1;
  std::unique_ptr<testsupport::StandIns> wrappers;
};

// Quotes, a double blank and a pipe must reach the remote shell untouched: "two  words it's" goes
// through tr and comes back as "tw0  w0rds it's". The printf commands begin with an empty line to
// show that it is dropped from the results.
TEST_F(RealSshdTest, CsshRunsTheCommandAsGivenAndReadsItsOutput) {
  std::string text;
  Lines list;
  int text_status = -7, list_status = -7, failed_status = -7;
  std::string plain;
  auto run = quietly([&] {
    plain = cssh(user, loopback_host, "echo 'two  words' \"it's\" | tr o 0");
    text_status = cssh(user, loopback_host, "printf '\\n%s\\n%s\\n' 'al pha' beta", text);
    list_status = cssh(user, loopback_host, "printf '\\n%s\\n%s\\n' 'al pha' beta", list);
    failed_status = cssh(user, loopback_host, "echo partial; exit 3", text);
  });
  EXPECT_EQ(plain, "tw0  w0rds it's") << run.err;
  EXPECT_EQ(text_status, 0);
  EXPECT_EQ(list_status, 0);
  EXPECT_EQ(list, (Lines{"al pha", "beta"}));
  // The helper returns a wait status, which holds the exit code in its second byte: 3 becomes 768.
  // The output is delivered even so.
  EXPECT_EQ(failed_status, 3 * 256);
  EXPECT_EQ(text, "partial");
  EXPECT_NE(run.out.find("ssh " + user +
                         "@127.0.0.1 'echo 'two  words' \"it's\" | tr o 0' > "
                         "get_ssh_remote_string_vector_system.tmp\nJust to print \nEXE_READY\n"),
            std::string::npos)
      << run.out;
  // The count of 3 is taken before the leading empty line is removed; the two lines left have 6
  // and 4 characters.
  EXPECT_NE(run.out.find("FILE2MEMORY line.size()=3\nJust to print \nal pha\nbeta\n End Print\n"
                         " Size[0] 6\n Size[1] 4\nEXE_READY\n"),
            std::string::npos)
      << run.out;
  // The trace names a .tmp file, but none may appear in the working directory.
  EXPECT_EQ(testsupport::list_dir("."), Lines{"keys"});
}

TEST_F(RealSshdTest, CopiesAFileWithSpacesThereAndBack) {
  const std::string remote_dir = dir + "/remote side";
  ASSERT_EQ(mkdir(remote_dir.c_str(), 0755), 0);
  ASSERT_EQ(mkdir("fetched", 0755), 0);
  write_text("my file.txt", "line one\nline 'two'\n");
  int sent = -7, fetched = -7, missing = -7;
  auto run = quietly([&] {
    sent = mscp(user, loopback_host, "my file.txt", remote_dir + "/");
    // mscp2h copies into the working directory, so a separate one keeps the fetched file apart
    // from the original.
    ASSERT_EQ(chdir("fetched"), 0);
    fetched = mscp2h(user, loopback_host, "my file.txt", remote_dir);
    missing = mscp2h(user, loopback_host, "no such file.txt", remote_dir);
    ASSERT_EQ(chdir(dir.c_str()), 0);
  });
  EXPECT_EQ(sent, 0) << run.err;
  EXPECT_EQ(read_file(remote_dir + "/my file.txt"), "line one\nline 'two'\n");
  EXPECT_EQ(fetched, 0) << run.err;
  EXPECT_EQ(read_file("fetched/my file.txt"), "line one\nline 'two'\n");
  // The exact code is left to scp; only failure matters here.
  EXPECT_NE(missing, 0);
  EXPECT_EQ(testsupport::list_dir("fetched"), Lines{"my file.txt"});
  const std::string target = user + "@127.0.0.1:" + remote_dir;
  // mscp2h joins directory and file with two slashes, which a path treats as one.
  EXPECT_EQ(run.out, "\n" + user + "\n127.0.0.1\nmy file.txt\n" + remote_dir + "/\n\n" +
                         "scp my file.txt " + target + "/\nCP_READY\n" + "\n" + user +
                         "\n127.0.0.1\nmy file.txt\n" + remote_dir + "\n\n" + "scp " + target +
                         "//my file.txt .\nCP_READY\n" + "\n" + user +
                         "\n127.0.0.1\nno such file.txt\n" + remote_dir + "\n\n" + "scp " + target +
                         "//no such file.txt .\nCP Error\n");
}

TEST_F(RealSshdTest, RemoteEnvReadsTheRemoteHomeAndLeavesNoScript) {
  std::string value;
  auto run = quietly([&] { value = get_remote_env(user, loopback_host, "HOME"); });
  // sshd sets HOME from the password database, the same source SetUp read.
  EXPECT_EQ(value, home) << run.out << run.err;
  std::smatch script;
  ASSERT_TRUE(std::regex_search(run.out, script, std::regex("scp (/tmp/temp_exe_[A-Za-z0-9]+) ")))
      << run.out;
  // Both sides share /tmp, so this one check covers the local script and its uploaded copy.
  EXPECT_FALSE(file_exists(script[1]));
  EXPECT_EQ(testsupport::list_dir("."), Lines{"keys"});
}

}  // namespace
