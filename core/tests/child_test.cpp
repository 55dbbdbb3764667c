// The shared child runner against real children: a descendant that keeps the
// pipes open, output still in the pipes when the child exits, the limit, what
// the child inherits from the host, the host's own SIGCHLD settings, and what
// the call leaves behind. The suite also runs under seccomp filters that
// refuse the newer process calls (see CMakeLists.txt).
#include "zantu/core/child.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "forked_child.hpp"
#include "held_calls.hpp"
#include "held_mount.hpp"
#include "support.hpp"

namespace zantu::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::steady_clock;
using testing::alive;
using testing::dead;
using testing::read_pid;

// Whether this process has a child of any kind, ended or not.
bool has_children() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT | __WALL) == 0;
}

// Whether the calling thread has started a child, other than `besides`,
// that is not reaped yet.
bool has_children_besides(pid_t besides) {
  std::ifstream in("/proc/self/task/" + std::to_string(::gettid()) + "/children");
  for (pid_t child = -1; in >> child;) {
    if (child != besides) return true;
  }
  return false;
}

// A descendant whose pid the child writes to a file. If the run has not
// returned within `patience`, the descendant is killed, so that a runner that
// waits for it makes the test fail instead of hanging; at the end of the
// scope it is killed in any case, so no process is left behind.
class Descendant {
 public:
  Descendant(std::string pidfile, std::chrono::seconds patience)
      : pidfile_(std::move(pidfile)), watchdog_([this, patience] {
          std::unique_lock lock(mutex_);
          if (!cv_.wait_for(lock, patience, [this] { return returned_; })) kill_it();
        }) {}
  Descendant(const Descendant&) = delete;
  Descendant& operator=(const Descendant&) = delete;
  ~Descendant() {
    run_returned();
    kill_it();
  }

  void run_returned() {
    {
      std::lock_guard lock(mutex_);
      returned_ = true;
    }
    cv_.notify_all();
    if (watchdog_.joinable()) watchdog_.join();
  }
  [[nodiscard]] pid_t pid() const { return read_pid(pidfile_); }

 private:
  // Never kill(-1) or a group: only a pid actually read from the file.
  void kill_it() const {
    if (const pid_t p = pid(); p > 0) ::kill(p, SIGKILL);
  }

  std::string pidfile_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool returned_ = false;
  std::thread watchdog_;
};

class ChildRun : public ::testing::Test {
 protected:
  [[nodiscard]] std::string file(std::string_view name) const { return dir_ / name; }

  // `script` run by /bin/sh; args_ keeps the argument vector alive.
  ChildCommand shell(std::string script) {
    args_ = {"-c", std::move(script)};
    ChildCommand c;
    c.program = "/bin/sh";
    c.args = args_;
    return c;
  }

  testing::TempDir dir_;
  std::vector<std::string> args_;
};

TEST_F(ChildRun, ReturnsWhenTheChildEndsThoughADescendantHoldsThePipes) {
  const std::string pidfile = file("descendant");
  for (const std::optional<std::chrono::nanoseconds> limit : {std::optional<std::chrono::nanoseconds>(), {120s}}) {
    const std::string why = limit ? "with a limit" : "without a limit";
    std::error_code ec;
    fs::remove(pidfile, ec);
    Descendant descendant(pidfile, 40s);
    ChildCommand c = shell("echo started; echo on-err >&2; sleep 600 & echo $! > '" + pidfile + "'; exit 7");
    c.limit = limit;
    const auto start = steady_clock::now();
    auto got = child::run(c);
    const auto took = steady_clock::now() - start;
    descendant.run_returned();

    EXPECT_LT(took, 20s) << why;
    ASSERT_TRUE(got.has_value()) << why;
    EXPECT_EQ(got->stdout_bytes.view(), "started\n") << why;
    EXPECT_EQ(got->stderr_bytes.view(), "on-err\n") << why;
    EXPECT_EQ(got->status, 7) << why;
    EXPECT_EQ(got->read_errnum, 0) << why;
    // Returning is all the call does: the descendant is not killed.
    EXPECT_TRUE(alive(descendant.pid())) << why;
  }
}

TEST_F(ChildRun, OutputStillInThePipesWhenTheChildExitsIsTakenWhole) {
  constexpr std::size_t kLen = 1 << 20;
  const std::string pidfile = file("descendant");
  Descendant descendant(pidfile, 40s);
  // Each pipe is enlarged to 1 MiB and filled in one write, so the child exits
  // with far more than one read's worth still in both; the descendant keeps
  // both pipes open, so no end of file ever comes.
  auto got = child::run(shell("sleep 600 & echo $! > '" + pidfile +
                              "'; exec perl -e 'for my $fh (*STDOUT, *STDERR) { fcntl($fh, 1031, 1 << 20) or die; "
                              "syswrite($fh, ($fh eq *STDOUT ? q(o) : q(e)) x (1 << 20)) == 1 << 20 or die }'"));
  descendant.run_returned();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 0) << got->stderr_bytes.view().substr(0, 200);
  ASSERT_EQ(got->stdout_bytes.size(), kLen);
  ASSERT_EQ(got->stderr_bytes.size(), kLen);
  EXPECT_EQ(got->stdout_bytes.view().find_first_not_of('o'), std::string_view::npos);
  EXPECT_EQ(got->stderr_bytes.view().find_first_not_of('e'), std::string_view::npos);
}

std::set<std::string> open_descriptors() {
  std::set<std::string> fds;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) fds.insert(e.path().filename());
  return fds;
}

TEST_F(ChildRun, LeavesNoZombieAndNoDescriptorBehind) {
  const std::string pidfile = file("child");
  const std::string descendant_file = file("descendant");
  const std::string record_pid = "echo $$ > '" + pidfile + "'; ";
  struct Case {
    std::string script;
    std::optional<std::chrono::nanoseconds> limit;
    bool inherit_stdio;
    std::optional<ChildFailureKind> failure;
    std::string why;
  };
  const Case cases[] = {
      {"echo out; exit 3", {}, false, {}, "exits"},
      {"kill -KILL $$", {}, false, {}, "killed by a signal"},
      {"exec >&- 2>&-; exit 0", {}, false, {}, "closes its outputs first"},
      {"exit 0", {}, true, {}, "shares the caller's stdio"},
      {"sleep 600 & echo $! > '" + descendant_file + "'; exit 0", {}, false, {},
       "leaves a descendant holding the pipes"},
      {"exec sleep 60", {300ms}, false, ChildFailureKind::TimedOut, "outlives its limit"},
  };
  for (const Case& k : cases) {
    std::error_code ec;
    fs::remove(pidfile, ec);
    Descendant descendant(descendant_file, 40s);
    const auto before = open_descriptors();
    ChildCommand c = shell(record_pid + k.script);
    c.limit = k.limit;
    c.inherit_stdio = k.inherit_stdio;
    auto got = child::run(c);
    EXPECT_EQ(open_descriptors(), before) << k.why;
    if (k.failure) {
      ASSERT_FALSE(got.has_value()) << k.why;
      EXPECT_EQ(got.error().kind, *k.failure) << k.why;
    } else {
      EXPECT_TRUE(got.has_value()) << k.why;
    }
    const pid_t pid = read_pid(pidfile);
    ASSERT_GT(pid, 0) << k.why;
    // Reaped: no zombie is left for anyone to wait for.
    EXPECT_FALSE(alive(pid)) << k.why;
    errno = 0;
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << k.why;
    EXPECT_EQ(errno, ECHILD) << k.why;
    EXPECT_FALSE(has_children()) << k.why;
  }
}

// A supervisor held stopped (here by the child itself) keeps the call past the
// limit only for its grace: then it is killed, and the child dies with it.
TEST_F(ChildRun, StoppedSupervisorIsKilledAndTheChildDiesWithIt) {
  const std::string pidfile = file("child");
  ChildCommand c = shell("echo $$ > '" + pidfile + "'; kill -STOP $PPID; exec sleep 60");
  c.limit = 300ms;
  const auto start = steady_clock::now();
  auto got = child::run(c);
  EXPECT_LT(steady_clock::now() - start, 10s);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ChildFailureKind::TimedOut);
  EXPECT_FALSE(has_children());
  const pid_t pid = read_pid(pidfile);
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 1000 && !dead(pid); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(dead(pid));
  if (!dead(pid)) ::kill(pid, SIGKILL);
}

// The program writes its own pid and its parent's, the supervisor's, then
// runs `rest`.
std::string record_pids(const std::string& pidfile, const std::string& rest) {
  return "echo $$ $PPID > '" + pidfile + ".tmp' && mv '" + pidfile + ".tmp' '" + pidfile + "'; " + rest;
}

// The program's and the supervisor's pids once the program has written them.
std::pair<pid_t, pid_t> wait_for_pids(const std::string& pidfile) {
  for (int i = 0; i < 3000; ++i) {
    std::ifstream in(pidfile);
    pid_t program = -1, supervisor = -1;
    if (in >> program >> supervisor) return {program, supervisor};
    std::this_thread::sleep_for(10ms);
  }
  return {-1, -1};
}

