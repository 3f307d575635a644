// The one blocking HTTPS routine of the client, on libcurl: GET without a body,
// POST with one, ten attempts 200 ms apart, 404 as an empty answer.
//
// Thread safety: HttpFetch may run on any number of threads at once; each
// attempt has its own easy handle. The library's global initialisation and the
// shared connection cache are set up once, under a lock. The observer must be
// safe to call from the fetching thread. Ownership: AnswerBuffer shares its
// bytes by reference count and never copies them.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "channels/build_settings.h"

namespace parvel {

/// Told about the start and the success of every request (the message store
/// derives the online state from these events).
class FetchObserver {
 public:
  /// 1: a request starts; 2: an answer arrived.
  virtual void UpdateStatus(int32_t event) = 0;

 protected:
  ~FetchObserver() = default;
};

/// Transport limits of HttpFetch. The defaults are the production values; tests
/// may shorten the pause between attempts.
struct FetchSettings {
  /// PEM file of trusted CAs; empty means the system store.
  std::string caBundle;
  int attempts = 10;
  uint32_t retryPauseMs = 200;
  long connectTimeoutS = 30;
  long totalTimeoutS = 1800;
  /// Abort when fewer than lowSpeedBytes per second arrive for lowSpeedTimeS.
  long lowSpeedBytes = 10;
  long lowSpeedTimeS = 20;
  /// Share connections, TLS sessions and DNS answers between requests. Off,
  /// every attempt connects afresh (the benchmark's baseline).
  bool reuseConnections = true;

  static FetchSettings FromBuild(const BuildSettings& build);
};

/// The answer's body bytes. Always followed by a NUL in memory; an empty buffer
/// is an empty answer. Copies share the same bytes.
class AnswerBuffer {
 public:
  AnswerBuffer();
  explicit AnswerBuffer(std::string bytes);

  const char* data() const { return bytes_->c_str(); }
  size_t size() const { return bytes_->size(); }
  bool empty() const { return bytes_->empty(); }
  std::string_view bytes() const { return *bytes_; }
  /// The bytes up to the first NUL, as the callers read an answer text.
  std::string Text() const;

 private:
  std::shared_ptr<const std::string> bytes_;
};

/// Raised after the last failed attempt; what() is "Unable to communicate with server".
class FetchError : public std::runtime_error {
 public:
  FetchError();
};

inline constexpr size_t kMaxUrlLength = 2047;

/// Fetches url. body empty means GET, otherwise POST of body up to its first
/// NUL. Reports UpdateStatus(1) before and UpdateStatus(2) after a success to
/// observer (which may be null). Throws FetchError after the last failed
/// attempt, and std::invalid_argument for a url longer than kMaxUrlLength.
AnswerBuffer HttpFetch(FetchObserver* observer, std::string_view url, std::string_view body,
                       const FetchSettings& settings);

}  // namespace parvel
