#include "content/content_file.h"

#include <stdexcept>

#include "channels/http_fetch.h"
#include "content/content_folder.h"
#include "content/content_owner.h"
#include "content/content_store.h"
#include "json/json.h"
#include "platform/files.h"

namespace parvel {

ContentFile::ContentFile(ContentFolder* owner, int32_t initialState, int32_t initialVersion,
                         const std::string& fileName, const std::string& text)
    : folder(owner), state(initialState), version(initialVersion), name(fileName), memoryText(text) {
  parent = owner;
  ContentStore* store = folder->Store();
  if (state == -2) {
    store->Queue(this, 4);
  } else if (state == -1 || state == -4) {
    store->Queue(this, 6);
  } else if (version >= 1 && version != state && state >= 0) {
    store->Queue(this, 6);
  }
}

std::string ContentFile::GetContent() {
  if (folder->IsRoot()) return memoryText;
  try {
    return folder->ReadLocal(name);
  } catch (const std::exception&) {
    return std::string();
  }
}

void ContentFile::Store(const std::string& text, int32_t newVersion) {
  if (folder->IsRoot()) {
    bool changed = false;
    {
      std::lock_guard<std::mutex> guard(folder->lock);
      if (text != memoryText) {
        memoryText = text;
        changed = true;
      }
    }
    if (changed) folder->Service()->NotifyTableUpdate(name);
    if (WakesMessageStore(name)) folder->Service()->Wake();
    return;
  }
  bool changed = false;
  {
    std::lock_guard<std::mutex> guard(folder->lock);
    // A run in progress sees this and neither overwrites nor acknowledges it.
    ++saveCount;
    if (!IsDataFile(name) && !IsTextFile(name)) {
      if (state != -2) {
        state = -2;
        changed = true;
      }
      folder->WriteLocal(name, text);
      // A changed page file goes to the service even when the file was known.
      folder->Store()->Queue(this, 4);
    } else {
      if (newVersion > 0) {
        if (newVersion == version + 1) {
          version = newVersion;
          state = newVersion;
          changed = true;
        } else if (state != -1) {
          state = -1;
          changed = true;
        }
      }
      folder->WriteLocal(name, text);
    }
  }
  if (changed) folder->SaveLocalVersions(false);
}

bool ContentFile::SetServerVersion(int32_t v) {
  if (v == version) return false;
  version = v;
  if (v > 0 && (state == 0 || state == -4)) state = IsTextFile(name) ? -5 : -1;
  if ((state >= 0 || state == -1) && v > 0 && v > state) {
    folder->Store()->Queue(this, startedUrgent ? 2 : 6);
  }
  return true;
}

void ContentFile::run() {
  followUpLevel_ = -1;
  retryPauseMs_ = 0;
  if (folder->IsRoot()) return;
  try {
    int32_t startState, startVersion;
    uint32_t startSaves;
    {
      std::lock_guard<std::mutex> guard(folder->lock);
      startState = state;
      startVersion = version;
      startSaves = saveCount;
    }
    if (startState == -2) {
      Upload(startVersion, startSaves);
    } else {
      Download(startVersion, startSaves);
    }
  } catch (const std::exception&) {
    // The state stays; onFinished requeues by it.
  }
}

void ContentFile::Upload(int32_t startVersion, uint32_t startSaves) {
  // Every way out but an acknowledgement waits before the next try.
  retryPauseMs_ = kUploadRetryPauseMs;
  ContentOwner* service = folder->Service();
  std::string data;
  {
    std::lock_guard<std::mutex> guard(folder->lock);
    try {
      data = folder->ReadLocal(name);
    } catch (const std::exception&) {
      data.clear();
    }
  }
  JSONObject inner;
  inner.Set("user", service->StoreUserId());
  inner.Set("name", name);
  inner.Set("ver", static_cast<int>(startVersion));
  inner.Set("data", data);
  const std::string save = service->SignText(inner.ToString());
  if (save.empty()) return;
  JSONObject outer;
  outer.Set("save", save);
  const AnswerBuffer answer = HttpFetch(service->GetFetchObserver(), service->ApiAddress(), outer.ToString(),
                                        FetchSettings::FromBuild(service->Settings()));
  const JSONObject reply(answer.Text());
  if (reply.GetString("savefile") != name) return;
  int32_t v = 0;
  if (ParseContentNumber(reply.GetString("version"), &v) != NumberParse::kOk || v < 0) return;
  retryPauseMs_ = 0;
  bool changed = false;
  {
    std::lock_guard<std::mutex> guard(folder->lock);
    // Acknowledged: the file is current at the service's version and is not
    // sent again, unless the page saved a newer text meanwhile (it stays -2
    // and onFinished sends that one).
    if (state == -2 && saveCount == startSaves) {
      state = v;
      version = v;
      changed = true;
    }
  }
  if (changed) folder->SaveLocalVersions(false);
}

void ContentFile::Download(int32_t startVersion, uint32_t startSaves) {
  ContentOwner* service = folder->Service();
  const AnswerBuffer bytes = folder->Download(folder->name + "/" + name);
  // Written beside the local file without the lock; put in place under it.
  const std::string staged = folder->StageLocalBytes(name, bytes.bytes());
  if (staged.empty()) throw std::runtime_error("Unable to open file for writing");
  {
    std::lock_guard<std::mutex> guard(folder->lock);
    // A page saved while the bytes travelled: its text stands, and its state
    // is what that save made it (current, or to be fetched again).
    if (saveCount != startSaves) {
      RemoveFile(staged);
      return;
    }
    if (!folder->CommitLocalBytes(staged, name)) throw std::runtime_error("Unable to open file for writing");
    // What was fetched is recorded, not what was announced meanwhile.
    state = startVersion > 0 ? startVersion : 0;
    if (version > 0 && version > state) followUpLevel_ = startedUrgent ? 2 : 6;
  }
  folder->NoteVersionsChanged();
  if (wanted) service->NotifyTableUpdate(folder->name + "/" + name);
}

void ContentFile::onFinished() {
  int32_t level = -1;
  uint32_t pauseMs = 0;
  if (!folder->IsRoot()) {
    std::lock_guard<std::mutex> guard(folder->lock);
    if (state == -1 || state == -4) {
      level = 6;
    } else if (state == -2) {
      level = 4;
      pauseMs = retryPauseMs_;
    } else if (state == -3) {
      level = 3;
    } else if (followUpLevel_ > 0) {
      level = followUpLevel_;
    }
  }
  ContentStore* store = folder->Store();
  store->Finish(this, level, pauseMs);
  if (!folder->IsRoot()) folder->FlushVersions(!store->HasWork(folder));
}

bool ContentFile::canStart() {
  // Called under queueLock: only fields guarded by it, and the state, which a
  // -3 file never leaves while it waits.
  if (state == -3) return true;
  return folder->level == -1 || folder->level > level;
}

}  // namespace parvel
