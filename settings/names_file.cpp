#include "settings/names_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "monitor/calibration.h"
#include "monitor/limits.h"
#include "onewire/onewire.h"
#include "onewire/rom_text.h"

namespace {

constexpr std::string_view CsvHeader = "rom,name,min,max,offset,points";
constexpr size_t CsvColumns = 6;
// A file of garbage is told by its first lines, not by a line for each.
constexpr size_t MaxToldProblems = 20;

std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

// The ROM code as OWFS names a device: the family, a point, the six serial bytes in the
// order they come off the wire.
std::string OwfsAddress(const RomCode& rom) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < 7; ++i) {
    if (i == 1) text += '.';
    text += Hex[rom[i] >> 4];
    text += Hex[rom[i] & 0xF];
  }
  return text;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "28.A2B3C4050000", with or without the point, with or without the CRC byte after it (with
// or without its point): the forms OWFS reads. A CRC given must be the right one.
std::optional<RomCode> ParseOwfsAddress(std::string_view text) {
  std::string digits;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '.' && (i == 2 || i == 15)) continue;
    if (HexDigit(text[i]) < 0) return std::nullopt;
    digits += text[i];
  }
  if (digits.size() != 14 && digits.size() != 16) return std::nullopt;
  RomCode rom{};
  for (size_t i = 0; i < digits.size() / 2; ++i)
    rom[i] = static_cast<uint8_t>(HexDigit(digits[2 * i]) * 16 + HexDigit(digits[2 * i + 1]));
  const uint8_t crc = OwCrc8(rom.data(), 7);
  if (digits.size() == 16 && rom[7] != crc) return std::nullopt;
  rom[7] = crc;
  return rom;
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// Well-formed UTF-8 of one line: no control characters, no overlong or surrogate forms.
bool UsableName(std::string_view name) {
  if (name.size() > MaxImportedNameBytes) return false;
  for (size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (length == 0 || c > 0xF4 || i + length > name.size()) return false;
    uint32_t code = c & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(name[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    const uint32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// The fields of one CSV line, quotes as RFC 4180 has them; nullopt for a broken quote.
std::optional<std::vector<std::string>> CsvFields(std::string_view line) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c != '"') {
        fields.back() += c;
      } else if (i + 1 < line.size() && line[i + 1] == '"') {
        fields.back() += '"';
        ++i;
      } else {
        quoted = false;
      }
    } else if (c == '"' && fields.back().empty()) {
      quoted = true;
    } else if (c == ',') {
      if (fields.size() > CsvColumns) return std::nullopt;
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  if (quoted) return std::nullopt;
  return fields;
}

std::string Problem(int line, const std::string& text) {
  return "строка " + std::to_string(line) + ": " + text;
}

// One CSV line into its sensor; the reason when it cannot be taken.
std::optional<NamedSensor> CsvSensor(int number, std::string_view line, std::string& problem) {
  const std::optional<std::vector<std::string>> fields = CsvFields(line);
  if (!fields || fields->size() != CsvColumns) {
    problem = "нужно " + std::to_string(CsvColumns) + " полей: " + std::string(CsvHeader);
    return std::nullopt;
  }
  const std::vector<std::string>& f = *fields;
  NamedSensor sensor{number, {}, true, f[1], true, std::nullopt, std::nullopt};
  const std::optional<RomCode> rom = ParseRomText(Trimmed(f[0]));
  if (!rom) {
    problem = "не код ROM: «" + f[0] + "»";
    return std::nullopt;
  }
  sensor.rom = *rom;
  if (!UsableName(sensor.name)) {
    problem = "имя — одна строка UTF-8 до " + std::to_string(MaxImportedNameBytes) + " байт";
    return std::nullopt;
  }
  const std::string_view low = Trimmed(f[2]), high = Trimmed(f[3]);
  if (!low.empty() || !high.empty()) {
    int32_t lowTenths = 0, highTenths = 0;
    const OwnLimitSpan span = OwnLimitSpanOf(sensor.rom[0]);
    const bool read = ParseTenths(low, lowTenths) && ParseTenths(high, highTenths) &&
                      lowTenths >= span.lowTenths && highTenths <= span.highTenths;
    const OwnLimits limits{static_cast<int16_t>(lowTenths), static_cast<int16_t>(highTenths)};
    if (!read || !ValidOwnLimits(limits, sensor.rom[0])) {
      problem = "пределы: оба числа, нижний ниже верхнего, от " + TenthsText(span.lowTenths) +
                " до " + TenthsText(span.highTenths);
      return std::nullopt;
    }
    sensor.ownLimits = limits;
  }
  const std::string_view offset = Trimmed(f[4]), points = Trimmed(f[5]);
  if (!offset.empty() || !points.empty()) {
    if (!offset.empty() && !points.empty()) {
      problem = "калибровка: смещение или две точки, не оба";
      return std::nullopt;
    }
    sensor.calibration = offset.empty() ? ParsePoints(points) : ParseOffset(offset);
    if (!sensor.calibration) {
      problem = "калибровка не прочитана: «" + std::string(offset.empty() ? points : offset) + "»";
      return std::nullopt;
    }
  }
  return sensor;
}

std::optional<NamedSensor> AliasSensor(int number, std::string_view line, std::string& problem) {
  const size_t equals = line.find('=');
  if (equals == std::string_view::npos) {
    problem = "нужно «адрес = имя»";
    return std::nullopt;
  }
  const std::string_view address = Trimmed(line.substr(0, equals));
  const std::optional<RomCode> rom = ParseOwfsAddress(address);
  if (!rom) {
    problem = "не адрес OWFS: «" + std::string(address) + "»";
    return std::nullopt;
  }
  const std::string name(Trimmed(line.substr(equals + 1)));
  if (name.empty() || !UsableName(name)) {
    problem = "имя — одна строка UTF-8 до " + std::to_string(MaxImportedNameBytes) + " байт";
    return std::nullopt;
  }
  const size_t digits =
      std::count_if(address.begin(), address.end(), [](char c) { return c != '.'; });
  return NamedSensor{number, *rom, digits == 16, name, false, std::nullopt, std::nullopt};
}

std::string LimitsWords(const std::optional<OwnLimits>& limits) {
  if (!limits) return "общие";
  return TenthsText(limits->lowTenths) + "…" + TenthsText(limits->highTenths);
}

std::string CalibrationText(const std::optional<Calibration>& calibration) {
  return calibration ? CalibrationWords(*calibration) : "нет";
}

}  // namespace

std::string NamesFileText(const SensorList& sensors, NamesForm form) {
  std::string text;
  if (form == NamesForm::Csv) text = std::string(CsvHeader) + "\n";
  for (const SensorRecord& record : sensors) {
    const std::string& name = record.cells[ColName].text;
    if (form == NamesForm::OwfsAliases) {
      text += OwfsAddress(record.rom) + " = " + name + "\n";
      continue;
    }
    const std::optional<Calibration>& calibration = record.calibration;
    text += RomText(record.rom) + "," + CsvField(name) + ",";
    if (record.ownLimits)
      text +=
          TenthsText(record.ownLimits->lowTenths) + "," + TenthsText(record.ownLimits->highTenths);
    else
      text += ",";
    text += ",";
    if (calibration && !calibration->twoPoint) text += OffsetText(calibration->offsetTenths);
    text += ",";
    if (calibration && calibration->twoPoint) text += CsvField(PointsText(*calibration));
    text += "\n";
  }
  return text;
}

NamesImport ParseNamesFile(std::string_view text) {
  NamesImport import;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  bool csv = false;
  int number = 0;
  size_t untold = 0;
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = Trimmed(text.substr(0, end));
    text.remove_prefix(std::min(end + 1, text.size()));
    ++number;
    if (number == 1 && line == CsvHeader) {
      csv = true;
      continue;
    }
    if (line.empty() || line.front() == '#') continue;
    std::string problem;
    std::optional<NamedSensor> sensor =
        csv ? CsvSensor(number, line, problem) : AliasSensor(number, line, problem);
    if (sensor) {
      import.sensors.push_back(std::move(*sensor));
    } else if (import.problems.size() < MaxToldProblems) {
      import.problems.push_back(Problem(number, problem));
    } else {
      ++untold;
    }
  }
  if (untold > 0) import.problems.push_back("и ещё строк не взято: " + std::to_string(untold));
  return import;
}

