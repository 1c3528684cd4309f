#pragma once
#include <string>
#include <vector>

// The entries of the port list: the fixed "/dev/tty.usbserial" first, then the serial
// devices present under devRoot ("/dev" on a real system): the links in serial/by-id/,
// then ttyUSB* and ttyACM*, each group sorted by name.
std::vector<std::string> SerialPortEntries(const std::string& devRoot = "/dev");
