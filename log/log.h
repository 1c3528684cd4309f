#pragma once
#include <cstdint>
#include <functional>
#include <string>

inline constexpr const char* LogFileName = "DS18B20_Gradovik.log";

// The readings log, by default "DS18B20_Gradovik.log" in the current directory: opened on first
// use, one time-stamped line per call, flushed at once, whole or not at all (a full disk never
// leaves a cut line); an empty file gets the byte order mark first. When the name no longer
// leads to the open file (log rotation), the next line starts a new file there; a name that is
// no regular file (a FIFO, a device) is not written. A last line left without its line feed
// (an earlier crash, another program) is ended before the first new line.
void WriteLogLine(const std::string& message);
// Lines that could not be written (a full disk, the file size limit, a file that cannot be
// opened), since the start; read from any thread.
uint64_t LogWriteFailures();
// Told on the worker thread at the first line lost after one that went in (or the start): one
// line naming the file and the cause. Set before the worker starts.
void OnLogTrouble(std::function<void(const std::string&)> tell);
// At exit, after the worker has ended.
void CloseLogFile();
// The path of the log from now on; set before the worker starts.
void UseLogFile(const std::string& path);
