#pragma once
// A serial port whose adapter is hostile or broken: every write is answered with echo
// bytes taken from a byte stream (the fuzz input). For each write the stream gives one
// control byte and then whatever that byte asks for:
//
//   bits 0-1  echo shape: 0 = the bytes sent, ANDed with as many stream bytes (a device
//             holding bits low); 1 = as many raw stream bytes as were sent; 2 = a length
//             byte L, then L raw stream bytes; 3 = the bytes sent, resized by bits 2-4
//   bits 2-4  shape 3: length change, value - 4 (-4 to +3); added bytes are 0xFF
//   bit 5     the echo arrives 40 ms late, past the wait limits of the short waits
//   bit 6     the write accepts one byte fewer than asked
//   bit 7     the next read returns one byte fewer than asked and the next speed
//             switch fails
//
// When the stream is used up, writes are accepted and nothing comes back (an adapter
// unplugged), so every run of the link ends. Late echoes are due by the virtual clock.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "onewire/serial_service.h"
#include "sim/virtual_bus.h"

// A read from a queue of received bytes: up to count of them, the number taken.
inline int32_t TakeInput(std::deque<uint8_t>& input, uint8_t* buffer, int32_t count) {
  int32_t got = 0;
  for (; got < count && !input.empty(); ++got) {
    buffer[got] = input.front();
    input.pop_front();
  }
  return got;
}

class EchoStreamSerial : public SerialService {
 public:
  static constexpr uint8_t ShapeAnd = 0;
  static constexpr uint8_t ShapeRaw = 1;
  static constexpr uint8_t ShapeCounted = 2;
  static constexpr uint8_t ShapeResized = 3;
  static constexpr uint8_t FlagLate = 0x20;
  static constexpr uint8_t FlagShortWrite = 0x40;
  static constexpr uint8_t FlagGlitch = 0x80;
  static constexpr uint32_t LateMs = 40;

  EchoStreamSerial(FakeClock& clock, const uint8_t* stream, size_t size)
      : clock_(clock), stream_(stream), end_(stream + size) {}

  int32_t writes = 0;  // Write calls so far
  int32_t speed = 115200;

  int32_t Open(int32_t port, const std::string&) override {
    handle_ = port == SerialNewHandle ? 1000 : port;
    return port == SerialNewHandle ? handle_ : 1;
  }
  bool IsOpen(int32_t handle) override { return handle_ >= 0 && handle == handle_; }
  void SetControlLine(int32_t, ControlLine, bool) override {}
  int32_t BytesWaiting(int32_t handle) override {
    if (!IsOpen(handle)) return 0;
    ReleaseDueEchoes();
    return static_cast<int32_t>(input_.size());
  }
  // Late echoes fall due by the virtual clock, which only the link's own wait moves on.
  void WaitForInput(int32_t, int32_t, int32_t) override {}
  int32_t Read(int32_t handle, uint8_t* buffer, int32_t count) override {
    if (!IsOpen(handle) || count <= 0) return 0;
    ReleaseDueEchoes();
    if (shortRead_) {
      shortRead_ = false;
      --count;
    }
    return TakeInput(input_, buffer, count);
  }
  int32_t Write(int32_t handle, const uint8_t* data, int32_t count) override {
    if (!IsOpen(handle) || count <= 0) return 0;
    ++writes;
    if (stream_ == end_) return count;
    const uint8_t control = Next();
    const int32_t accepted = (control & FlagShortWrite) ? count - 1 : count;
    if (control & FlagGlitch) shortRead_ = failSpeed_ = true;
    std::vector<uint8_t> echo = Echo(control, std::vector<uint8_t>(data, data + accepted));
    const uint32_t due = clock_.now() + ((control & FlagLate) ? LateMs : 0);
    pending_.push_back({due, std::move(echo)});
    ReleaseDueEchoes();
    return accepted;
  }
  void Close(int32_t) override { handle_ = -1; }
  bool SetSpeed(int32_t handle, int32_t rate) override {
    if (!IsOpen(handle) || (rate != 9600 && rate != 115200)) return false;
    if (failSpeed_) {
      failSpeed_ = false;
      return false;
    }
    speed = rate;
    return true;
  }

 private:
  struct Pending {
    uint32_t dueMs;
    std::vector<uint8_t> bytes;
  };

  uint8_t Next() { return stream_ == end_ ? 0xFF : *stream_++; }

  std::vector<uint8_t> Echo(uint8_t control, std::vector<uint8_t> sent) {
    switch (control & 3) {
      case ShapeAnd:
        for (uint8_t& b : sent) b &= Next();
        return sent;
      case ShapeRaw:
        return Take(sent.size());
      case ShapeCounted:
        return Take(Next());
      default: {
        const int delta = ((control >> 2) & 7) - 4;
        sent.resize(static_cast<size_t>(std::max<int>(0, static_cast<int>(sent.size()) + delta)),
                    0xFF);
        return sent;
      }
    }
  }

  std::vector<uint8_t> Take(size_t count) {
    count = std::min(count, static_cast<size_t>(end_ - stream_));
    std::vector<uint8_t> bytes(stream_, stream_ + count);
    stream_ += count;
    return bytes;
  }

  // Echoes come in the order they were sent; a late one holds back those behind it.
  void ReleaseDueEchoes() {
    const uint32_t now = clock_.now();
    while (!pending_.empty() && static_cast<int32_t>(now - pending_.front().dueMs) >= 0) {
      input_.insert(input_.end(), pending_.front().bytes.begin(), pending_.front().bytes.end());
      pending_.pop_front();
    }
  }

  FakeClock& clock_;
  const uint8_t* stream_;
  const uint8_t* end_;
  int32_t handle_ = -1;
  std::deque<uint8_t> input_;
  std::deque<Pending> pending_;
  bool shortRead_ = false;
  bool failSpeed_ = false;
};
