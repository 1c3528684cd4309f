#pragma once
// The sensors' names, own limits and calibrations in and out of the program: a CSV file of
// our own columns (rom,name,min,max,offset,points), or the alias file of OWFS, whose lines are
// "28.A2B3C4050000 = name" (the ROM code in the order of its bytes on the wire). An import
// changes only the listed sensors it names and tells what it changed.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "monitor/registry.h"

enum class NamesForm { Csv, OwfsAliases };

// The whole file of the list's sensors in that form.
std::string NamesFileText(const SensorList& sensors, NamesForm form);

// A file bigger than this is refused unread; names longer than MaxImportedNameBytes too.
inline constexpr size_t MaxNamesFileBytes = 1 << 20;
inline constexpr size_t MaxImportedNameBytes = 200;

// What one line of a file asks for one sensor. A CSV line gives the limits and the
// calibration too (empty columns: none of them); an alias line the name alone.
struct NamedSensor {
  int line = 0;
  RomCode rom{};
  bool crcGiven = true;  // else the sensor is found by the first seven bytes alone
  std::string name;      // empty: the name stays
  bool choices = false;  // limits and calibration are given (a CSV line)
  std::optional<OwnLimits> ownLimits;
  std::optional<Calibration> calibration;
};

struct NamesImport {
  std::vector<NamedSensor> sensors;
  std::vector<std::string> problems;  // "строка 3: …", one per line not taken
};

// The form is told by the first line: the CSV header, or anything else for aliases.
NamesImport ParseNamesFile(std::string_view text);

// The file at path, read with a bound: a missing, unreadable, not regular or too big file
// gives its reason and no text.
struct NamesFileRead {
  std::string text;
  std::string problem;  // empty when read
};
NamesFileRead ReadNamesFile(const std::string& path);

// Takes what the import asks into the listed sensors it names; the lines of what changed,
// one per sensor ("«Котёл» 28-…: имя «Новый» → «Котёл», пределы 40.0…80.0"), then those of
// the sensors it names that the list has not.
std::vector<std::string> ApplyNames(SensorList& sensors, const NamesImport& import);
