#pragma once
// The changes that the commands make to SensorList, apart from the window.
#include "monitor/registry.h"

// Moves the record at from so that it ends at position to: before the target record when
// it comes from behind it, after it otherwise; the others keep their order. False (and no
// change) when either position holds no record.
bool MoveSensorRecord(SensorList& sensors, int from, int to);

// Removes every record that the latest merge did not find (present 0).
void RemoveMissingSensors(SensorList& sensors);
