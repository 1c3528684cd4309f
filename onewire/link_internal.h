#pragma once
// Internals of the 1-Wire link shared by its source files and reachable from its tests.
// Not part of the link's public surface: the program itself uses onewire.h only.
#include <atomic>
#include <cstdint>

#include "onewire/clock.h"
#include "onewire/onewire.h"
#include "onewire/serial_service.h"

// The state of one link: its platform, its current port and its options word. Each bus master
// owns one and binds it to the thread that runs its operations (LinkScope); a thread that
// binds none uses the unbound link, the one OwUsePlatform and OwResetLink set up.
struct LinkState {
  LinkState();
  // A new link on the platform of another (the current port and the options start afresh).
  explicit LinkState(const LinkState& platformOf);
  LinkState& operator=(const LinkState&) = delete;
  // The GUI thread replaces the options, the worker reads them at every wait and speed
  // switch. The applied options are stored before the options (release), and the worker
  // loads the options before the applied options (acquire), so it never compares a new
  // word with a stale applied word older than the one stored with it.
  void SetOptions(int32_t word);

  std::atomic<SerialService*> serial{nullptr};  // null: PosixSerial()
  std::atomic<Clock*> clock{nullptr};           // null: SystemClock()
  // Written on the thread the link is bound to; atomic so that others may look.
  std::atomic<int32_t> currentHandle{OwNoPort};
  std::atomic<int32_t> options{0};
  std::atomic<int32_t> appliedOptions{0};
};

// Binds a link to the calling thread for the scope's life.
class LinkScope {
 public:
  explicit LinkScope(LinkState& link);
  ~LinkScope();
  LinkScope(const LinkScope&) = delete;
  LinkScope& operator=(const LinkScope&) = delete;

 private:
  LinkState* previous_;
};

// The link of threads that bind none.
LinkState& OwUnboundLink();

// ROM search bookkeeping of one thread.
struct OwSearchState {
  int32_t lastDiscrepancy = 0;  // bit position 1..64 of the deepest 0 branch, 0 for none
  uint8_t lastDevice = 0;       // 1 once the last device has been found
  RomCode rom{};                // code of the previous step: the path the next step follows
};

// Line speeds of the two signals.
inline constexpr int32_t OwResetBaud = 9600;
inline constexpr int32_t OwSlotBaud = 115200;

// Mode bits of OwWriteBit and OwReadBit.
inline constexpr int32_t OwSlotWait = 1;     // wait for the echo (single-slot wait)
inline constexpr int32_t OwSlotConsume = 2;  // OwWriteBit: drop the echo after the wait
inline constexpr int32_t OwSlotFlush = 2;    // OwReadBit: discard pending input first
inline constexpr int32_t OwSlotSend = 4;     // OwReadBit: send the read slot byte first
inline constexpr int32_t OwReadSlot = OwSlotWait | OwSlotFlush | OwSlotSend;
inline constexpr int32_t OwWriteSlot = OwSlotWait | OwSlotConsume;

// Upper bound (exclusive) of a block's byte count.
inline constexpr int32_t OwMaxBlockBytes = 1000000;

int32_t OwCheckPort(int32_t selector);
int32_t OwSetBaud(int32_t handle, int32_t rate);
void OwFlushInput(int32_t handle);
int32_t OwWriteBit(uint8_t bit, int32_t handle, int32_t mode);
int32_t OwReadBit(int32_t handle, int32_t mode);
// A few time slots in one write (the search): discards pending input, writes them,
// waits for their echo within a single slot's limit, in the serial service also with the
// low-CPU option, and reads it into `echo`.
// 1 when exactly `count` echo bytes came; else 0 with error 3, the input discarded.
int32_t OwExchangeSlots(const uint8_t* slots, uint8_t* echo, int32_t count, int32_t handle);
// One search pass: one round trip a bit (the direction slot of a bit travels in the write
// that carries the two read slots of the next one).
int32_t OwSearchStep(uint8_t* romOut, OwSearchState& state, int32_t handle, uint8_t command);
// The parts of a search pass around its bits, for any way of exchanging the slots.
// Begin: nothing after the last device (error 7), else a reset and the command byte.
bool OwSearchBegin(const OwSearchState& state, int32_t handle, uint8_t command);
// The direction at `position` from the bit and its complement (not both 1); the state's rom
// takes it, and a 0 taken at a branch point becomes lastZero.
uint8_t OwSearchDirection(OwSearchState& state, int32_t position, int32_t bit, int32_t complement,
                          int32_t& lastZero);
// All 64 bits done: records the deepest 0 branch and hands out the code; returns 1.
int32_t OwSearchFinish(uint8_t* romOut, OwSearchState& state, int32_t lastZero);
// The calling thread's search state (what OwSearchNext walks on).
OwSearchState& OwThreadSearchState();

// Shared by the link's source files.
SerialService& OwSerial();
Clock& OwClock();
void OwSetError(OwError code);
// Whole milliseconds since startMs on the link's clock (wraps with the counter).
uint32_t OwElapsedMs(uint32_t startMs);
