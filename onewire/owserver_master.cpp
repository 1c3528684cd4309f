#include "onewire/owserver_master.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* DefaultHost = "localhost";
constexpr const char* DefaultPort = "4304";
constexpr const char* Uncached = "/uncached/";

constexpr int32_t HeaderWords = 6;
constexpr int32_t OwnetFlag = 0x00000100;  // a client of the network protocol: °C, names f.i
constexpr int32_t KeepAlive = -1;          // payload length of the server's "still working"
constexpr int32_t MaxReplyBytes = 1 << 20;
constexpr int32_t ReadSize = 65536;
// The results of a device that is not there: what the server says for a path it cannot
// find on the bus.
constexpr int32_t NotPresent = -1;
constexpr int32_t NoSuchDevice = -ENOENT;

using SteadyClock = std::chrono::steady_clock;

void PutWord(std::string& out, int32_t value) {
  const auto bits = static_cast<uint32_t>(value);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(bits >> shift));
}

int32_t GetWord(const uint8_t* in) {
  return static_cast<int32_t>(uint32_t{in[0]} << 24 | uint32_t{in[1]} << 16 | uint32_t{in[2]} << 8 |
                              uint32_t{in[3]});
}

int RemainingMs(SteadyClock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// A socket that closes itself.
class Socket {
 public:
  Socket() = default;
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Tries every address of host:port, each with what is left of the bound.
  bool Connect(const std::string& host, const std::string& port, int32_t timeoutMs) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return false;
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    for (addrinfo* a = found; a != nullptr && fd_ < 0; a = a->ai_next) {
      const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) continue;
      if (connect(fd, a->ai_addr, a->ai_addrlen) == 0 ||
          (errno == EINPROGRESS && Wait(fd, POLLOUT, deadline) && Connected(fd))) {
        fd_ = fd;
      } else {
        close(fd);
      }
    }
    freeaddrinfo(found);
    return fd_ >= 0;
  }

  bool SendAll(const std::string& bytes, SteadyClock::time_point deadline) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (!Wait(fd_, POLLOUT, deadline)) return false;
      } else {
        return false;
      }
    }
    return true;
  }

  bool ReceiveAll(uint8_t* buffer, size_t count, SteadyClock::time_point deadline) {
    size_t got = 0;
    while (got < count) {
      const ssize_t n = recv(fd_, buffer + got, count - got, 0);
      if (n > 0) {
        got += static_cast<size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (!Wait(fd_, POLLIN, deadline)) return false;
      } else {
        return false;  // the server hung up
      }
    }
    return true;
  }

 private:
  static bool Wait(int fd, short events, SteadyClock::time_point deadline) {
    for (;;) {
      pollfd one{fd, events, 0};
      const int ready = poll(&one, 1, RemainingMs(deadline));
      if (ready > 0) return true;
      if (ready == 0 || errno != EINTR) return false;
    }
  }
  static bool Connected(int fd) {
    int error = 0;
    socklen_t length = sizeof error;
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }

  int fd_ = -1;
};

}  // namespace

std::string OwfsDeviceName(const RomCode& rom) {
  char name[16];
  std::snprintf(name, sizeof name, "%02X.%02X%02X%02X%02X%02X%02X", rom[0], rom[1], rom[2], rom[3],
                rom[4], rom[5], rom[6]);
  return name;
}

bool ParseOwfsDeviceName(const std::string& name, RomCode& rom) {
  if (name.size() != 15 || name[2] != '.') return false;
  if (!OwParseHex(name.substr(0, 2) + name.substr(3), rom.data(), 7)) return false;
  rom[7] = OwCrc8(rom.data(), 7);
  return true;
}

bool ParseOwserverAddress(const std::string& address, std::string& host, std::string& port) {
  host = DefaultHost;
  port = DefaultPort;
  if (address.empty()) return true;
  size_t colon = std::string::npos;
  if (address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string::npos || close == 1) return false;
    host = address.substr(1, close - 1);
    if (close + 1 < address.size() && address[close + 1] != ':') return false;
    colon = close + 1 < address.size() ? close + 1 : std::string::npos;
  } else {
    colon = address.find(':');
    if (colon != address.rfind(':')) return false;  // a bare IPv6 address needs brackets
    host = address.substr(0, colon);
    if (host.empty()) return false;
  }
  if (colon == std::string::npos) return true;
  port = address.substr(colon + 1);
  if (port.empty() || port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  const int number = std::stoi(port);
  return number >= 1 && number <= 65535;
}

