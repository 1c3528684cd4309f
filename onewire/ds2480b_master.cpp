#include "onewire/ds2480b_master.h"

#include <algorithm>

namespace {

// Command mode codes, from the chip's datasheet. Communication commands are 1 FF V SS P 1:
// FF the function, V the bit, SS the 1-Wire speed (01 flexible), P a strong pull-up after it.
constexpr uint8_t ToDataMode = 0xE1;
constexpr uint8_t ToCommandMode = 0xE3;
constexpr uint8_t ResetCommand = 0xC5;  // reset, flexible speed
constexpr uint8_t BitCommand = 0x85;    // single bit, flexible speed; | 0x10 for a 1
constexpr uint8_t BitValue = 0x10;
constexpr uint8_t BitPullUp = 0x02;      // the strong pull-up after the slot
constexpr uint8_t AcceleratorOn = 0xB5;  // search accelerator, flexible speed
constexpr uint8_t AcceleratorOff = 0xA5;
constexpr uint8_t CalibrationByte = 0xC1;  // the first byte after a master reset

// Configuration: 0 PPP VVV 1, answered with the upper seven bits; 0 000 PPP 1 reads.
constexpr uint8_t SlewRate137 = 0x17;      // PDSRC 1.37 V/µs
constexpr uint8_t Write1Low10us = 0x45;    // W1LT 10 µs
constexpr uint8_t SampleOffset8us = 0x5B;  // DSO/W0RT 8 µs
constexpr uint8_t PullUp1048ms = 0x3B;     // SPUD 1048 ms
constexpr uint8_t ReadBaudRate = 0x0F;     // RBR, answered 0 000 VVV 0
constexpr uint8_t Baud115200 = 0x77;       // RBR 115200

constexpr uint8_t ReadPowerCommand = 0xB4;
constexpr uint8_t SkipRomCommand = 0xCC;
constexpr uint8_t MatchRomCommand = 0x55;
constexpr uint8_t SearchRomCommand = 0xF0;
constexpr uint8_t ConvertCommand = 0x44;
constexpr uint8_t ReadScratchpadCommand = 0xBE;

// The reset answer's low two bits.
constexpr uint8_t Shorted = 0;
constexpr uint8_t NoPresence = 3;

// Bounds of one exchange: the wire time of its bytes (a byte's eight slots take 0.6 ms, a
// reset 1.1 ms) and a USB adapter's latency timer, with a margin.
constexpr int32_t ExchangeBaseMs = 40;
constexpr int32_t ExchangeMsPerByte = 2;
constexpr int32_t PullUpMs = 1048;
constexpr int32_t PullUpMarginMs = 200;
// How long the NULL of the master reset and the timing byte take to leave at 4800 and 9600.
constexpr int32_t ByteOutMs = 5;
constexpr int32_t AnswerLateMs = 40;

bool RomBit(const RomCode& rom, int32_t index) {
  return ((rom[index / 8] >> (index % 8)) & 1) != 0;
}

void SetRomBit(RomCode& rom, int32_t index, bool value) {
  const auto mask = static_cast<uint8_t>(1u << (index % 8));
  rom[index / 8] = static_cast<uint8_t>(value ? rom[index / 8] | mask : rom[index / 8] & ~mask);
}

}  // namespace

void Ds2480bMaster::Request::Command(uint8_t byte, int32_t answers) {
  if (dataMode_) bytes_.push_back(ToCommandMode);
  dataMode_ = false;
  bytes_.push_back(byte);
  answers_ += answers;
}

// Every data byte is answered; E3h, which would end data mode, goes twice.
void Ds2480bMaster::Request::Data(const uint8_t* bytes, int32_t count) {
  if (!dataMode_) bytes_.push_back(ToDataMode);
  dataMode_ = true;
  for (int32_t i = 0; i < count; ++i) {
    bytes_.push_back(bytes[i]);
    if (bytes[i] == ToCommandMode) bytes_.push_back(ToCommandMode);
  }
  answers_ += count;
}

Ds2480bMaster::Ds2480bMaster(SerialService& serial, Clock& clock)
    : serial_(serial), clock_(clock) {}

Ds2480bMaster::~Ds2480bMaster() {
  Close();
}

MasterFeatures Ds2480bMaster::Features() const {
  return {
      MasterFeature::Bits,         MasterFeature::WireSearch,      MasterFeature::ConversionPoll,
      MasterFeature::StrongPullUp, MasterFeature::WholeScratchpad, MasterFeature::PowerQuery};
}

void Ds2480bMaster::SetOptions(MasterOptions options) {
  options_.store(options);
}