NamesFileRead ReadNamesFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return {{}, std::strerror(errno)};
  struct stat info {};
  NamesFileRead read;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    read.problem = "не файл";
  } else if (static_cast<uint64_t>(info.st_size) > MaxNamesFileBytes) {
    read.problem = "больше " + std::to_string(MaxNamesFileBytes / 1024) + " КиБ";
  } else {
    char buffer[65536];
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0 &&
           read.text.size() + static_cast<size_t>(got) <= MaxNamesFileBytes)
      read.text.append(buffer, static_cast<size_t>(got));
    if (got < 0) read.problem = std::strerror(errno);
    if (got > 0) read.problem = "больше " + std::to_string(MaxNamesFileBytes / 1024) + " КиБ";
  }
  ::close(fd);
  if (!read.problem.empty()) read.text.clear();
  return read;
}

std::vector<std::string> ApplyNames(SensorList& sensors, const NamesImport& import) {
  std::vector<std::string> changed, unlisted;
  std::map<RomCode, const NamedSensor*> last;  // a sensor named twice: the later line holds
  for (const NamedSensor& named : import.sensors) last[named.rom] = &named;
  for (const NamedSensor& named : import.sensors) {
    if (last[named.rom] != &named) continue;
    const auto found = std::find_if(sensors.begin(), sensors.end(), [&](const SensorRecord& r) {
      return named.crcGiven ? r.rom == named.rom
                            : std::equal(r.rom.begin(), r.rom.begin() + 7, named.rom.begin());
    });
    if (found == sensors.end()) {
      unlisted.push_back(RomText(named.rom) + ": нет в списке, не взят");
      continue;
    }
    SensorRecord& record = *found;
    std::vector<std::string> what;
    std::string& name = record.cells[ColName].text;
    if (!named.name.empty() && named.name != name) {
      what.push_back("имя «" + name + "» → «" + named.name + "»");
      name = named.name;
      record.cells[ColName].changed = CellTextChanged;
    }
    if (named.choices && named.ownLimits != record.ownLimits) {
      what.push_back("пределы " + LimitsWords(record.ownLimits) + " → " +
                     LimitsWords(named.ownLimits));
      record.ownLimits = named.ownLimits;
    }
    if (named.choices && named.calibration != record.calibration) {
      what.push_back("калибровка " + CalibrationText(record.calibration) + " → " +
                     CalibrationText(named.calibration));
      record.calibration = named.calibration;
    }
    if (what.empty()) continue;
    std::string line = "«" + name + "» " + RomText(record.rom) + ": ";
    for (size_t i = 0; i < what.size(); ++i) line += (i > 0 ? ", " : "") + what[i];
    changed.push_back(std::move(line));
  }
  changed.insert(changed.end(), unlisted.begin(), unlisted.end());
  return changed;
}
