// For tests: a print scheduler of the test's own (cupsd with its own
// configuration, spool and logs under a temporary folder, never the machine's
// scheduler), a raw queue "receipt" on socket://127.0.0.1:<port> as the
// default destination, and a listener on that port that captures what the
// printer would receive, one entry per job.
//
// Constructing it points this process at the scheduler (CUPS_SERVER, with
// LPDEST and PRINTER unset), so programs the test starts afterwards inherit
// it; destroying it stops the scheduler and the listener, removes the folder
// and restores the variables.
//
// Thread safety: one test thread drives it; the listener runs on a thread of
// its own and hands finished jobs over under a lock. Not for two at once in
// one process (the environment is process-wide).
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace parvel {

/// A private CUPS scheduler with a capturing receipt printer.
class PrivateCups {
 public:
  /// The queue made by the constructor.
  static constexpr const char* kQueue = "receipt";

  PrivateCups();
  ~PrivateCups();
  PrivateCups(const PrivateCups&) = delete;
  PrivateCups& operator=(const PrivateCups&) = delete;

  /// Whether everything started; otherwise error() says what did not.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  /// The scheduler's socket (the value of CUPS_SERVER).
  const std::string& server() const { return socket_; }
  /// The capture listener's port.
  int port() const { return port_; }

  /// Makes the queue the default destination again, or leaves no default.
  bool SetDefault(bool on);
  /// The printer goes away: the listener closes its port (it stays closed).
  void UnplugPrinter();

  /// The bytes of the next job the printer received (a connection the
  /// scheduler opened and closed), waiting up to `timeoutMs`.
  std::optional<std::string> NextJob(int timeoutMs);
  /// Whether no job arrives within `ms`.
  bool NoJobWithin(int ms) { return !NextJob(ms); }

 private:
  bool RunTool(const std::vector<std::string>& argv);
  void Listen();

  std::string root_, socket_, error_;
  std::string savedServer_, savedLpdest_, savedPrinter_;
  bool hadServer_ = false, hadLpdest_ = false, hadPrinter_ = false;
  pid_t cupsd_ = -1;
  int listenFd_ = -1;
  int port_ = 0;
  int stopFd_ = -1;
  std::thread listener_;
  std::mutex lock_;                // guards jobs_
  std::condition_variable arrived_;
  std::deque<std::string> jobs_;
};

}  // namespace parvel
