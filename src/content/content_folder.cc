#include "content/content_folder.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "channels/http_fetch.h"
#include "content/content_file.h"
#include "content/content_store.h"
#include "identity/key_store.h"
#include "json/json.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace parvel {

namespace {

bool EndsWith(std::string_view name, std::string_view ending) {
  return name.size() > ending.size() && name.substr(name.size() - ending.size()) == ending;
}

std::string Lower(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string DirectoryFor(ContentStore* store, const std::string& lowerName) {
  if (lowerName.empty()) return std::string();
  return store->DatabaseFolder() + "/" + lowerName + "/";
}

/// A state from the local version list, or nullopt for a number that is not
/// a 32-bit integer's (a tampered or damaged list).
std::optional<int32_t> StateOfNumber(double number) {
  if (!std::isfinite(number) || number < INT32_MIN || number >= static_cast<double>(INT32_MAX) + 1.0) {
    return std::nullopt;
  }
  return static_cast<int32_t>(number);  // truncates, as the list's readers always did
}

}  // namespace

bool ParseHostVersions(const std::string& text, std::vector<VersionEntry>* entries) {
  const JSONObject list(text.c_str());
  for (const auto& [fileName, value] : list.Members()) {
    int32_t v = 0;
    if (value.kind() != JSONValue::String || ParseContentNumber(value.AsString(), &v) != NumberParse::kOk) {
      return false;
    }
    // Names from the host that would leave the folder are never entered.
    if (IsSafeContentName(fileName)) entries->emplace_back(fileName, v);
  }
  return true;
}

std::vector<VersionEntry> ParseLocalVersions(const std::string& text) {
  std::vector<VersionEntry> entries;
  const JSONObject list(text.c_str());
  for (const auto& [fileName, value] : list.Members()) {
    const std::optional<int32_t> state = StateOfNumber(value.AsNumber());
    if (!state || *state == -4 || !IsSafeContentName(fileName)) continue;
    entries.emplace_back(fileName, *state);
  }
  return entries;
}

NumberParse ParseContentNumber(const std::string& text, int32_t* out) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(begin, &end, 10);
  if (end == begin) {
    *out = 0;
    return NumberParse::kNoDigits;
  }
  if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
    *out = value < 0 ? INT32_MIN : INT32_MAX;
    return NumberParse::kOutOfRange;
  }
  *out = static_cast<int32_t>(value);
  return NumberParse::kOk;
}

bool IsDataFile(std::string_view name) { return EndsWith(name, ".dat") || EndsWith(name, ".tr"); }

bool IsTextFile(std::string_view name) { return EndsWith(name, ".txt"); }

bool IsEncodedFile(std::string_view name) {
  return EndsWith(name, ".jpeg") || EndsWith(name, ".jpg") || EndsWith(name, ".png") ||
         EndsWith(name, ".ttf") || EndsWith(name, ".gz");
}

