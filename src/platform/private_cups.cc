/*
 * PrivateCups runs a scheduler of its own inside a fresh /tmp folder, and a thread of its own
 * plays the printer: a loopback TCP listener that stores the bytes of each connection as one job.
 * The constructor saves CUPS_SERVER, LPDEST and PRINTER, points CUPS_SERVER at the private socket
 * and starts cupsd. It then waits for the socket and adds a queue aimed at the listener, making
 * that queue the default. Any failure sets error_ and returns early. NextJob hands out the
 * captured jobs in the order they arrived. The destructor stops cupsd, stops the listener, deletes
 * the folder and puts the three variables back.
 */
#include "platform/private_cups.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

// The environment passed to every spawned tool, including the CUPS_SERVER that the constructor
// sets.
extern char** environ;

namespace parvel {

namespace {

using Clock = std::chrono::steady_clock;

// The scheduler is looked for where Debian installs it, then on the PATH.
std::string Tool(const std::string& name) {
  // The first executable found wins; otherwise the bare name is returned, for posix_spawnp to look
  // up on the PATH.
  for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/"}) {
    std::string p = std::string(dir) + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return name;
}

pid_t Spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  // All three standard streams of the child go to /dev/null, so the tools' output does not mix
  // with the test's.
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // A nonzero return means no child was made; pid is forced to -1 so callers can simply test pid <
  // 0.
  if (posix_spawnp(&pid, args[0], &files, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&files);
  return pid;
}

// Waits for the process up to `ms`; true with its exit status when it ended.
bool WaitExit(pid_t pid, int ms, int* status) {
  // Polls every 10 ms with WNOHANG; with ms 0 the process is checked exactly once, which is what
  // the start-up loop relies on.
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    pid_t r = waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    // waitpid failing, for instance because the child was already reaped, also answers false.
    if (r < 0 || Clock::now() > end) return false;
    usleep(10000);
  }
}

bool CanConnect(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The address is zeroed and at most size - 1 bytes are copied, so the path stays terminated even
  // when it is too long.
  path.copy(a.sun_path, sizeof a.sun_path - 1);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Records an unset variable separately from an empty one, so Restore can put back exactly what was
// there before.
void Remember(const char* name, bool* had, std::string* value) {
  const char* v = std::getenv(name);
  *had = v != nullptr;
  if (v) *value = v;
}

void Restore(const char* name, bool had, const std::string& value) {
  if (had) {
    setenv(name, value.c_str(), 1);
  } else {
    unsetenv(name);
  }
}

}  // namespace

PrivateCups::PrivateCups() {
  // Saved before any setenv below, so the destructor restores the caller's values even when the
  // constructor stops early.
  Remember("CUPS_SERVER", &hadServer_, &savedServer_);
  Remember("LPDEST", &hadLpdest_, &savedLpdest_);
  Remember("PRINTER", &hadPrinter_, &savedPrinter_);

  char tmpl[] = "/tmp/parvel-cups-XXXXXX";
  if (!mkdtemp(tmpl)) {
    error_ = "no temporary folder";
    return;
  }
  root_ = tmpl;
  // The scheduler runs its backends as an unprivileged user when started as
  // root; they must reach the spool below this folder.
  chmod(root_.c_str(), 0755);
  for (const char* d : {"spool", "tmp", "cache", "state", "log", "ppd"})
    std::filesystem::create_directories(root_ + "/" + d);
  socket_ = root_ + "/cups.sock";
  {
    std::ofstream files(root_ + "/cups-files.conf");
    // Every path the scheduler writes to lies under root_, so deleting root_ removes all of them.
    files << "ServerRoot " << root_ << "\nRequestRoot " << root_ << "/spool\nTempDir " << root_
          << "/tmp\nCacheDir " << root_ << "/cache\nStateDir " << root_ << "/state\nAccessLog "
          << root_ << "/log/access_log\nErrorLog " << root_ << "/log/error_log\nPageLog " << root_
          << "/log/page_log\nFileDevice Yes\n";
    // Only this test reaches the socket (its folder is private to the test
    // run); nobody needs to authenticate to add the queue.
    std::ofstream conf(root_ + "/cupsd.conf");
    // Listen names only the socket path, so the scheduler opens no network port.
    conf << "Listen " << socket_ << "\nBrowsing No\nWebInterface No\nLogLevel warn\n"
         << "DefaultAuthType None\n<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
         << "<Policy default>\n  <Limit All>\n    AuthType None\n    Order allow,deny\n"
         << "    Allow all\n  </Limit>\n</Policy>\n";
  }

  // The printer: a listener on a loopback port of the system's choosing.
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // sin_port stays 0, so bind picks a free port; getsockname then writes the chosen port back into
  // addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listenFd_, 8) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    error_ = "no capture listener";
    return;
  }
  port_ = ntohs(addr.sin_port);
  // Writing to this counter wakes both of Listen's polls; it is never read, so once written it
  // stays readable.
  stopFd_ = eventfd(0, EFD_CLOEXEC);
  // The printer is listening before the queue is created, so a job can be delivered as soon as the
  // queue exists.
  listener_ = std::thread([this] { Listen(); });

