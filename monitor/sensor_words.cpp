/*
 * Turns the facts the worker hands over into the texts and colours a face shows, keeping nothing
 * between calls. A sensor's state picks a row of StateRows through RowOf, and StatusText,
 * StatusColor and TemperatureCellText each read their part of that row. RenderCells writes the
 * results into the record's cells, and WorstState judges the list by those cell colours rather
 * than by the facts, so the cells must be rendered before it is asked. Bus notices and episodes
 * take a path of their own: one switch each, in NoticeText and EpisodeText, over sentences put
 * together by the small helpers.
 */
#include "monitor/sensor_words.h"

#include <charconv>
#include <iterator>

namespace {

// What the temperature cell shows in a state.
enum class TemperatureCell : uint8_t {
  Empty,
  Blank,      // one space: the whole bus failed
  Measuring,  // "Измерение"
  Reading,    // the value, unless outside the sensor's range
};

// One row per state. A null text is the link error's own.
struct StateRow {
  SensorState state;
  // An empty text and a null one differ: "" is shown as an empty status, null sends StatusText to
  // ErrorNamed.
  const char* status;
  int32_t statusColor;
  TemperatureCell temperature;
};

// NoReading has to stay first, since RowOf falls back on the first row. A state with a null text
// also needs its error in ErrorNamed, unless linkError names it.
constexpr StateRow StateRows[] = {
    {SensorState::NoReading, "", ColorDefault, TemperatureCell::Empty},
    {SensorState::Measuring, "Инициализация", ColorDefault, TemperatureCell::Measuring},
    {SensorState::Ok, "OK", ColorDefault, TemperatureCell::Reading},
    {SensorState::CrcError, "Ошибка CRC", ColorError, TemperatureCell::Empty},
    {SensorState::NoAnswer, "Нет ответа", ColorError, TemperatureCell::Empty},
    // The bits were the line's, no device's: no exchange took place.
    {SensorState::LineLow, nullptr, ColorError, TemperatureCell::Empty},
    {SensorState::PowerOn, nullptr, ColorError, TemperatureCell::Empty},
    {SensorState::Unfinished, "Преобразование не завершено", ColorError, TemperatureCell::Empty},
    {SensorState::LinkError, nullptr, ColorError, TemperatureCell::Empty},
    {SensorState::BusDown, nullptr, ColorError, TemperatureCell::Blank},
    {SensorState::NotFound, "Не найден", ColorError, TemperatureCell::Empty},
    {SensorState::ThermocoupleOpen, "Термопара не подключена", ColorError, TemperatureCell::Empty},
    {SensorState::ThermocoupleShortToGround, "Термопара замкнута на землю", ColorError,
     TemperatureCell::Empty},
    {SensorState::ThermocoupleShortToSupply, "Термопара замкнута на питание", ColorError,
     TemperatureCell::Empty},
};

// A state without a row shows as NoReading, with no text and the default colour, so a forgotten
// row gives an empty status and no failure.
const StateRow& RowOf(SensorState state) {
  for (const StateRow& row : StateRows)
    if (row.state == state) return row;
  return StateRows[0];
}

// The link error a state without a text of its own names.
MasterError ErrorNamed(const SensorFacts& facts) {
  switch (facts.state) {
    // In these two states the transfer itself went through and only the bytes were bad, so
    // linkError is not consulted and the error is fixed here.
    case SensorState::LineLow:
      return MasterError::Exchange;
    case SensorState::PowerOn:
      return MasterError::NoData;
    default:
      return facts.linkError;
  }
}

// Ends without a full stop: SearchFound and BusBack add one, while a pass summary goes on with
// SummaryTail, which brings its own. The three forms suit counts such as 1, 2 and 5.
std::string DevicesText(int32_t count) {
  return "Найдено " + std::to_string(count) + " '1-Wire' " +
         PluralForm(count, "устройство", "устройства", "устройств");
}

// ".    Обнаружено 2 датчика с ошибками в работе  В 1 датчике зафиксирован ...".
std::string SummaryTail(const BusNotice& notice) {
  // This full stop closes the sentence of DevicesText. With faulty sensors it is replaced by a
  // stop and a wide gap before the next sentence; the part on limits is appended in either case.
  std::string tail = ".";
  const int32_t faulty = notice.faulty;
  if (faulty != 0) {
    tail = ".    " + PluralForm(faulty, "Обнаружен ", "Обнаружено ", "Обнаружены ") +
           std::to_string(faulty) + PluralForm(faulty, " датчик", " датчика", " датчиков") +
           " с ошибками в работе";
  }
  const int32_t outside = notice.outOfLimits;
  if (outside > 0) {
    // After "В" the noun is in the prepositional case, whose plural is the same for 2 and for 5,
    // hence the repeated form.
    tail += "  В " + std::to_string(outside) +
            PluralForm(outside, " датчике", " датчиках", " датчиках") +
            " зафиксирован выход за пределы допустимой температуры";
  }
  return tail;
}

std::string EepromCopiedText(const BusNotice& notice) {
  const std::string rom = RomText(notice.rom);
  if (notice.error == MasterError::None) return "Разрешение записано в память датчика " + rom;
  // Tested before the general case, so that a refused request is explained by the conditions for
  // copying and not by the error's own text.
  if (notice.error == MasterError::Argument)
    return "Память датчика " + rom +
           " не записана: это возможно только при питании по трём проводам, на шине "
           "последовательного адаптера или DS2480B и после первого чтения датчика";
  return "Память датчика " + rom + " не записана: " + OwErrorText(ToOwError(notice.error));
}

}  // namespace

