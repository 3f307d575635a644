// Stands in for the Windows file API (CreateFile, ReadFile, WriteFile, MoveFileEx,
// CreateDirectory, FindFirstFile): whole files as raw bytes, atomic replace,
// folders, and the "\" to "/" mapping of the system's path texts.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parvel {

/// The system keeps Windows-style path texts; every call below maps "\" to "/"
/// before it reaches the disk, as Windows accepts both.
std::string NativePath(std::string_view path);

/// Reads the whole file as raw bytes. Answers false (and leaves *out empty) when
/// the file is missing or unreadable.
bool ReadFile(std::string_view path, std::string* out);

/// Writes the bytes, creating or truncating the file (not atomic).
bool WriteFile(std::string_view path, std::string_view bytes, mode_t mode = 0644);

/// Replaces the file atomically: a temporary file in the same folder, written,
/// fsync'ed, then renamed over the target, so readers see the old or the new
/// bytes and never a mix. The file gets the given mode (settings and messages
/// use the default 0600).
bool ReplaceFile(std::string_view path, std::string_view bytes, mode_t mode = 0600);

/// Removes the temporary files that ReplaceFile of this path left behind when
/// the process died between writing and renaming ("<path>.tmp<digits>").
/// Answers how many were removed. Only for paths no other process replaces.
int RemoveStaleReplacements(std::string_view path);

/// The same atomic replace without waiting for the disk: a crash may lose the
/// new file (old or new bytes are then seen, or the new ones not yet written
/// out), so callers record it as safe only after SyncFileSystemOf. For files
/// that can be fetched again, written many at a time.
bool ReplaceFileUnsynced(std::string_view path, std::string_view bytes, mode_t mode = 0600);

/// The first half of ReplaceFileUnsynced, for callers that decide later:
/// writes the bytes to a new temporary file in path's folder and answers its
/// path ("" on failure). The caller renames it over path (RenameFile) or
/// removes it.
std::string WriteTempFileBeside(std::string_view path, std::string_view bytes, mode_t mode = 0600);

/// Writes out everything pending on the file system that holds path (syncfs).
bool SyncFileSystemOf(std::string_view path);

/// Creates the folder and every missing parent. A trailing separator is allowed.
bool CreateFolders(std::string_view path);

bool FileExists(std::string_view path);
bool FolderExists(std::string_view path);
/// Size in bytes, or nullopt when the file is missing.
std::optional<uint64_t> FileSize(std::string_view path);
bool RemoveFile(std::string_view path);
/// Renames, replacing the target.
bool RenameFile(std::string_view from, std::string_view to);

/// Names of the entries of a folder, without "." and "..", unsorted.
std::vector<std::string> ListFolder(std::string_view path);

}  // namespace parvel
