#pragma once
// The TCP server as the status web server uses it: polled, never blocking.
#include <cstdint>
#include <string>

enum class TcpEventKind { None, Connected, Data, Disconnected };

struct TcpEvent {
  TcpEventKind kind = TcpEventKind::None;
  int32_t client = 0;  // the client connection the event concerns; 0 for None
};

// One real implementation (POSIX sockets, PosixTcpServer). Handles of servers and of
// client connections are positive and never 0; an unknown handle is simply not open.
// Not thread-safe: the program drives it from the GUI thread alone.
class TcpServerService {
 public:
  virtual ~TcpServerService() = default;
  // Listens on address, a numeric address of the chosen IP version, or on all local
  // addresses of it when address is empty; non-blocking. Returns the server handle, or 0
  // when the address is none of that version or the socket cannot be created, bound or put
  // to listen.
  virtual int32_t Listen(uint16_t port, bool ipv6, const std::string& address = "") = 0;
  // Closes the server and every client connection it accepted.
  virtual void Close(int32_t server) = 0;
  // The server's next event without waiting; exactly one event per call, in the order
  // the events happened. A Data event is reported again by a later call for as long as
  // unread bytes wait on that connection.
  virtual TcpEvent NextEvent(int32_t server) = 0;
  // Up to count bytes; the number received, 0 when nothing was received.
  virtual int32_t Receive(int32_t client, uint8_t* buffer, int32_t count) = 0;
  // Takes all count bytes: what the socket cannot take at once waits, behind what
  // already waits, and goes out as the socket drains while NextEvent is called.
  // Returns count, or less than 0 when the connection failed or is not open. A
  // connection that would hold more than TcpUnsentBytesFor(its largest send) unsent is
  // closed instead. Each send counts as an answer for the connection cap.
  virtual int32_t Send(int32_t client, const uint8_t* data, int32_t count) = 0;
  // What the connection has been sent that its socket has not taken yet; 0 when it is not
  // open. While a connection has bytes unsent it is not read: its next requests wait in
  // its socket until the answers before them are out.
  virtual int64_t UnsentBytes(int32_t client) = 0;
  virtual bool IsOpen(int32_t client) = 0;
  // While held, the connection is not read either: its next requests wait in its socket
  // until the answer it waits for has been given.
  virtual void HoldInput(int32_t client, bool hold) = 0;
  // Whether the connection's peer is on this machine (a loopback address).
  virtual bool FromLoopback(int32_t client) = 0;
  // Closes the connection once its unsent bytes are out (at once when there are none); it
  // is not read any more. The close is announced by a Disconnected event only when it
  // had to wait.
  virtual void CloseAfterSending(int32_t client) = 0;
  // A descriptor that polls readable whenever NextEvent has something to hand out (a
  // socket is ready), so that the caller can be woken at once instead of waiting for its
  // next tick; -1 when there is none.
  virtual int ReadyDescriptor() { return -1; }
  // Whether the caller must call NextEvent again on a tick for what no readiness of that
  // descriptor announces (events already queued, an accept that ran out of descriptors).
  // Without a descriptor every tick counts.
  virtual bool WantsTick() { return ReadyDescriptor() < 0; }
};

// Most client connections the POSIX service keeps open at once (all servers together),
// and fewer where the process's descriptor limit (RLIMIT_NOFILE) would leave less than
// TcpFreeDescriptors free. One more evicts the connection that has gone longest without
// a send (counted from its connect when it never had one); it goes without a
// Disconnected event, and its events not yet handed out are dropped.
inline constexpr int32_t TcpMaxClients = 1024;
// Descriptors a connection never takes: the log, the settings file, the serial port, a
// store and what the toolkit opens need them.
inline constexpr int TcpFreeDescriptors = 32;

// Most bytes a connection may leave unread: two of its largest answers, or
// TcpUnsentFloorBytes for small ones, so a slow link still gets a few whole pages while a
// client that asks but never reads costs little.
inline constexpr int64_t TcpUnsentFloorBytes = 256 * 1024;
inline constexpr int64_t TcpUnsentBytesFor(int64_t answerBytes) {
  return answerBytes * 2 > TcpUnsentFloorBytes ? answerBytes * 2 : TcpUnsentFloorBytes;
}
// Most bytes all connections together hold unsent; beyond it the connections that have
// gone longest without taking a byte are closed first (they go like the evicted ones). With
// the answer being copied and the allocator's own share, the process then stays within
// 64 MiB of its idle size however large the page is.
inline constexpr int64_t TcpMaxHeldBytes = 48 * 1024 * 1024;

// The POSIX implementation; one per process.
TcpServerService& PosixTcpServer();
// The memory its connections hold unsent right now, all together (at most TcpMaxHeldBytes
// after each call).
int64_t PosixTcpHeldBytes();