bool all_dead_within(std::initializer_list<pid_t> pids, std::chrono::milliseconds within) {
  const auto until = steady_clock::now() + within;
  auto all_dead = [&] { return std::all_of(pids.begin(), pids.end(), dead); };
  while (!all_dead() && steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  return all_dead();
}

// The supervisor shares the caller's memory: one left behind by a caller
// that died would hold all of it, keys included. It ends with the caller, and
// the program with it.
TEST_F(ChildRun, ACallerThatDiesLeavesNothingOfTheRun) {
  for (const int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig);
    const std::string pidfile = file("pids-" + std::to_string(sig));
    forked::Child host = forked::start([&] {
      ChildCommand c = shell(record_pids(pidfile, "exec sleep 30"));
      (void)child::run(c);
      return std::string("the run ended by itself");
    });
    ASSERT_GT(host.pid, 0);
    const auto [program, supervisor] = wait_for_pids(pidfile);
    ASSERT_GT(program, 0);
    EXPECT_FALSE(dead(program));
    EXPECT_FALSE(dead(supervisor));
    ::kill(host.pid, sig);
    EXPECT_EQ(forked::join(host), " [signal " + std::to_string(sig) + "]");
    EXPECT_TRUE(all_dead_within({supervisor, program}, 1s));
    for (const pid_t p : {program, supervisor}) {
      if (!dead(p)) ::kill(p, SIGKILL);
    }
  }
}

// Only the caller stops a run: a supervisor killed, or told to stop, by
// another process (here the program itself) ends the run with its own
// failure, never with a status the program did not give.
TEST_F(ChildRun, ASupervisorEndedByAnotherProcessIsAFailure) {
  for (const char* sig : {"KILL", "TERM"}) {
    SCOPED_TRACE(sig);
    const std::string pidfile = file(std::string("pids-") + sig);
    ChildCommand c = shell(record_pids(pidfile, std::string("kill -") + sig + " $PPID; exec sleep 30"));
    auto got = child::run(c);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, ChildFailureKind::SupervisorEnded);
    const auto [program, supervisor] = wait_for_pids(pidfile);
    ASSERT_GT(program, 0);
    EXPECT_TRUE(all_dead_within({program}, 1s));
    EXPECT_FALSE(has_children());
    if (!dead(program)) ::kill(program, SIGKILL);
  }
}

TEST_F(ChildRun, ExecFailureLeavesNothingBehind) {
  const auto before = open_descriptors();
  ChildCommand c;
  c.program = "/nonexistent/tool";
  auto got = child::run(c);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ChildFailureKind::CouldNotStart);
  EXPECT_EQ(got.error().errnum, ENOENT);
  EXPECT_EQ(open_descriptors(), before);
}

// Sets the host up as a careless one would be: descriptors left inheritable
// (one low, one high), SIGPIPE and SIGXFSZ ignored and signals blocked; all
// undone at the end of the scope.
class CarelessHost {
 public:
  CarelessHost() {
    low_ = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
    high_ = ::fcntl(low_, F_DUPFD, 200);   // F_DUPFD, not F_DUPFD_CLOEXEC
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old_pipe_);
    ::sigaction(SIGXFSZ, &ignore, &old_xfsz_);
    sigset_t block;
    sigemptyset(&block);
    for (int s : {SIGTERM, SIGUSR1, SIGXFSZ}) sigaddset(&block, s);
    ::pthread_sigmask(SIG_BLOCK, &block, &old_mask_);
  }
  CarelessHost(const CarelessHost&) = delete;
  CarelessHost& operator=(const CarelessHost&) = delete;
  ~CarelessHost() {
    ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    ::sigaction(SIGXFSZ, &old_xfsz_, nullptr);
    ::sigaction(SIGPIPE, &old_pipe_, nullptr);
    ::close(high_);
    ::close(low_);
  }
  [[nodiscard]] bool ready() const { return low_ > STDERR_FILENO && high_ >= 200; }

  // A shell script that writes to `report` each of the host's inheritable
  // descriptors it holds and then its signal masks, as "Name: hex" lines.
  [[nodiscard]] std::string probe(const std::string& report) const {
    return "exec > '" + report + "'; for n in " + std::to_string(low_) + " " + std::to_string(high_) +
           "; do if [ -e /proc/$$/fd/$n ]; then echo \"fd $n\"; fi; done; "
           "exec grep -E '^Sig(Blk|Ign):' /proc/self/status";
  }

 private:
  int low_ = -1;
  int high_ = -1;
  struct sigaction old_pipe_ {};
  struct sigaction old_xfsz_ {};
  sigset_t old_mask_{};
};

TEST_F(ChildRun, ChildGetsNoHostDescriptorNoIgnoredSignalAndAnEmptyMask) {
  const std::string report = file("report");
  for (const bool inherit_stdio : {false, true}) {
    std::string lines;
    {
      CarelessHost host;
      ASSERT_TRUE(host.ready());
      ChildCommand c = shell(host.probe(report));
      c.inherit_stdio = inherit_stdio;
      auto got = child::run(c);
      ASSERT_TRUE(got.has_value());
      ASSERT_EQ(got->status, 0);
      std::ifstream in(report);
      lines.assign(std::istreambuf_iterator<char>(in), {});
    }
    const std::string why = inherit_stdio ? "stdio inherited" : "stdio captured";
    EXPECT_EQ(lines.find("fd "), std::string::npos) << why << ": " << lines;
    std::map<std::string, unsigned long long> masks;
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);) {
      const auto colon = line.find(':');
      if (line.starts_with("Sig")) masks[line.substr(0, colon)] = std::stoull(line.substr(colon + 1), nullptr, 16);
    }
    ASSERT_EQ(masks.size(), 2u) << why << ": " << lines;
    EXPECT_EQ(masks["SigBlk"], 0u) << why;
    EXPECT_EQ(masks["SigIgn"] & (1ull << (SIGPIPE - 1)), 0u) << why;
    EXPECT_EQ(masks["SigIgn"] & (1ull << (SIGXFSZ - 1)), 0u) << why;
  }
}

TEST_F(ChildRun, EnvironmentIsScrubbedAndTheEntriesApplied) {
  ::setenv("ZANTU_CHILD_TEST", "hidden", 1);
  ::setenv("ZT_CHILD_SHARED", "from-host", 1);
  const std::string value = "injected";
  const std::vector<ChildEnvVar> env = {
      {"ZT_CHILD_SHARED", {reinterpret_cast<const std::uint8_t*>("first"), 5}},
      {"ZT_CHILD_SHARED", {reinterpret_cast<const std::uint8_t*>(value.data()), value.size()}},
  };
  ChildCommand c = shell("printf '%s|%s' \"${ZANTU_CHILD_TEST-unset}\" \"$ZT_CHILD_SHARED\"");
  c.env = env;
  auto got = child::run(c);
  ::unsetenv("ZANTU_CHILD_TEST");
  ::unsetenv("ZT_CHILD_SHARED");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->stdout_bytes.view(), "unset|injected");
}

// ---- What exec refuses for size

constexpr std::size_t kPointerLen = sizeof(char*);

// Arguments that take `pad_len` bytes as exec counts them (each string with
// its NUL and a pointer), in strings of at most 100000 bytes. `pad_len` is at
// least one NUL and a pointer.
std::vector<std::string> padding(std::size_t pad_len) {
  constexpr std::size_t kEachLen = 100000 + 1 + kPointerLen;
  std::vector<std::string> args;
  while (pad_len > 0) {
    std::size_t len = std::min(pad_len, kEachLen);
    // Leave the last string room for its own NUL and pointer.
    if (pad_len - len > 0 && pad_len - len < 1 + kPointerLen) len -= 1 + kPointerLen;
    args.emplace_back(len - 1 - kPointerLen, 'p');
    pad_len -= len;
  }
  return args;
}

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// What the kernel answers to an exec of `path` with exactly `argv` and
// `envp`, asked in a forked child so that no check of ours comes first: 0
// when the exec went through, whatever the program did then; else its error
// number (-1: the fork failed).
int kernel_exec_errnum(const std::string& path, const std::vector<std::string>& argv,
                       const std::vector<std::string>& envp) {
  // Everything is built before the fork: the child only execs and reports.
  std::vector<char*> argv_ptrs, envp_ptrs;
  for (const std::string& a : argv) argv_ptrs.push_back(const_cast<char*>(a.c_str()));
  for (const std::string& e : envp) envp_ptrs.push_back(const_cast<char*>(e.c_str()));
  argv_ptrs.push_back(nullptr);
  envp_ptrs.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::execve(path.c_str(), argv_ptrs.data(), envp_ptrs.data());
    const int errnum = errno;
    ::_exit(write_all(write_end.get(), &errnum, sizeof errnum) == 0 ? 127 : 126);
  }
  write_end.reset();
  int errnum = 0;
  ssize_t n;
  while ((n = ::read(read_end.get(), &errnum, sizeof errnum)) < 0 && errno == EINTR) {
  }
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return n == static_cast<ssize_t>(sizeof errnum) ? errnum : 0;
}

// Runs `body` while this process's soft stack limit is `len`, on a thread of
// its own: a thread's stack is mapped whole when it starts, so a low limit
// bounds what exec copies into a child but not the test's own calls, while a
// main thread that had to grow past it would crash.
void at_stack_limit(rlim_t len, const std::function<void()>& body) {
  std::thread([&] {
    testing::ScopedStackLimit stack(len);
    ASSERT_TRUE(stack.ok()) << "the hard stack limit is too low for this test";
    body();
  }).join();
}

// This process's whole environment replaced by `entries` for the scope, so
// that a test knows every string a child gets.
class ScopedEnviron {
 public:
  explicit ScopedEnviron(std::vector<std::string> entries) : entries_(std::move(entries)), saved_(environ) {
    for (std::string& e : entries_) pointers_.push_back(e.data());
    pointers_.push_back(nullptr);
    environ = pointers_.data();
  }
  ScopedEnviron(const ScopedEnviron&) = delete;
  ScopedEnviron& operator=(const ScopedEnviron&) = delete;
  ~ScopedEnviron() { environ = saved_; }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
  char** saved_;
};

