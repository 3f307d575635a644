#include "channels/pipe_server.h"

#include <system_error>
#include <vector>

#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/files.h"

namespace parvel {
namespace {

// The pipe's 65,536-byte output and input buffers.
constexpr int kPipeBufferBytes = 65536;
// Connections waiting to be accepted: room for every connection the server allows, so a
// burst of clients connecting at once is queued instead of turned away as busy.
constexpr int kListenBacklog = static_cast<int>(PipeServer::kMaxConnections);

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

}  // namespace

SingleConnection::SingleConnection(PipeServer* server, int pipe)
    : server(server),
      pipe(pipe),
      outbox_(std::make_shared<Outbox>(pipe, &server->pump_, server->timings().writeMs, &stop)) {}

SingleConnection::~SingleConnection() = default;

void SingleConnection::run() {
  const PipeTimings& timings = server->timings();
  SocketFrameSource source(pipe);
  PipeRequest request;
  BudgetGrant grant;
  while (ReadRequestFrame(source, stop, timings, &request, server->budget(), &grant)) {
    const bool answered = !IsLogCall(request.name);
    CallHandler* service = server->service();
    std::string answer;
    if (answered && service != nullptr) answer = service->HandleCall(request.name, request.first, request.second);
    // The request's memory goes back to the budget now, not when the next request comes.
    request = PipeRequest();
    grant.Release();
    if (!answered) continue;
    IoStatus s = outbox_->Answer(BuildTextFrame(answer));
    // A time-out keeps the connection (the rest of the answer goes out before the next
    // frame); a peer that has gone, or was told to stop, ends it.
    if (s == IoStatus::kClosed || s == IoStatus::kError) break;
  }
}

void SingleConnection::onFinished() {
  server->Remove(this);
  // Off the list: no new broadcast reaches this socket. One under way finds it ended; the
  // socket itself is closed when the last of them lets go.
  outbox_->Close();
  delete this;
}

PipeServer::PipeServer(CallHandler* service, PipeOptions options)
    : service_(service),
      options_(std::move(options)),
      path_(PipePathOf(options_)),
      budget_(options_.requestBudgetBytes) {}

PipeServer::~PipeServer() { Close(); }

bool PipeServer::CreateInstance() {
  if (!instanceLock_.held()) {
    std::string error;
    if (!EnsurePrivateFolder(FolderOf(path_), &error)) {
      if (!folderReported_) DebugOutput("Pipe folder: " + error + "\n");
      folderReported_ = true;
      return false;
    }
    // Only the first instance of the name may serve it; a second service waits here.
    if (!instanceLock_.TryLock(path_ + ".lock")) return false;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (connections_.size() >= kMaxConnections) return false;
  }
  int error = 0;
  listenFd_ = ListenLocal(path_, kListenBacklog, &error);
  if (listenFd_ < 0) {
    DebugOutput("Pipe listen failed: " + std::to_string(error) + "\n");
    return false;
  }
  listening_ = true;
  return true;
}

void PipeServer::CloseInstance() {
  listening_ = false;
  CloseSocket(listenFd_);
  listenFd_ = -1;
}

void PipeServer::Run() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (closing_ || running_) return;
    running_ = true;
  }
  while (!closing_) {
    if (listenFd_ < 0 && !CreateInstance()) {
      wake_.Wait(options_.timings.createRetryMs);
      continue;
    }
    int fd = -1;
    IoResult r = AcceptLocal(listenFd_, wake_.fd(), -1, &fd);
    if (r.status == IoStatus::kWoken) continue;
    if (r.status != IoStatus::kOk) break;
    SetSocketBuffers(fd, kPipeBufferBytes);
    auto* connection = new SingleConnection(this, fd);
    {
      std::lock_guard<std::mutex> guard(lock_);
      connections_.push_back(connection);
      // Every instance in use: stop listening, so new clients fail to connect, until a
      // connection has ended (looked at every 2 s).
      if (connections_.size() >= kMaxConnections) CloseInstance();
    }
    try {
      StartThread(connection);
    } catch (const std::system_error& e) {
      DebugOutput(std::string("Pipe connection not started: ") + e.what() + "\n");
      connection->onFinished();
    }
  }
  CloseInstance();
  if (instanceLock_.held()) {
    RemoveFile(path_);
    instanceLock_.Unlock();
  }
  std::lock_guard<std::mutex> guard(lock_);
  running_ = false;
  changed_.notify_all();
}

void PipeServer::Broadcast(const std::string& text) {
  // One frame shared by every connection's queue.
  const auto frame = std::make_shared<const std::string>(BuildTextFrame(text));
  std::lock_guard<std::mutex> order(broadcastLock_);
  std::vector<std::shared_ptr<Outbox>> targets;
  {
    std::lock_guard<std::mutex> guard(lock_);
    targets.reserve(connections_.size());
    for (SingleConnection* connection : connections_) {
      if (!connection->stop) targets.push_back(connection->outbox());  // else it leaves shortly
    }
  }
  // Queuing never waits: a client that does not read is the pump's to time out.
  for (const auto& outbox : targets) outbox->Push(frame);
}

void PipeServer::Close() {
  std::unique_lock<std::mutex> guard(lock_);
  closing_ = true;
  wake_.Set();
  changed_.wait(guard, [this] { return !running_; });
  for (SingleConnection* connection : connections_) {
    connection->stop = true;
    ShutdownSocket(connection->pipe);
  }
  changed_.wait(guard, [this] { return connections_.empty(); });
  guard.unlock();
  pump_.Stop();
}

size_t PipeServer::ConnectionCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return connections_.size();
}

void PipeServer::Remove(SingleConnection* connection) {
  std::lock_guard<std::mutex> guard(lock_);
  connections_.remove(connection);
  changed_.notify_all();
}

}  // namespace parvel
