// The link's bottom layer: the platform seam, the link state, the port, the line speed,
// the control lines and the error codes.
#include <array>
#include <atomic>
#include <new>
#include <vector>

#include "onewire/link_internal.h"

namespace {

// The link of the threads that bind none: tests and tools that call the link directly.
LinkState& UnboundLink() {
  static LinkState link;
  return link;
}

thread_local LinkState* boundLink = nullptr;

LinkState& ThisLink() {
  return boundLink != nullptr ? *boundLink : UnboundLink();
}

struct ThreadRecord {
  OwError error = OwErrNone;
  OwSearchState search;
  PortOpenProblem openProblem;
};
thread_local ThreadRecord threadRecord;

constexpr int32_t OpenSettlingMs = 20;
constexpr uint8_t IdleSlotsByte = 0xFF;

int32_t ResolveSelector(int32_t selector) {
  return selector == OwCurrentPort ? ThisLink().currentHandle.load(std::memory_order_relaxed)
                                   : selector;
}

bool LinesUntouched(int32_t word) {
  return (word & OwOptionLinesUntouched) != 0;
}
bool LinesInverted(int32_t word) {
  return (word & OwOptionInvertLines) != 0;
}

// Both lines take the same level, DTR first.
void DriveLines(int32_t handle, bool asserted) {
  OwSerial().SetControlLine(handle, ControlLine::Dtr, asserted);
  OwSerial().SetControlLine(handle, ControlLine::Rts, asserted);
}

void DriveOpenLevel(int32_t handle, int32_t word) {
  DriveLines(handle, !LinesInverted(word));
}
void DriveCloseLevel(int32_t handle, int32_t word) {
  DriveLines(handle, LinesInverted(word));
}

bool IsPortNumber(int32_t selector) {
  return selector >= 0 && selector <= SerialService::SerialMaxPortNumber;
}

// A speed switch brings the lines to the level of the current options when bit 1 changed
// since the last switch (or since OwSetOptions), and records the options as applied.
void ApplyLineOptions(int32_t handle) {
  LinkState& link = ThisLink();
  const int32_t word = link.options.load(std::memory_order_acquire);
  if (LinesUntouched(word)) return;
  if (LinesInverted(word) != LinesInverted(link.appliedOptions.load(std::memory_order_relaxed))) {
    DriveOpenLevel(handle, word);
  }
  link.appliedOptions.store(word, std::memory_order_relaxed);
}

}  // namespace

LinkState::LinkState() = default;

LinkState::LinkState(const LinkState& platformOf)
    : serial(platformOf.serial.load(std::memory_order_acquire)),
      clock(platformOf.clock.load(std::memory_order_acquire)) {}

void LinkState::SetOptions(int32_t word) {
  appliedOptions.store(options.load(std::memory_order_relaxed), std::memory_order_relaxed);
  options.store(word, std::memory_order_release);
}

LinkScope::LinkScope(LinkState& link) : previous_(boundLink) {
  boundLink = &link;
}

LinkScope::~LinkScope() {
  boundLink = previous_;
}

LinkState& OwUnboundLink() {
  return UnboundLink();
}

SerialService& OwSerial() {
  SerialService* service = ThisLink().serial.load(std::memory_order_acquire);
  return service != nullptr ? *service : PosixSerial();
}

Clock& OwClock() {
  Clock* clock = ThisLink().clock.load(std::memory_order_acquire);
  return clock != nullptr ? *clock : SystemClock();
}

void OwSetError(OwError code) {
  threadRecord.error = code;
}

uint32_t OwElapsedMs(uint32_t startMs) {
  return OwClock().NowMs() - startMs;
}

OwSearchState& OwThreadSearchState() {
  return threadRecord.search;
}

PortOpenProblem OwLastOpenProblem() {
  return threadRecord.openProblem;
}

void OwUsePlatform(SerialService& serial, Clock& clock) {
  LinkState& link = ThisLink();
  link.serial.store(&serial, std::memory_order_release);
  link.clock.store(&clock, std::memory_order_release);
}

void OwResetLink() {
  LinkState& link = ThisLink();
  link.currentHandle.store(OwNoPort, std::memory_order_relaxed);
  link.appliedOptions.store(0, std::memory_order_relaxed);
  link.options.store(0, std::memory_order_release);
}