// The kernel's own limit found to the byte, in an environment of the
// command's own entries only. Exec takes a quarter of the stack limit for the
// strings and their pointers, between its floor and its ceiling, and counts
// the path it is given as well as argv[0]; that the check matches exactly.
// But the strings alone must also fit on a stack of the limit's whole pages
// less a pointer, which binds below a 132 KiB limit; there, and up to
// 148 KiB, the check leaves room for what exec and the program's start
// place on that stack besides (`kExecStackReserveLen`), so it refuses well
// before the kernel does. It never lets through what the kernel refuses.
TEST_F(ChildRun, ExecSizeFaultAgreesWithTheKernelToTheByte) {
  constexpr rlim_t kKiB = 1024;
  struct Case {
    const char* why;
    rlim_t stack_len;
    std::size_t limit_len;   // what the check takes
    std::size_t kernel_len;  // what exec takes, counted as the check counts
    std::string_view program = "/bin/true";
    std::optional<std::string_view> path{};  // the command's own PATH
  };
  const Case cases[] = {
      {"64 KiB", 64 * kKiB, 48620, 65544},
      {"100000 bytes: 24 whole pages", 100000, 81388, 98312},
      {"100 KiB: three pointers, two padding strings", 100 * kKiB, 85484, 102416},
      {"128 KiB: the room binds before the kernel's floor", 128 * kKiB, 114156, 131072},
      {"256 KiB: the kernel's floor", 256 * kKiB, 131072, 131072},
      {"a quarter of 1 MiB", 1024 * kKiB, 262144, 262144},
      {"a quarter of the usual 8 MiB", 8192 * kKiB, 2097152, 2097152},
      {"no stack limit: the kernel's ceiling", RLIM_INFINITY, 6291456, 6291456},
      {"a bare name, exec'd as the path found", 8192 * kKiB, 2097152, 2097152, "true", "/usr/bin"},
  };
  constexpr std::size_t kOverLen = 7 << 20;  // past every limit
  const ScopedEnviron no_host_variables({});
  for (const auto& k : cases) {
    SCOPED_TRACE(k.why);
    at_stack_limit(k.stack_len, [&] {
      EXPECT_EQ(child::exec_limit_len(), k.limit_len);
      std::vector<ChildEnvVar> env;
      std::vector<std::string> envp;
      std::string exec_path(k.program);
      if (k.path) {
        env.push_back({"PATH", bytes(*k.path)});
        envp.push_back("PATH=" + std::string(*k.path));
        exec_path = std::string(*k.path) + "/" + exec_path;
      }
      ChildCommand c;
      c.program = k.program;
      c.env = env;
      std::vector<std::string> args = padding(kOverLen);
      c.args = args;
      const auto over = child::exec_size_fault(c);
      ASSERT_TRUE(over.has_value());
      ASSERT_EQ(over->kind, ExecSizeFaultKind::TotalTooLarge);
      EXPECT_EQ(over->limit_len, k.limit_len);
      const std::size_t rest_len = over->total_len - kOverLen;

      args = padding(k.limit_len - rest_len);
      c.args = args;
      EXPECT_FALSE(child::exec_size_fault(c).has_value());
      const auto ran = child::run(c);
      ASSERT_TRUE(ran.has_value()) << std::strerror(ran.error().errnum);
      EXPECT_EQ(ran->status, 0);

      args = padding(k.limit_len - rest_len + 1);
      c.args = args;
      const auto fault = child::exec_size_fault(c);
      ASSERT_TRUE(fault.has_value());
      EXPECT_EQ(fault->kind, ExecSizeFaultKind::TotalTooLarge);
      EXPECT_EQ(fault->total_len, k.limit_len + 1);
      // Nothing is started that the check refuses, though on a small stack
      // the kernel would still take it.
      const auto refused = child::run(c);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().kind, ChildFailureKind::TooLargeToStart);
      EXPECT_EQ(refused.error().size_fault, fault);

      for (const std::size_t len : {k.kernel_len, k.kernel_len + 1}) {
        args = padding(len - rest_len);
        std::vector<std::string> argv = {std::string(k.program)};
        argv.insert(argv.end(), args.begin(), args.end());
        EXPECT_EQ(kernel_exec_errnum(exec_path, argv, envp), len == k.kernel_len ? 0 : E2BIG) << len;
        if (len == k.kernel_len && k.stack_len >= 256 * kKiB) {
          EXPECT_LE(len - k.limit_len, kPointerLen * (argv.size() + envp.size()));
        }
      }
    });
  }
}

// The largest command the check takes always starts, whatever the random
// offset below its strings: exec places its tables there and the program
// needs room to start, within the stack limit, after exec's point of no
// return, where no error can come back and a program without room dies of
// SIGSEGV. One byte more is refused. Below 148 KiB that is well under what
// the kernel takes (the room binds); from there on it is exactly that. A
// stack that leaves no room at all is refused for any command, by its limit.
TEST_F(ChildRun, TheLargestCommandTheCheckTakesAlwaysStarts) {
  constexpr rlim_t kKiB = 1024;
  constexpr int kTries = 32;  // each with a random offset of its own
  struct Case {
    const char* why;
    rlim_t stack_len;
    std::size_t limit_len;  // 0: too small for any command
  };
  const Case cases[] = {
      {"8 KiB: the random offset alone may fill it", 8 * kKiB, 0},
      {"16 KiB: less than exec and a program's start may take", 16 * kKiB, 0},
      {"20 KiB: the least limit that takes a command", 20 * kKiB, 3564},
      {"64 KiB", 64 * kKiB, 48620},
      {"100000 bytes: 24 whole pages", 100000, 81388},
      {"128 KiB", 128 * kKiB, 114156},
      {"132 KiB", 132 * kKiB, 118252},
      {"136 KiB", 136 * kKiB, 122348},
      {"140 KiB", 140 * kKiB, 126444},
      {"144 KiB: the last limit where the room binds", 144 * kKiB, 130540},
      {"148 KiB: the kernel's floor, as the kernel takes it", 148 * kKiB, 131072},
      {"256 KiB", 256 * kKiB, 131072},
  };
  const ScopedEnviron no_host_variables({});
  for (const auto& k : cases) {
    SCOPED_TRACE(k.why);
    at_stack_limit(k.stack_len, [&] {
      EXPECT_EQ(child::exec_limit_len(), k.limit_len);
      ChildCommand c;
      c.program = "/bin/true";
      std::vector<std::string> args;
      if (k.limit_len == 0) {
        const auto fault = child::exec_size_fault(c);
        ASSERT_TRUE(fault.has_value());
        EXPECT_EQ(fault->kind, ExecSizeFaultKind::StackTooSmall);
        EXPECT_EQ(fault->stack_len, k.stack_len);
        EXPECT_EQ(child::exec_size_fault_text(*fault),
                  "stack size limit (`ulimit -s`) of " + std::to_string(k.stack_len) +
                      " bytes is too small to start a program: exec and the program's start take up to 16916 "
                      "bytes of it besides the arguments and environment");
        const auto refused = child::run(c);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, ChildFailureKind::TooLargeToStart);
        EXPECT_EQ(refused.error().size_fault, fault);
        return;
      }
      args = padding(7 << 20);
      c.args = args;
      const auto over = child::exec_size_fault(c);
      ASSERT_TRUE(over.has_value());
      ASSERT_EQ(over->kind, ExecSizeFaultKind::TotalTooLarge);
      const std::size_t rest_len = over->total_len - (7 << 20);

      // What the check itself takes, as it says.
      args = padding(over->limit_len - rest_len);
      c.args = args;
      ASSERT_FALSE(child::exec_size_fault(c).has_value());
      int num_killed = 0;
      for (int i = 0; i < kTries; ++i) {
        const auto ran = child::run(c);
        ASSERT_TRUE(ran.has_value()) << std::strerror(ran.error().errnum);
        if (ran->status != 0) ++num_killed;
      }
      EXPECT_EQ(num_killed, 0) << "of " << kTries;

      args = padding(over->limit_len - rest_len + 1);
      c.args = args;
      const auto fault = child::exec_size_fault(c);
      ASSERT_TRUE(fault.has_value());
      EXPECT_EQ(fault->kind, ExecSizeFaultKind::TotalTooLarge);
      EXPECT_EQ(fault->limit_len, k.limit_len);
      if (k.stack_len >= 148 * kKiB) {
        std::vector<std::string> argv = {std::string(c.program)};
        argv.insert(argv.end(), args.begin(), args.end());
        EXPECT_EQ(kernel_exec_errnum(std::string(c.program), argv, {}), E2BIG);
      }
    });
  }
}