MasterOptions Ds2480bMaster::Options() const {
  return options_.load();
}

MasterError Ds2480bMaster::Open(const std::string& address) {
  Close();
  openProblem_ = {PortOpenFailure::Other, ""};
  if (address.empty()) return MasterError::NoPort;
  handle_ = serial_.Open(SerialService::SerialNewHandle, address);
  if (handle_ == 0) {
    openProblem_ = serial_.LastOpenProblem();
    return MasterError::NoPort;
  }
  // A DS9097U draws its power from the control lines.
  serial_.SetControlLine(handle_, ControlLine::Dtr, true);
  serial_.SetControlLine(handle_, ControlLine::Rts, true);
  const MasterError error = Synchronize();
  if (error != MasterError::None) {
    Close();  // the port opened but no DS2480B answered as one: nothing more to name
  } else {
    openProblem_ = {};
  }
  return error;
}

// Master reset, the timing byte, the configuration, then the fast line speed.
MasterError Ds2480bMaster::Synchronize() {
  const uint8_t null = 0x00;
  if (!serial_.SetSpeed(handle_, 4800)) return MasterError::Baud;
  serial_.Write(handle_, &null, 1);
  clock_.SleepMs(ByteOutMs);
  if (!serial_.SetSpeed(handle_, 9600)) return MasterError::Baud;
  baud_ = 9600;
  serial_.Write(handle_, &CalibrationByte, 1);
  clock_.SleepMs(ByteOutMs);
  DiscardInput();
  dataMode_ = false;

  Request configure(false);
  for (uint8_t parameter : {SlewRate137, Write1Low10us, SampleOffset8us, PullUp1048ms}) {
    configure.Command(parameter, 1);
  }
  configure.Command(ReadBaudRate, 1);
  std::vector<uint8_t> answers;
  if (Exchange(configure, answers) != MasterError::None) return MasterError::NoPort;
  const std::vector<uint8_t> expected = {SlewRate137 & 0xFE, Write1Low10us & 0xFE,
                                         SampleOffset8us & 0xFE, PullUp1048ms & 0xFE, 0x00};
  if (answers != expected) return MasterError::NoPort;  // no DS2480B there

  // The answer to the new rate comes at that rate; the read after it confirms the rate.
  serial_.Write(handle_, &Baud115200, 1);
  clock_.SleepMs(ByteOutMs);
  if (!serial_.SetSpeed(handle_, 115200)) return MasterError::Baud;
  baud_ = 115200;
  // That answer, garbled or not, may come as late as a USB adapter's latency timer lets it.
  clock_.SleepMs(AnswerLateMs);
  DiscardInput();
  Request confirm(false);
  confirm.Command(ReadBaudRate, 1);
  if (Exchange(confirm, answers) != MasterError::None) return MasterError::Baud;
  if (answers[0] != (Baud115200 & 0x0E)) return MasterError::Baud;
  return MasterError::None;
}

void Ds2480bMaster::Close() {
  if (handle_ != 0) serial_.Close(handle_);
  handle_ = 0;
  dataMode_ = false;
  pullUpRunning_ = false;
}

bool Ds2480bMaster::Gone() {
  return handle_ == 0 || !serial_.IsOpen(handle_) || serial_.DeviceGone(handle_);
}

void Ds2480bMaster::DiscardInput() {
  uint8_t buffer[64];
  while (serial_.BytesWaiting(handle_) > 0 && serial_.Read(handle_, buffer, sizeof buffer) > 0) {
  }
}

MasterError Ds2480bMaster::Exchange(const Request& request, std::vector<uint8_t>& answers,
                                    int32_t waitMs) {
  answers.clear();
  if (handle_ == 0) return MasterError::NoPort;
  if (const MasterError error = SettlePullUp(); error != MasterError::None) return error;
  DiscardInput();
  const auto& bytes = request.bytes();
  const auto count = static_cast<int32_t>(bytes.size());
  if (serial_.Write(handle_, bytes.data(), count) != count) {
    dataMode_ = true;  // not known: the next request starts with E3h, harmless either way
    return MasterError::Exchange;
  }
  dataMode_ = request.dataMode();
  const int32_t want = request.answers();
  const int32_t limitMs =
      (waitMs > 0 ? waitMs : ExchangeBaseMs) + ExchangeMsPerByte * (count + want);
  const uint32_t startMs = clock_.NowMs();
  answers.resize(static_cast<size_t>(want));
  int32_t got = 0;
  while (got < want) {
    const int32_t n = serial_.Read(handle_, answers.data() + got, want - got);
    got += std::max(n, 0);
    if (got >= want) break;
    const auto elapsed = static_cast<int32_t>(clock_.NowMs() - startMs);
    if (elapsed >= limitMs || serial_.DeviceGone(handle_)) {
      answers.resize(static_cast<size_t>(got));
      dataMode_ = true;
      return MasterError::Exchange;
    }
    serial_.WaitForInput(handle_, want - got, std::min(limitMs - elapsed, 10));
  }
  return MasterError::None;
}