bool IsSafeContentName(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return false;
  if (name.find('\\') != std::string_view::npos) return false;
  if (!name.empty() && name.front() == '/') return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

ContentFolder::ContentFolder(ContentStore* store, const std::string& folderName)
    : name(Lower(folderName)), directory(DirectoryFor(store, name)), store_(store) {
  if (name.empty()) {
    ready = true;
    return;
  }
  CreateFolders(directory);
  // Queued before the local list makes files: a file must not start before
  // the folder's first check, and it may start whenever its folder is idle.
  // The check itself waits until the list is read (canStart).
  store_->Queue(this, 5);
  LoadLocalVersions();
  loaded_ = true;
  store_->Queue(this, 5);  // wakes the store for the check
}

ContentFolder::~ContentFolder() = default;

ContentOwner* ContentFolder::Service() const { return store_->Service(); }

ContentFile* ContentFolder::CreateFile(int32_t state, int32_t version, const std::string& fileName) {
  auto file = std::make_unique<ContentFile>(this, state, version, fileName, std::string());
  ContentFile* result = file.get();
  files[fileName] = std::move(file);
  return result;
}

ContentFile* ContentFolder::FindFile(const std::string& fileName) {
  auto found = files.find(fileName);
  return found == files.end() ? nullptr : found->second.get();
}

std::string ContentFolder::ReadLocal(const std::string& fileName) {
  if (directory.empty()) throw std::runtime_error("Cannot open file");
  std::string bytes;
  if (!ReadFile(directory + fileName, &bytes)) throw std::runtime_error("Cannot open file");
  return IsEncodedFile(fileName) ? KeyStore::Base64Encode(bytes) : bytes;
}

void ContentFolder::WriteLocal(const std::string& fileName, const std::string& text) {
  std::string bytes = text;
  if (IsEncodedFile(fileName)) {
    // Decoded before the file is opened: a bad text keeps the old file.
    auto decoded = KeyStore::Base64Decode(text);
    if (!decoded) return;
    bytes = std::move(*decoded);
  }
  WriteLocalBytes(fileName, bytes);
}

bool ContentFolder::WriteLocalBytes(const std::string& fileName, std::string_view bytes) {
  const std::string staged = StageLocalBytes(fileName, bytes);
  return !staged.empty() && CommitLocalBytes(staged, fileName);
}

std::string ContentFolder::StageLocalBytes(const std::string& fileName, std::string_view bytes) {
  // The root folder keeps its texts in memory; an empty directory would be the
  // process's working folder.
  if (directory.empty() || fileName.empty() || !IsSafeContentName(fileName)) return std::string();
  const size_t slash = fileName.rfind('/');
  if (slash != std::string::npos && !CreateFolders(directory + fileName.substr(0, slash))) return std::string();
  return WriteTempFileBeside(directory + fileName, bytes);
}

bool ContentFolder::CommitLocalBytes(const std::string& staged, const std::string& fileName) {
  // Atomic: readers see the old or the new file. Durable only with the next
  // version list (SaveLocalVersions syncs first), so a crash never leaves a
  // cut file recorded as current, and many downloads cost one sync.
  if (!RenameFile(staged, directory + fileName)) {
    RemoveFile(staged);
    return false;
  }
  unsyncedWrites_ = true;
  return true;
}

std::string ContentFolder::ContentAddress(const std::string& fileName) const {
  std::string head = name;
  std::string tail;
  const size_t dot = name.find('.');
  if (dot != std::string::npos) {
    head = name.substr(0, dot);
    tail = name.substr(dot + 1);
  }
  for (char& c : head) {
    if (c == '-') c = '/';
  }
  std::string address = "http://" + Service()->Settings().contentHost + "/" + head;
  if (dot != std::string::npos) address += "/" + tail;
  address += "/" + fileName + "?_=" + std::to_string(MsOfDay());
  return address;
}

AnswerBuffer ContentFolder::Download(const std::string& key) {
  const size_t slash = key.find('/');
  if (slash == std::string::npos) return AnswerBuffer();
  const std::string fileName = key.substr(slash + 1);
  // Reported like every request, so downloads keep the online status current.
  const AnswerBuffer answer = HttpFetch(Service()->GetFetchObserver(), ContentAddress(fileName), std::string_view(),
                                        FetchSettings::FromBuild(Service()->Settings()));
  return answer;
}

void ContentFolder::LoadLocalVersions() {
  if (name.empty()) return;
  std::lock_guard<std::mutex> guard(lock);
  try {
    for (const auto& [fileName, state] : ParseLocalVersions(ReadLocal("version.txt"))) {
      CreateFile(state, -1, fileName);
    }
    ready = true;
  } catch (const std::exception&) {
    // Missing or unreadable list: the folder starts not ready.
  }
}

void ContentFolder::SaveLocalVersions(bool force) {
  if (directory.empty()) return;  // the root folder has no list
  std::lock_guard<std::mutex> guard(lock);
  if (!force && !ready) return;
  versionsDirty_ = false;
  JSONObject list;
  for (const auto& [fileName, file] : files) {
    if (file->state > 0 || file->state == -1 || file->state == -5) {
      list.Set(fileName, static_cast<int>(file->state.load()));
    }
  }
  // The files the list calls current are on the disk before the list is.
  if (unsyncedWrites_.exchange(false)) SyncFileSystemOf(directory);
  ReplaceFile(directory + "version.txt", list.ToString());
  lastVersionsWriteMs_ = TickMs();
}

void ContentFolder::FlushVersions(bool folderIdle) {
  if (!versionsDirty_) return;
  if (!folderIdle) {
    std::lock_guard<std::mutex> guard(lock);
    if (TickMs() - lastVersionsWriteMs_ < kVersionsFlushMs) return;
  }
  SaveLocalVersions(false);
}

bool ContentFolder::CheckVersions() {
  if (name.empty()) return true;
  bool changed = false;
  bool ok = true;
  try {
    std::vector<VersionEntry> entries;
    const bool whole = ParseHostVersions(Download(name + "/version.txt").Text(), &entries);
    // A failure part-way keeps what came before it; the next try applies the
    // list again.
    for (const auto& [fileName, v] : entries) changed |= ApplyServerVersion(v, fileName);
    if (!whole) throw std::invalid_argument("invalid stoi argument");
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) return false;
  bool wasReady;
  {
    std::lock_guard<std::mutex> guard(lock);
    wasReady = ready;
  }
  if (changed || !wasReady) SaveLocalVersions(true);
  if (!wasReady) {
    const int32_t mark = Service()->GetOfflineCount();
    std::lock_guard<std::mutex> guard(lock);
    ready = true;
    offlineMark = mark;
  }
  return true;
}

bool ContentFolder::ApplyServerVersion(int32_t v, const std::string& fileName) {
  if (name.empty()) return false;
  std::lock_guard<std::mutex> guard(lock);
  if (ContentFile* file = FindFile(fileName)) return file->SetServerVersion(v);
  CreateFile(IsTextFile(fileName) ? -5 : -1, v, fileName);
  return true;
}

void ContentFolder::run() {
  // Whatever happens, the check ends with a Requeue: a folder left running
  // would hold a slot and block levels 4 to 7 for good.
  bool ok = false;
  try {
    ok = CheckVersions();
  } catch (const std::exception&) {
    ok = false;
  }
  store_->Finish(this, ok ? -1 : 7);
}

bool ContentFolder::canStart() { return loaded_ && runningChildren == 0; }

bool ContentFolder::Save(const std::string& fileName, const std::string& text, int32_t version) {
  if (!name.empty()) Service()->TouchFolder(name);
  ContentFile* file = nullptr;
  ContentFile* newFile = nullptr;
  bool changed = false;
  {
    std::lock_guard<std::mutex> guard(lock);
    file = FindFile(fileName);
    if (file != nullptr) {
      const std::string old = file->GetContent();
      changed = old.empty() || old != text;
    } else {
      if (name.empty()) {
        // The root folder keeps its texts in memory only (Store below): no
        // disk, no upload.
        changed = !text.empty();
        if (changed) file = CreateFile(0, 0, fileName);
      } else if (!text.empty()) {
        // Written before the file exists, so an upload never reads a missing
        // file. A new data or text file is current at the version it was
        // saved with; any other file goes to the service.
        WriteLocal(fileName, text);
        if (IsDataFile(fileName) || IsTextFile(fileName)) {
          const int32_t v = version >= 0 ? version : 0;
          newFile = CreateFile(v, v, fileName);
        } else {
          newFile = CreateFile(-2, -1, fileName);
        }
      }
    }
  }
  if (newFile != nullptr) {
    if (newFile->state > 0) SaveLocalVersions(false);
  } else if (changed && file != nullptr) {
    file->Store(text, version);
  } else if (name.empty() && WakesMessageStore(fileName)) {
    // The store is woken by every save of the advertised receipt, changed or not.
    Service()->Wake();
  }
  return true;
}

std::string ContentFolder::Load(const std::string& fileName) {
  ContentOwner* service = Service();
  if (name.empty()) {
    if (fileName == "nearby.dat") return service->NearbyTable();
    if (fileName == "account.dat") return service->AccountTable();
    if (fileName == "sync.dat") return "{1:{status:\"" + service->GetCookie("sync") + "\"}}";
    if (fileName.rfind("message:", 0) == 0) {
      // No digits read as 0; a number beyond 32 bits reads as its bound.
      int32_t number = 0;
      ParseContentNumber(fileName.substr(8), &number);
      return service->MessagesSince(number);
    }
    std::lock_guard<std::mutex> guard(lock);
    ContentFile* file = FindFile(fileName);
    return file != nullptr ? file->GetContent() : std::string();
  }

  service->TouchFolder(name);
  const bool versioned = IsDataFile(fileName) || IsTextFile(fileName);
  std::lock_guard<std::mutex> guard(lock);
  std::string answer;
  bool readOk = true;
  try {
    answer = ReadLocal(fileName);
  } catch (const std::exception&) {
    readOk = false;
    answer.clear();
  }
  if (!versioned) return answer;

  auto queueWantedFile = [this](ContentFile* file) {
    if (file->state == -1 || file->state == -4 || file->state == -5) store_->Queue(file, 2);
  };
  auto offlineCheck = [this, service] {
    if (service->GetOfflineCount() != offlineMark) store_->Queue(this, 1);
  };
  auto createUnready = [this, &fileName] {
    ContentFile* file = IsDataFile(fileName) ? CreateFile(-4, -1, fileName) : CreateFile(-5, 0, fileName);
    file->wanted = true;
    store_->Queue(this, 1);
    store_->Queue(file, 2);
  };

  ContentFile* file = FindFile(fileName);
  if (readOk) {
    if (answer.empty()) answer = "{}";
    if (file != nullptr) {
      file->wanted = true;
      queueWantedFile(file);
    } else if (ready) {
      CreateFile(0, 0, fileName)->wanted = true;
    } else {
      createUnready();
    }
    offlineCheck();
  } else if (file != nullptr) {
    file->wanted = true;
    if (file->state == -1 || file->state == -4 || file->state == -5) {
      store_->Queue(file, 2);
    } else if (file->state >= 0) {
      answer = "{}";
    }
    offlineCheck();
  } else if (ready) {
    CreateFile(0, 0, fileName)->wanted = true;
    offlineCheck();
    answer = "{}";
  } else {
    createUnready();
  }
  return answer;
}

bool ContentFolder::NeedFile(const std::string& fileName, bool force) {
  if (name.empty()) return false;
  Service()->TouchFolder(name);
  const bool exists = FileExists(directory + fileName);
  if (exists && !force) return true;
  std::lock_guard<std::mutex> guard(lock);
  ContentFile* file = FindFile(fileName);
  if (file == nullptr) {
    if (IsDataFile(fileName)) {
      file = CreateFile(-4, -1, fileName);
    } else if (IsTextFile(fileName)) {
      file = CreateFile(-4, 0, fileName);
    } else {
      file = CreateFile(-3, 0, fileName);
    }
  }
  file->wanted = true;
  if (IsDataFile(fileName) || IsTextFile(fileName)) {
    if (store_->LevelOf(this) == 5) store_->Queue(this, 1);
    store_->Queue(file, 2);
  } else {
    store_->Queue(file, 3);
  }
  return exists;
}

}  // namespace parvel
