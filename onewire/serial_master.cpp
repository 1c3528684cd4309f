// The link's operations as the bus master's: each one leaves the link's error, which
// becomes the operation's result.
#include "onewire/serial_master.h"

#include "onewire/link_internal.h"

namespace {

MasterError LastError() {
  return ToMasterError(OwLastError());
}

// Where an operation failed without a reason of its own, it failed on the link.
MasterError FailureOf(int32_t result) {
  if (result != 0) return MasterError::None;
  const MasterError error = LastError();
  return error == MasterError::None ? MasterError::Exchange : error;
}

int32_t OptionWord(MasterOptions options, int32_t word) {
  word &= ~(OwOptionLowCpu | OwOptionInvertLines);
  if (options.lowCpu) word |= OwOptionLowCpu;
  if (options.invertLines) word |= OwOptionInvertLines;
  return word;
}

}  // namespace

MasterFeatures SerialLinkMaster::Features() const {
  return {MasterFeature::Bits,           MasterFeature::WireSearch,
          MasterFeature::ConversionPoll, MasterFeature::WholeScratchpad,
          MasterFeature::PowerQuery,     MasterFeature::LineOptions};
}

SerialLinkMaster::SerialLinkMaster() : link_(std::make_unique<LinkState>(OwUnboundLink())) {}

SerialLinkMaster::SerialLinkMaster(SerialService& serial, Clock& clock)
    : link_(std::make_unique<LinkState>()) {
  link_->serial.store(&serial, std::memory_order_release);
  link_->clock.store(&clock, std::memory_order_release);
}

SerialLinkMaster::~SerialLinkMaster() = default;

void SerialLinkMaster::SetOptions(MasterOptions options) {
  link_->SetOptions(OptionWord(options, link_->options.load(std::memory_order_acquire)));
}

MasterOptions SerialLinkMaster::Options() const {
  const int32_t word = link_->options.load(std::memory_order_acquire);
  return {(word & OwOptionLowCpu) != 0, (word & OwOptionInvertLines) != 0};
}

MasterError SerialLinkMaster::Open(const std::string& address) {
  const LinkScope scope(*link_);
  OwClose(OwCurrentPort);  // closing a port that is not open is harmless
  openProblem_ = {PortOpenFailure::Other, ""};
  if (address.empty()) return MasterError::NoPort;
  const MasterError error = FailureOf(OwOpen(address, OwCurrentPort));
  openProblem_ = OwLastOpenProblem();
  return error;
}

void SerialLinkMaster::Close() {
  const LinkScope scope(*link_);
  OwClose(OwCurrentPort);
}

bool SerialLinkMaster::Gone() {
  const LinkScope scope(*link_);
  return OwPortGone(OwCurrentPort) != 0;
}

void SerialLinkMaster::BeginSearch() {
  const LinkScope scope(*link_);
  OwSearchReset();
}

MasterError SerialLinkMaster::NextDevice(RomCode& rom, int32_t retries, int32_t* failedAttempts) {
  const LinkScope scope(*link_);
  return FailureOf(OwSearchNextRetrying(rom.data(), retries, OwCurrentPort, failedAttempts));
}

bool SerialLinkMaster::SearchDone() {
  const LinkScope scope(*link_);
  return OwSearchDone() != 0;
}

MasterError SerialLinkMaster::Verify(const RomCode& rom) {
  const LinkScope scope(*link_);
  if (OwSearchVerify(rom.data(), OwCurrentPort) == 1) return MasterError::None;
  const MasterError error = LastError();
  return error == MasterError::None ? MasterError::NoData : error;
}

MasterError SerialLinkMaster::ConvertAll() {
  const LinkScope scope(*link_);
  return FailureOf(OwResetSkipRom(OwCurrentPort) && OwStartConversion(0, OwCurrentPort));
}

bool SerialLinkMaster::ConversionDone() {
  const LinkScope scope(*link_);
  return OwConversionDone(OwCurrentPort) != 0;
}

MasterError SerialLinkMaster::ReadScratchpad(const RomCode& rom, Scratchpad& scratchpad) {
  const LinkScope scope(*link_);
  return FailureOf(OwMatchReadScratchpad(rom.data(), scratchpad.data(), OwCurrentPort));
}

// A slot that failed reads 1, so only a query without a link error tells.
MasterError SerialLinkMaster::ReadPowerSupply(const RomCode& rom, PowerSupply& power) {
  const LinkScope scope(*link_);
  power = PowerSupply::Unknown;
  if (!OwMatchRom(rom.data(), OwCurrentPort)) return FailureOf(0);
  const int32_t external = OwReadPowerSupply(OwCurrentPort);
  if (OwLastError() != OwErrNone) return LastError();
  power = external != 0 ? PowerSupply::External : PowerSupply::Parasite;
  return MasterError::None;
}

MasterError SerialLinkMaster::Reset() {
  const LinkScope scope(*link_);
  return FailureOf(OwReset(OwCurrentPort));
}

// A 1 is the read slot; a 0 holds the line low whatever a device does.
MasterError SerialLinkMaster::TouchBit(uint8_t& bit) {
  const LinkScope scope(*link_);
  const int32_t handle = OwCheckPort(OwCurrentPort);
  if (OwLastError() != OwErrNone) return LastError();
  if ((bit & 1) == 0) {
    OwWriteBit(0, handle, OwWriteSlot);
    bit = 0;
    return MasterError::None;
  }
  bit = static_cast<uint8_t>(OwReadBit(handle, OwReadSlot));
  return LastError();
}

MasterError SerialLinkMaster::WriteBytes(const uint8_t* data, int32_t count) {
  const LinkScope scope(*link_);
  return FailureOf(OwWriteBytes(data, count, OwCurrentPort));
}

MasterError SerialLinkMaster::ReadBytes(uint8_t* buffer, int32_t count) {
  const LinkScope scope(*link_);
  return FailureOf(OwReadBytes(buffer, count, OwCurrentPort));
}

MasterError SerialLinkMaster::Triplet(uint8_t preferred, uint8_t& bit, uint8_t& complement,
                                      uint8_t& taken) {
  bit = 1;
  complement = 1;
  if (const MasterError error = TouchBit(bit); error != MasterError::None) return error;
  if (const MasterError error = TouchBit(complement); error != MasterError::None) return error;
  if (bit == 1 && complement == 1) return MasterError::Search;
  taken = bit != complement ? bit : static_cast<uint8_t>(preferred & 1);
  uint8_t direction = taken;
  return TouchBit(direction);
}

MasterError SerialLinkMaster::MatchRom(const RomCode& rom) {
  const LinkScope scope(*link_);
  return FailureOf(OwMatchRom(rom.data(), OwCurrentPort));
}

MasterError SerialLinkMaster::SkipRom() {
  const LinkScope scope(*link_);
  return FailureOf(OwResetSkipRom(OwCurrentPort));
}

// A passive adapter has no strong pull-up: the line stays on its resistor.
MasterError SerialLinkMaster::StrongPullUp(int32_t /*ms*/) {
  return MasterError::Argument;
}