// A Convert T's strong pull-up ends with an answer; nothing else may reach the wire before.
MasterError Ds2480bMaster::SettlePullUp() {
  if (!pullUpRunning_) return MasterError::None;
  for (;;) {
    uint8_t answer = 0;
    if (serial_.Read(handle_, &answer, 1) == 1) {
      pullUpRunning_ = false;
      return MasterError::None;
    }
    const auto elapsed = static_cast<int32_t>(clock_.NowMs() - pullUpStartMs_);
    if (elapsed >= PullUpMs + PullUpMarginMs || serial_.DeviceGone(handle_)) {
      pullUpRunning_ = false;
      dataMode_ = true;
      return MasterError::Exchange;
    }
    serial_.WaitForInput(handle_, 1, std::min(PullUpMs + PullUpMarginMs - elapsed, 10));
  }
}

MasterError Ds2480bMaster::ResetAnswer(uint8_t answer) const {
  if ((answer & 0xC0) != 0xC0) return MasterError::Exchange;
  switch (answer & 3) {
    case NoPresence:
      return MasterError::NoResponse;
    case Shorted:
      return MasterError::Exchange;
    default:
      return MasterError::None;  // a presence pulse, or an alarming one
  }
}

void Ds2480bMaster::AppendReset(Request& request) const {
  request.Command(ResetCommand, 1);
}

MasterError Ds2480bMaster::Reset() {
  Request request(dataMode_);
  AppendReset(request);
  std::vector<uint8_t> answers;
  if (const MasterError error = Exchange(request, answers); error != MasterError::None) {
    return error;
  }
  return ResetAnswer(answers[0]);
}

MasterError Ds2480bMaster::TouchBit(uint8_t& bit) {
  Request request(dataMode_);
  request.Command(static_cast<uint8_t>(BitCommand | ((bit & 1) != 0 ? BitValue : 0)), 1);
  std::vector<uint8_t> answers;
  if (const MasterError error = Exchange(request, answers); error != MasterError::None) {
    return error;
  }
  bit = (answers[0] & 3) == 3 ? 1 : 0;
  return MasterError::None;
}

MasterError Ds2480bMaster::WriteBytes(const uint8_t* data, int32_t count) {
  if (data == nullptr || count < 0) return MasterError::Argument;
  if (count == 0) return MasterError::None;
  Request request(dataMode_);
  request.Data(data, count);
  std::vector<uint8_t> answers;
  if (const MasterError error = Exchange(request, answers); error != MasterError::None) {
    return error;
  }
  // A device that held a 1 low collided with the master.
  return std::equal(data, data + count, answers.begin()) ? MasterError::None
                                                         : MasterError::Exchange;
}

MasterError Ds2480bMaster::ReadBytes(uint8_t* buffer, int32_t count) {
  if (buffer == nullptr || count < 0) return MasterError::Argument;
  if (count == 0) return MasterError::None;
  Request request(dataMode_);
  const std::vector<uint8_t> ones(static_cast<size_t>(count), 0xFF);
  request.Data(ones.data(), count);
  std::vector<uint8_t> answers;
  if (const MasterError error = Exchange(request, answers); error != MasterError::None) {
    return error;
  }
  std::copy(answers.begin(), answers.end(), buffer);
  return MasterError::None;
}

MasterError Ds2480bMaster::Triplet(uint8_t preferred, uint8_t& bit, uint8_t& complement,
                                   uint8_t& taken) {
  Request request(dataMode_);
  request.Command(BitCommand | BitValue, 1);
  request.Command(BitCommand | BitValue, 1);
  std::vector<uint8_t> answers;
  if (const MasterError error = Exchange(request, answers); error != MasterError::None) {
    return error;
  }
  bit = (answers[0] & 3) == 3 ? 1 : 0;
  complement = (answers[1] & 3) == 3 ? 1 : 0;
  if (bit == 1 && complement == 1) return MasterError::Search;
  taken = bit != complement ? bit : static_cast<uint8_t>(preferred & 1);
  uint8_t direction = taken;
  return TouchBit(direction);
}

MasterError Ds2480bMaster::Select(const RomCode& rom, Request& request) const {
  AppendReset(request);
  request.Data(MatchRomCommand);
  request.Data(rom.data(), static_cast<int32_t>(rom.size()));
  return MasterError::None;
}

