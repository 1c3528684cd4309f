#pragma once
#include <string>

inline constexpr const char* LogFileName = "DS18B20_Gradovik.log";

// The readings log "DS18B20_Gradovik.log" in the current directory: opened on first use
// (byte order mark on an empty file), one time-stamped line per call, flushed at once.
void WriteLogLine(const std::string& message);
// At exit, after the worker has ended.
void CloseLogFile();
