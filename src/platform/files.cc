// Stands in for the Windows file API (CreateFile, ReadFile, WriteFile, MoveFileEx,
// CreateDirectory, FindFirstFile).
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace parvel {
namespace {

// Closes its descriptor on every return path; release hands the descriptor back so a caller can
// close it itself and see close's result.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

// Loops because write may accept fewer bytes than asked; EINTR retries, and any other error
// returns false with part of the bytes already written.
bool WriteAll(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// Parent folder used to fsync a rename: "a/b" gives "a", "/x" gives "/", and a bare name gives
// ".".
std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::string NativePath(std::string_view path) {
  std::string p(path);
  for (char& c : p)
    if (c == '\\') c = '/';
  return p;
}

bool ReadFile(std::string_view path, std::string* out) {
  out->clear();
  Fd fd(::open(NativePath(path).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  struct stat st{};
  // A folder can be opened read-only, so it is refused here; if fstat fails, st stays zeroed and
  // reading goes on without a reserve.
  if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
  if (st.st_size > 0) out->reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out->clear();
      return false;
    }
    // Zero from read is end of file; a read error clears the partial bytes so *out is empty on
    // every false.
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
  }
}

bool WriteFile(std::string_view path, std::string_view bytes, mode_t mode) {
  Fd fd(::open(NativePath(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return false;
  bool ok = WriteAll(fd.get(), bytes);
  // close is checked too, since a write error can show up only at close; release keeps Fd from
  // closing the descriptor a second time.
  return ::close(fd.release()) == 0 && ok;
}

namespace {

/// Writes the bytes to a new file beside target; answers its path or "".
std::string WriteBeside(const std::string& target, std::string_view bytes, mode_t mode, bool durable) {
  // A per-thread generator needs no lock; the suffix has up to nine decimal digits, matching the
  // "<path>.tmp<digits>" names RemoveStaleReplacements looks for.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string tmp;
  int raw = -1;
  for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
    tmp = target + ".tmp" + std::to_string(rng() % 1000000000ULL);
    // O_EXCL never opens an existing file: a name collision (EEXIST) tries another suffix, up to
    // 16 times, and any other error fails at once.
    raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (raw < 0 && errno != EEXIST) return std::string();
  }
  if (raw < 0) return std::string();
  Fd fd(raw);
  // The umask may have narrowed the mode; a wider one is never asked for.
  bool ok = ::fchmod(fd.get(), mode) == 0 && WriteAll(fd.get(), bytes) && (!durable || ::fsync(fd.get()) == 0);
  ok = (::close(fd.release()) == 0) && ok;
  // A failed chmod, write, fsync or close removes the temporary so no partial file is left behind,
  // and answers "".
  if (!ok) {
    ::unlink(tmp.c_str());
    return std::string();
  }
  return tmp;
}

bool Replace(std::string_view path, std::string_view bytes, mode_t mode, bool durable) {
  const std::string target = NativePath(path);
  const std::string tmp = WriteBeside(target, bytes, mode, durable);
  if (tmp.empty()) return false;
  // rename within one folder swaps the name atomically, so readers see the old or the new file; on
  // failure the temporary is removed.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  if (!durable) return true;
  // Make the rename itself durable.
  Fd dir(::open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A folder that cannot be opened or synced is not reported, since the new bytes are already in
  // place.
  if (dir.get() >= 0) ::fsync(dir.get());
  return true;
}

}  // namespace

std::string WriteTempFileBeside(std::string_view path, std::string_view bytes, mode_t mode) {
  return WriteBeside(NativePath(path), bytes, mode, false);
}

bool ReplaceFile(std::string_view path, std::string_view bytes, mode_t mode) {
  return Replace(path, bytes, mode, true);
}

bool ReplaceFileUnsynced(std::string_view path, std::string_view bytes, mode_t mode) {
  return Replace(path, bytes, mode, false);
}

bool SyncFileSystemOf(std::string_view path) {
  Fd fd(::open(NativePath(path).c_str(), O_RDONLY | O_CLOEXEC));
  // syncfs flushes the whole file system holding path, not just this one file.
  return fd.get() >= 0 && ::syncfs(fd.get()) == 0;
}

int RemoveStaleReplacements(std::string_view path) {
  const std::string target = NativePath(path);
  const size_t slash = target.rfind('/');
  // With a slash the folder keeps it ("/d/" for "/d/s.dat"); without one the folder is "." and a
  // "/" is inserted when joining, e.g. "./s.dat.tmp42".
  const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  const std::string prefix = (slash == std::string::npos ? target : target.substr(slash + 1)) + ".tmp";
  int removed = 0;
  for (const std::string& name : ListFolder(folder)) {
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    bool digits = true;
    for (size_t i = prefix.size(); i < name.size() && digits; ++i) digits = name[i] >= '0' && name[i] <= '9';
    if (digits && ::unlink((folder + (slash == std::string::npos ? "/" : "") + name).c_str()) == 0) ++removed;
  }
  return removed;
}

bool CreateFolders(std::string_view path) {
  std::string p = NativePath(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return false;
  struct stat st{};
  // An existing path answers at once: true for a folder, false for anything else.
  if (::stat(p.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t pos = 0;
  // Starting the search at pos + 1 skips a leading '/'; for "/a/b/c" this makes "/a" and then
  // "/a/b", and the mkdir below makes "/a/b/c". EEXIST is tolerated at each level.
  while ((pos = p.find('/', pos + 1)) != std::string::npos) {
    std::string part = p.substr(0, pos);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) return false;
  // The final stat catches an existing file at the last level, which mkdir reports only as EEXIST.
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileExists(std::string_view path) {
  struct stat st{};
  return ::stat(NativePath(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool FolderExists(std::string_view path) {
  struct stat st{};
  return ::stat(NativePath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<uint64_t> FileSize(std::string_view path) {
  struct stat st{};
  if (::stat(NativePath(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

bool RemoveFile(std::string_view path) { return ::unlink(NativePath(path).c_str()) == 0; }

bool RenameFile(std::string_view from, std::string_view to) {
  return ::rename(NativePath(from).c_str(), NativePath(to).c_str()) == 0;
}

std::vector<std::string> ListFolder(std::string_view path) {
  std::vector<std::string> names;
  DIR* d = ::opendir(NativePath(path).c_str());
  if (!d) return names;
  // The order is whatever readdir gives; a folder that cannot be opened yields an empty list, the
  // same as an empty folder.
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  return names;
}

}  // namespace parvel
