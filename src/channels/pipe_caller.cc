/*
 * Keeps one current Client and retries a call on a fresh one whenever the answer is the timeout
 * marker. CallService holds the lock for the whole retry loop, including the pause inside Replace.
 * A replaced client is stopped and parked in retired_ until its reader has finished, and is then
 * abandoned. The destructor closes all clients that remain.
 */
#include "channels/pipe_caller.h"

#include "platform/clock.h"

namespace parvel {

namespace {

Client* StartClient(void* context, const PushHandler& onPush, const PipeOptions& options) {
  auto* client = new Client(context, onPush, options);
  try {
    StartThread(client);
  } catch (...) {
    delete client;
    throw;
  }
  return client;
}

}  // namespace

PipeCaller::PipeCaller(void* context, PushHandler onPush, PipeOptions options)
    : context_(context), onPush_(std::move(onPush)), options_(std::move(options)) {
  // If StartClient throws, the PipeCaller is never constructed.
  client_ = StartClient(context_, onPush_, options_);
}

PipeCaller::~PipeCaller() {
  std::lock_guard<std::mutex> guard(lock_);
  if (client_ != nullptr) retired_.push_back(client_);
  client_ = nullptr;
  for (Client* old : retired_) old->Close();
  retired_.clear();
}

void PipeCaller::Replace() {
  // Clients whose readers have ended destroy themselves now.
  std::erase_if(retired_, [](Client* old) {
    if (!old->finished.load()) return false;
    old->Abandon();
    return true;
  });
  if (client_ != nullptr) {
    client_->Stop();
    retired_.push_back(client_);
    client_ = nullptr;
  }
  SleepMs(static_cast<uint32_t>(options_.timings.reconnectPauseMs));
  client_ = StartClient(context_, onPush_, options_);
}

std::string PipeCaller::CallService(const std::string& name, const std::string& first, const std::string& second) {
  std::lock_guard<std::mutex> guard(lock_);
  if (client_ == nullptr) client_ = StartClient(context_, onPush_, options_);
  for (int attempt = 0; attempt < options_.timings.reconnectAttempts; ++attempt) {
    std::string answer = client_->Call(name, first, second);
    // Any other answer, including an empty one, is returned as it is.
    if (answer != kTimeoutAnswer) return answer;
    Replace();
  }
  // Replace has already run after the last timeout, so the next call starts on a fresh client.
  return std::string();
}

}  // namespace parvel
