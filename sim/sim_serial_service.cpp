#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <set>
#include <thread>

#include "sim/ds2480b.h"
#include "sim/sim_device.h"
#include "sim/virtual_bus.h"

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

constexpr int32_t OpenSpeed = 115200;
constexpr int BitsPerByte = 10;  // start, 8 data, stop

// One echo byte in the input queue and when it becomes readable.
struct PendingByte {
  uint8_t value;
  SteadyTime readyAt;        // on the steady clock (real-time pacing)
  bool waitsForBusClock;     // a late echo in instant pacing
  uint32_t busClockReadyMs;  // ... readable from this bus-clock time on
};

}  // namespace

struct SimSerialService::State {
  State(VirtualBus& b, Pacing p, int32_t latencyMs)
      : bus(b), pacing(p), echoLatency(std::chrono::milliseconds(latencyMs)), chip(b) {}

  VirtualBus& bus;
  const Pacing pacing;
  const std::chrono::nanoseconds echoLatency;
  mutable std::mutex mutex;
  std::set<int32_t> openHandles;
  int32_t lineSpeed = OpenSpeed;
  bool dtr = false;
  bool rts = false;
  std::vector<LineChange> changes;
  std::string openablePath;
  bool speedSwitchFails = false;
  bool writeShort = false;
  std::deque<PendingByte> input;
  SteadyTime lineFreeAt{};
  uint64_t lineFreeAtUs = 0;  // virtual-time pacing: on the bus clock, in µs
  int64_t writes = 0;
  bool unplugged = false;
  PortOpenProblem openProblem;    // of the last Open
  std::set<int32_t> goneHandles;  // open when the adapter was pulled out
  SimAdapter adapter = SimAdapter::Passive;
  SimDs2480b chip;

  bool IsOpen(int32_t handle) const { return openHandles.count(handle) != 0; }
  bool Usable(int32_t handle) const { return IsOpen(handle) && goneHandles.count(handle) == 0; }
  int32_t NewHandle() const {
    int32_t handle = SerialFirstNewHandle;
    while (openHandles.count(handle) != 0) ++handle;
    return handle;
  }
  static bool Ready(const PendingByte& byte, SteadyTime now, sim::LazyNow& busNow) {
    if (byte.waitsForBusClock) return static_cast<int32_t>(busNow() - byte.busClockReadyMs) >= 0;
    return byte.readyAt <= now;
  }
  // Bytes at the head of the queue whose time has come.
  size_t ReadyCount() const {
    const SteadyTime now = std::chrono::steady_clock::now();
    sim::LazyNow busNow(bus.clock());
    size_t n = 0;
    while (n < input.size() && Ready(input[n], now, busNow)) ++n;
    return n;
  }
  // readyUs: when the adapter had each byte ready, in µs from the start of the write, when
  // later than the serial line brings it (a DS2480B waits for its time slots).
  void Enqueue(const std::vector<uint8_t>& echo, int32_t bytesWritten, bool late,
               const std::vector<int64_t>& readyUs = {});
  void EnqueueOnBusClock(const std::vector<uint8_t>& echo, int32_t bytesWritten, bool late,
                         const std::vector<int64_t>& readyUs);
  std::vector<uint8_t> Answer(const uint8_t* data, int32_t count, std::vector<int64_t>& readyUs);
};

// As in real time, with the times counted in µs on the bus clock; a byte is readable from
// the first whole millisecond at or after its time.
void SimSerialService::State::EnqueueOnBusClock(const std::vector<uint8_t>& echo,
                                                int32_t bytesWritten, bool late,
                                                const std::vector<int64_t>& readyUs) {
  const uint64_t nowUs = uint64_t{bus.clock().NowMs()} * 1000;
  const uint64_t startUs = std::max(nowUs, lineFreeAtUs);
  const uint64_t wireUs = uint64_t{1'000'000} * BitsPerByte * static_cast<uint64_t>(bytesWritten) /
                          static_cast<uint64_t>(lineSpeed);
  lineFreeAtUs = startUs + std::max<uint64_t>(
                               wireUs, readyUs.empty() ? 0 : static_cast<uint64_t>(readyUs.back()));
  const uint64_t delayUs =
      static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(echoLatency).count()) +
      (late ? uint64_t{LateEchoDelayMs} * 1000 : 0);
  for (size_t i = 0; i < echo.size(); ++i) {
    uint64_t offsetUs = wireUs * (i + 1) / echo.size();
    if (i < readyUs.size()) offsetUs = std::max(offsetUs, static_cast<uint64_t>(readyUs[i]));
    const uint64_t readyAtUs =
        startUs + offsetUs + delayUs + uint64_t{bus.NextEchoDelayMs()} * 1000;
    input.push_back(
        {echo[i], SteadyTime::min(), true, static_cast<uint32_t>((readyAtUs + 999) / 1000)});
  }
}