MasterError Ds2480bMaster::MatchRom(const RomCode& rom) {
  Request request(dataMode_);
  Select(rom, request);
  std::vector<uint8_t> answers;
  if (const MasterError error = Exchange(request, answers); error != MasterError::None) {
    return error;
  }
  if (const MasterError error = ResetAnswer(answers[0]); error != MasterError::None) return error;
  return answers[1] == MatchRomCommand && std::equal(rom.begin(), rom.end(), answers.begin() + 2)
             ? MasterError::None
             : MasterError::Exchange;
}

MasterError Ds2480bMaster::SkipRom() {
  Request request(dataMode_);
  AppendReset(request);
  request.Data(SkipRomCommand);
  std::vector<uint8_t> answers;
  if (const MasterError error = Exchange(request, answers); error != MasterError::None) {
    return error;
  }
  if (const MasterError error = ResetAnswer(answers[0]); error != MasterError::None) return error;
  return answers[1] == SkipRomCommand ? MasterError::None : MasterError::Exchange;
}

// After the last byte written the chip can only pull up after a slot of its own (a read
// slot, harmless): the pull-up starts one round trip late, too late for a parasite chip's
// conversion, which ConvertAll pulls up from the command's own last slot. It lasts the
// chip's set duration, 1048 ms, however short `ms` is.
MasterError Ds2480bMaster::StrongPullUp(int32_t ms) {
  if (ms < 0) return MasterError::Argument;
  Request request(dataMode_);
  request.Command(BitCommand | BitValue | BitPullUp, 1);
  std::vector<uint8_t> answers;
  if (const MasterError error = Exchange(request, answers); error != MasterError::None) {
    return error;
  }
  pullUpRunning_ = true;
  pullUpStartMs_ = clock_.NowMs();
  clock_.SleepMs(std::min(ms, PullUpMs));
  return SettlePullUp();
}

// Read Power Supply to all: one slot that a parasite-powered device holds low.
MasterError Ds2480bMaster::ParasiteOnBus(bool& parasite) {
  Request request(dataMode_);
  AppendReset(request);
  request.Data(SkipRomCommand);
  request.Data(ReadPowerCommand);
  request.Command(BitCommand | BitValue, 1);
  std::vector<uint8_t> answers;
  if (const MasterError error = Exchange(request, answers); error != MasterError::None) {
    return error;
  }
  if (const MasterError error = ResetAnswer(answers[0]); error != MasterError::None) return error;
  parasite = (answers[3] & 3) != 3;
  return MasterError::None;
}

// Convert T to all. With a parasite-powered device on the bus the command's last slot is
// followed by the strong pull-up, which the chip ends on its own after 1048 ms.
MasterError Ds2480bMaster::ConvertAll() {
  bool parasite = false;
  if (const MasterError error = ParasiteOnBus(parasite); error != MasterError::None) return error;
  Request request(dataMode_);
  AppendReset(request);
  request.Data(SkipRomCommand);
  if (!parasite) {
    request.Data(ConvertCommand);
  } else {
    for (int bit = 0; bit < 8; ++bit) {
      const bool one = ((ConvertCommand >> bit) & 1) != 0;
      request.Command(
          static_cast<uint8_t>(BitCommand | (one ? BitValue : 0) | (bit == 7 ? BitPullUp : 0)), 1);
    }
  }
  std::vector<uint8_t> answers;
  if (const MasterError error = Exchange(request, answers); error != MasterError::None) {
    return error;
  }
  if (const MasterError error = ResetAnswer(answers[0]); error != MasterError::None) return error;
  pullUpRunning_ = parasite;
  pullUpStartMs_ = clock_.NowMs();
  return MasterError::None;
}

// While the strong pull-up powers the conversions nothing may touch the wire: the
// conversions are done when the chip has ended it; else a read slot tells.
bool Ds2480bMaster::ConversionDone() {
  if (handle_ == 0) return false;
  if (pullUpRunning_) {
    if (serial_.BytesWaiting(handle_) <= 0) return false;
    if (SettlePullUp() != MasterError::None) return false;
  }
  uint8_t bit = 1;
  return TouchBit(bit) == MasterError::None && bit == 1;
}

