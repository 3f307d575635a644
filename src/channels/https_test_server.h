// Test support: runs src/channels/testdata/https_fixture.js under Node on a free
// port for the life of the object, and stops it (by its own process id) at the end.
//
// Thread safety: one object per test; Port() and Url() may be read from any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace parvel {

/// The local HTTPS test server, serving with the development certificate.
class HttpsTestServer {
 public:
  /// host: the address to listen on; root: a folder to serve files from (may be
  /// empty); apiStatus: when not 0, the status every "/production/" path answers.
  explicit HttpsTestServer(const std::string& root = "", const std::string& host = "127.0.0.1",
                           int apiStatus = 0);
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  bool ok() const { return port_ > 0; }
  int Port() const { return port_; }
  /// "host:port", as the build settings name a host.
  std::string HostPort() const;
  /// "https://host:port" + path.
  std::string Url(const std::string& path) const;

  /// Repository root (PARVEL_SOURCE_DIR) and the development CA bundle.
  static std::string SourceDir();
  static std::string DevCaBundle();

 private:
  std::string host_;
  pid_t pid_ = -1;
  int port_ = 0;
};

/// A TCP port on 127.0.0.1 that nothing listens on (bound once, then closed).
int UnusedPort();

/// A fresh, empty temporary folder ending with "/"; removed by RemoveTree.
std::string MakeTempFolder();
void RemoveTree(const std::string& folder);

}  // namespace parvel