// The passive adapter's echo, or the DS2480B's answer; the serial line's faults apply to
// either, a shorted wire is the chip's to report.
std::vector<uint8_t> SimSerialService::State::Answer(const uint8_t* data, int32_t count,
                                                     std::vector<int64_t>& readyUs) {
  const LineFault fault = bus.lineFault();
  readyUs.clear();
  if (adapter == SimAdapter::Passive) {
    return ApplyLineFault(fault, bus.Transfer(lineSpeed, data, count));
  }
  auto answer = chip.Receive(lineSpeed, data, count);
  if (fault == LineFault::Shorted) {
    readyUs = chip.answerTimesUs();
    return answer;
  }
  answer = ApplyLineFault(fault, std::move(answer));
  // A fault that changes the count spreads the bytes over the write as a passive one does.
  if (answer.size() == chip.answerTimesUs().size()) readyUs = chip.answerTimesUs();
  return answer;
}

void SimSerialService::State::Enqueue(const std::vector<uint8_t>& echo, int32_t bytesWritten,
                                      bool late, const std::vector<int64_t>& readyUs) {
  // A byte held back holds back the ones behind it: the queue is read from its head only.
  if (pacing == Pacing::Instant) {
    sim::LazyNow busNow(bus.clock());
    for (uint8_t value : echo) {
      const uint32_t delayMs = (late ? LateEchoDelayMs : 0) + bus.NextEchoDelayMs();
      if (delayMs == 0) {
        input.push_back({value, SteadyTime::min(), false, 0});
      } else {
        input.push_back({value, SteadyTime::min(), true, busNow() + delayMs});
      }
    }
    return;
  }
  if (pacing == Pacing::VirtualTime) {
    EnqueueOnBusClock(echo, bytesWritten, late, readyUs);
    return;
  }
  // Real time: the bytes leave one after the other once the line is free; a faulty echo
  // is spread over the time the write took.
  const auto now = std::chrono::steady_clock::now();
  const SteadyTime start = std::max(now, lineFreeAt);
  const std::chrono::nanoseconds wireTime(int64_t{1'000'000'000} * BitsPerByte * bytesWritten /
                                          lineSpeed);
  lineFreeAt =
      start + std::max<std::chrono::nanoseconds>(
                  wireTime, std::chrono::microseconds(readyUs.empty() ? 0 : readyUs.back()));
  const auto delay = echoLatency + (late ? std::chrono::milliseconds(LateEchoDelayMs)
                                         : std::chrono::milliseconds(0));
  for (size_t i = 0; i < echo.size(); ++i) {
    auto offset = wireTime * static_cast<int64_t>(i + 1) / static_cast<int64_t>(echo.size());
    if (i < readyUs.size())
      offset = std::max<std::chrono::nanoseconds>(offset, std::chrono::microseconds(readyUs[i]));
    const auto held = std::chrono::milliseconds(bus.NextEchoDelayMs());
    input.push_back({echo[i], start + offset + delay + held, false, 0});
  }
}

SimSerialService::SimSerialService(VirtualBus& bus, Pacing pacing, int32_t echoLatencyMs)
    : state_(std::make_shared<State>(bus, pacing, echoLatencyMs)) {}

int32_t SimSerialService::Open(int32_t port, const std::string& path) {
  std::lock_guard lock(state_->mutex);
  // An adapter unplugged, or a name with no adapter behind it, is a device that is not there.
  const bool missing = path.empty() || state_->unplugged ||
                       (!state_->openablePath.empty() && path != state_->openablePath);
  state_->openProblem = {missing ? PortOpenFailure::NoSuchDevice : PortOpenFailure::Other, ""};
  if (missing) return 0;
  int32_t result = 1;
  int32_t handle = port;
  if (port == SerialNewHandle) {
    handle = state_->NewHandle();
    result = handle;
  } else if (port < 0 || port > SerialMaxPortNumber) {
    return 0;
  }
  state_->openProblem = {};
  if (state_->openHandles.empty()) state_->chip.PowerUp();
  state_->openHandles.insert(handle);
  state_->lineSpeed = OpenSpeed;
  return result;
}

PortOpenProblem SimSerialService::LastOpenProblem() {
  std::lock_guard lock(state_->mutex);
  return state_->openProblem;
}

bool SimSerialService::IsOpen(int32_t handle) {
  std::lock_guard lock(state_->mutex);
  return state_->IsOpen(handle);
}

void SimSerialService::SetControlLine(int32_t handle, ControlLine line, bool asserted) {
  std::lock_guard lock(state_->mutex);
  // Asks for open, not usable: a handle whose adapter is gone can still set the lines. Repeats of
  // the same level are recorded too.
  if (!state_->IsOpen(handle)) return;
  (line == ControlLine::Dtr ? state_->dtr : state_->rts) = asserted;
  state_->changes.push_back({line, asserted});
}

int32_t SimSerialService::BytesWaiting(int32_t handle) {
  std::lock_guard lock(state_->mutex);
  if (!state_->Usable(handle)) return 0;
  return static_cast<int32_t>(state_->ReadyCount());
}

namespace {

// On a real port the reader wakes when the bytes come in, not at a timer's expiry: timer
// slack (50 µs by default) would add to every round trip what no serial driver adds, so
// the sleep asks for none and gives the thread its own slack back afterwards.
void SleepPreciselyUntil(SteadyTime wake) {
  const int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  // The unit is nanoseconds. 0 would not mean no slack: it would restore the thread's default.
  prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0);
  std::this_thread::sleep_until(wake);
  // A failed query gives a negative value, which must not be written back.
  if (slack > 0) prctl(PR_SET_TIMERSLACK, slack, 0, 0, 0);
}

}  // namespace