int32_t OwOpen(const std::string& portName, int32_t selector) {
  int32_t servicePort = SerialService::SerialNewHandle;
  if (IsPortNumber(selector)) {
    OwClose(selector);
    servicePort = selector;
  } else if (selector == OwCurrentPort) {
    OwClose(OwCurrentPort);
  } else if (selector != OwNewHandle) {
    OwSetError(OwErrArgument);
    return 0;
  }

  const int32_t result = OwSerial().Open(servicePort, portName);
  threadRecord.openProblem = result == 0 ? OwSerial().LastOpenProblem() : PortOpenProblem{};
  if (result == 0) {
    OwSetError(OwErrNoPort);
    return 0;
  }
  LinkState& link = ThisLink();
  if (selector == OwCurrentPort) link.currentHandle.store(result, std::memory_order_relaxed);
  const int32_t handle = IsPortNumber(selector) ? selector : result;

  const int32_t word = link.options.load(std::memory_order_acquire);
  if (!LinesUntouched(word)) {
    DriveOpenLevel(handle, word);
    OwClock().SleepMs(OpenSettlingMs);
  }
  // Idle slots let the adapter and the bus settle; on a port without echo this costs one
  // slot wait, and its outcome does not matter.
  OwTouchByte(IdleSlotsByte, handle);
  OwFlushInput(handle);
  OwSetError(OwErrNone);
  return result;
}

int32_t OwClose(int32_t selector) {
  const int32_t handle = ResolveSelector(selector);
  if (!OwSerial().IsOpen(handle)) {
    OwSetError(OwErrNoPort);
    return 0;
  }
  LinkState& link = ThisLink();
  const int32_t word = link.options.load(std::memory_order_acquire);
  if (!LinesUntouched(word)) DriveCloseLevel(handle, word);
  OwSerial().Close(handle);
  if (selector == OwCurrentPort) link.currentHandle.store(OwNoPort, std::memory_order_relaxed);
  OwSetError(OwErrNone);
  return 1;
}

int32_t OwPortGone(int32_t selector) {
  const int32_t handle = ResolveSelector(selector);
  SerialService& serial = OwSerial();
  return !serial.IsOpen(handle) || serial.DeviceGone(handle) ? 1 : 0;
}

int32_t OwGetOptions() {
  return ThisLink().options.load(std::memory_order_acquire);
}

void OwSetOptions(int32_t word) {
  ThisLink().SetOptions(word);
}

OwError OwLastError() {
  return threadRecord.error;
}

std::string OwErrorText(int32_t code) {
  static const std::array<const char*, 8> texts = {
      "Нет ошибок",
      "Нет открытого COM порта",
      "Нет ответа от '1-Wire' устройств",
      "Ошибка обмена данными",
      "Ошибка изменения скорости порта",
      "Ошибка при поиске '1-Wire' устройств",
      "Ошибка в аргументе функции",
      "Нет данных",
  };
  if (code < 0 || code >= static_cast<int32_t>(texts.size())) return "";
  return texts[code];
}

int32_t OwCheckPort(int32_t selector) {
  const int32_t handle = ResolveSelector(selector);
  if (OwSerial().IsOpen(handle)) {
    OwSetError(OwErrNone);
    OwFlushInput(handle);
  } else {
    OwSetError(OwErrNoPort);
  }
  return handle;
}

int32_t OwSetBaud(int32_t handle, int32_t rate) {
  SerialService& serial = OwSerial();
  if (!serial.IsOpen(handle)) return 0;
  const bool switched =
      (rate == OwResetBaud || rate == OwSlotBaud) && serial.SetSpeed(handle, rate);
  ApplyLineOptions(handle);
  if (!switched) {
    OwSetError(OwErrBaud);
    return 0;
  }
  return 1;
}

void OwFlushInput(int32_t handle) {
  SerialService& serial = OwSerial();
  const int32_t waiting = serial.BytesWaiting(handle);
  if (waiting <= 0) return;
  std::vector<uint8_t> scratch;
  try {
    scratch.resize(static_cast<size_t>(waiting) + 2);
  } catch (const std::bad_alloc&) {
    return;
  }
  serial.Read(handle, scratch.data(), waiting);
}