  // Set before cupsd and lpadmin are spawned, so each tool inherits it through environ.
  setenv("CUPS_SERVER", socket_.c_str(), 1);
  unsetenv("LPDEST");
  unsetenv("PRINTER");
  // -f keeps cupsd in the foreground, so the pid belongs to the scheduler itself and kill and
  // waitpid reach it.
  cupsd_ = Spawn({Tool("cupsd"), "-f", "-c", root_ + "/cupsd.conf", "-s", root_ + "/cups-files.conf"});
  if (cupsd_ < 0) {
    error_ = "cupsd could not be started (is the cups package installed?)";
    return;
  }
  // Checks every 20 ms for up to 20 s; a cupsd that exits during the wait is reaped and reported
  // with the path of its log.
  const auto end = Clock::now() + std::chrono::seconds(20);
  while (!CanConnect(socket_)) {
    int status = 0;
    if (WaitExit(cupsd_, 0, &status)) {
      // Already reaped, so the destructor must not signal this pid.
      cupsd_ = -1;
      error_ = "cupsd ended at start; see " + root_ + "/log/error_log";
      return;
    }
    if (Clock::now() > end) {
      error_ = "cupsd did not open its socket";
      return;
    }
    usleep(20000);
  }
  // -E enables the queue, and the socket URI sends its jobs to the listener's port;
  // SetDefault(true) then names it the default.
  if (!RunTool({Tool("lpadmin"), "-p", kQueue, "-E", "-v",
                "socket://127.0.0.1:" + std::to_string(port_)}) ||
      !SetDefault(true)) {
    error_ = "lpadmin could not set up the queue";
  }
}

PrivateCups::~PrivateCups() {
  // The scheduler is stopped first: SIGTERM, up to 5 s to exit, then SIGKILL and a blocking reap.
  if (cupsd_ > 0) {
    kill(cupsd_, SIGTERM);
    int status = 0;
    if (!WaitExit(cupsd_, 5000, &status)) {
      kill(cupsd_, SIGKILL);
      waitpid(cupsd_, &status, 0);
    }
  }
  UnplugPrinter();
  // Listen closes listenFd_ and sets it to -1 when it ends, so this close only happens when the
  // listener never ran.
  if (listenFd_ >= 0) close(listenFd_);  // when the listener never started
  if (stopFd_ >= 0) close(stopFd_);
  std::error_code ignored;
  if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  Restore("CUPS_SERVER", hadServer_, savedServer_);
  Restore("LPDEST", hadLpdest_, savedLpdest_);
  Restore("PRINTER", hadPrinter_, savedPrinter_);
}

bool PrivateCups::RunTool(const std::vector<std::string>& argv) {
  pid_t pid = Spawn(argv);
  int status = 0;
  if (pid < 0) return false;
  if (!WaitExit(pid, 20000, &status)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return false;
  }
  // Success only when the tool exits normally with status 0; a tool still running after 20 s is
  // killed, reaped and counted as failed.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool PrivateCups::SetDefault(bool on) {
  // Without a default, the queue stays but nothing names it.
  if (on) return RunTool({Tool("lpadmin"), "-d", kQueue});
  // Turning the default off deletes the queue and adds it again with the same URI; both steps must
  // succeed.
  return RunTool({Tool("lpadmin"), "-x", kQueue}) &&
         RunTool({Tool("lpadmin"), "-p", kQueue, "-E", "-v",
                  "socket://127.0.0.1:" + std::to_string(port_)});
}

void PrivateCups::UnplugPrinter() {
  if (stopFd_ >= 0) {
    uint64_t one = 1;
    ssize_t ignored = write(stopFd_, &one, sizeof one);
    (void)ignored;
  }
  // The joinable check makes a second call harmless, so the destructor may follow an earlier
  // explicit call.
  if (listener_.joinable()) listener_.join();
}

void PrivateCups::Listen() {
  for (;;) {
    pollfd waits[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    // Blocks until a connection or the stop signal arrives; a failed poll, such as one interrupted
    // by a signal, is simply retried.
    if (poll(waits, 2, -1) < 0) continue;
    // The stop signal is checked before accept, so stopping wins even while a connection is
    // waiting.
    if (waits[1].revents) break;
    int conn = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    // One job per connection: everything until the scheduler closes it.
    std::string job;
    char buf[4096];
    bool stopped = false;
    for (;;) {
      pollfd w[2] = {{conn, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      if (poll(w, 2, -1) < 0) continue;
      // A stop during a job drops the bytes received so far for that connection.
      if (w[1].revents) {
        stopped = true;
        break;
      }
      ssize_t n = read(conn, buf, sizeof buf);
      // 0 means the scheduler closed the connection, which ends the job; a read error also ends it
      // and keeps the bytes already read.
      if (n <= 0) break;
      job.append(buf, static_cast<size_t>(n));
    }
    close(conn);
    if (stopped) break;
    {
      std::lock_guard<std::mutex> guard(lock_);
      // lock_ guards jobs_, which NextJob reads from other threads.
      jobs_.push_back(std::move(job));
    }
    arrived_.notify_all();
  }
  close(listenFd_);
  listenFd_ = -1;
}

std::optional<std::string> PrivateCups::NextJob(int timeoutMs) {
  std::unique_lock<std::mutex> guard(lock_);
  // The predicate covers a job that arrived before the call and spurious wakeups; nullopt after
  // timeoutMs with nothing queued.
  if (!arrived_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return !jobs_.empty(); }))
    return std::nullopt;
  std::string job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

}  // namespace parvel
