// Runs a real program in a throwaway mount namespace, so that it reads and writes its real paths
// (/etc/quorvel.conf, /var/www/backup, ...) while nothing on the machine changes.
//
//   Sandbox box;                                   // overlays on /etc /var /run /usr/sbin /usr/libexec /usr/share
//   box.put("/etc/quorvel.conf", "mysqlrootpwd=x\n", 0600);
//   box.install(QUORVEL_AGENT_BIN, "/usr/sbin/quorvel-network-agent");
//   box.addTmpfs("/boot", "size=1m");
//   auto agent = box.start({"/usr/sbin/quorvel-network-agent", "-debug"});
//   ASSERT_TRUE(agent.waitForLog(" [*] Awaiting requests", 30s)) << agent.stderrText();
//   EXPECT_EQ(agent.waitExit(30s), 1);
//   std::string written = readFile(box.path("/etc/quorvel_network_agent.json.conf"));
//
// Every start() gets a namespace of its own over the same upper directories, so a second run sees
// what the first one wrote. The namespace dies with its last process; nothing needs unmounting.
// Runs as root only (mounting needs it), which is how the test suite runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::test {

// How a sandboxed program ended.
struct ExitStatus {
  int code = -1;   // exit status when it exited
  int signal = 0;  // the signal that ended it, or 0

  bool operator==(int status) const { return signal == 0 && code == status; }
  bool operator==(const ExitStatus&) const = default;
};
std::ostream& operator<<(std::ostream& out, const ExitStatus& status);

namespace detail {
struct Child;
}

// A program started by Sandbox::start. Move-only; the destructor kills (SIGKILL to its process
// group) and reaps a program that still runs. When its standard error holds a sanitizer report,
// the test fails: a sanitized program must not hide an error behind an expected exit status.
class SandboxProcess {
 public:
  SandboxProcess(SandboxProcess&&) noexcept;
  SandboxProcess& operator=(SandboxProcess&&) noexcept;
  ~SandboxProcess();

  pid_t pid() const;
  bool running();
  // Waits up to `timeout` for the program to end; nothing when it still runs.
  std::optional<ExitStatus> waitExit(std::chrono::milliseconds timeout);
  // SIGKILL to the program and everything it started (its process group), then reaps it.
  ExitStatus kill();
  // Sends `sig` to the program only.
  void sendSignal(int sig);

  std::string stdoutText() const;
  std::string stderrText() const;
  // Waits up to `timeout` until standard error holds `text` `count` times; false on timeout or
  // when the program ended without writing it.
  bool waitForLog(std::string_view text, std::chrono::milliseconds timeout, int count = 1);
  // How often `text` occurs in standard error now.
  int countLog(std::string_view text) const;

  const std::string& stdoutPath() const;
  const std::string& stderrPath() const;

 private:
  friend class Sandbox;
  explicit SandboxProcess(std::shared_ptr<detail::Child> child);
  void checkSanitizerReport();
  std::shared_ptr<detail::Child> child_;
};

// JOURNAL_STREAM given as this value to Sandbox::start names the program's standard error file:
// the program then writes its log as to the journal's stream, priorities and all.
inline constexpr const char* kJournalStreamIsStderr = "<the program's standard error>";

class Sandbox {
 public:
  // Creates the temporary directory and the default overlays.
  Sandbox();
  // Kills and reaps programs still running, then removes the temporary directory.
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Puts a writable overlay on another existing directory, e.g. "/root" or "/opt".
  void addOverlay(std::string_view dir);
  // Mounts an empty tmpfs on `dir` (created in the upper layer when missing), e.g. ("/boot",
  // "size=1m"). What a program writes there is gone with its namespace.
  void addTmpfs(std::string_view dir, std::string_view options = {});
  // Bind-mounts the host path `hostPath` on `insidePath` (a mount point is created in the upper
  // layer when missing).
  void bind(std::string_view hostPath, std::string_view insidePath, bool readOnly = false);
  // Makes the host's built binary appear read-only at its real path, e.g.
  // install(QUORVEL_AGENT_BIN, "/usr/sbin/quorvel-network-agent").
  void install(std::string_view hostBinary, std::string_view insidePath);

  // Writes a file (parents created) into the upper layer so that it appears at `insidePath`.
  // Returns its host path.
  std::string put(std::string_view insidePath, std::string_view content, int mode = 0644);
  // Creates a directory (and parents) in the upper layer.
  std::string mkdir(std::string_view insidePath, int mode = 0755);
  // Hides a file or directory of the machine inside the sandbox (an overlay whiteout).
  void remove(std::string_view insidePath);
  // Host path of `insidePath` in the upper layer of the overlay that holds it: what a program
  // wrote there. Throws std::invalid_argument for a path under no overlay.
  std::string path(std::string_view insidePath) const;
  // The sandbox's own temporary directory (program output lives there too).
  const std::filesystem::path& dir() const { return dir_; }

  // Starts `argv` (argv[0] is the path inside the sandbox; no PATH search, no shell) in a new
  // mount namespace. The environment is a small fixed one (PATH, HOME, LANG, the sanitizer and TZ
  // variables of the test) with `env` applied over it. Standard input is /dev/null; standard
  // output and error go to files in dir(). Call it from the test's main thread: the program is
  // killed when the thread that started it ends.
  SandboxProcess start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});

 private:
  struct Overlay {
    std::string target;  // e.g. "/usr/sbin"
    std::filesystem::path upper;
    std::filesystem::path work;
  };
  struct Mount {
    enum class Kind { kTmpfs, kBind } kind;
    std::string source;  // host path for binds
    std::string target;  // path inside
    std::string options;
    bool readOnly = false;
  };
  const Overlay* overlayFor(std::string_view insidePath) const;
  void makeMountPoint(const std::string& insidePath, bool directory);

  std::filesystem::path dir_;
  std::vector<Overlay> overlays_;
  std::vector<Mount> mounts_;
  std::vector<std::weak_ptr<detail::Child>> children_;
  int runs_ = 0;
};

}  // namespace quorvel::test
