#pragma once
// Whole-file reads and crash-safe whole-file replacement.
#include <cstddef>
#include <string>
#include <string_view>

// Far more than any settings file the program writes; a bigger file (or a device such as
// /dev/zero behind the name) is not read at all: a part of it is never taken for the whole.
inline constexpr size_t MaxReadFileBytes = 16 * 1024 * 1024;

enum class FileReadStatus {
  Read,        // text holds the whole file
  Missing,     // nothing has the name
  Unreadable,  // there is something, but not a regular file the program could read whole
};

struct FileRead {
  FileReadStatus status = FileReadStatus::Missing;
  std::string text;  // empty unless status is Read
};

// The file's bytes; never blocks on a FIFO behind the name.
FileRead ReadFileText(const std::string& path);

// Writes contents to a new file beside the file that path names (following symbolic links,
// which stay as they are), flushes it to the disk and renames it over that file, so that it
// holds either the old or the new text, never a part of one. An existing file is replaced
// only when it is a regular file the program could have opened for writing in place. On any
// failure the old file stays as it was, the temporary file is removed and false returned.
// An existing file's permission bits are carried over.
bool ReplaceFileAtomically(const std::string& path, std::string_view contents);
// The same, with the system's text for why it failed in reason.
bool ReplaceFileAtomically(const std::string& path, std::string_view contents, std::string& reason);

// Removes the temporary files that replacements of path left behind when their process was
// killed before the rename; those of running processes stay.
void RemoveLeftoverTemporaryFiles(const std::string& path);