// One string past 131072 bytes with its NUL is refused, an argument by its
// position and a variable by its name, counted on the environment the child
// gets: a variable scrubbed or replaced by the command's own is not counted.
// The kernel, given what the child would get, agrees on each; the run
// refuses what the check refuses and starts the rest.
TEST_F(ChildRun, ExecSizeFaultFindsEachStringTooLong) {
  struct Case {
    const char* why;
    std::string program = "/bin/true";
    std::vector<std::string> args{};
    std::optional<std::pair<std::string, std::string>> host{};  // this process's only variable for the case
    std::optional<std::pair<std::string, std::string>> own{};   // in the command's env
    std::optional<ExecSizeFaultKind> kind{};
    std::size_t argument = 0;
    std::string name{};
    bool inherited = false;
    int errnum = 0;  // the kernel's answer; 0: it takes the command
  };
  const std::string max_value(131072 - 8, 'v');  // "ZT_BIG=" and the NUL make 131072
  const Case cases[] = {
      {.why = "an argument at the limit", .args = {std::string(131071, 'a')}},
      {.why = "an argument one byte past",
       .args = {"x", std::string(131072, 'a')},
       .kind = ExecSizeFaultKind::ArgumentTooLong,
       .argument = 2,
       .errnum = E2BIG},
      {.why = "the program is argument 0",
       .program = "/" + std::string(131071, 'a'),
       .kind = ExecSizeFaultKind::ArgumentTooLong,
       .errnum = ENAMETOOLONG},
      {.why = "an inherited variable at the limit", .host = {{"ZT_BIG", max_value}}},
      {.why = "an inherited variable one byte past",
       .host = {{"ZT_BIG", max_value + "v"}},
       .kind = ExecSizeFaultKind::VariableTooLong,
       .name = "ZT_BIG",
       .inherited = true,
       .errnum = E2BIG},
      {.why = "a scrubbed variable is not counted", .host = {{"ZANTU_BIG", max_value + "vv"}}},
      {.why = "a variable the command replaces is not counted",
       .host = {{"ZT_BIG", max_value + "v"}},
       .own = {{"ZT_BIG", "short"}}},
      {.why = "the command's own variable one byte past",
       .own = {{"ZT_BIG", max_value + "v"}},
       .kind = ExecSizeFaultKind::VariableTooLong,
       .name = "ZT_BIG",
       .errnum = E2BIG},
  };
  testing::ScopedStackLimit stack(8 << 20);
  ASSERT_TRUE(stack.ok());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.why);
    std::vector<std::string> host_env, child_env;
    if (k.host) host_env.push_back(k.host->first + "=" + k.host->second);
    if (k.host && !k.host->first.starts_with("ZANTU_") && !(k.own && k.own->first == k.host->first)) {
      child_env = host_env;
    }
    if (k.own) child_env.push_back(k.own->first + "=" + k.own->second);
    const ScopedEnviron host(host_env);
    std::vector<ChildEnvVar> env;
    if (k.own) env.push_back({k.own->first, bytes(k.own->second)});
    ChildCommand c;
    c.program = k.program;
    c.args = k.args;
    c.env = env;
    const auto fault = child::exec_size_fault(c);
    ASSERT_EQ(fault.has_value(), k.kind.has_value());
    if (fault) {
      EXPECT_EQ(fault->kind, *k.kind);
      EXPECT_EQ(fault->argument, k.argument);
      EXPECT_EQ(fault->name, k.name);
      EXPECT_EQ(fault->inherited, k.inherited);
    }
    std::vector<std::string> argv = {k.program};
    argv.insert(argv.end(), k.args.begin(), k.args.end());
    const int errnum = kernel_exec_errnum(k.program, argv, child_env);
    EXPECT_EQ(errnum, k.errnum) << std::strerror(errnum);
    const auto ran = child::run(c);
    if (!fault) {
      ASSERT_TRUE(ran.has_value()) << std::strerror(ran.error().errnum);
      EXPECT_EQ(ran->status, 0);
    } else {
      ASSERT_FALSE(ran.has_value());
      EXPECT_EQ(ran.error().kind, ChildFailureKind::TooLargeToStart);
      EXPECT_EQ(ran.error().size_fault, fault);
    }
  }
}

// The host's own SIGCHLD setting, installed for a scope and undone after.
enum class HostSigchld : std::uint8_t { Ignored, NoChildWait, Reaper, RestartingReaper };

std::atomic<int> g_host_reaped{0};

// What a host that reaps its own children does: every child that has ended.
extern "C" void reap_every_child(int) {
  const int saved = errno;
  while (::waitpid(-1, nullptr, WNOHANG) > 0) g_host_reaped.fetch_add(1, std::memory_order_relaxed);
  errno = saved;
}

class SigchldHost {
 public:
  explicit SigchldHost(HostSigchld kind) {
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    switch (kind) {
      case HostSigchld::Ignored: sa.sa_handler = SIG_IGN; break;
      case HostSigchld::NoChildWait:
        sa.sa_handler = SIG_DFL;
        sa.sa_flags = SA_NOCLDWAIT;
        break;
      case HostSigchld::Reaper: sa.sa_handler = reap_every_child; break;
      case HostSigchld::RestartingReaper:
        sa.sa_handler = reap_every_child;
        sa.sa_flags = SA_RESTART;
        break;
    }
    g_host_reaped = 0;
    ok_ = ::sigaction(SIGCHLD, &sa, &old_) == 0;
  }
  SigchldHost(const SigchldHost&) = delete;
  SigchldHost& operator=(const SigchldHost&) = delete;
  ~SigchldHost() { ::sigaction(SIGCHLD, &old_, nullptr); }
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  struct sigaction old_ {};
  bool ok_ = false;
};

std::string host_name(HostSigchld kind) {
  switch (kind) {
    case HostSigchld::Ignored: return "SIGCHLD ignored";
    case HostSigchld::NoChildWait: return "SA_NOCLDWAIT";
    case HostSigchld::Reaper: return "reaping handler";
    case HostSigchld::RestartingReaper: return "reaping handler with SA_RESTART";
  }
  return "?";
}

// Whatever the host does with SIGCHLD, the run returns the child's own status
// and output, a child past its limit is killed and reported, and the child is
// reaped by the call alone: the host's reaper never sees it.
TEST_F(ChildRun, HostSigchldSettingsNeverTakeTheChild) {
  const std::string pidfile = file("child");
  struct Case {
    std::string script;
    bool inherit_stdio = false;
    std::optional<std::chrono::nanoseconds> limit;
    std::optional<std::int32_t> status;
    std::string out, err;
    bool timed_out = false;
    std::string why;
  };
  const Case cases[] = {
      {"echo out; echo err >&2; exit 3", false, {}, 3, "out\n", "err\n", false, "exits"},
      {"echo out; sleep 0.2; echo more; exit 0", false, {120s}, 0, "out\nmore\n", "", false,
       "exits under a limit"},
      {"echo partial; kill -KILL $$", false, {}, std::nullopt, "partial\n", "", false, "killed by a signal"},
      {"exit 4", true, {}, 4, "", "", false, "shares the caller's stdio"},
      {"exec sleep 60", false, {300ms}, std::nullopt, "", "", true, "outlives its limit"},
  };
  for (const HostSigchld kind :
       {HostSigchld::Ignored, HostSigchld::NoChildWait, HostSigchld::Reaper, HostSigchld::RestartingReaper}) {
    for (const Case& k : cases) {
      const std::string why = host_name(kind) + ", " + k.why;
      std::error_code ec;
      fs::remove(pidfile, ec);
      ChildCommand c = shell("echo $$ > '" + pidfile + "'; " + k.script);
      c.inherit_stdio = k.inherit_stdio;
      c.limit = k.limit;
      std::expected<ChildOutput, ChildFailure> got = std::unexpected(ChildFailure{ChildFailureKind::WaitFailed});
      const auto start = steady_clock::now();
      {
        SigchldHost host(kind);
        ASSERT_TRUE(host.ok()) << why;
        got = child::run(c);
      }
      EXPECT_LT(steady_clock::now() - start, 20s) << why;
      if (k.timed_out) {
        ASSERT_FALSE(got.has_value()) << why;
        EXPECT_EQ(got.error().kind, ChildFailureKind::TimedOut) << why;
      } else if (!got.has_value()) {
        ADD_FAILURE() << why << ": failure " << static_cast<int>(got.error().kind) << ", "
                      << std::strerror(got.error().errnum);
      } else {
        EXPECT_EQ(got->status, k.status) << why;
        EXPECT_EQ(got->stdout_bytes.view(), k.out) << why;
        EXPECT_EQ(got->stderr_bytes.view(), k.err) << why;
      }
      EXPECT_EQ(g_host_reaped.load(), 0) << why << ": the host's reaper took the child";
      EXPECT_FALSE(has_children()) << why;
      const pid_t pid = read_pid(pidfile);
      ASSERT_GT(pid, 0) << why;
      EXPECT_FALSE(alive(pid)) << why << ": left running or unreaped";
    }
  }
}

