// Where the service's pipe lives and how long its waits last. The defaults are the
// system's own values; tests shorten them through this record instead of waiting them out.
//
// Thread safety: a plain value, copied into every server, connection and client.
#pragma once

#include <cstddef>
#include <string>

namespace parvel {

/// Every wait of the pipe channel, in milliseconds.
struct PipeTimings {
  int createRetryMs = 2000;      ///< pause after an instance could not be created
  int waitStepMs = 200;          ///< steps of an unlimited wait for a frame (stop flag looked at)
  int serverBodyReadMs = 1000;   ///< server: each body read
  int writeMs = 1000;            ///< each write: answer, both broadcast writes, both request writes
  int clientBodyReadMs = 500;    ///< client: each body read
  int connectAttempts = 9;       ///< client: attempts to open the pipe
  int connectRetryMs = 300;      ///< client: pause after each failed attempt (the last one too)
  int answerIdleMs = 1000;       ///< client: "@TIMEOUT" after this long without received bytes
  int answerTotalMs = 10000;     ///< client: ... or this long in all
  int answerPollMs = 100;        ///< client: how often a waiting call looks at the clock
  int reconnectPauseMs = 200;    ///< caller: pause before a new client replaces a timed-out one
  int reconnectAttempts = 10;    ///< caller: calls in all before giving up
};

/// The pipe's address, waits and memory.
struct PipeOptions {
  /// Socket path; empty means DefaultPipePath().
  std::string path;
  PipeTimings timings;
  /// Server: request bodies held at once across all connections, in bytes (two of the
  /// largest frame). Bodies up to 64 KiB are not counted.
  size_t requestBudgetBytes = 2 * 67108864;
};

/// The pipe "\\.\pipe\PARVEL_SERVER_ACTION" on this system: the socket
/// PARVEL_SERVER_ACTION in the user's private runtime folder.
std::string DefaultPipePath();

/// `options.path`, or DefaultPipePath() when it is empty.
std::string PipePathOf(const PipeOptions& options);

}  // namespace parvel
