/*
 * Fetches one URL over HTTP or HTTPS with libcurl, retrying failed attempts. HttpFetch checks the
 * URL length, reports the start, and gets the process-wide state from InitCurl. Each pass of its
 * loop gives Attempt a fresh easy handle, whose outcome is a body, an empty answer or a retry. The
 * CurlGlobal is made once and then only read; it holds the share handle and one mutex per shared
 * kind of data. Running out of attempts throws FetchError.
 */
#include "channels/http_fetch.h"

#include <curl/curl.h>

#include <mutex>
#include <stdexcept>

#include "platform/clock.h"

namespace parvel {
namespace {

// One global initialisation per process, never undone; the share handle lets
// every easy handle reuse connections, TLS sessions and DNS answers, so fresh
// handles per attempt stay cheap.
struct CurlGlobal {
  // Indexed by the curl_lock_data value that libcurl passes to LockShared and UnlockShared.
  std::mutex locks[CURL_LOCK_DATA_LAST];
  CURLSH* share = nullptr;
};

void LockShared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<CurlGlobal*>(user)->locks[data].lock();
}

void UnlockShared(CURL*, curl_lock_data data, void* user) {
  static_cast<CurlGlobal*>(user)->locks[data].unlock();
}

std::mutex gInitLock;
CurlGlobal* gCurl = nullptr;  // GUARDED_BY(gInitLock) until set, then read-only

CurlGlobal* InitCurl() {
  std::lock_guard<std::mutex> hold(gInitLock);
  if (gCurl == nullptr) {
    // On failure gCurl stays null, so a later call, such as one from HttpFetch's loop, tries
    // again.
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) return nullptr;
    auto* global = new CurlGlobal;  // lives for the whole process
    global->share = curl_share_init();
    // Without a share handle the global is still kept, and Attempt then forbids connection reuse.
    if (global->share != nullptr) {
      curl_share_setopt(global->share, CURLSHOPT_LOCKFUNC, LockShared);
      curl_share_setopt(global->share, CURLSHOPT_UNLOCKFUNC, UnlockShared);
      curl_share_setopt(global->share, CURLSHOPT_USERDATA, global);
      curl_share_setopt(global->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      curl_share_setopt(global->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
      curl_share_setopt(global->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
    gCurl = global;
  }
  return gCurl;
}

size_t AppendChunk(char* data, size_t size, size_t count, void* user) {
  // std::string grows geometrically and keeps a NUL after its bytes.
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

enum class Outcome { kBody, kEmpty, kRetry };

Outcome Attempt(CurlGlobal* global, const std::string& url, const std::string& post,
                bool isPost, const FetchSettings& settings, std::string* body) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return Outcome::kRetry;
  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendChunk);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!settings.caBundle.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, settings.caBundle.c_str());
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "libcurl-agent/1.0");
  if (isPost) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // Giving the size spares libcurl from measuring the data. post must outlive curl_easy_perform,
    // which holds because HttpFetch owns it across the call.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(post.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, settings.totalTimeoutS);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, settings.connectTimeoutS);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, settings.lowSpeedBytes);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, settings.lowSpeedTimeS);
  // Worker threads must not get signals from the resolver's time-outs.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Only the two schemes the client speaks; a redirect is not followed.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,http");
  if (settings.reuseConnections && global->share != nullptr) {
    curl_easy_setopt(curl, CURLOPT_SHARE, global->share);
  } else {
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  }

  CURLcode result = curl_easy_perform(curl);
  long status = 0;
  if (result == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (result != CURLE_OK) return Outcome::kRetry;
  // So 200 to 299 give a body and 404 an empty answer, while 301, 403, 410 and 500 are retried
  // like a transport failure.
  if (status >= 200 && status <= 299) return Outcome::kBody;
  if (status == 404) return Outcome::kEmpty;
  return Outcome::kRetry;
}

}  // namespace

FetchSettings FetchSettings::FromBuild(const BuildSettings& build) {
  FetchSettings settings;
  settings.caBundle = build.caBundle;
  return settings;
}

AnswerBuffer::AnswerBuffer() : bytes_(std::make_shared<const std::string>()) {}

AnswerBuffer::AnswerBuffer(std::string bytes)
    : bytes_(std::make_shared<const std::string>(std::move(bytes))) {}

std::string AnswerBuffer::Text() const {
  // Copying from c_str() stops at the first NUL: a five-byte answer a, b, NUL, c, d gives "ab"
  // while size() stays 5.
  return std::string(bytes_->c_str());
}

FetchError::FetchError() : std::runtime_error("Unable to communicate with server") {}

AnswerBuffer HttpFetch(FetchObserver* observer, std::string_view url, std::string_view body,
                       const FetchSettings& settings) {
  // Checked before the observer hears of the request: a URL of 2048 characters throws, and one of
  // 2047 goes ahead.
  if (url.size() > kMaxUrlLength) throw std::invalid_argument("address too long");
  if (observer != nullptr) observer->UpdateStatus(1);
  CurlGlobal* global = InitCurl();
  const std::string address(url);
  // The method follows the body as passed, so a body starting with NUL is still a POST, with an
  // empty payload.
  const bool isPost = !body.empty();
  // The POST carries the body up to its first NUL.
  const std::string post(body.substr(0, body.find('\0')));

  // Attempt 0 runs at once and each later one pauses first. With 10 attempts 200 ms apart, at
  // least 9 × 200 = 1800 ms pass before FetchError.
  for (int attempt = 0; attempt < settings.attempts; ++attempt) {
    if (attempt > 0) SleepMs(settings.retryPauseMs);
    if (global == nullptr) {
      global = InitCurl();
      if (global == nullptr) continue;
    }
    std::string received;
    Outcome outcome = Attempt(global, address, post, isPost, settings, &received);
    if (outcome == Outcome::kRetry) continue;
    // Event 2 follows a body or a 404 alike; when every attempt fails, only event 1 was sent.
    if (observer != nullptr) observer->UpdateStatus(2);
    if (outcome == Outcome::kEmpty) return AnswerBuffer();
    return AnswerBuffer(std::move(received));
  }
  throw FetchError();
}

}  // namespace parvel