MasterError Ds2480bMaster::ReadScratchpad(const RomCode& rom, Scratchpad& scratchpad) {
  Request request(dataMode_);
  Select(rom, request);
  request.Data(ReadScratchpadCommand);
  const std::vector<uint8_t> ones(scratchpad.size(), 0xFF);
  request.Data(ones.data(), static_cast<int32_t>(ones.size()));
  std::vector<uint8_t> answers;
  if (const MasterError error = Exchange(request, answers); error != MasterError::None) {
    return error;
  }
  if (const MasterError error = ResetAnswer(answers[0]); error != MasterError::None) return error;
  std::copy(answers.end() - static_cast<std::ptrdiff_t>(scratchpad.size()), answers.end(),
            scratchpad.begin());
  return MasterError::None;
}

MasterError Ds2480bMaster::ReadPowerSupply(const RomCode& rom, PowerSupply& power) {
  power = PowerSupply::Unknown;
  Request request(dataMode_);
  Select(rom, request);
  request.Data(ReadPowerCommand);
  request.Command(BitCommand | BitValue, 1);
  std::vector<uint8_t> answers;
  if (const MasterError error = Exchange(request, answers); error != MasterError::None) {
    return error;
  }
  if (const MasterError error = ResetAnswer(answers[0]); error != MasterError::None) return error;
  power = (answers.back() & 3) == 3 ? PowerSupply::External : PowerSupply::Parasite;
  return MasterError::None;
}

void Ds2480bMaster::BeginSearch() {
  searchRom_ = {};
  searchDiscrepancy_ = 0;
  searchDone_ = false;
}

// One Search ROM with the accelerator: the host names the direction for every bit (the
// path so far, 1 at the deepest untried branch, then 0s); the chip answers the code taken
// and where devices disagreed.
MasterError Ds2480bMaster::AcceleratedPass(const RomCode& path, int32_t lastDiscrepancy,
                                           SearchPass& pass) {
  uint8_t directions[16] = {};
  for (int32_t n = 0; n < 64; ++n) {
    const bool r = n + 1 < lastDiscrepancy ? RomBit(path, n) : n + 1 == lastDiscrepancy;
    if (r) directions[n / 4] = static_cast<uint8_t>(directions[n / 4] | (1u << (2 * (n % 4) + 1)));
  }
  Request request(dataMode_);
  AppendReset(request);
  request.Data(SearchRomCommand);
  request.Command(AcceleratorOn, 0);
  request.Data(directions, 16);
  request.Command(AcceleratorOff, 0);
  std::vector<uint8_t> answers;
  if (const MasterError error = Exchange(request, answers); error != MasterError::None) {
    return error;
  }
  if (const MasterError error = ResetAnswer(answers[0]); error != MasterError::None) return error;
  if (answers[1] != SearchRomCommand) return MasterError::Exchange;
  pass = {};
  for (int32_t n = 0; n < 64; ++n) {
    const uint8_t byte = answers[2 + n / 4];
    const bool d = ((byte >> (2 * (n % 4))) & 1) != 0;
    const bool taken = ((byte >> (2 * (n % 4) + 1)) & 1) != 0;
    SetRomBit(pass.rom, n, taken);
    if (d && !taken) pass.lastDiscrepancy = n + 1;
  }
  // Nobody answered a bit: ones from there on, both flags set at the last one.
  pass.failed = RomBit(pass.rom, 63) && ((answers[17] >> 6) & 1) != 0;
  return MasterError::None;
}

MasterError Ds2480bMaster::NextDevice(RomCode& rom, int32_t retries, int32_t* failedAttempts) {
  if (searchDone_) return MasterError::NoData;
  MasterError error = MasterError::Exchange;
  for (int32_t attempt = 0; attempt <= std::max(retries, 0); ++attempt) {
    SearchPass pass;
    error = AcceleratedPass(searchRom_, searchDiscrepancy_, pass);
    if (error == MasterError::None && (pass.failed || OwCrc8(pass.rom.data(), 7) != pass.rom[7])) {
      error = MasterError::Search;
    }
    if (error == MasterError::None) {
      rom = pass.rom;
      searchRom_ = pass.rom;
      searchDiscrepancy_ = pass.lastDiscrepancy;
      searchDone_ = pass.lastDiscrepancy == 0;
      return MasterError::None;
    }
    if (failedAttempts != nullptr) ++*failedAttempts;
    if (error == MasterError::NoResponse || error == MasterError::NoPort) break;
  }
  return error;
}

bool Ds2480bMaster::SearchDone() {
  return searchDone_;
}

// A pass along exactly this code: it comes back whole only when that device took part.
MasterError Ds2480bMaster::Verify(const RomCode& rom) {
  SearchPass pass;
  const MasterError error = AcceleratedPass(rom, 65, pass);
  if (error == MasterError::NoResponse) return MasterError::NoData;
  if (error != MasterError::None) return error;
  return !pass.failed && pass.rom == rom ? MasterError::None : MasterError::NoData;
}
