#pragma once
// A DS2480B serial 1-Wire line driver in front of the virtual bus, as a DS9097U, LinkUSB
// or USB9097 adapter carries it: the host talks to the chip in bytes over the serial line,
// the chip makes the time slots on the wire (VirtualBus::Transfer at the slot and reset
// speeds of a passive adapter, so the devices are the same model).
//
// Command mode: configuration (write and read the seven parameters), reset with the
// presence answer, single bits, the search accelerator's switch, pulses (strong pull-up)
// and their arming, E1h to data mode. Data mode: each byte eight slots and its answer,
// with the search accelerator on four ROM bit positions a byte; E3h back to command mode
// (E3h twice is the byte E3h itself). After power-up and after a master reset (a byte
// whose low lasts past the stop bit, such as a NULL at half the speed, or a break) the
// chip takes its first byte, a reset command at 9600 baud, to calibrate and answers nothing.
#include <array>
#include <cstdint>
#include <vector>

#include "sim/virtual_bus.h"

class SimDs2480b {
 public:
  // The seven configuration parameters, by their codes 1..7.
  enum Parameter : int {
    SlewRate = 1,          // PDSRC: pull-down slew rate
    ProgramPulse = 2,      // PPD: 12 V programming pulse duration
    StrongPullUpTime = 3,  // SPUD: strong pull-up duration
    Write1LowTime = 4,     // W1LT
    SampleOffset = 5,      // DSO/W0RT: data sample offset, write-0 recovery
    LoadThreshold = 6,     // LOAD
    BaudRate = 7,          // RBR: 9600, 19200, 57600, 115200 baud
  };

  explicit SimDs2480b(VirtualBus& bus);

  // The chip's answer to the bytes the host sent at lineBaud (0: the speed is not known,
  // every byte counts as sent at the chip's rate).
  std::vector<uint8_t> Receive(int32_t lineBaud, const uint8_t* data, int32_t count);
  // Power-up (or a break on the line): command mode, 9600 baud, the default parameters,
  // waiting for the calibration byte.
  void PowerUp();

  int32_t baud() const;  // the chip's current line speed
  int value(Parameter parameter) const { return values_[parameter]; }
  bool dataMode() const { return dataMode_; }
  int64_t strongPullUps() const { return strongPullUps_; }  // pulses and armed bytes so far
  int64_t resets() const { return resets_; }
  // When each answer of the last Receive was ready, in µs of wire time from its start
  // (1.04 ms a reset, 65 µs a time slot, a strong pull-up's duration).
  const std::vector<int64_t>& answerTimesUs() const { return answerTimesUs_; }

 private:
  std::vector<uint8_t> ReceiveByte(int32_t lineBaud, uint8_t byte);
  void Command(uint8_t byte, std::vector<uint8_t>& answer);
  void Configure(uint8_t byte, std::vector<uint8_t>& answer);
  void Communicate(uint8_t byte, std::vector<uint8_t>& answer);
  uint8_t DataByte(uint8_t byte);
  uint8_t AcceleratedByte(uint8_t byte);
  uint8_t WireReset();
  bool Slot(bool bit);  // one time slot: writes bit (1 is also the read slot), returns the level
  void Emit(std::vector<uint8_t>& answer, uint8_t byte);
  void StartPulse(uint8_t command, std::vector<uint8_t>& answer);
  void PullUp();

  VirtualBus& bus_;
  std::array<int, 8> values_{};
  bool calibrated_ = false;
  bool dataMode_ = false;
  bool escape_ = false;       // data mode: E3h came, the next byte decides
  bool accelerator_ = false;  // search accelerator on
  bool acceleratorFailed_ = false;
  bool pullUpArmed_ = false;  // strong pull-up after every data byte
  bool pulseOpen_ = false;    // a pulse of infinite duration waits for F1h
  uint8_t pulseCommand_ = 0;
  bool overdrive_ = false;  // the last command's speed: the thermometers do not follow it
  int64_t strongPullUps_ = 0;
  int64_t resets_ = 0;
  int64_t wireUs_ = 0;
  std::vector<int64_t> answerTimesUs_;
};

// The chip's master reset: a byte whose line stays low past the chip's stop bit.
bool SimDs2480bBreaks(int32_t chipBaud, int32_t lineBaud, uint8_t byte);