std::string TemperatureText(float celsius) {
  // The float widens to double exactly; fixed notation with one digit rounds to the nearest
  // tenth with ties to even and never consults the locale.
  char text[64];
  // The largest float has 39 digits before the point; with a sign, the point and one decimal that
  // makes 42 characters, so the buffer cannot run out and the error code needs no test. A tie such
  // as 0.25 gives "0.2", and -0.04 gives "-0.0".
  const auto result = std::to_chars(text, text + sizeof text, static_cast<double>(celsius),
                                    std::chars_format::fixed, 1);
  // to_chars writes no terminating zero, so the string is built from the two ends.
  return std::string(text, result.ptr);
}

std::string ReadingText(float celsius) {
  return TemperatureText(celsius) + " °C";
}

std::string ReadingLogLine(const RomCode& rom, float celsius) {
  return RomText(rom) + "  —  " + ReadingText(celsius);
}

std::string TypeText(const RomCode& rom, const SensorFacts& facts) {
  return TypeTextOf(rom[0], facts.model);
}

const char* ConnectionText(PowerSupply power) {
  // Unknown leaves the switch, so it shares the text below with a value that is no enumerator.
  // Callers that must not show "Ошибка" for a supply not yet known test described first, as
  // ConnectionCellText does.
  switch (power) {
    case PowerSupply::External:
      return "3 вывода";
    case PowerSupply::Parasite:
      return "2 вывода ('паразитное' питание)";
    case PowerSupply::Unknown:
      break;
  }
  return "Ошибка";
}

std::string SerialText(const RomCode& rom) {
  std::string text = RomText(rom);
  // The eighth byte of a ROM code is the CRC of the first seven. RenderCells makes the same test
  // to colour the cell, so the two must agree.
  if (OwCrc8(rom.data(), 7) != rom[7]) text += "  ОШИБКА CRC";
  return text;
}

std::string TypeCellText(const SensorRecord& record) {
  // Before described is set the facts hold only their defaults, which would read as a real type.
  return record.facts.described ? TypeText(record.rom, record.facts) : "";
}

// A device of another family is never asked how it is powered.
std::string ConnectionCellText(const SensorRecord& record) {
  // Without the family test such a device would show "Ошибка", as its supply stays Unknown.
  if (!record.facts.described || !IsThermometer(record.rom[0])) return "";
  return ConnectionText(record.facts.power);
}

std::string ColdJunctionText(const SensorFacts& facts) {
  if (!facts.coldJunctionSixteenths) return "";
  // 392 sixteenths give "24.5 °C". The sensor's calibration is not applied here. The value is kept
  // through thermocouple faults, so this text can stand beside a failed reading.
  return "Холодный спай: " + ReadingText(static_cast<float>(*facts.coldJunctionSixteenths) / 16.0f);
}

