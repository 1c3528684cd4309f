// The link's echo handling against a hostile or broken adapter: the first input byte is
// the options word (bits 0 to 2), the rest is the echo stream of EchoStreamSerial. The
// virtual clock makes every wait cost no wall time, so a run is bounded by the script.
#include <cstddef>
#include <cstdint>

#include "echo_stream_serial.h"
#include "link_drive.h"
#include "sim/virtual_bus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int32_t options = data[0] & (OwOptionLowCpu | OwOptionInvertLines | OwOptionLinesUntouched);
  FakeClock clock;
  EchoStreamSerial port(clock, data + 1, size - 1);
  link_drive::DriveLink(port, clock, options);
  // The port and clock end here; the link must not keep pointing at them.
  OwResetLink();
  OwUsePlatform(PosixSerial(), SystemClock());
  return 0;
}