// The host's reaper still gets its own children: the runner takes nothing
// that is not its own.
TEST_F(ChildRun, HostReaperStillReapsItsOwnChildren) {
  SigchldHost host(HostSigchld::Reaper);
  ASSERT_TRUE(host.ok());
  const pid_t own = ::fork();
  ASSERT_GE(own, 0);
  if (own == 0) ::_exit(0);
  auto got = child::run(shell("exit 0"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 0);
  for (int i = 0; i < 500 && g_host_reaped.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(g_host_reaped.load(), 1);
}

// ---- Who ends the program

constexpr uid_t kNobody = 65534;

// A copy of `program` in `dir` that runs set-user-ID as nobody, so that its
// exec changes the credentials and the kernel clears the program's
// parent-death signal. Empty, with the reason in `why`, where no such
// program can be made here.
std::string setuid_copy(const fs::path& dir, const std::string& program, std::string& why) {
  if (::geteuid() != 0) {
    why = "only root can give a program another owner";
    return {};
  }
  if (::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1) {
    why = "no_new_privs is set, so exec ignores the set-user-ID bit";
    return {};
  }
  struct statvfs fs_info {};
  if (::statvfs(dir.c_str(), &fs_info) == 0 && (fs_info.f_flag & ST_NOSUID) != 0) {
    why = dir.string() + " is on a nosuid filesystem";
    return {};
  }
  const fs::path copy = dir / ("setuid-" + fs::path(program).filename().string());
  std::error_code ec;
  fs::copy_file(program, copy, ec);
  if (ec || ::chown(copy.c_str(), kNobody, kNobody) != 0 || ::chmod(copy.c_str(), 04755) != 0) {
    why = "could not make a set-user-ID copy of " + program;
    return {};
  }
  return copy.string();
}

// Waits until `pid` runs with the effective uid `uid`: its set-user-ID exec
// is done.
bool runs_as(pid_t pid, uid_t uid, std::chrono::milliseconds within) {
  const auto until = steady_clock::now() + within;
  for (;;) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::string key;
      long real = -1, effective = -1;
      if (fields >> key >> real >> effective && key == "Uid:" && effective == static_cast<long>(uid)) return true;
    }
    if (steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// Whether this process may take process descriptors (no seccomp filter
// refuses pidfd_open): only then can a caller end a program whose helper died.
bool can_take_pidfds() {
  const long fd = ::syscall(SYS_pidfd_open, ::getpid(), 0);
  if (fd < 0) return false;
  ::close(static_cast<int>(fd));
  return true;
}

// A set-user-ID program keeps running after its parent's death unless
// someone kills it: the helper does when the caller dies, the caller does
// when the helper dies first.
TEST_F(ChildRun, ASetuidProgramEndsWithItsCallerAndWithItsHelper) {
  std::string why;
  const std::string sleeper = setuid_copy(dir_.path(), "/bin/sleep", why);
  if (sleeper.empty()) GTEST_SKIP() << why;

  {
    SCOPED_TRACE("the caller killed");
    const std::string pidfile = file("pids-caller");
    forked::Child host = forked::start([&] {
      ChildCommand c = shell(record_pids(pidfile, "exec '" + sleeper + "' 30"));
      (void)child::run(c);
      return std::string("the run ended by itself");
    });
    ASSERT_GT(host.pid, 0);
    const auto [program, supervisor] = wait_for_pids(pidfile);
    ASSERT_GT(program, 0);
    EXPECT_TRUE(runs_as(program, kNobody, 10s)) << "the set-user-ID exec did not happen";
    ::kill(host.pid, SIGKILL);
    EXPECT_EQ(forked::join(host), " [signal 9]");
    EXPECT_TRUE(all_dead_within({supervisor, program}, 1s));
    for (const pid_t p : {program, supervisor}) {
      if (!dead(p)) ::kill(p, SIGKILL);
    }
  }

  {
    SCOPED_TRACE("the helper killed");
    const std::string pidfile = file("pids-helper");
    std::thread killer([&] {
      const auto [program, supervisor] = wait_for_pids(pidfile);
      if (program > 0 && runs_as(program, kNobody, 10s)) ::kill(supervisor, SIGKILL);
    });
    ChildCommand c = shell(record_pids(pidfile, "exec '" + sleeper + "' 30"));
    auto got = child::run(c);
    killer.join();
    const auto [program, supervisor] = wait_for_pids(pidfile);
    ASSERT_GT(program, 0);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, ChildFailureKind::SupervisorEnded);
    if (can_take_pidfds()) {
      EXPECT_TRUE(got.error().program_ended);
      EXPECT_TRUE(all_dead_within({program}, 1s));
    } else {
      // Without a descriptor of the program the caller cannot end it, and
      // says so.
      EXPECT_FALSE(got.error().program_ended);
    }
    EXPECT_FALSE(has_children());
    if (!dead(program)) ::kill(program, SIGKILL);
  }
}

// A stop counts as the caller's only when the kernel vouches for its sender:
// another process can queue a SIGTERM that names the caller's pid, but only
// with a code that kill(2) never gives.
TEST_F(ChildRun, AForgedStopIsAStopFromOutside) {
  const std::string pidfile = file("pids");
  const pid_t caller = ::getpid();
  forked::Child forger = forked::start([&] {
    const auto [program, supervisor] = wait_for_pids(pidfile);
    if (supervisor <= 0) return std::string("no supervisor");
    siginfo_t info{};
    info.si_signo = SIGTERM;
    info.si_code = SI_QUEUE;
    info.si_pid = caller;
    info.si_uid = ::getuid();
    if (::syscall(SYS_rt_sigqueueinfo, supervisor, SIGTERM, &info) != 0) return std::string(std::strerror(errno));
    return std::string("queued");
  });
  ASSERT_GT(forger.pid, 0);
  auto got = child::run(shell(record_pids(pidfile, "exec sleep 30")));
  EXPECT_EQ(forked::join(forger), "queued");
  ASSERT_FALSE(got.has_value()) << "status " << (got->status ? std::to_string(*got->status) : "none");
  EXPECT_EQ(got.error().kind, ChildFailureKind::SupervisorEnded);
  EXPECT_TRUE(got.error().program_ended);
  const auto [program, supervisor] = wait_for_pids(pidfile);
  EXPECT_TRUE(all_dead_within({program, supervisor}, 1s));
  if (!dead(program)) ::kill(program, SIGKILL);
}

// The first child of `pid`'s main thread, or -1.
pid_t first_child_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t child = -1;
  in >> child;
  return child;
}

// A copy of /bin/true under a write lease, so that an exec of it, which must
// open the file, waits until the lease is let go. The lease's break notice
// is SIGIO, whose default action ends a process: ignored for the object's
// life. `why` says why no lease could be had.
class LeasedTrue {
 public:
  explicit LeasedTrue(const fs::path& dir) : path_(dir / "true") {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGIO, &ignore, &old_io_);
    std::error_code ec;
    fs::copy_file("/bin/true", path_, ec);
    if (ec) {
      why_ = ec.message();
      return;
    }
    fd_.reset(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd_.valid() || ::fcntl(fd_.get(), F_SETLEASE, F_WRLCK) != 0) {
      why_ = "no write lease on " + path_.native() + ": " + std::strerror(errno);
    }
  }
  LeasedTrue(const LeasedTrue&) = delete;
  LeasedTrue& operator=(const LeasedTrue&) = delete;
  ~LeasedTrue() {
    release();
    ::sigaction(SIGIO, &old_io_, nullptr);
  }

  [[nodiscard]] bool held() const { return why_.empty(); }
  [[nodiscard]] const std::string& why() const { return why_; }
  [[nodiscard]] const fs::path& path() const { return path_; }
  // F_WRLCK until an exec opens the file and the lease is being broken;
  // F_UNLCK once it is let go.
  [[nodiscard]] int lease() const { return ::fcntl(fd_.get(), F_GETLEASE); }
  // Waits, at most 10 s, until an exec has begun.
  void wait_for_exec() const {
    for (int i = 0; i < 1000 && lease() == F_WRLCK; ++i) std::this_thread::sleep_for(10ms);
  }
  void release() const {
    if (fd_.valid()) ::fcntl(fd_.get(), F_SETLEASE, F_UNLCK);
  }

 private:
  fs::path path_;
  UniqueFd fd_;
  std::string why_;
  struct sigaction old_io_ {};
};

// A stop from outside that comes while the program's exec is still under way
// ends the run, though the program then exits at once. The exec is held up
// by a lease on the program's file, which the exec must open; the supervisor
// is held stopped from the moment the exec completes until the program has
// exited, so that it finds both the stop and the program's end waiting.
TEST_F(ChildRun, AStopBeforeTheExecCompletesIsActedOn) {
  const LeasedTrue slow(dir_.path());
  if (!slow.held()) GTEST_SKIP() << slow.why();
  std::string stopper_said = "the exec never started";
  std::thread stopper([&] {
    slow.wait_for_exec();
    const pid_t supervisor = first_child_of(::getpid());
    const pid_t program = supervisor > 0 ? first_child_of(supervisor) : -1;
    if (slow.lease() != F_WRLCK && program > 0) {
      forked::Child other = forked::start([supervisor] {
        if (::kill(supervisor, SIGTERM) != 0) return std::string(std::strerror(errno));
        // The supervisor may take the stop at once, and the run end and reap
        // it, before it can be held stopped.
        if (::kill(supervisor, SIGSTOP) != 0 && errno != ESRCH) return std::string(std::strerror(errno));
        return std::string("stopped");
      });
      stopper_said = forked::join(other);
    }
    slow.release();
    for (int i = 0; i < 1000 && program > 0 && !dead(program); ++i) std::this_thread::sleep_for(10ms);
    if (supervisor > 0) ::kill(supervisor, SIGCONT);
  });
  ChildCommand c;
  c.program = slow.path().native();
  auto got = child::run(c);
  stopper.join();
  EXPECT_EQ(stopper_said, "stopped");
  ASSERT_FALSE(got.has_value()) << "status " << (got->status ? std::to_string(*got->status) : "none");
  EXPECT_EQ(got.error().kind, ChildFailureKind::SupervisorEnded);
  EXPECT_FALSE(has_children());
}

// Daemons and services run with stdin, stdout or stderr closed, and then
// every descriptor the run opens could take one of those numbers.
struct ClosedStdio {
  std::vector<int> fds;
  std::string why;
};
const ClosedStdio kClosedStdio[] = {
    {{STDIN_FILENO}, "stdin closed"},
    {{STDOUT_FILENO}, "stdout closed"},
    {{STDERR_FILENO}, "stderr closed"},
    {{STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}, "all three closed"},
};

// What a run of `c` gave, as one line to compare.
std::string outcome(const std::expected<ChildOutput, ChildFailure>& got) {
  if (!got) return "failure " + std::to_string(static_cast<int>(got.error().kind)) + " errno " +
                   std::to_string(got.error().errnum);
  return "status " + (got->status ? std::to_string(*got->status) : std::string("none")) + " out [" +
         std::string(got->stdout_bytes.view()) + "] err [" + std::string(got->stderr_bytes.view()) + "]";
}

