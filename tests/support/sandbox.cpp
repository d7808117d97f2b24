// The sandbox runner: a forked child enters a new mount namespace, turns mount propagation off,
// mounts overlays whose upper layers live in the sandbox's temporary directory, adds tmpfs and bind
// mounts, and execs the program with an argument vector.
//
// The test process has threads (GoogleTest's, the sanitizers', a test's own), so between fork()
// and execve() the child may only make system calls: every path, option string, argument and
// environment entry is built before fork() into one Plan, and the child reads nothing else. The
// child gets a process group of its own, so that kill() also ends what the program started, and
// PR_SET_PDEATHSIG, so that a crashed test leaves no program behind.
//
// Overlays are cheap (a mount costs well under a millisecond), so every start() mounts them afresh
// in its own namespace; the namespace and its mounts go away with the program.
#include "tests/support/sandbox.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace quorvel::test {

namespace detail {

struct Child {
  pid_t pid = -1;
  bool reaped = false;
  ExitStatus status;
  std::string program;
  std::string stdoutPath;
  std::string stderrPath;
  bool sanitizerChecked = false;

  // Reaps the child when it has ended (without blocking unless `block`); first ends whatever is
  // left of its process group, whose id stays reserved while the child is an unreaped zombie.
  bool tryReap(bool block) {
    if (reaped) return true;
    siginfo_t info{};
    int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, flags) != 0) {
      if (errno != EINTR) return false;
    }
    if (info.si_pid != pid) return false;  // still running
    ::kill(-pid, SIGKILL);
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    status = WIFSIGNALED(raw) ? ExitStatus{-1, WTERMSIG(raw)} : ExitStatus{WEXITSTATUS(raw), 0};
    reaped = true;
    return true;
  }

  void killAndReap() {
    if (reaped) return;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    tryReap(true);
  }
};

}  // namespace detail