std::string GenuineText(const GenuineVerdict& verdict) {
  // The reasons fall into three groups: no verdict (NotJudged, NoRules, AwaitingByte6), a likely
  // genuine chip (AllRulesHold), and a clone, with the rule it broke named.
  switch (verdict.reason) {
    case GenuineReason::NotJudged:
      return "не определено: датчик ещё не прочитан";
    case GenuineReason::NoRules:
      return "не определить: байты, заданные документацией, верны, других признаков для этого "
             "семейства нет";
    case GenuineReason::AwaitingByte6:
      return "пока не определено: всё как у подлинного, байт 6 ещё не менялся";
    case GenuineReason::AllRulesHold:
      return "похож на подлинный: код ROM, резервные байты, байт 6 и время преобразования как "
             "у подлинного";
    case GenuineReason::RomPattern:
      return "клон: код ROM не вида 28-xx-xx-xx-xx-00-00-xx";
    case GenuineReason::ReservedBytes:
      return "клон: резервные байты памяти не те, что в документации";
    case GenuineReason::Byte6Range:
      return "клон: байт 6 памяти вне 01…10h";
    case GenuineReason::Byte6Relation:
      return "клон: байт 6 памяти не следует за температурой";
    case GenuineReason::FastConversion:
      return "клон: 12-битное преобразование за " + std::to_string(verdict.conversionMs) +
             " мс, у подлинного около 600 мс";
  }
  return "";
}

std::string ParasiteWarningText(const GenuineVerdict& verdict) {
  // Rests on its own flag and not on the reason, so it can accompany any text of GenuineText.
  if (!verdict.parasiteWarning) return "";
  return "Датчики этого вида не работают на паразитном питании: подключите питание (3 вывода)";
}

std::string StatusText(const SensorFacts& facts) {
  // Not the failed exchange but its cause, as the status bar tells it too.
  if (facts.state == SensorState::BusDown && facts.adapterGone) return "Адаптер отключён";
  const StateRow& row = RowOf(facts.state);
  // The null test has to come first, because making a std::string from a null pointer is
  // undefined. Both arms become a std::string, so the table's pointer is copied.
  return row.status != nullptr ? row.status : OwErrorText(ToOwError(ErrorNamed(facts)));
}

int32_t StatusColor(const SensorFacts& facts) {
  // An unplugged adapter needs no case here: its state is BusDown, whose row is already red.
  return RowOf(facts.state).statusColor;
}

std::string TemperatureCellText(const SensorFacts& facts) {
  switch (RowOf(facts.state).temperature) {
    case TemperatureCell::Empty:
      return "";
    case TemperatureCell::Blank:
      return " ";
    case TemperatureCell::Measuring:
      return "Измерение";
    case TemperatureCell::Reading:
      break;
  }
  // A reading outside the sensor's range leaves the cell empty although the state is Ok. Otherwise
  // the calibrated value is shown if there is one: -162 sixteenths are -10.125 and read "-10.1
  // °C", but with calibrated at -9.5 the cell reads "-9.5 °C".
  return facts.verdict == LimitVerdict::OutOfRange ? "" : ReadingText(CelsiusOf(facts));
}

// The colour stays that of the last reading judged: a pass that could not read the sensor
// does not judge it.
int32_t TemperatureColor(const SensorFacts& facts) {
  // OutOfRange warns as well, so a cell without text can still carry the warning colour, and
  // WorstState counts it.
  const bool warn =
      facts.verdict == LimitVerdict::Outside || facts.verdict == LimitVerdict::OutOfRange;
  return warn ? ColorWarning : ColorDefault;
}

std::string PageText(const SensorRecord& record) {
  // The choice rests on reading.failed and not on facts.state, so whoever sets one has to keep the
  // other in step.
  return record.reading.failed ? StatusText(record.facts) : TemperatureCellText(record.facts);
}

void RenderCells(SensorRecord& record) {
  const auto set = [&record](int column, std::string text, int32_t color) {
    SensorCell& cell = record.cells[column];
    // Both flags are set without comparing the old text and colour, so every cell written here
    // counts as changed even when its contents are the same.
    cell.changed = CellTextChanged | CellColorChanged;
    cell.text = std::move(text);
    cell.color = color;
  };
  const SensorFacts& facts = record.facts;
  // For a sensor not yet described these three cells are left alone, with whatever text, colour
  // and flags they had.
  if (facts.described) {
    const bool romCrcOk = OwCrc8(record.rom.data(), 7) == record.rom[7];
    set(ColType, TypeCellText(record), ColorDefault);
    set(ColSerial, SerialText(record.rom), romCrcOk ? ColorDefault : ColorError);
    set(ColConnection, ConnectionCellText(record), ColorDefault);
  }
  set(ColTemperature, TemperatureCellText(facts), TemperatureColor(facts));
  set(ColStatus, StatusText(facts), StatusColor(facts));
}