constexpr std::string_view kExactRun = "status 3 out [out] err [err]";

TEST_F(ChildRun, AHostWithAStandardDescriptorClosedRunsExactly) {
  for (const ClosedStdio& k : kClosedStdio) {
    forked::Child host = forked::start([&] {
      for (const int fd : k.fds) ::close(fd);
      for (int i = 0; i < 30; ++i) {
        const std::string got = outcome(child::run(shell("read x; printf out; printf err >&2; exit 3")));
        if (got != kExactRun) return "run " + std::to_string(i) + ": " + got;
      }
      return std::string("exact");
    });
    ASSERT_GT(host.pid, 0);
    EXPECT_EQ(forked::join(host), "exact") << k.why;
  }
}

// A host close to its descriptor limit runs as long as the run's pipes fit:
// the process descriptors are extras, and the program's stdin needs no slot
// of its own.
TEST_F(ChildRun, AHostNearItsDescriptorLimitStillRuns) {
  for (const int num_free : {4, 5, 6}) {
    forked::Child host = forked::start([&] {
      // Fill every hole below the highest descriptor, then leave exactly
      // `num_free` numbers free below the limit.
      std::vector<int> fillers;
      // Probed, not listed: one seccomp variant of this suite cannot read directories.
      int highest = 0;
      for (int fd = 0; fd < 4096; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0) highest = fd;
      }
      for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0 && fd < highest;) fillers.push_back(fd);
      for (int fd = 0; fd <= highest + 1; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0 && fd <= highest) return "descriptor " + std::to_string(fd) + " still free";
      }
      const rlimit lim{static_cast<rlim_t>(highest + 2 + num_free), static_cast<rlim_t>(highest + 2 + num_free)};
      if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return std::string("setrlimit: ") + std::strerror(errno);
      for (int i = 0; i < 10; ++i) {
        const std::string got = outcome(child::run(shell("printf out; printf err >&2; exit 3")));
        if (got != kExactRun) return "run " + std::to_string(i) + ": " + got;
      }
      // Not one descriptor of the runs is left behind.
      const int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      return next == highest + 2 ? std::string("exact") : "next descriptor " + std::to_string(next);
    });
    ASSERT_GT(host.pid, 0);
    EXPECT_EQ(forked::join(host), "exact") << num_free << " descriptors free";
  }
}

// The parent of `pid`, or -1.
pid_t parent_of(pid_t pid) {
  const std::string ppid = testing::status_field(pid, "PPid");
  return ppid.empty() ? -1 : static_cast<pid_t>(std::stol(ppid));
}

// The moment the program waits, before its exec, for the caller to take a
// descriptor of it: the caller is held in that very call and killed there.
// Neither the helper, which shares the caller's memory, nor the program may
// outlive it, whichever standard descriptors the caller had closed.
TEST_F(ChildRun, AHostKilledWhileTheProgramWaitsBeforeItsExecLeavesNothing) {
  if (!can_take_pidfds()) GTEST_SKIP() << "no pidfd_open: the program does not wait for its caller";
  std::vector<ClosedStdio> cases = {{{}, "all open"}};
  cases.insert(cases.end(), std::begin(kClosedStdio), std::end(kClosedStdio));
  for (const ClosedStdio& k : cases) {
    SCOPED_TRACE(k.why);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    UniqueFd ours(sv[0]), theirs(sv[1]);
    forked::Child host = forked::start([&] {
      ours.reset();
      const int listener = held::hold_pidfd_open_of_others(::getpid());
      if (listener < 0) return std::string("no held-call filter: ") + std::strerror(-listener);
      const bool sent = held::send_fd(theirs.get(), listener);
      ::close(listener);
      theirs.reset();
      if (!sent) return std::string("could not pass the listener");
      for (const int fd : k.fds) ::close(fd);
      (void)child::run(shell("exec sleep 30"));
      return std::string("the run was not held");
    });
    ASSERT_GT(host.pid, 0);
    theirs.reset();
    const UniqueFd listener(held::receive_fd(ours.get()));
    if (!listener.valid()) {
      ::kill(host.pid, SIGKILL);
      const std::string said = forked::join(host);
      if (said.starts_with("no held-call filter")) GTEST_SKIP() << said;
      FAIL() << said;
    }
    const auto call = held::next_held_call(listener.get(), 10s);
    const pid_t program = call ? call->asked_pid : -1;
    const pid_t supervisor = program > 0 ? parent_of(program) : -1;
    ::kill(host.pid, SIGKILL);
    EXPECT_TRUE(all_dead_within({host.pid}, 10s));
    EXPECT_GT(supervisor, 0) << "the program was never seen waiting";
    EXPECT_TRUE(all_dead_within({supervisor, program}, 1s));
    // Both hold the host's end of its report until they are gone.
    for (const pid_t p : {program, supervisor}) {
      if (p > 0 && !dead(p)) ::kill(p, SIGKILL);
    }
    EXPECT_EQ(forked::join(host), " [signal 9]");
  }
}

// A caller killed while its program's exec is held up (here by a lease on
// the program's file, which the exec must open) leaves nothing: the helper
// does not wait the exec out, and kills the program in the middle of it.
TEST_F(ChildRun, ACallerKilledWhileItsProgramsExecIsHeldLeavesNothing) {
  const LeasedTrue slow(dir_.path());
  if (!slow.held()) GTEST_SKIP() << slow.why();
  forked::Child host = forked::start([&] {
    ChildCommand c;
    c.program = slow.path().native();
    (void)child::run(c);
    return std::string("the run ended by itself");
  });
  ASSERT_GT(host.pid, 0);
  slow.wait_for_exec();
  const pid_t supervisor = first_child_of(host.pid);
  const pid_t program = supervisor > 0 ? first_child_of(supervisor) : -1;
  ::kill(host.pid, SIGKILL);
  EXPECT_TRUE(all_dead_within({host.pid}, 10s));
  EXPECT_GT(program, 0) << "the exec was never seen waiting";
  EXPECT_TRUE(all_dead_within({supervisor, program}, 1s));
  slow.release();
  for (const pid_t p : {program, supervisor}) {
    if (p > 0 && !dead(p)) ::kill(p, SIGKILL);
  }
  EXPECT_EQ(forked::join(host), " [signal 9]");
}

// The limit holds while the exec is held up too: a tool whose exec never
// completes is killed at the limit like one that never ends.
TEST_F(ChildRun, AnExecHeldPastTheLimitTimesOut) {
  const LeasedTrue slow(dir_.path());
  if (!slow.held()) GTEST_SKIP() << slow.why();
  // Let go after a while in any case, so a run that waits the exec out
  // fails the test instead of hanging it.
  std::thread releaser([&] {
    for (int i = 0; i < 500 && slow.lease() != F_UNLCK; ++i) std::this_thread::sleep_for(10ms);
    slow.release();
  });
  ChildCommand c;
  c.program = slow.path().native();
  c.limit = 300ms;
  const auto start = steady_clock::now();
  auto got = child::run(c);
  const auto took = steady_clock::now() - start;
  slow.release();
  releaser.join();
  ASSERT_FALSE(got.has_value()) << "status " << (got->status ? std::to_string(*got->status) : "none");
  EXPECT_EQ(got.error().kind, ChildFailureKind::TimedOut);
  EXPECT_LT(took, 3s);
  EXPECT_FALSE(has_children());
}

// Fills 256 KiB of its own frame with a pattern, runs `meanwhile`, and counts
// the bytes of the pattern that changed. Never inlined, so that its frame
// lies where the frames of a call made just before from the same caller lay.
[[gnu::noinline]] std::size_t bytes_changed_in_frame_while(const std::function<void()>& meanwhile) {
  constexpr unsigned char kPattern = 0xA5;
  std::array<unsigned char, 256 * 1024> area;
  std::memset(area.data(), kPattern, area.size());
  __asm__ volatile("" : : "r"(area.data()) : "memory");
  meanwhile();
  __asm__ volatile("" : : "r"(area.data()) : "memory");
  return static_cast<std::size_t>(std::ranges::count_if(area, [](unsigned char b) { return b != kPattern; }));
}

// Waits, at most 10 s, until `pid` has died.
bool wait_dead(pid_t pid) {
  for (int i = 0; i < 1000 && !dead(pid); ++i) std::this_thread::sleep_for(10ms);
  return dead(pid);
}

// An exec asleep on a hung mount cannot be ended: the run returns at its
// limit plus the grace, saying so, and keeps what the program and the
// kernel may still touch. When the mount answers and the program dies, the
// kernel's write at its end lands in that kept memory, not in the caller's
// frame; and the next run frees it.
TEST_F(ChildRun, AnExecAsleepOnAHungMountFailsSayingSoAndWritesNothingIntoTheCaller) {
  testing::HeldMount mount(dir_.path() / "mnt", {"true"});
  if (!mount.ready()) GTEST_SKIP() << mount.why();
  const std::size_t kept_before = child::num_kept_runs();
  ChildCommand c;
  const std::string program = mount.path("true");
  c.program = program;
  c.limit = 300ms;
  const auto start = steady_clock::now();
  auto got = child::run(c);
  const auto took = steady_clock::now() - start;
  const pid_t held = mount.next_held(1s);

  ASSERT_FALSE(got.has_value()) << "status " << (got->status ? std::to_string(*got->status) : "none");
  EXPECT_EQ(got.error().kind, ChildFailureKind::TimedOut);
  EXPECT_FALSE(got.error().program_ended);
  EXPECT_LT(took, 300ms + 2s + 1s);
  ASSERT_GT(held, 0) << "the exec was never held";
  EXPECT_TRUE(alive(held));
  EXPECT_EQ(child::num_kept_runs(), kept_before + 1);
  EXPECT_FALSE(has_children_besides(mount.server_pid()));

  const std::size_t changed = bytes_changed_in_frame_while([&] {
    mount.release();
    (void)wait_dead(held);
  });
  EXPECT_TRUE(dead(held));
  EXPECT_EQ(changed, 0u);
  ChildCommand next;
  next.program = "/bin/true";
  ASSERT_TRUE(child::run(next).has_value());
  EXPECT_EQ(child::num_kept_runs(), kept_before);
}

