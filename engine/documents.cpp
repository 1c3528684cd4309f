/*
 * Flattens the merged sensor records and the workers' counters into plain rows that the page and
 * the documents can print without knowing the monitor's types. Each builder keeps nothing between
 * calls: it walks the list it is given and returns new rows by value. A field whose source is
 * absent is not assigned, so it stays as the row was constructed. Buses count from zero in the
 * records and from one in the rows.
 */
#include "engine/documents.h"

#include "monitor/sensor_words.h"

namespace {

// Stored tenths become degrees, so an offset of -5 gives -0.5. Dividing by 10.0 keeps the fraction
// that integer division would drop. Row 0 is the low point, row 1 the high one, each as read
// value, then true value.
CalibrationFigures CalibrationFiguresOf(const Calibration& calibration) {
  CalibrationFigures figures{calibration.twoPoint, calibration.offsetTenths / 10.0};
  const ReferencePoint* points[] = {&calibration.low, &calibration.high};
  for (int i = 0; i < 2; ++i) {
    figures.points[i][0] = points[i]->readTenths / 10.0;
    figures.points[i][1] = points[i]->trueTenths / 10.0;
  }
  return figures;
}

}  // namespace

std::vector<PageRow> BuildPageRows(const SensorList& sensors) {
  std::vector<PageRow> rows;
  rows.reserve(sensors.size());
  for (const SensorRecord& record : sensors) {
    rows.push_back({record.cells[ColName].text, PageText(record)});
  }
  return rows;
}

std::vector<SensorRow> BuildSensorRows(const SensorList& sensors, const SensorAlerts* alerts,
                                       const Settings* settings, const SensorHistory* history) {
  std::vector<SensorRow> rows;
  rows.reserve(sensors.size());
  for (const SensorRecord& record : sensors) {
    SensorRow& row = rows.emplace_back();
    row.rom = RomText(record.rom);
    row.name = record.cells[ColName].text;
    row.type = TypeCellText(record);
    row.connection = ConnectionCellText(record);
    row.status = StatusText(record.facts);
    // Validity alone decides here: a reading that is valid but marked failed still gives its
    // temperature, while ok below turns false.
    if (record.reading.valid) {
      row.celsius = record.reading.celsius;
      row.raw = RawCelsiusOf(record.facts);
    }
    if (record.calibration) row.calibration = CalibrationFiguresOf(*record.calibration);
    const FamilyFacts& chip = FamilyOf(record.rom[0], record.facts.model);
    if (OffersResolution(chip, chip.maxBits))
      row.resolution = {chip.minBits, chip.maxBits, record.resolution.value_or(0),
                        record.facts.resolutionBits};
    row.ok = record.reading.valid && !record.reading.failed;
    row.withinLimits = record.reading.withinLimits;
    // The eighth ROM byte must equal the CRC of the seven before it.
    row.romCrcOk = OwCrc8(record.rom.data(), 7) == record.rom[7];
    const SensorFacts& facts = record.facts;
    // Sixteenths of a degree: 360 gives 22.5.
    if (facts.coldJunctionSixteenths)
      row.coldJunction = static_cast<float>(*facts.coldJunctionSixteenths) / 16.0f;
    // An unknown verdict assigns nothing, so it is not reported as false.
    if (facts.genuine.verdict != Genuineness::Unknown)
      row.genuine = facts.genuine.verdict == Genuineness::Genuine;
    row.genuineReason = GenuineText(facts.genuine);
    row.warning = ParasiteWarningText(facts.genuine);
    row.errors = {record.errors.crc,     record.errors.noAnswer, record.errors.exchange,
                  record.errors.powerOn, record.errors.retries,  record.errors.recovered};
    // Without settings there are no limits to look up, and min and max stay unassigned.
    const std::optional<EffectiveLimits> limits =
        settings != nullptr ? LimitsOf(record, *settings) : std::nullopt;
    if (limits) {
      row.min = limits->Low();
      row.max = limits->High();
    }
    row.notify = record.notify;
    row.bus = record.bus + 1u;
    for (const uint8_t other : record.alsoOn) row.alsoOn.push_back(other + 1u);
    if (alerts != nullptr) row.alert = static_cast<uint8_t>(alerts->StateOf(record.rom));
    if (history != nullptr) {
      if (const std::optional<HistorySample> latest = history->Latest(record.rom))
        row.readAtMs = latest->timeMs;
    }
  }
  return rows;
}

BusFigures BuildBusFigures(const SensorList& sensors,
                           const std::vector<std::pair<uint8_t, BusStats>>& buses) {
  BusFigures figures;
  for (const auto& [number, stats] : buses) {
    BusLineFigures& line = figures.buses.emplace_back();
    line.bus = number + 1u;
    line.passes = stats.passes;
    line.failedPasses = stats.failedPasses;
    line.searches = stats.searches;
    line.lastPassMs = stats.lastPassMs;
    // Compares with the zero-based number, not line.bus. A sensor also listed in alsoOn counts
    // once, on its record's own bus.
    for (const SensorRecord& record : sensors)
      line.sensorsFound += record.present && record.bus == number ? 1 : 0;
  }
  return figures;
}
