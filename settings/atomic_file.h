#pragma once
// Whole-file reads and crash-safe whole-file replacement.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Far more than any settings file the program writes; a bigger file (or a device such as
// /dev/zero behind the name) is read only this far.
inline constexpr size_t MaxReadFileBytes = 16 * 1024 * 1024;

// The file's bytes, at most MaxReadFileBytes; nullopt when it cannot be opened or read.
std::optional<std::string> ReadFileText(const std::string& path);

// Writes contents to a new file beside path, flushes it to the disk and renames it over
// path, so that path holds either the old or the new text, never a part of one. On any
// failure the old file stays as it was, the temporary file is removed and false returned.
// An existing file's permission bits are carried over.
bool ReplaceFileAtomically(const std::string& path, std::string_view contents);