// A helper killed from outside while the program's exec sleeps on a hung
// mount ends a run without a limit at once, saying that the program could
// not be ended, rather than waiting for the mount.
TEST_F(ChildRun, AHelperKilledWhileTheExecSleepsOnAHungMountEndsTheRunSayingSo) {
  testing::HeldMount mount(dir_.path() / "mnt", {"true"});
  if (!mount.ready()) GTEST_SKIP() << mount.why();
  std::atomic<bool> released{false}, returned{false};
  std::thread other([&] {
    const pid_t held = mount.next_held(10s);
    // Never kill(-1): only a parent actually read.
    if (const pid_t helper = held > 0 ? parent_of(held) : -1; helper > 1) ::kill(helper, SIGKILL);
    // Let go after a while in any case, so that a run that waits for the
    // mount fails the test instead of hanging it.
    for (int i = 0; i < 600 && !returned; ++i) std::this_thread::sleep_for(10ms);
    released = true;
    mount.release();
  });
  ChildCommand c;
  const std::string program = mount.path("true");
  c.program = program;
  auto got = child::run(c);
  const bool returned_while_held = !released;
  returned = true;
  mount.release();
  other.join();
  ASSERT_FALSE(got.has_value()) << "status " << (got->status ? std::to_string(*got->status) : "none");
  EXPECT_EQ(got.error().kind, ChildFailureKind::SupervisorEnded);
  EXPECT_FALSE(got.error().program_ended);
  EXPECT_TRUE(returned_while_held);
  EXPECT_FALSE(has_children_besides(mount.server_pid()));
}

// A helper stopped by another thread cannot end the program when the limit
// passes during a held exec: the run kills both itself, and returns only
// once the program is gone, even one that takes a while to die. Here a
// tracer holds the killed program at its exit for half a second, which
// tells a run that waits for it from one that does not, every time.
TEST_F(ChildRun, AHelperStoppedWhileTheExecIsHeldLeavesNoProcessOfTheRunAtTheLimit) {
  const LeasedTrue slow(dir_.path());
  if (!slow.held()) GTEST_SKIP() << slow.why();
  std::atomic<pid_t> supervisor{-1}, program{-1};
  std::string said = "the exec never started";
  std::thread other([&] {
    slow.wait_for_exec();
    supervisor = first_child_of(::getpid());
    program = supervisor > 0 ? first_child_of(supervisor) : -1;
    if (slow.lease() == F_WRLCK || program <= 0) return;
    if (::ptrace(PTRACE_SEIZE, program.load(), nullptr, PTRACE_O_TRACEEXIT) != 0) {
      said = std::string("no trace: ") + std::strerror(errno);
      return;
    }
    ::kill(supervisor, SIGSTOP);
    said = "the program was never killed";
    int status = 0;
    for (int i = 0; i < 1000; ++i) {
      if (::waitpid(program, &status, __WALL | WNOHANG) == program) break;
      std::this_thread::sleep_for(10ms);
    }
    if (WIFSTOPPED(status) && (status >> 16) == PTRACE_EVENT_EXIT) {
      said = "held at its exit";
      std::this_thread::sleep_for(500ms);
    }
    ::ptrace(PTRACE_DETACH, program.load(), nullptr, 0);
  });
  ChildCommand c;
  c.program = slow.path().native();
  c.limit = 300ms;
  auto got = child::run(c);
  const bool program_dead = dead(program);
  const bool supervisor_dead = dead(supervisor);
  slow.release();
  other.join();
  EXPECT_EQ(said, "held at its exit");
  ASSERT_FALSE(got.has_value()) << "status " << (got->status ? std::to_string(*got->status) : "none");
  EXPECT_EQ(got.error().kind, ChildFailureKind::TimedOut);
  EXPECT_TRUE(got.error().program_ended);
  EXPECT_TRUE(program_dead);
  EXPECT_TRUE(supervisor_dead);
  EXPECT_FALSE(has_children());
}

// Without /dev/null (a tmpfs over /dev) the program cannot start, and the
// failure tells that from a program that is missing.
TEST_F(ChildRun, AMissingNullDeviceIsToldFromAMissingProgram) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can mount over /dev";
  forked::Child host = forked::start([] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", "/dev", "tmpfs", 0, nullptr) != 0) {
      return std::string("skip: no tmpfs over /dev: ") + std::strerror(errno);
    }
    ChildCommand c;
    c.program = "/bin/true";
    const auto got = child::run(c);
    if (got) return std::string("ran");
    return std::string(got.error().kind == ChildFailureKind::CouldNotStart ? "could not start" : "other") + ", " +
           std::strerror(got.error().errnum) + ", " + (got.error().null_device ? "/dev/null" : "the program");
  });
  ASSERT_GT(host.pid, 0);
  const std::string said = forked::join(host);
  if (said.starts_with("skip: ")) GTEST_SKIP() << said;
  EXPECT_EQ(said, "could not start, No such file or directory, /dev/null");
}

// Releases `mount` once `returned` is set, or after 20 s in any case, so
// that a run that waits for the mount fails its test instead of hanging it;
// `released` then tells which came first.
class MountReleaser {
 public:
  explicit MountReleaser(testing::HeldMount& mount)
      : thread_([this, &mount] {
          for (int i = 0; i < 2000 && !returned_; ++i) std::this_thread::sleep_for(10ms);
          released_ = !returned_;
          mount.release();
        }) {}
  MountReleaser(const MountReleaser&) = delete;
  MountReleaser& operator=(const MountReleaser&) = delete;
  ~MountReleaser() { returned(); }
  // The run returned; true when that was before the mount was let go.
  bool returned() {
    returned_ = true;
    if (thread_.joinable()) thread_.join();
    return !released_;
  }

 private:
  std::atomic<bool> returned_{false};
  std::atomic<bool> released_{false};
  std::thread thread_;
};

// A host that keeps a file open, not close-on-exec, on a mount that never
// answers a flush: every process that drops a copy of that descriptor sleeps
// in its close where no signal reaches it. A run with a limit returns within
// the limit and one grace all the same, whether its program exists or not,
// saying that the program may still be running; and it keeps none of the
// caller's memory, as nothing of the run sleeps while it shares that.
TEST_F(ChildRun, AHostFileWhoseFlushHangsHoldsNoRunPastItsLimitAndTheGrace) {
  testing::HeldMount mount(dir_.path() / "mnt", {"open:flush"});
  if (!mount.ready()) GTEST_SKIP() << mount.why();
  const UniqueFd held_open(::open(mount.path("open").c_str(), O_RDONLY));  // inherited: no O_CLOEXEC
  ASSERT_TRUE(held_open.valid()) << std::strerror(errno);
  // Our own close of it would wait for the flush too: the mount is let go first.
  const MountReleaser releaser(mount);
  struct Case {
    std::string program;
    ChildFailureKind kind;
    int errnum;
  };
  const Case cases[] = {
      {"/nonexistent/tool", ChildFailureKind::CouldNotStart, ENOENT},
      {"/bin/true", ChildFailureKind::TimedOut, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.program);
    const std::size_t kept_before = child::num_kept_runs();
    ChildCommand c;
    c.program = k.program;
    c.limit = 1s;
    const auto start = steady_clock::now();
    auto got = child::run(c);
    const auto took = steady_clock::now() - start;
    const pid_t held = mount.next_held(1s);
    ASSERT_FALSE(got.has_value()) << "status " << (got->status ? std::to_string(*got->status) : "none");
    EXPECT_EQ(got.error().kind, k.kind);
    EXPECT_EQ(got.error().errnum, k.errnum);
    EXPECT_FALSE(got.error().program_ended);
    EXPECT_LT(took, 1s + 2s + 1s);
    ASSERT_GT(held, 0) << "no close was held";
    EXPECT_TRUE(alive(held));
    EXPECT_EQ(child::num_kept_runs(), kept_before);
    EXPECT_FALSE(has_children_besides(mount.server_pid()));
  }
}

// A helper stopped by another process once its program's exec has failed
// (here held on the mount, then answered with EIO) cannot reap it: the run
// ends it at the limit as any other, rather than waiting for the helper to
// be continued.
TEST_F(ChildRun, AHelperStoppedAfterAFailedExecHoldsNoRunPastItsLimitAndTheGrace) {
  testing::HeldMount mount(dir_.path() / "mnt", {"true"});
  if (!mount.ready()) GTEST_SKIP() << mount.why();
  std::atomic<pid_t> helper{-1};
  std::atomic<bool> returned{false}, continued{false};
  std::thread other([&] {
    const pid_t held = mount.next_held(10s);
    helper = held > 0 ? parent_of(held) : -1;
    // Never kill(-1): only a parent actually read.
    if (helper > 1) ::kill(helper, SIGSTOP);
    mount.release();
    for (int i = 0; i < 2000 && !returned; ++i) std::this_thread::sleep_for(10ms);
    continued = !returned;
    if (helper > 1) ::kill(helper, SIGCONT);
  });
  ChildCommand c;
  const std::string program = mount.path("true");
  c.program = program;
  c.limit = 5s;
  auto got = child::run(c);
  returned = true;
  other.join();
  ASSERT_GT(helper, 1) << "the exec was never held";
  ASSERT_FALSE(got.has_value()) << "status " << (got->status ? std::to_string(*got->status) : "none");
  EXPECT_EQ(got.error().kind, ChildFailureKind::CouldNotStart);
  EXPECT_EQ(got.error().errnum, EIO);
  EXPECT_FALSE(continued) << "the run waited for the helper to be continued";
  EXPECT_TRUE(dead(helper));
  EXPECT_FALSE(has_children_besides(mount.server_pid()));
}