namespace {

// /run too: the agent makes its control socket under /run/quorvel, which must stay the sandbox's.
const char* const kDefaultOverlays[] = {"/etc", "/var", "/run", "/usr/sbin", "/usr/libexec", "/usr/share"};
// Variables of the test's environment that a sandboxed program gets as well.
const char* const kPassedVariables[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS",
                                        "TZ",           "LANG",          "LC_ALL"};

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int countOf(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return 0;
  int n = 0;
  for (size_t at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// "/a/b/" -> "/a/b"; the path must be absolute.
std::string normalizeInside(std::string_view path) {
  if (path.empty() || path.front() != '/') {
    throw std::invalid_argument("sandbox paths are absolute: " + std::string(path));
  }
  std::string p = fs::path(path).lexically_normal().string();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// True when `path` is `dir` or lies beneath it.
bool isUnder(std::string_view path, std::string_view dir) {
  if (dir == "/") return true;
  return path.substr(0, dir.size()) == dir && (path.size() == dir.size() || path[dir.size()] == '/');
}

// One step of the child's set-up, all strings owned by the Plan.
struct MountStep {
  const char* source = nullptr;
  const char* target = nullptr;
  const char* fstype = nullptr;
  unsigned long flags = 0;
  const char* data = nullptr;
  bool remountReadOnly = false;
  int createKind = 0;  // 0: target exists; 1: create a directory; 2: create an empty file
};

struct Plan {
  std::deque<std::string> storage;  // a deque never moves its elements, so c_str() stays valid
  std::vector<MountStep> steps;
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* stdoutPath = nullptr;
  const char* stderrPath = nullptr;
  pid_t parent = 0;

  const char* keep(std::string s) {
    storage.push_back(std::move(s));
    return storage.back().c_str();
  }
};

// Async-signal-safe error report of the child: "sandbox: <what> <path>: errno <n>".
[[noreturn]] void childFail(const char* what, const char* path) {
  int err = errno;
  char digits[16];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + err % 10);
    err /= 10;
  } while (err > 0 && n < 15);
  auto put = [](const char* s) {
    if (s != nullptr) (void)!::write(STDERR_FILENO, s, std::strlen(s));
  };
  put("sandbox: ");
  put(what);
  put(" ");
  put(path);
  put(": errno ");
  while (n > 0) (void)!::write(STDERR_FILENO, &digits[--n], 1);
  put("\n");
  ::_exit(127);
}

[[noreturn]] void runChild(const Plan& plan) {
  // Output files first, so that every later failure is reported in the program's stderr file.
  int out = ::open(plan.stdoutPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int err = ::open(plan.stderrPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int in = ::open("/dev/null", O_RDONLY);
  if (out < 0 || err < 0 || in < 0) ::_exit(127);
  if (::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) {
    ::_exit(127);
  }
  ::syscall(SYS_close_range, 3U, ~0U, 0U);

  ::setpgid(0, 0);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) childFail("prctl", "PR_SET_PDEATHSIG");
  if (::getppid() != plan.parent) ::_exit(127);  // the test thread ended already

  // Dispositions that a shell or test runner may have set to "ignore" survive exec.
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) ::signal(sig, SIG_DFL);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (::unshare(CLONE_NEWNS) != 0) childFail("unshare", "CLONE_NEWNS");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) childFail("make private", "/");
  for (const MountStep& step : plan.steps) {
    if (step.createKind == 1 && ::mkdir(step.target, 0755) != 0 && errno != EEXIST) {
      childFail("mkdir", step.target);
    }
    if (step.createKind == 2) {
      int fd = ::open(step.target, O_WRONLY | O_CREAT, 0644);
      if (fd < 0) childFail("create mount point", step.target);
      ::close(fd);
    }
    if (::mount(step.source, step.target, step.fstype, step.flags, step.data) != 0) {
      childFail("mount", step.target);
    }
    if (step.remountReadOnly &&
        ::mount(nullptr, step.target, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      childFail("remount read-only", step.target);
    }
  }
  if (::chdir("/") != 0) childFail("chdir", "/");
  ::execve(plan.argv[0], plan.argv.data(), plan.envp.data());
  childFail("execve", plan.argv[0]);
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const ExitStatus& status) {
  if (status.signal != 0) return out << "signal " << status.signal;
  return out << "exit status " << status.code;
}

// ---- SandboxProcess -------------------------------------------------------------------------

SandboxProcess::SandboxProcess(std::shared_ptr<detail::Child> child) : child_(std::move(child)) {}
SandboxProcess::SandboxProcess(SandboxProcess&&) noexcept = default;

SandboxProcess& SandboxProcess::operator=(SandboxProcess&& other) noexcept {
  if (this != &other) {
    if (child_) {
      child_->killAndReap();
      checkSanitizerReport();
    }
    child_ = std::move(other.child_);
  }
  return *this;
}

SandboxProcess::~SandboxProcess() {
  if (!child_) return;
  child_->killAndReap();
  checkSanitizerReport();
}

pid_t SandboxProcess::pid() const { return child_->pid; }

bool SandboxProcess::running() { return !child_->tryReap(false); }

std::optional<ExitStatus> SandboxProcess::waitExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!child_->tryReap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  checkSanitizerReport();
  return child_->status;
}

ExitStatus SandboxProcess::kill() {
  child_->killAndReap();
  checkSanitizerReport();
  return child_->status;
}

void SandboxProcess::sendSignal(int sig) {
  if (!child_->reaped) ::kill(child_->pid, sig);
}

std::string SandboxProcess::stdoutText() const { return readWhole(child_->stdoutPath); }
std::string SandboxProcess::stderrText() const { return readWhole(child_->stderrPath); }
const std::string& SandboxProcess::stdoutPath() const { return child_->stdoutPath; }
const std::string& SandboxProcess::stderrPath() const { return child_->stderrPath; }

int SandboxProcess::countLog(std::string_view text) const { return countOf(stderrText(), text); }

bool SandboxProcess::waitForLog(std::string_view text, std::chrono::milliseconds timeout, int count) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    bool ended = child_->tryReap(false);  // checked before reading, so the last output is seen
    if (countLog(text) >= count) return true;
    if (ended || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void SandboxProcess::checkSanitizerReport() {
  if (!child_ || !child_->reaped || child_->sanitizerChecked) return;
  child_->sanitizerChecked = true;
  static const char* const kMarkers[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                                         "ERROR: ThreadSanitizer", "runtime error: "};
  std::string err = stderrText();
  for (const char* marker : kMarkers) {
    auto at = err.find(marker);
    if (at == std::string::npos) continue;
    ADD_FAILURE() << child_->program << " (" << child_->status << ") wrote a sanitizer report:\n"
                  << err.substr(at > 2000 ? at - 2000 : 0, 8000);
    return;
  }
}

// ---- Sandbox --------------------------------------------------------------------------------

Sandbox::Sandbox() {
  std::string pattern = (fs::temp_directory_path() / "quorvel-sandbox-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  dir_ = pattern;
  for (const char* dir : kDefaultOverlays) {
    if (fs::is_directory(dir)) addOverlay(dir);
  }
}

Sandbox::~Sandbox() {
  for (auto& weak : children_) {
    if (auto child = weak.lock()) child->killAndReap();
  }
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

void Sandbox::addOverlay(std::string_view dir) {
  std::string target = normalizeInside(dir);
  if (!fs::is_directory(target)) throw std::invalid_argument("no directory to overlay: " + target);
  for (const auto& o : overlays_) {
    if (o.target == target) return;
  }
  // Layer names from the path: "/usr/sbin" -> "usr_sbin".
  std::string name = target.substr(1);
  std::replace(name.begin(), name.end(), '/', '_');
  Overlay overlay{target, dir_ / "upper" / name, dir_ / "work" / name};
  fs::create_directories(overlay.upper);
  fs::create_directories(overlay.work);
  overlays_.push_back(std::move(overlay));
}

const Sandbox::Overlay* Sandbox::overlayFor(std::string_view insidePath) const {
  const Overlay* best = nullptr;
  for (const auto& o : overlays_) {
    if (isUnder(insidePath, o.target) && (best == nullptr || o.target.size() > best->target.size())) best = &o;
  }
  return best;
}

std::string Sandbox::path(std::string_view insidePath) const {
  std::string p = normalizeInside(insidePath);
  const Overlay* overlay = overlayFor(p);
  if (overlay == nullptr) throw std::invalid_argument("no overlay holds " + p);
  std::string rest = p.substr(overlay->target.size());
  return (rest.empty() ? overlay->upper : overlay->upper / rest.substr(1)).string();
}

std::string Sandbox::put(std::string_view insidePath, std::string_view content, int mode) {
  std::string host = path(insidePath);
  fs::create_directories(fs::path(host).parent_path());
  std::error_code ignored;
  fs::remove(host, ignored);  // a whiteout or an older file
  {
    std::ofstream out(host, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + host);
  }
  if (::chmod(host.c_str(), static_cast<mode_t>(mode)) != 0) throw std::runtime_error("cannot chmod " + host);
  return host;
}

std::string Sandbox::mkdir(std::string_view insidePath, int mode) {
  std::string host = path(insidePath);
  fs::create_directories(host);
  ::chmod(host.c_str(), static_cast<mode_t>(mode));
  return host;
}

void Sandbox::remove(std::string_view insidePath) {
  std::string host = path(insidePath);
  fs::create_directories(fs::path(host).parent_path());
  std::error_code ignored;
  fs::remove_all(host, ignored);
  // An overlay whiteout is a character device with device number 0/0.
  if (::mknod(host.c_str(), S_IFCHR | 0000, makedev(0, 0)) != 0) {
    throw std::system_error(errno, std::generic_category(), "whiteout " + host);
  }
}

void Sandbox::makeMountPoint(const std::string& insidePath, bool directory) {
  // Inside a tmpfs of ours the child creates it once the tmpfs is there.
  for (const auto& m : mounts_) {
    if (m.kind == Mount::Kind::kTmpfs && isUnder(insidePath, m.target) && insidePath != m.target) return;
  }
  if (fs::exists(insidePath)) return;  // the machine has it, so the overlay shows it
  if (overlayFor(insidePath) == nullptr) {
    throw std::invalid_argument("cannot create a mount point outside the overlays: " + insidePath);
  }
  std::string host = path(insidePath);
  if (directory) {
    fs::create_directories(host);
  } else {
    fs::create_directories(fs::path(host).parent_path());
    std::ofstream touch(host);
  }
}

void Sandbox::addTmpfs(std::string_view dir, std::string_view options) {
  std::string target = normalizeInside(dir);
  makeMountPoint(target, true);
  mounts_.push_back(Mount{Mount::Kind::kTmpfs, "tmpfs", target, std::string(options), false});
}

void Sandbox::bind(std::string_view hostPath, std::string_view insidePath, bool readOnly) {
  std::string source(hostPath);
  if (!fs::exists(source)) throw std::invalid_argument("nothing to bind at " + source);
  std::string target = normalizeInside(insidePath);
  makeMountPoint(target, fs::is_directory(source));
  mounts_.push_back(Mount{Mount::Kind::kBind, source, target, {}, readOnly});
}

void Sandbox::install(std::string_view hostBinary, std::string_view insidePath) {
  bind(hostBinary, insidePath, true);
}

SandboxProcess Sandbox::start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
    throw std::invalid_argument("Sandbox::start needs an absolute program path");
  }
  ++runs_;
  auto child = std::make_shared<detail::Child>();
  child->program = argv[0];
  child->stdoutPath = (dir_ / ("run-" + std::to_string(runs_) + ".stdout")).string();
  child->stderrPath = (dir_ / ("run-" + std::to_string(runs_) + ".stderr")).string();

  std::map<std::string, std::string> environment{
      {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
      {"HOME", "/root"},
      {"LANG", "C.UTF-8"},
  };
  for (const char* name : kPassedVariables) {
    if (const char* value = std::getenv(name)) environment[name] = value;
  }
  for (const auto& [name, value] : env) environment[name] = value;
  if (auto journal = environment.find("JOURNAL_STREAM");
      journal != environment.end() && journal->second == kJournalStreamIsStderr) {
    // The file is made here so that its inode is known; the child's truncating open keeps it.
    const int fd = ::open(child->stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) throw std::runtime_error("sandbox: cannot make " + child->stderrPath);
    ::close(fd);
    journal->second = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }

  Plan plan;
  for (const auto& a : argv) plan.argv.push_back(const_cast<char*>(plan.keep(a)));
  plan.argv.push_back(nullptr);
  for (const auto& [name, value] : environment) plan.envp.push_back(const_cast<char*>(plan.keep(name + "=" + value)));
  plan.envp.push_back(nullptr);
  plan.stdoutPath = plan.keep(child->stdoutPath);
  plan.stderrPath = plan.keep(child->stderrPath);

  for (const auto& o : overlays_) {
    MountStep step;
    step.source = "overlay";
    step.fstype = "overlay";
    step.target = plan.keep(o.target);
    step.data =
        plan.keep("lowerdir=" + o.target + ",upperdir=" + o.upper.string() + ",workdir=" + o.work.string() + ",index=off");
    plan.steps.push_back(step);
  }
  for (const auto& m : mounts_) {
    MountStep step;
    step.target = plan.keep(m.target);
    if (m.kind == Mount::Kind::kTmpfs) {
      step.source = "tmpfs";
      step.fstype = "tmpfs";
      step.data = m.options.empty() ? nullptr : plan.keep(m.options);
    } else {
      step.source = plan.keep(m.source);
      step.flags = MS_BIND;
      step.remountReadOnly = m.readOnly;
    }
    // Mount points inside one of our tmpfs mounts can only be made in the child.
    for (const auto& t : mounts_) {
      if (&t == &m) break;
      if (t.kind == Mount::Kind::kTmpfs && isUnder(m.target, t.target) && m.target != t.target) {
        step.createKind = (m.kind == Mount::Kind::kTmpfs || fs::is_directory(m.source)) ? 1 : 2;
      }
    }
    plan.steps.push_back(step);
  }
  plan.parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) runChild(plan);
  ::setpgid(pid, pid);  // also in the child; whichever runs first makes kill(-pid) safe
  child->pid = pid;
  children_.push_back(child);
  return SandboxProcess(child);
}

}  // namespace quorvel::test