OwserverMaster::OwserverMaster(OwserverTimeouts timeouts) : timeouts_(timeouts) {}

MasterFeatures OwserverMaster::Features() const {
  return {MasterFeature::WholeScratchpad, MasterFeature::PowerQuery};
}

void OwserverMaster::SetOptions(MasterOptions options) {
  options_.store(options);
}

MasterOptions OwserverMaster::Options() const {
  return options_.load();
}

MasterError OwserverMaster::Open(const std::string& address) {
  Close();
  // A server that cannot be reached is no device the system could name a cause for.
  openProblem_ = {PortOpenFailure::Other, ""};
  if (!ParseOwserverAddress(address, host_, port_)) return MasterError::NoPort;
  open_ = true;
  gone_ = false;
  std::string reply;
  if (Transact(Message::DirAll, "/", "", reply) != MasterError::None) {
    Close();
    return MasterError::NoPort;
  }
  openProblem_ = {};
  return MasterError::None;
}

void OwserverMaster::Close() {
  open_ = false;
  gone_ = true;
  listing_.clear();
  listed_ = false;
  next_ = 0;
}

bool OwserverMaster::Gone() {
  return gone_;
}

// One message on a connection of its own; a server that cannot be reached or does not
// answer in time leaves the master gone.
MasterError OwserverMaster::Transact(Message type, const std::string& path, const std::string& data,
                                     std::string& reply) {
  reply.clear();
  if (!open_) return MasterError::NoPort;
  Socket socket;
  if (!socket.Connect(host_, port_, timeouts_.connectMs)) {
    gone_ = true;
    return MasterError::Exchange;
  }
  const auto start = SteadyClock::now();
  const auto end = start + std::chrono::milliseconds(timeouts_.totalMs);
  std::string message;
  const auto payload = static_cast<int32_t>(path.size() + 1 + data.size());
  for (int32_t word : {0, payload, static_cast<int32_t>(type), OwnetFlag,
                       type == Message::Write ? static_cast<int32_t>(data.size()) : ReadSize, 0}) {
    PutWord(message, word);
  }
  message += path;
  message.push_back('\0');
  message += data;
  auto deadline = std::min(end, start + std::chrono::milliseconds(timeouts_.replyMs));
  if (!socket.SendAll(message, deadline)) {
    gone_ = true;
    return MasterError::Exchange;
  }
  uint8_t header[HeaderWords * 4];
  for (;;) {
    if (!socket.ReceiveAll(header, sizeof header, deadline)) {
      gone_ = true;
      return MasterError::Exchange;
    }
    if (GetWord(header + 4) != KeepAlive) break;
    deadline = std::min(end, SteadyClock::now() + std::chrono::milliseconds(timeouts_.replyMs));
  }
  const int32_t length = GetWord(header + 4);
  const int32_t result = GetWord(header + 8);
  const int32_t size = GetWord(header + 16);
  if (length < 0 || length > MaxReplyBytes) {
    gone_ = true;
    return MasterError::Exchange;
  }
  std::string body(static_cast<size_t>(length), '\0');
  if (!socket.ReceiveAll(reinterpret_cast<uint8_t*>(body.data()), body.size(), deadline)) {
    gone_ = true;
    return MasterError::Exchange;
  }
  if (result == NotPresent || result == NoSuchDevice) return MasterError::NoResponse;
  if (result < 0) return MasterError::Exchange;
  // The data are the first `size` bytes of the payload (a listing may end in a NUL).
  if (size >= 0 && size <= length) body.resize(static_cast<size_t>(size));
  reply = std::move(body);
  return MasterError::None;
}

MasterError OwserverMaster::ReadFile(const std::string& path, std::string& reply) {
  return Transact(Message::Read, path, "", reply);
}

void OwserverMaster::BeginSearch() {
  listing_.clear();
  listed_ = false;
  next_ = 0;
}

