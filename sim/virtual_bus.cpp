/*
 * Plays UART bytes onto a simulated 1-Wire bus. Transfer times the low that starts each byte at
 * the given baud and treats the byte as a reset pulse or as one time slot; every device takes
 * part, and the echo is the byte with the bits cleared that a device held low. The setters and
 * queries share one State with it, guarded by a single mutex. Line faults and echo delays are only
 * kept or drawn here: Transfer does not apply them, so its caller has to ask for them separately.
 */
#include "sim/virtual_bus.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>

#include "sim/bus_trace.h"
#include "sim/sim_device.h"

namespace {

// Timing of the wire, in microseconds from the falling edge of a byte's start bit.
constexpr double ResetLowUs = 480.0;       // a low at least this long is a reset pulse
// At 115200 baud a bit lasts 8.68 us, so 0xFF is low for 8.68 us and counts as a 1, while 0xFE is
// already low for 17.4 us and counts as a 0.
constexpr double WriteOneMaxLowUs = 15.0;  // a shorter low is a write-1 (or read) slot
// At 115200 baud the samples of bits 0 to 2 (13.0, 21.7 and 30.4 us) fall inside this hold and bit
// 3 (39.1 us) does not, so 0xFF comes back as 0xF8.
constexpr double DeviceZeroHoldUs = 35.0;  // how long a device answering 0 holds the line
constexpr double PresenceDelayUs = 30.0;   // from the end of the reset pulse
constexpr double PresenceLengthUs = 120.0;

// When the UART samples data bit k: the middle of that bit.
double SampleTimeUs(int bit, double bitUs) {
  // The extra 1 skips the start bit, which comes before data bit 0.
  return (1.5 + bit) * bitUs;
}

// The master holds the line low for the start bit and the data bits up to the first 1.
double MasterLowUs(uint8_t byte, double bitUs) {
  // Bit 8 stands in for the stop bit, which is high: it ends the count for 0x00 at 8, giving nine
  // bit times low. 0xF0 gives five.
  return (1 + std::countr_zero(static_cast<unsigned>(byte | 0x100))) * bitUs;
}

// Clears the echo bits that the UART samples while some device holds the line low.
uint8_t PullLow(uint8_t echo, double fromUs, double untilUs, double bitUs) {
  for (int bit = 0; bit < 8; ++bit) {
    const double t = SampleTimeUs(bit, bitUs);
    // Bits are only ever cleared, so a bit the master already sent as 0 stays 0.
    if (t >= fromUs && t < untilUs) echo = static_cast<uint8_t>(echo & ~(1u << bit));
  }
  return echo;
}

}  // namespace

uint8_t SimCrc8(const uint8_t* data, size_t length) {
  uint8_t crc = 0;
  for (size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    // Works from the least significant bit up, with 0x8C as the bit-reversed polynomial x^8 + x^5
    // + x^4 + 1.
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0x8C : crc >> 1;
  }
  return crc;
}

RomCode MakeRom(uint8_t family, uint64_t serial48) {
  RomCode rom{};
  rom[0] = family;
  // The serial goes in low byte first, so 0x0102 gives rom[1] = 0x02 and rom[2] = 0x01. Bits 48 to
  // 63 are dropped.
  for (int i = 1; i <= 6; ++i) rom[i] = static_cast<uint8_t>(serial48 >> (8 * (i - 1)));
  rom[7] = SimCrc8(rom.data(), 7);
  return rom;
}

std::vector<uint8_t> ApplyLineFault(LineFault fault, std::vector<uint8_t> echo) {
  switch (fault) {
    case LineFault::NoEcho:
      return {};
    case LineFault::Shorted:
      std::fill(echo.begin(), echo.end(), 0x00);
      return echo;
    case LineFault::ShortEcho:
      if (!echo.empty()) echo.pop_back();
      return echo;
    case LineFault::DoubledEcho: {
      std::vector<uint8_t> doubled;
      doubled.reserve(echo.size() * 2);
      // Each copy follows its original: A B becomes A A B B.
      for (uint8_t byte : echo) doubled.insert(doubled.end(), {byte, byte});
      return doubled;
    }
    case LineFault::None:
    case LineFault::LateEcho:
      break;
  }
  return echo;
}

struct VirtualBus::State {
  explicit State(Clock& c) : clock(c) {}

