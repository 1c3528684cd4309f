#pragma once
#include <string>

inline constexpr const char* LogFileName = "DS18B20_Gradovik.log";

// The readings log, by default "DS18B20_Gradovik.log" in the current directory: opened on first
// use, one time-stamped line per call, flushed at once; an empty file gets the byte order mark
// first. When the name no longer leads to the open file (log rotation), the next line starts
// a new file there; a name that is no regular file (a FIFO, a device) is not written.
void WriteLogLine(const std::string& message);
// At exit, after the worker has ended.
void CloseLogFile();
// The path of the log from now on; set before the worker starts.
void UseLogFile(const std::string& path);
