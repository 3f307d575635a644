// The reconnect rule that every caller of Client::Call applies, in one place: the shell's
// and the page bridge's CallService, and other local programs.
//
// Thread safety: CallService is for one thread at a time (the UI thread, or the render
// thread); a lock makes a second concurrent caller wait. Ownership: the PipeCaller owns its
// current Client and the replaced ones, which are stopped at once and destroyed once their
// readers have ended; when the PipeCaller is destroyed, no reader calls onPush any more.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "channels/pipe_client.h"
#include "channels/pipe_options.h"

namespace parvel {

/// A service connection that replaces a client that timed out.
class PipeCaller {
 public:
  /// Creates the first Client (which may take up to 2.7 s when no server runs) and starts
  /// its reader.
  PipeCaller(void* context, PushHandler onPush, PipeOptions options = {});
  /// Stops every client and waits for their readers to end.
  ~PipeCaller();
  PipeCaller(const PipeCaller&) = delete;
  PipeCaller& operator=(const PipeCaller&) = delete;

  /// The service's answer, or the empty text when none could be had. Up to 10 attempts:
  /// only "@TIMEOUT" leads to a new client (after 200 ms) and the same call again; after
  /// the tenth a new client is made as well and the answer is the empty text.
  std::string CallService(const std::string& name, const std::string& first, const std::string& second);

 private:
  void Replace();

  void* const context_;
  const PushHandler onPush_;
  const PipeOptions options_;
  std::mutex lock_;
  Client* client_;                 // GUARDED_BY(lock_)
  std::vector<Client*> retired_;   // GUARDED_BY(lock_): stopped, reader maybe still running
};

}  // namespace parvel