  Clock& clock;
  mutable std::mutex mutex;
  std::vector<sim::SimDevice> devices;
  LineFault fault = LineFault::None;
  sim::BusTrace trace;
  uint32_t lateOneIn = 0;
  uint32_t lateDelayMs = 0;
  std::minstd_rand lateDraw{LateEchoSeed};
  uint64_t holdAfter = 0;    // echo bytes to let pass before the held one
  uint32_t holdDelayMs = 0;  // 0: none chosen
  uint64_t held = 0;

  static constexpr uint32_t LateEchoSeed = 20261218;

  // Call with the lock held.
  std::vector<sim::SimDevice>::iterator Find(const RomCode& rom) {
    // ROMs are not checked for duplicates when devices are added, so with two alike only the first
    // one added is found, changed or removed.
    return std::find_if(devices.begin(), devices.end(),
                        [&](const sim::SimDevice& d) { return d.setup().rom == rom; });
  }
  // Applies change to the device with that ROM, under the lock; false when there is none.
  template <class Change>
  bool WithDevice(const RomCode& rom, Change&& change) {
    // The mutex is not recursive: neither the caller nor change may lock it again.
    std::lock_guard lock(mutex);
    auto it = Find(rom);
    if (it == devices.end()) return false;
    change(*it);
    return true;
  }
  uint8_t ResetPulse(uint8_t byte, double bitUs);
  uint8_t TimeSlot(uint8_t byte, double bitUs, sim::LazyNow& now);
};

uint8_t VirtualBus::State::ResetPulse(uint8_t byte, double bitUs) {
  bool presence = false;
  // Reset() stands left of the || so that every device sees the pulse, even after one has
  // answered.
  for (auto& device : devices) presence = device.Reset() || presence;
  trace.OnReset(presence);
  if (!presence) return byte;
  // Presence is timed from the line's release. For 0xF0 at 9600 baud that is 520.8 us, so presence
  // spans 550.8 to 670.8 us and covers only the sample of bit 4 at 572.9 us: the echo is 0xE0.
  const double pulseEndUs = MasterLowUs(byte, bitUs);
  return PullLow(byte, pulseEndUs + PresenceDelayUs,
                 pulseEndUs + PresenceDelayUs + PresenceLengthUs, bitUs);
}

uint8_t VirtualBus::State::TimeSlot(uint8_t byte, double bitUs, sim::LazyNow& now) {
  bool pulled = false;
  // All devices are asked before any finishes the slot, because the level they are then given
  // depends on every one of them.
  for (auto& device : devices) pulled = device.PullsLow(now) || pulled;
  const bool level = MasterLowUs(byte, bitUs) < WriteOneMaxLowUs && !pulled;
  for (auto& device : devices) device.FinishSlot(level, now);
  trace.OnSlot(level);
  return pulled ? PullLow(byte, 0.0, DeviceZeroHoldUs, bitUs) : byte;
}

VirtualBus::VirtualBus(Clock& clock) : state_(std::make_unique<State>(clock)) {}
VirtualBus::~VirtualBus() = default;

void VirtualBus::AddDevice(const DeviceSetup& setup) {
  std::lock_guard lock(state_->mutex);
  state_->devices.emplace_back(setup);
}

bool VirtualBus::RemoveDevice(const RomCode& rom) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->Find(rom);
  if (it == state_->devices.end()) return false;
  state_->devices.erase(it);
  return true;
}

bool VirtualBus::SetTemperature(const RomCode& rom, double celsius) {
  if (!std::isfinite(celsius)) return false;
  return state_->WithDevice(rom, [&](sim::SimDevice& d) { d.SetTemperature(celsius); });
}

bool VirtualBus::SetPower(const RomCode& rom, PowerMode power) {
  return state_->WithDevice(rom, [&](sim::SimDevice& d) { d.SetPower(power); });
}

bool VirtualBus::SetConversionMs(const RomCode& rom, int32_t conversionMs) {
  return state_->WithDevice(rom, [&](sim::SimDevice& d) { d.SetConversionMs(conversionMs); });
}

bool VirtualBus::SetAbsent(const RomCode& rom, bool absent) {
  return state_->WithDevice(rom, [&](sim::SimDevice& d) { d.SetAbsent(absent); });
}

