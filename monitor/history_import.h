#pragma once
// The readings history and the store meet here: the log read back for the store's one-time
// import, and the in-memory history filled from the store at start-up.
#include <string>
#include <vector>

#include "monitor/history.h"
#include "store/history_store.h"

// Reads the readings log at path from its end, a stretch of maxBytes at a time.
ImportReader LogImportReader(std::string path, size_t maxBytes = 1u << 20);

// Puts the store's minutes into the history (as minutes: the last hour's readings come from
// the log's tail). Returns the number of minutes put in.
size_t FillHistoryFromStore(SensorHistory& history, const std::vector<StoredSeries>& series);
