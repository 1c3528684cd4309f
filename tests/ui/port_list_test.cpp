// The serial ports the port box offers, from a /dev and a /sys of the test's own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/port_fixture.h"
#include "ui/port_list.h"

namespace {

using testsupport::PortFixture;

// The serial driver makes a ttyS node and a sysfs entry with a device link for every slot,
// also for those where nothing answered; only the detected port type tells them apart.
TEST(SerialPortEntries, ListsTheTtySPortsWithHardwareInNaturalOrder) {
  const PortFixture fixture;
  const struct {
    const char* name;
    const char* type;  // "" for no type attribute
    bool listed;
  } ports[] = {
      {"ttyS0", "4", true},         // a 16550A on the board
      {"ttyS1", "0", false},        // a placeholder
      {"ttyS2", "1", true},         // an 8250 on a PCI card
      {"ttyS3", "", false},         // no type reported
      {"ttyS4", "unknown", false},  // not a number
      {"ttyS10", "4", true},        // after ttyS2, not before it
      {"ttyS31", "0", false},
  };
  std::vector<std::string> expected{"/dev/tty.usbserial"};
  for (const auto& port : ports) {
    fixture.AddSerialPort(port.name, port.type);
    if (port.listed) expected.push_back(fixture.DevPath(port.name));
  }
  fixture.AddDevice("ttyS5");  // a node without a sysfs entry
  EXPECT_EQ(SerialPortEntries(fixture.dev().string(), fixture.sys().string()), expected);
  EXPECT_EQ(SerialPortEntries(fixture.dev().string(), (fixture.sys() / "missing").string()),
            std::vector<std::string>{"/dev/tty.usbserial"})
      << "without sysfs no ttyS port can be told from a placeholder";
}

TEST(SerialPortEntries, AByIdLinkStandsForTheDeviceItPointsTo) {
  const PortFixture fixture;
  for (const char* name : {"ttyUSB0", "ttyUSB2", "ttyUSB10", "ttyACM0", "tty", "null", "ttyS9"}) {
    fixture.AddDevice(name);
  }
  fixture.AddSerialPort("ttyS0", "4");
  fixture.AddById("usb-Prolific_2303-if00-port0", "ttyUSB0");
  fixture.AddById("usb-FTDI_FT232R_A1-if00-port0", "ttyUSB10");
  fixture.AddById("usb-FTDI_FT232R_B7-if00-port0", "ttyUSB7");  // unplugged, link not yet gone
  const std::vector<std::string> expected{"/dev/tty.usbserial",
                                          fixture.ByIdPath("usb-FTDI_FT232R_A1-if00-port0"),
                                          fixture.ByIdPath("usb-Prolific_2303-if00-port0"),
                                          fixture.DevPath("ttyUSB2"),
                                          fixture.DevPath("ttyACM0"),
                                          fixture.DevPath("ttyS0")};
  EXPECT_EQ(SerialPortEntries(fixture.dev().string(), fixture.sys().string()), expected);
  EXPECT_EQ(SerialPortEntries((fixture.dev() / "missing").string(), fixture.sys().string()),
            std::vector<std::string>{"/dev/tty.usbserial"});
}

}  // namespace