// The whole listing is fetched at the first step; it is handed out one code per step.
MasterError OwserverMaster::NextDevice(RomCode& rom, int32_t retries, int32_t* failedAttempts) {
  if (!listed_) {
    std::string reply;
    MasterError error = MasterError::Exchange;
    for (int32_t attempt = 0; attempt <= std::max(retries, 0); ++attempt) {
      error = Transact(Message::DirAll, Uncached, "", reply);
      if (error == MasterError::None || error == MasterError::NoPort) break;
      if (failedAttempts != nullptr) ++*failedAttempts;
    }
    if (error != MasterError::None) return error;
    size_t start = 0;
    while (start <= reply.size()) {
      size_t comma = reply.find(',', start);
      if (comma == std::string::npos) comma = reply.size();
      const std::string entry = reply.substr(start, comma - start);
      RomCode found{};
      if (ParseOwfsDeviceName(entry.substr(entry.rfind('/') + 1), found)) {
        listing_.push_back(found);
      }
      start = comma + 1;
    }
    listed_ = true;
    if (listing_.empty()) return MasterError::NoResponse;  // nobody on the bus
  }
  if (next_ >= listing_.size()) return MasterError::NoData;
  rom = listing_[next_++];
  return MasterError::None;
}

bool OwserverMaster::SearchDone() {
  return listed_ && next_ >= listing_.size();
}

MasterError OwserverMaster::Verify(const RomCode& rom) {
  std::string reply;
  const MasterError error = Transact(Message::Presence, Uncached + OwfsDeviceName(rom), "", reply);
  return error == MasterError::NoResponse ? MasterError::NoData : error;
}

MasterError OwserverMaster::ConvertAll() {
  std::string reply;
  return Transact(Message::Write, std::string(Uncached) + "simultaneous/temperature", "1", reply);
}

bool OwserverMaster::ConversionDone() {
  return false;  // the server does not tell: the worker waits the conversion time
}

// A device that did not answer reads as a silent line would, all ones, so that the worker's
// rules judge it as on any bus.
MasterError OwserverMaster::ReadScratchpad(const RomCode& rom, Scratchpad& scratchpad) {
  std::string reply;
  const MasterError error = ReadFile(Uncached + OwfsDeviceName(rom) + "/scratchpad", reply);
  if (error == MasterError::NoResponse) {
    scratchpad.fill(0xFF);
    return MasterError::None;
  }
  if (error != MasterError::None) return error;
  if (reply.size() != scratchpad.size()) return MasterError::Exchange;
  std::memcpy(scratchpad.data(), reply.data(), scratchpad.size());
  return MasterError::None;
}

MasterError OwserverMaster::ReadPowerSupply(const RomCode& rom, PowerSupply& power) {
  power = PowerSupply::Unknown;
  std::string reply;
  const MasterError error = ReadFile(Uncached + OwfsDeviceName(rom) + "/power", reply);
  if (error != MasterError::None) return error;
  const size_t digit = reply.find_first_not_of(" \t\r\n");
  if (digit == std::string::npos || (reply[digit] != '0' && reply[digit] != '1')) {
    return MasterError::Exchange;
  }
  power = reply[digit] == '1' ? PowerSupply::External : PowerSupply::Parasite;
  return MasterError::None;
}

// The server writes a resolution only on its way to a reading at it: temperatureN sets the
// configuration byte into the scratchpad (TH and TL kept), converts once and leaves the chip
// there, its EEPROM untouched. Its writable tempres would copy to the EEPROM each time.
MasterError OwserverMaster::WriteScratchpad(const RomCode& rom,
                                            const std::array<uint8_t, 3>& bytes) {
  const int bits = 9 + ((bytes[2] >> 5) & 3);
  std::string reply;
  return ReadFile(Uncached + OwfsDeviceName(rom) + "/temperature" + std::to_string(bits), reply);
}

// tempres written is the server's Write Scratchpad and Copy Scratchpad together: the
// resolution the chip holds now is written back with it.
MasterError OwserverMaster::CopyScratchpad(const RomCode& rom, PowerSupply power) {
  if (power != PowerSupply::External) return MasterError::Argument;
  Scratchpad scratchpad{};
  if (const MasterError error = ReadScratchpad(rom, scratchpad); error != MasterError::None)
    return error;
  if (scratchpad[4] == 0xFF) return MasterError::NoResponse;
  const int bits = 9 + ((scratchpad[4] >> 5) & 3);
  std::string reply;
  return Transact(Message::Write, Uncached + OwfsDeviceName(rom) + "/tempres", std::to_string(bits),
                  reply);
}