// Moves the bus clock on to when the count-th byte is readable, at most timeoutMs.
void SimSerialService::WaitOnBusClock(int32_t handle, int32_t count, int32_t timeoutMs) {
  Clock& clock = state_->bus.clock();
  int32_t sleepMs = timeoutMs;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->Usable(handle)) return;
    const auto& input = state_->input;
    if (count >= 1 && input.size() >= static_cast<size_t>(count)) {
      const uint32_t now = clock.NowMs();
      int32_t due = 0;
      for (size_t i = 0; i < static_cast<size_t>(count); ++i)
        if (input[i].waitsForBusClock)
          due = std::max(due, static_cast<int32_t>(input[i].busClockReadyMs - now));
      sleepMs = std::min(sleepMs, due);
    }
  }
  clock.SleepMs(sleepMs);
}

void SimSerialService::WaitForInput(int32_t handle, int32_t count, int32_t timeoutMs) {
  if (state_->pacing == Pacing::Instant || timeoutMs <= 0) return;
  if (state_->pacing == Pacing::VirtualTime) {
    WaitOnBusClock(handle, count, timeoutMs);
    return;
  }
  SteadyTime wake = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->Usable(handle)) return;
    const auto& input = state_->input;
    if (count >= 1 && input.size() >= static_cast<size_t>(count)) {
      SteadyTime due = SteadyTime::min();
      for (size_t i = 0; i < static_cast<size_t>(count); ++i) due = std::max(due, input[i].readyAt);
      wake = std::min(wake, due);
    }
  }
  SleepPreciselyUntil(wake);
}

