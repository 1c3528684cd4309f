#include "sim/ds2480b.h"

#include <bit>

namespace {

// The rates of RBR's value codes (4..7 the same rates with the output inverted).
constexpr int32_t Rates[] = {9600, 19200, 57600, 115200};

// Power-on values: 15 V/µs, 512 µs, 524 ms, 8 µs, 3 µs, 1.8 mA, 9600 baud.
constexpr std::array<int, 8> PowerOnValues = {0, 0, 4, 4, 0, 0, 0, 0};

// Reset answer: 11, the chip revision in bits 4..2, the presence code in bits 1..0.
constexpr uint8_t ResetAnswer = 0xCC;
constexpr uint8_t PresenceShorted = 0;
constexpr uint8_t PresencePulse = 1;
constexpr uint8_t NoPresence = 3;

// Command mode's fixed codes.
constexpr uint8_t ToDataMode = 0xE1;
constexpr uint8_t ToCommandMode = 0xE3;
constexpr uint8_t EndPulse = 0xF1;

// Communication commands: 1 FF V SS P 1.
constexpr int FunctionBit = 0;
constexpr int FunctionSearch = 1;
constexpr int FunctionReset = 2;
constexpr int FunctionPulse = 3;
constexpr int SpeedOverdrive = 2;
constexpr int SpeedPulse = 3;

// The virtual bus's slot and reset bytes (a passive adapter's).
constexpr int32_t SlotBaud = 115200;
constexpr int32_t ResetBaud = 9600;

// Wire time: a reset pulse with its recovery, a time slot, the strong pull-up durations of
// SPUD's value codes (7: until the host ends it, counted as nothing here).
constexpr int64_t ResetUs = 1040;
constexpr int64_t SlotUs = 65;
constexpr int InfinitePullUp = 7;
constexpr int64_t PullUpUs[] = {16'400, 65'500, 131'000, 262'000, 524'000, 1'048'000, 0, 0};

}  // namespace

bool SimDs2480bBreaks(int32_t chipBaud, int32_t lineBaud, uint8_t byte) {
  if (lineBaud <= 0 || chipBaud <= 0) return false;
  // Start bit and leading zero data bits, against the middle of the chip's stop bit.
  const int lowBits = 1 + std::countr_zero(static_cast<unsigned>(byte | 0x100));
  return static_cast<double>(lowBits) / lineBaud > 9.5 / chipBaud;
}

SimDs2480b::SimDs2480b(VirtualBus& bus) : bus_(bus) {
  PowerUp();
}

void SimDs2480b::PowerUp() {
  values_ = PowerOnValues;
  calibrated_ = false;
  dataMode_ = false;
  escape_ = false;
  accelerator_ = false;
  acceleratorFailed_ = false;
  pullUpArmed_ = false;
  pulseOpen_ = false;
  overdrive_ = false;
}

int32_t SimDs2480b::baud() const {
  return Rates[values_[BaudRate] & 3];
}

std::vector<uint8_t> SimDs2480b::Receive(int32_t lineBaud, const uint8_t* data, int32_t count) {
  std::vector<uint8_t> answer;
  wireUs_ = 0;
  answerTimesUs_.clear();
  for (int32_t i = 0; i < count; ++i) {
    const auto part = ReceiveByte(lineBaud, data[i]);
    answer.insert(answer.end(), part.begin(), part.end());
  }
  return answer;
}

std::vector<uint8_t> SimDs2480b::ReceiveByte(int32_t lineBaud, uint8_t byte) {
  std::vector<uint8_t> answer;
  if (SimDs2480bBreaks(baud(), lineBaud, byte)) {
    PowerUp();
    return answer;
  }
  // At another speed than the chip's a byte is noise to it.
  if (lineBaud > 0 && lineBaud != baud()) return answer;
  if (!calibrated_) {
    calibrated_ = true;  // the timing byte: no wire activity, no answer
    return answer;
  }
  if (pulseOpen_) {
    // Any byte ends a pulse of infinite duration; only F1h is not also a command.
    pulseOpen_ = false;
    Emit(answer, static_cast<uint8_t>(pulseCommand_ & 0xFC));
    if (byte == EndPulse) return answer;
  }
  if (dataMode_ && escape_) {
    escape_ = false;
    if (byte == ToCommandMode) {
      Emit(answer, accelerator_ ? AcceleratedByte(byte) : DataByte(byte));
      return answer;
    }
    dataMode_ = false;
  } else if (dataMode_) {
    if (byte == ToCommandMode) {
      escape_ = true;
      return answer;
    }
    Emit(answer, accelerator_ ? AcceleratedByte(byte) : DataByte(byte));
    return answer;
  }
  Command(byte, answer);
  return answer;
}

void SimDs2480b::Command(uint8_t byte, std::vector<uint8_t>& answer) {
  if (byte == ToDataMode) {
    dataMode_ = true;
    return;
  }
  if (byte == ToCommandMode || byte == EndPulse || (byte & 1) == 0) return;
  if ((byte & 0x80) == 0) {
    Configure(byte, answer);
  } else {
    Communicate(byte, answer);
  }
}

// 0 PPP VVV 1 writes a parameter and echoes the upper seven bits; 0 000 PPP 1 reads one.
void SimDs2480b::Configure(uint8_t byte, std::vector<uint8_t>& answer) {
  const int parameter = (byte >> 4) & 7;
  const int code = (byte >> 1) & 7;
  if (parameter == 0) {
    Emit(answer, static_cast<uint8_t>(values_[code] << 1));
    return;
  }
  // The answer to a new rate goes out at that rate.
  values_[parameter] = code;
  Emit(answer, static_cast<uint8_t>(byte & 0xFE));
}

void SimDs2480b::Communicate(uint8_t byte, std::vector<uint8_t>& answer) {
  const int function = (byte >> 5) & 3;
  const int speed = (byte >> 2) & 3;
  const bool v = (byte & 0x10) != 0;
  const bool p = (byte & 0x02) != 0;
  if (function == FunctionPulse && speed != SpeedPulse) return;  // mode codes, handled above
  if (function != FunctionPulse) overdrive_ = speed == SpeedOverdrive;
  switch (function) {
    case FunctionBit: {
      const bool level = Slot(v);
      Emit(answer, static_cast<uint8_t>((byte & 0xFC) | (level ? 3 : 0)));
      if (p) StartPulse(byte, answer);
      return;
    }
    case FunctionSearch:
      accelerator_ = v;
      acceleratorFailed_ = false;
      return;
    case FunctionReset:
      Emit(answer, static_cast<uint8_t>(ResetAnswer | WireReset()));
      return;
    case FunctionPulse:
      // 1 11 T 11 Q 1: a pulse now; Q arms the strong pull-up after every data byte.
      pullUpArmed_ = p;
      StartPulse(byte, answer);
      return;
  }
}

// An answer and when it was ready.
void SimDs2480b::Emit(std::vector<uint8_t>& answer, uint8_t byte) {
  answer.push_back(byte);
  answerTimesUs_.push_back(wireUs_);
}

// A pulse of the set duration answers when it ends; one of infinite duration when the host
// ends it.
void SimDs2480b::StartPulse(uint8_t command, std::vector<uint8_t>& answer) {
  PullUp();
  if (values_[StrongPullUpTime] == InfinitePullUp) {
    pulseOpen_ = true;
    pulseCommand_ = command;
    return;
  }
  Emit(answer, static_cast<uint8_t>(command & 0xFC));
}

uint8_t SimDs2480b::WireReset() {
  ++resets_;
  wireUs_ += ResetUs;
  acceleratorFailed_ = false;
  if (bus_.lineFault() == LineFault::Shorted) return PresenceShorted;
  if (overdrive_) return NoPresence;  // no thermometer answers at overdrive speed
  const uint8_t pulse = 0xF0;
  const auto echo = bus_.Transfer(ResetBaud, &pulse, 1);
  return !echo.empty() && echo[0] != pulse ? PresencePulse : NoPresence;
}

bool SimDs2480b::Slot(bool bit) {
  wireUs_ += SlotUs;
  if (bus_.lineFault() == LineFault::Shorted) return false;
  if (overdrive_) return bit;  // nobody answers, the line follows the master
  const uint8_t slot = bit ? 0xFF : 0x00;
  const auto echo = bus_.Transfer(SlotBaud, &slot, 1);
  return !echo.empty() && echo[0] == 0xFF;
}

void SimDs2480b::PullUp() {
  ++strongPullUps_;
  wireUs_ += PullUpUs[values_[StrongPullUpTime]];
}

uint8_t SimDs2480b::DataByte(uint8_t byte) {
  uint8_t read = 0;
  for (int bit = 0; bit < 8; ++bit) {
    if (Slot(((byte >> bit) & 1) != 0)) read = static_cast<uint8_t>(read | (1u << bit));
  }
  if (pullUpArmed_) PullUp();
  return read;
}

// Four ROM bit positions a byte: the host's preferred direction r in the odd bits; the
// answer has the discrepancy flag d in the even bits and the direction taken in the odd.
uint8_t SimDs2480b::AcceleratedByte(uint8_t byte) {
  uint8_t answer = 0;
  for (int position = 0; position < 4; ++position) {
    const bool preferred = ((byte >> (2 * position + 1)) & 1) != 0;
    const bool bit = Slot(true);
    const bool complement = Slot(true);
    // Nobody answered: a 1 is written, and the answer is ones from here on.
    if (bit && complement) acceleratorFailed_ = true;
    const bool discrepancy = acceleratorFailed_ || (!bit && !complement);
    const bool taken = acceleratorFailed_ || (discrepancy ? preferred : bit);
    Slot(taken);
    if (discrepancy) answer = static_cast<uint8_t>(answer | (1u << (2 * position)));
    if (taken) answer = static_cast<uint8_t>(answer | (1u << (2 * position + 1)));
  }
  return answer;
}
