// Test support: testdata/content_host.js on a free loopback port, stopped by
// its process id when the object goes. Not thread-safe; one per test.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "build_settings_values.h"
#include "platform/clock.h"
#include "platform/files.h"

extern char** environ;

namespace parvel::testing {

inline std::string MakeTempFolder(const char* prefix) {
  std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
  return std::string(mkdtemp(pattern.data())) + "/";
}

/// A node program started with arguments, its standard output read through
/// a pipe, ended with SIGTERM when the object goes.
class NodeProcess {
 public:
  explicit NodeProcess(std::vector<std::string> args) {
    args.insert(args.begin(), "node");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    if (posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fdopen(fds[0], "r");
  }
  ~NodeProcess() {
    if (out_ != nullptr) std::fclose(out_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;
  /// The program's standard output (null when it could not start).
  FILE* out() { return out_; }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

inline std::string SourcePath(const std::string& relative) {
  const char* source = std::getenv("PARVEL_SOURCE_DIR");
  return std::string(source != nullptr ? source : PARVEL_SOURCE_DIR) + "/" + relative;
}

/// The test content host (and upload endpoint) serving files below root.
class ContentHost {
 public:
  explicit ContentHost(std::string root)
      : root_(std::move(root)), node_({SourcePath("src/content/testdata/content_host.js"), root_}) {
    if (node_.out() == nullptr || std::fscanf(node_.out(), "%d", &port_) != 1) port_ = 0;
  }
  int port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  /// Puts a file where the host serves it ("shop/12/menu.dat").
  void Publish(const std::string& path, const std::string& bytes) {
    const std::string file = root_ + path;
    CreateFolders(file.substr(0, file.rfind('/')));
    WriteFile(file, bytes);
  }
  /// Makes requests for path wait (after reading their bytes) until Release.
  void Hold(const std::string& path) { WriteFile(root_ + path + ".hold", ""); }
  void Release(const std::string& path) { RemoveFile(root_ + path + ".hold"); }
  /// Waits until a held request for path has arrived; false after 10 s.
  bool WaitSeen(const std::string& path) {
    for (int i = 0; i < 1000; ++i) {
      if (FileExists(root_ + path + ".seen")) return true;
      SleepMs(10);
    }
    return false;
  }
  /// The upload bodies received so far, one a line.
  std::string Uploads() {
    std::string text;
    ReadFile(root_ + "uploads.log", &text);
    return text;
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
  NodeProcess node_;
  int port_ = 0;
};

/// The stand-in service (devservice/server.js) on free loopback ports, its
/// content repository in a folder of the caller's.
class StandInService {
 public:
  explicit StandInService(const std::string& contentRoot)
      : node_({SourcePath("devservice/server.js"), "--web-port", "0", "--content-port", "0", "--content",
               contentRoot, "--quiet"}) {
    if (node_.out() == nullptr ||
        std::fscanf(node_.out(), " web host: https://127.0.0.1:%d/ content host: http://127.0.0.1:%d/", &webPort_,
                    &contentPort_) != 2) {
      webPort_ = contentPort_ = 0;
    }
  }
  bool ok() const { return webPort_ > 0 && contentPort_ > 0; }
  std::string ApiHost() const { return "127.0.0.1:" + std::to_string(webPort_); }
  std::string ContentHost() const { return "127.0.0.1:" + std::to_string(contentPort_); }

 private:
  NodeProcess node_;
  int webPort_ = 0;
  int contentPort_ = 0;
};

}  // namespace parvel::testing