int32_t SimSerialService::Read(int32_t handle, uint8_t* buffer, int32_t count) {
  std::lock_guard lock(state_->mutex);
  if (!state_->Usable(handle) || buffer == nullptr || count <= 0) return 0;
  // Counted once, under the lock that also covers the removal, so the bytes are still there to be
  // taken.
  const int32_t n = std::min(count, static_cast<int32_t>(state_->ReadyCount()));
  for (int32_t i = 0; i < n; ++i) {
    buffer[i] = state_->input.front().value;
    state_->input.pop_front();
  }
  return n;
}

int32_t SimSerialService::Write(int32_t handle, const uint8_t* data, int32_t count) {
  std::lock_guard lock(state_->mutex);
  if (!state_->Usable(handle) || data == nullptr || count <= 0) return 0;
  ++state_->writes;
  const int32_t accepted = state_->writeShort ? count - 1 : count;
  if (accepted <= 0) return 0;
  std::vector<int64_t> readyUs;
  const auto echo = state_->Answer(data, accepted, readyUs);
  state_->Enqueue(echo, accepted, state_->bus.lineFault() == LineFault::LateEcho, readyUs);
  return accepted;
}

void SimSerialService::Close(int32_t handle) {
  std::lock_guard lock(state_->mutex);
  state_->openHandles.erase(handle);
  state_->goneHandles.erase(handle);
  // Unread echoes last as long as some handle is open; the next first opener starts with an empty
  // queue.
  if (state_->openHandles.empty()) state_->input.clear();
}

bool SimSerialService::DeviceGone(int32_t handle) {
  std::lock_guard lock(state_->mutex);
  return state_->goneHandles.count(handle) != 0;
}

bool SimSerialService::SetSpeed(int32_t handle, int32_t rate) {
  std::lock_guard lock(state_->mutex);
  if (!state_->Usable(handle) || state_->speedSwitchFails) return false;
  if (rate != 4800 && rate != 9600 && rate != 19200 && rate != 57600 && rate != 115200) {
    return false;
  }
  state_->lineSpeed = rate;
  return true;
}

std::vector<SimSerialService::LineChange> SimSerialService::lineChanges() const {
  std::lock_guard lock(state_->mutex);
  return state_->changes;
}

bool SimSerialService::dtr() const {
  std::lock_guard lock(state_->mutex);
  return state_->dtr;
}

bool SimSerialService::rts() const {
  std::lock_guard lock(state_->mutex);
  return state_->rts;
}

int32_t SimSerialService::speed() const {
  std::lock_guard lock(state_->mutex);
  return state_->lineSpeed;
}

void SimSerialService::SetOpenablePath(const std::string& path) {
  std::lock_guard lock(state_->mutex);
  state_->openablePath = path;
}

void SimSerialService::SetSpeedSwitchFails(bool fails) {
  std::lock_guard lock(state_->mutex);
  state_->speedSwitchFails = fails;
}

void SimSerialService::SetWriteShort(bool shortWrites) {
  std::lock_guard lock(state_->mutex);
  state_->writeShort = shortWrites;
}

void SimSerialService::InjectInput(const std::vector<uint8_t>& bytes) {
  std::lock_guard lock(state_->mutex);
  // Due at once in either pacing, but at the end of the queue: echoes still pending ahead hold
  // them back.
  for (uint8_t value : bytes) state_->input.push_back({value, SteadyTime::min(), false, 0});
}

int64_t SimSerialService::writeCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->writes;
}

void SimSerialService::Unplug() {
  std::lock_guard lock(state_->mutex);
  state_->unplugged = true;
  // The handles stay in openHandles, so their owners still have to close them.
  state_->goneHandles = state_->openHandles;
  state_->input.clear();
}

void SimSerialService::Plug() {
  std::lock_guard lock(state_->mutex);
  // Allows new opens; handles lost at the unplug stay gone.
  state_->unplugged = false;
}

void SimSerialService::SetAdapter(SimAdapter adapter) {
  std::lock_guard lock(state_->mutex);
  state_->adapter = adapter;
  state_->chip.PowerUp();
}

SimDs2480b SimSerialService::Ds2480bState() const {
  std::lock_guard lock(state_->mutex);
  return state_->chip;
}