std::string PortNotOpenedText(const std::string& port, const PortOpenProblem& problem) {
  const std::string quoted = "'" + port + "'";
  switch (problem.failure) {
    case PortOpenFailure::PermissionDenied:
      // The group is named only when the problem carries one: with "dialout" the text ends in
      // "нужно войти в группу dialout".
      return "Нет доступа к порту " + quoted +
             (problem.group.empty() ? ": нет прав на его открытие"
                                    : ": нужно войти в группу " + problem.group);
    case PortOpenFailure::NoSuchDevice:
      return "Порт " + quoted + " не найден: адаптер не подключён или имя неверно";
    case PortOpenFailure::Busy:
      return "Порт " + quoted + " занят другой программой";
    case PortOpenFailure::NotATerminal:
      return quoted + " — не последовательный порт";
    case PortOpenFailure::None:
    case PortOpenFailure::Other:
      break;
  }
  return "Не удалось открыть порт " + quoted + "  Возможно он зянят или отстуствует в системе";
}

std::string NoticeText(const BusNotice& notice) {
  switch (notice.kind) {
    case BusNoticeKind::None:
      return "";
    case BusNoticeKind::PortOpened:
      return "Порт открыт";
    case BusNoticeKind::PortNotOpened:
      return PortNotOpenedText(notice.port, notice.openProblem);
    case BusNoticeKind::Searching:
      return "Поиск '1-Wire' устройств...";
    case BusNoticeKind::SearchFound:
      return DevicesText(notice.devices) + ".";
    case BusNoticeKind::SearchFailed:
      // The failed search has one fixed text; notice.error is not read for it.
      return OwErrorText(OwErrSearch);
    case BusNoticeKind::NothingFound:
      return "На порту " + notice.port + ", '1-Wire' устройства не найдены.";
    case BusNoticeKind::PassFailed:
      return OwErrorText(ToOwError(notice.error));
    case BusNoticeKind::AdapterGone:
      return "Адаптер на порту '" + notice.port + "' отключён";
    case BusNoticeKind::PassSummary:
      return DevicesText(notice.devices) + SummaryTail(notice);
    case BusNoticeKind::EepromCopied:
      return EepromCopiedText(notice);
  }
  return "";
}

std::string BusNumberText(int32_t bus) {
  // The space belongs to the number, so callers write "Шина" directly before it and get no stray
  // space for a single bus.
  return bus == 0 ? std::string() : " " + std::to_string(bus);
}

std::string BusesSummaryText(int32_t buses, int32_t sensors, int32_t faulty) {
  // The noun stands before its number, so no PluralForm is needed here.
  std::string text = "Шины: " + std::to_string(buses) + ", датчиков " + std::to_string(sensors);
  if (faulty > 0) text += ", с ошибками " + std::to_string(faulty);
  return text;
}

bool NoticeIsTrouble(BusNoticeKind kind) {
  // What counts is whether the bus could be read: a PassSummary is no trouble even when it reports
  // faulty sensors.
  switch (kind) {
    case BusNoticeKind::PortNotOpened:
    case BusNoticeKind::SearchFailed:
    case BusNoticeKind::NothingFound:
    case BusNoticeKind::PassFailed:
    case BusNoticeKind::AdapterGone:
      return true;
    case BusNoticeKind::None:
    case BusNoticeKind::PortOpened:
    case BusNoticeKind::Searching:
    case BusNoticeKind::SearchFound:
    case BusNoticeKind::PassSummary:
      return false;
  }
  return false;
}

namespace {

std::string ReadingWithLimits(const EpisodeFact& episode) {
  std::string text = episode.celsius ? ReadingText(*episode.celsius) : "";
  // With both parts the limits follow a comma; without a temperature the text starts at
  // "допустимо".
  if (!episode.limits.empty())
    text += (text.empty() ? "допустимо " : ", допустимо ") + episode.limits;
  return text;
}

// What holds now, as the episode of that state says it after its headline.
std::string StateText(EpisodeKind kind, const EpisodeFact& episode) {
  // The kind comes as its own argument because episode.kind is Unsteady at the call; the other
  // fields of the same episode must then describe the state that holds now.
  switch (kind) {
    case EpisodeKind::OutOfLimits:
      return "вне пределов, " + ReadingWithLimits(episode);
    case EpisodeKind::BackInLimits:
    case EpisodeKind::Recovered:
      return episode.celsius ? ReadingText(*episode.celsius) : "в норме";
    case EpisodeKind::Failed:
    case EpisodeKind::Left:
      return episode.cause;
    case EpisodeKind::Appeared:
      return "на шине";
    case EpisodeKind::BusDown:
      return OwErrorText(ToOwError(episode.busError));
    case EpisodeKind::BusBack:
      return "отвечает";
    case EpisodeKind::Unsteady:
      // Unsteady is not a state a sensor can be in now, so it adds no text.
      break;
  }
  return "";
}

}  // namespace