bool VirtualBus::SetScratchpadCrcDamaged(const RomCode& rom, bool damaged) {
  return state_->WithDevice(rom, [&](sim::SimDevice& d) { d.SetCrcDamaged(damaged); });
}

bool VirtualBus::SetThermocoupleFault(const RomCode& rom, SimThermocoupleFault fault) {
  return state_->WithDevice(rom, [&](sim::SimDevice& d) { d.SetThermocoupleFault(fault); });
}

std::optional<VirtualBus::Memory> VirtualBus::MemoryOf(const RomCode& rom) const {
  std::optional<Memory> memory;
  state_->WithDevice(rom, [&](sim::SimDevice& d) { memory = d.memory(); });
  return memory;
}

bool VirtualBus::PowerCycle(const RomCode& rom) {
  return state_->WithDevice(rom, [](sim::SimDevice& d) { d.PowerUp(); });
}

void VirtualBus::SetLineFault(LineFault fault) {
  std::lock_guard lock(state_->mutex);
  state_->fault = fault;
}

void VirtualBus::SetLateEchoes(uint32_t oneIn, uint32_t delayMs) {
  std::lock_guard lock(state_->mutex);
  state_->lateOneIn = oneIn;
  state_->lateDelayMs = delayMs;
}

void VirtualBus::HoldEcho(uint64_t after, uint32_t delayMs) {
  std::lock_guard lock(state_->mutex);
  state_->holdAfter = after;
  state_->holdDelayMs = delayMs;
}

uint32_t VirtualBus::NextEchoDelayMs() {
  std::lock_guard lock(state_->mutex);
  State& s = *state_;
  uint32_t delay = 0;
  // The delay is tested first, so the count moves only while a hold is set. With holdAfter 2, two
  // bytes pass and the third is held; clearing the delay then makes it happen once.
  if (s.holdDelayMs != 0 && s.holdAfter-- == 0) {
    delay = s.holdDelayMs;
    s.holdDelayMs = 0;
  }
  // A draw is made for each byte while late echoes are on, even for the held byte, so a hold does
  // not shift the random sequence. The longer delay wins.
  if (s.lateOneIn != 0 && s.lateDraw() % s.lateOneIn == 0) delay = std::max(delay, s.lateDelayMs);
  if (delay != 0) ++s.held;
  return delay;
}

VirtualBus::LateEchoes VirtualBus::lateEchoes() const {
  std::lock_guard lock(state_->mutex);
  return {state_->lateOneIn, state_->lateDelayMs};
}

uint64_t VirtualBus::heldEchoes() const {
  std::lock_guard lock(state_->mutex);
  return state_->held;
}

LineFault VirtualBus::lineFault() const {
  std::lock_guard lock(state_->mutex);
  return state_->fault;
}

// Needs no lock: the reference is bound at construction and never changes.
Clock& VirtualBus::clock() const {
  return state_->clock;
}

std::vector<DeviceSetup> VirtualBus::Devices() const {
  std::lock_guard lock(state_->mutex);
  std::vector<DeviceSetup> setups;
  for (const auto& device : state_->devices) setups.push_back(device.setup());
  return setups;
}

void VirtualBus::SetTraceSink(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(state_->mutex);
  state_->trace.SetSink(std::move(sink));
}

std::vector<uint8_t> VirtualBus::Transfer(int32_t baud, const uint8_t* data, int32_t count) {
  if (data == nullptr || count <= 0) return {};
  std::vector<uint8_t> echo(data, data + count);
  if (baud <= 0) return echo;  // a line that is hung up carries no signal
  const double bitUs = 1e6 / baud;
  // Held for the whole buffer, so no other transfer or setting change falls between two of its
  // bytes.
  std::lock_guard lock(state_->mutex);
  sim::LazyNow now(state_->clock);
  for (auto& device : state_->devices) {
    if (device.conversionPending()) device.UpdateConversion(now);
  }
  for (uint8_t& byte : echo) {
    // At 115200 baud even 0x00 is low for only 78 us, so no byte can be a reset there. At 9600
    // baud 0xF0 is one, but 0xFF, low for 104 us, is a slot that writes 0.
    byte = MasterLowUs(byte, bitUs) >= ResetLowUs ? state_->ResetPulse(byte, bitUs)
                                                  : state_->TimeSlot(byte, bitUs, now);
  }
  return echo;
}
