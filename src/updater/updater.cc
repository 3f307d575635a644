#include "updater/updater.h"

#include <openssl/evp.h>

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "platform/clock.h"
#include "platform/files.h"

namespace parvel {
namespace {

constexpr int kMaxLines = 1000;
constexpr int kMaxFields = 1000;
constexpr uint32_t kRetryPauseMs = 10 * 1000;
constexpr uint32_t kRegularPauseMs = 3 * 60 * 60 * 1000;

// Splits at sep into at most `limit` parts; the last part holds the rest.
std::vector<std::string_view> SplitLimited(std::string_view text, char sep, int limit) {
  std::vector<std::string_view> parts;
  while (static_cast<int>(parts.size()) + 1 < limit) {
    size_t at = text.find(sep);
    if (at == std::string_view::npos) break;
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  parts.push_back(text);
  return parts;
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

bool IsSafeUpdateName(std::string_view name) {
  if (name.empty() || IsSeparator(name.front()) || IsSeparator(name.back())) return false;
  // A drive letter makes a Windows path absolute.
  if (name.size() >= 2 && name[1] == ':') return false;
  // The file layer treats "\" as "/", so both separate segments here.
  int segments = 0;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && !IsSeparator(name[end])) ++end;
    if (name.substr(start, end - start) == "..") return false;
    ++segments;
    start = end + 1;
  }
  // A file in D, in one folder, or in a folder of a folder.
  return segments <= 3;
}

std::vector<UpdateEntry> ParseFileList(std::string_view list, bool noupdate) {
  list = list.substr(0, list.find('\0'));
  std::vector<UpdateEntry> entries;
  std::vector<std::string_view> lines = SplitLimited(list, '\n', kMaxLines);
  for (size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string_view> fields = SplitLimited(lines[i], ',', kMaxFields);
    if (fields.size() < 2) continue;
    std::string_view name = fields[0];
    if (!name.empty() && name.front() == '_') {
      // Program files: only the "_win32" ones, and none with noupdate.
      if (noupdate || name.substr(0, 6) != "_win32") continue;
    }
    if (!IsSafeUpdateName(name)) continue;
    entries.push_back({std::string(name), std::string(fields[1])});
  }
  return entries;
}

int32_t ParseVersionText(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = std::min<int64_t>(value * 10 + (text[i] - '0'), INT32_MAX);
  }
  return static_cast<int32_t>(negative ? -value : value);
}

std::string Sha1Base64(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr) != 1) {
    throw std::runtime_error("SHA-1 failed");
  }
  std::string text(4 * ((length + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), digest,
                                static_cast<int>(length));
  text.resize(static_cast<size_t>(written));
  return text;
}

Updater::Updater(UpdaterHost* service)
    : service(service), fetchSettings(FetchSettings::FromBuild(service->GetBuildSettings())) {
  KeepForOwner();
}

std::string Updater::LocalFolder() const {
  return service->GetCommonFolder() + (service->IsDev() ? "dev/" : "run/");
}

std::string Updater::HostRoot() const {
  const BuildSettings& settings = service->GetBuildSettings();
  return "https://" + (service->IsDev() ? settings.devWebHost : settings.webHost) + "/";
}

void Updater::ReadVersion() {
  version = 0;
  std::string text;
  try {
    if (ReadFile(LocalFolder() + "version.dat", &text)) version = ParseVersionText(text);
  } catch (const std::exception&) {
    version = 0;
  }
}

void Updater::WriteVersion(int32_t value) {
  const std::string text = std::to_string(value) + ",1";
  if (!ReplaceFile(LocalFolder() + "version.dat", text, 0644)) {
    throw std::runtime_error("cannot write version.dat");
  }
}

uint32_t Updater::NextPauseMs() const { return version == 0 ? kRetryPauseMs : kRegularPauseMs; }

void Updater::Pause(uint32_t ms) {
  // Ticks are whole milliseconds: waiting past `end` (not up to it) makes the
  // pause at least `ms` long whatever fraction of a tick had passed at the start.
  const uint64_t end = TickMs() + ms;
  while (!stop) {
    uint64_t now = TickMs();
    if (now > end) break;
    SleepMs(static_cast<uint32_t>(std::min<uint64_t>(end - now, 250)));
  }
}

bool Updater::Check() {
  try {
    CheckOrThrow();
    return true;
  } catch (const std::exception&) {
    service->SetStatus(version, 0, "No connection, retrying...");
    return false;
  }
}

void Updater::CheckOrThrow() {
  service->SetStatus(version, 1, "Loading...");
  const std::string folder = LocalFolder();
  const std::string root = HostRoot();
  FetchObserver* observer = service->GetMessageSink();

  AnswerBuffer list = HttpFetch(observer, root + "mobile.txt?_=" + std::to_string(UnixSeconds()),
                                "", fetchSettings);
  const std::vector<UpdateEntry> entries = ParseFileList(list.bytes(), service->IsNoUpdate());

  std::vector<std::string> wanted;
  for (const UpdateEntry& entry : entries) {
    std::string local;
    if (ReadFile(folder + entry.name, &local) && !local.empty() && Sha1Base64(local) == entry.sha1) {
      continue;
    }
    wanted.push_back(entry.name);
  }

  if (!wanted.empty()) {
    // Every body is held until all have arrived: a failed download leaves D untouched.
    const int count = static_cast<int>(wanted.size());
    std::vector<AnswerBuffer> bodies;
    bodies.reserve(wanted.size());
    for (int i = 0; i < count; ++i) {
      service->SetStatus(version, (i + 1) * 98 / (count + 1) + 1, "Loading...");
      bodies.push_back(HttpFetch(observer,
                                 root + wanted[i] + "?_=" + std::to_string(UnixSeconds()), "",
                                 fetchSettings));
    }
    service->SetStatus(0, 99, "Saving...");
    if (!CreateFolders(folder)) throw std::runtime_error("cannot create " + folder);
    for (int i = 0; i < count; ++i) {
      const std::string& name = wanted[i];
      std::vector<std::string_view> parts = SplitLimited(name, '/', 3);
      if (parts.size() >= 2 && !CreateFolders(folder + std::string(parts[0]))) {
        throw std::runtime_error("cannot create a folder for " + name);
      }
      if (parts.size() >= 3 &&
          !CreateFolders(folder + std::string(parts[0]) + "/" + std::string(parts[1]))) {
        throw std::runtime_error("cannot create a folder for " + name);
      }
      // Program files are started by the upgrade, so they must stay executable.
      const mode_t mode = name.rfind("_win32", 0) == 0 ? 0755 : 0644;
      if (!ReplaceFile(folder + name, bodies[i].bytes(), mode)) {
        throw std::runtime_error("cannot write " + name);
      }
    }
    WriteVersion(version + 1);
    version = version + 1;
  } else if (version == 0 && !entries.empty()) {
    // Every listed file is present and current, but version.dat is missing:
    // the folder is as complete as after a download, so count it as one.
    // Otherwise the start-up wait would never end.
    WriteVersion(1);
    version = 1;
  }
  service->SetStatus(version, 100, "Initializing...");
}

void Updater::run() {
  ReadVersion();
  while (!stop) {
    Check();
    Pause(NextPauseMs());
  }
}

}  // namespace parvel