// A program held after its exec's point of no return (a page of it read
// from a hung mount) cannot be ended. A stop at the limit takes one grace
// in all, not one to ask the helper and another to wait for the program.
TEST_F(ChildRun, AProgramHeldAfterItsExecIsGivenUpOnWithinOneGraceOfTheLimit) {
  testing::HeldMount mount(dir_.path() / "mnt", {"true:late=/bin/true"});
  if (!mount.ready()) GTEST_SKIP() << mount.why();
  MountReleaser releaser(mount);
  ChildCommand c;
  const std::string program = mount.path("true");
  c.program = program;
  c.limit = 1s;
  const auto start = steady_clock::now();
  auto got = child::run(c);
  const auto took = steady_clock::now() - start;
  const pid_t held = mount.next_held(1s);
  EXPECT_TRUE(releaser.returned());
  ASSERT_FALSE(got.has_value()) << "status " << (got->status ? std::to_string(*got->status) : "none");
  EXPECT_EQ(got.error().kind, ChildFailureKind::TimedOut);
  EXPECT_FALSE(got.error().program_ended);
  EXPECT_LT(took, 1s + 2s + 1s);
  EXPECT_GT(held, 0) << "no page was held";
  EXPECT_FALSE(has_children_besides(mount.server_pid()));
}

// A helper told to stop, then killed, by another process (an ordinary
// `kill`, then `kill -9`) while the program cannot be ended: the run says
// so instead of claiming the program ended with its helper.
TEST_F(ChildRun, AHelperStoppedThenKilledFromOutsideNeverClaimsAProgramItCouldNotEnd) {
  testing::HeldMount mount(dir_.path() / "mnt", {"true:late=/bin/true"});
  if (!mount.ready()) GTEST_SKIP() << mount.why();
  std::string said = "no page was held";
  std::thread other([&] {
    const pid_t held = mount.next_held(10s);
    const pid_t helper = held > 0 ? parent_of(held) : -1;
    if (helper <= 1) return;
    forked::Child killer = forked::start([helper] {
      if (::kill(helper, SIGTERM) != 0) return std::string(std::strerror(errno));
      std::this_thread::sleep_for(100ms);
      if (::kill(helper, SIGKILL) != 0) return std::string(std::strerror(errno));
      return std::string("killed");
    });
    said = forked::join(killer);
  });
  MountReleaser releaser(mount);
  ChildCommand c;
  const std::string program = mount.path("true");
  c.program = program;
  auto got = child::run(c);
  EXPECT_TRUE(releaser.returned());
  other.join();
  EXPECT_EQ(said, "killed");
  ASSERT_FALSE(got.has_value()) << "status " << (got->status ? std::to_string(*got->status) : "none");
  EXPECT_EQ(got.error().kind, ChildFailureKind::SupervisorEnded);
  EXPECT_FALSE(got.error().program_ended);
  EXPECT_FALSE(has_children_besides(mount.server_pid()));
}

// The bytes `path` holds; -1 when it cannot be read.
std::intmax_t file_len(const std::string& path) {
  std::error_code ec;
  const auto len = fs::file_size(path, ec);
  return ec ? -1 : static_cast<std::intmax_t>(len);
}

// A program whose main thread has ended while another runs on reads as a
// zombie, yet still runs: its helper killed from outside, the run claims
// its end only when it is really gone. With a descriptor of it the caller
// kills it; without one (a filter refusing pidfd_open) it cannot, and says
// so.
TEST_F(ChildRun, AProgramWhoseMainThreadEndedIsNotTakenForEnded) {
  const std::string heartbeat = file("heartbeat");
  std::atomic<pid_t> program{-1};
  std::string said = "the program never beat";
  std::thread other([&] {
    for (int i = 0; i < 1000 && file_len(heartbeat) <= 0; ++i) std::this_thread::sleep_for(10ms);
    const pid_t helper = first_child_of(::getpid());
    program = helper > 0 ? first_child_of(helper) : -1;
    if (program <= 0) return;
    for (int i = 0; i < 1000 && !dead(program); ++i) std::this_thread::sleep_for(10ms);
    if (!dead(program)) {
      said = "the main thread never ended";
      return;
    }
    forked::Child killer = forked::start([helper] {
      return std::string(::kill(helper, SIGKILL) == 0 ? "killed" : std::strerror(errno));
    });
    said = forked::join(killer);
  });
  ChildCommand c;
  c.program = ZANTU_LINGERING_THREAD;
  args_ = {heartbeat};
  c.args = args_;
  auto got = child::run(c);
  other.join();
  EXPECT_EQ(said, "killed");
  ASSERT_FALSE(got.has_value()) << "status " << (got->status ? std::to_string(*got->status) : "none");
  EXPECT_EQ(got.error().kind, ChildFailureKind::SupervisorEnded);
  const std::intmax_t beats = file_len(heartbeat);
  std::this_thread::sleep_for(300ms);
  const bool still_beating = file_len(heartbeat) != beats;
  EXPECT_FALSE(got.error().program_ended && still_beating) << "claimed ended, yet it runs";
  if (can_take_pidfds()) {
    EXPECT_TRUE(got.error().program_ended);
  }
  if (program > 0) ::kill(program, SIGKILL);
}

// Runs with no time at all: each one is killed at once, often before its
// program has run a single instruction. Where a run says the program ended,
// nothing of it may still run: the host here adopts the run's orphans
// (PR_SET_CHILD_SUBREAPER), so each program left is its child to inspect.
// The host holds many descriptors, whose copies a program drops as it exits,
// after it has let go of the host's memory: that is when a run must not yet
// take it for ended.
TEST_F(ChildRun, ARunWithNoTimeClaimsNoEndItCannotVouchFor) {
  forked::Child host = forked::start([] {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return std::string("no subreaper: ") + std::strerror(errno);
    rlimit nofile{};
    ::getrlimit(RLIMIT_NOFILE, &nofile);
    nofile.rlim_cur = std::min<rlim_t>(nofile.rlim_max, 40000);
    ::setrlimit(RLIMIT_NOFILE, &nofile);
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (int fd = null_fd; fd >= 0 && fd + 100 < static_cast<int>(nofile.rlim_cur);) {
      fd = ::fcntl(null_fd, F_DUPFD_CLOEXEC, fd + 1);
    }
    int claimed = 0, live = 0;
    for (int i = 0; i < 2000; ++i) {
      ChildCommand c;
      c.program = "/bin/true";
      c.limit = 0ns;
      const auto got = child::run(c);
      const bool ended = !got || got.error().program_ended;
      if (ended) ++claimed;
      std::ifstream in("/proc/self/task/" + std::to_string(::gettid()) + "/children");
      for (pid_t orphan = -1; in >> orphan;) {
        if (ended && !dead(orphan)) ++live;
      }
      // Reaps the orphans (the runs' helpers need __WALL and are reaped).
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
    }
    while (::waitpid(-1, nullptr, 0) > 0) {
    }
    return "claimed " + std::to_string(claimed > 0) + ", live " + std::to_string(live);
  });
  ASSERT_GT(host.pid, 0);
  EXPECT_EQ(forked::join(host), "claimed 1, live 0");
}

// Under the seccomp filters of CMakeLists.txt: each refusal the filter
// announces really holds in this process, so the suite ran without the call.
TEST(SeccompFilter, RefusesWhatItAnnounces) {
  const char* announced = std::getenv("ZANTU_TEST_SECCOMP");
  if (announced == nullptr) GTEST_SKIP() << "not under the seccomp test program";
  std::istringstream in(announced);
  int checked = 0;
  for (std::string item; std::getline(in, item, ',');) {
    const auto eq = item.find('=');
    ASSERT_NE(eq, std::string::npos) << item;
    const std::string call = item.substr(0, eq);
    const int want = item.substr(eq + 1) == "EPERM" ? EPERM : ENOSYS;
    long rc = 0;
    errno = 0;
    // Each call is made so that, were it allowed, it would fail with EINVAL
    // (or succeed harmlessly) and start nothing.
    if (call == "pidfd_open") {
      rc = ::syscall(SYS_pidfd_open, ::getpid(), ~0u);
    } else if (call == "clone3") {
      rc = ::syscall(SYS_clone3, nullptr, 0);
    } else if (call == "close_range") {
      rc = ::syscall(SYS_close_range, 5u, 4u, 0u);
    } else if (call == "getdents64") {
      rc = ::syscall(SYS_getdents64, -1, nullptr, 0);
    } else if (call == "clone-pidfd") {
      // CLONE_THREAD without CLONE_SIGHAND is refused by the kernel itself.
      rc = ::syscall(SYS_clone, CLONE_PIDFD | CLONE_THREAD, nullptr, nullptr, nullptr, 0);
    } else {
      FAIL() << "unknown refusal " << item;
    }
    EXPECT_EQ(rc, -1) << call;
    EXPECT_EQ(errno, want) << call;
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace zantu::core