std::string EpisodeText(const EpisodeFact& episode) {
  // Put at the end of the sensor episodes, so that a renamed sensor can still be traced; the bus
  // episodes leave it out.
  const std::string rom = "; " + RomText(episode.rom);
  const std::string& name = episode.name;
  switch (episode.kind) {
    case EpisodeKind::OutOfLimits:
      return "Выход за пределы: " + name + " — " + ReadingWithLimits(episode) + rom;
    case EpisodeKind::BackInLimits:
      return "Снова в пределах: " + name + " — " + ReadingWithLimits(episode) + rom;
    case EpisodeKind::Failed:
      return "Неисправность: " + name + " — " + episode.cause + rom;
    case EpisodeKind::Recovered:
      return "Снова в норме: " + name +
             (episode.celsius ? " — " + ReadingText(*episode.celsius) : std::string()) + rom;
    case EpisodeKind::Appeared:
      return "Датчик на шине: " + name + rom;
    case EpisodeKind::Left:
      return "Датчик пропал с шины: " + name + " — " + episode.cause + rom;
    case EpisodeKind::BusDown:
      return "Шина" + BusNumberText(episode.bus) +
             " не отвечает: " + OwErrorText(ToOwError(episode.busError));
    case EpisodeKind::BusBack:
      return "Шина" + BusNumberText(episode.bus) +
             " снова отвечает: " + DevicesText(episode.sensors) + ".";
    case EpisodeKind::Unsteady: {
      const int32_t n = episode.changes;
      const std::string counted =
          std::to_string(n) + PluralForm(n, " смена", " смены", " смен") +
          " состояния за минуту, сейчас: " + StateText(episode.now, episode);
      // An all-zero ROM code marks an episode of the bus itself. For bus 2 with five changes and
      // BusBack as the present state: "Неустойчиво: шина 2 — 5 смен состояния за минуту, сейчас:
      // отвечает".
      if (episode.rom == RomCode{})
        return "Неустойчиво: шина" + BusNumberText(episode.bus) + " — " + counted;
      return "Неустойчиво: " + name + " — " + counted + rom;
    }
  }
  return "";
}

namespace {

struct ListStateRow {
  ListState state;
  const char* text;
  int32_t color;
};

constexpr ListStateRow ListStateRows[] = {
    {ListState::Empty, "Датчиков нет", ColorDefault},
    {ListState::Fine, "Все датчики в норме", ColorFine},
    {ListState::Warning, "Есть выход за пределы", ColorWarning},
    {ListState::Error, "Есть неисправности", ColorError},
};

// The counterpart of the RowOf for sensor states, chosen by argument type; its fallback is the
// Empty row, so that one stays first.
const ListStateRow& RowOf(ListState state) {
  for (const ListStateRow& row : ListStateRows)
    if (row.state == state) return row;
  return ListStateRows[0];
}

}  // namespace

// By the colours of the cells, as the list shows them.
ListState WorstState(const SensorList& sensors) {
  if (sensors.empty()) return ListState::Empty;
  ListState worst = ListState::Fine;
  for (const SensorRecord& record : sensors) {
    for (const SensorCell& cell : record.cells) {
      // Nothing is worse than an error, so the first red cell ends the search. A warning is only
      // remembered, as a red cell may follow, and later cells in other colours do not lower it. A
      // serial cell turned red by a wrong ROM CRC counts too, even if the sensor reads well.
      if (cell.color == ColorError) return ListState::Error;
      if (cell.color == ColorWarning) worst = ListState::Warning;
    }
  }
  return worst;
}

const char* ListStateText(ListState state) {
  return RowOf(state).text;
}

int32_t ListStateColor(ListState state) {
  return RowOf(state).color;
}
