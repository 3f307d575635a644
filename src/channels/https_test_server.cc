/*
 * Starts and stops the Node HTTPS fixture for tests, and supplies helpers for free ports and
 * temporary folders. The constructor spawns node with the fixture script, the development
 * certificate and key, and optional root and status options, with the child's standard output on a
 * pipe. It reads the port from the first line the child prints. Failing to make the pipe, spawn or
 * read leaves the port at 0, which ok() reports. The destructor sends SIGTERM and waits for the
 * process to exit.
 */
#include "channels/https_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "build_settings_values.h"

extern char** environ;

namespace parvel {

std::string HttpsTestServer::SourceDir() {
  const char* dir = std::getenv("PARVEL_SOURCE_DIR");
  // A non-empty PARVEL_SOURCE_DIR in the environment overrides the built-in path.
  return dir != nullptr && *dir != '\0' ? dir : PARVEL_SOURCE_DIR;
}

std::string HttpsTestServer::DevCaBundle() { return SourceDir() + "/devservice/tls/cert.pem"; }

HttpsTestServer::HttpsTestServer(const std::string& root, const std::string& host, int apiStatus)
    : host_(host) {
  const std::string dir = SourceDir();
  std::vector<std::string> args = {"node",
                                   dir + "/src/channels/testdata/https_fixture.js",
                                   "--cert", dir + "/devservice/tls/cert.pem",
                                   "--key", dir + "/devservice/tls/key.pem",
                                   "--host", host};
  if (!root.empty()) {
    args.push_back("--root");
    args.push_back(root);
  }
  if (apiStatus != 0) {
    args.push_back("--api-status");
    args.push_back(std::to_string(apiStatus));
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  if (pipe(fds) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  // node is looked up on PATH. In the child, the pipe's write end becomes standard output and both
  // original descriptors are closed.
  int rc = posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end so that the read below sees end-of-file if the child exits
  // before printing.
  close(fds[1]);
  if (rc != 0) {
    pid_ = -1;
    close(fds[0]);
    return;
  }
  // The first line is "PORT <n>"; the stream then stays open until the server ends.
  std::string line;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  close(fds[0]);
  // For example, the line "PORT 43127" sets port_ to 43127, while any other first line leaves it
  // 0.
  if (line.rfind("PORT ", 0) == 0) port_ = std::atoi(line.c_str() + 5);
}

HttpsTestServer::~HttpsTestServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

std::string HttpsTestServer::HostPort() const { return host_ + ":" + std::to_string(port_); }

std::string HttpsTestServer::Url(const std::string& path) const {
  return "https://" + HostPort() + path;
}

int UnusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0 from the zeroed address, so bind lets the system pick a free one, which
  // getsockname reads back. The function returns 0 if either call fails.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

std::string MakeTempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "parvel-test-XXXXXX").string();
  char* made = mkdtemp(pattern.data());
  // mkdtemp fills in the XXXXXX in place. On failure the empty text is returned, which RemoveTree
  // ignores.
  return made != nullptr ? std::string(made) + "/" : std::string();
}

void RemoveTree(const std::string& folder) {
  std::error_code ignored;
  if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
}

}  // namespace parvel
