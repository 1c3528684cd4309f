#pragma once
// A /dev and /sys folder pair shaped like a machine's, for the port list: device nodes are
// empty files, by-id links are relative as udev makes them, and each ttyS port has the
// sysfs entry of the serial driver, with the port type it detected (0: no hardware).
#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"
#include "tests/support/work_dir.h"

namespace testsupport {

class PortFixture {
 public:
  PortFixture() {
    std::filesystem::create_directories(dev() / "serial" / "by-id");
    std::filesystem::create_directories(sys() / "class" / "tty");
    std::filesystem::create_directories(sys() / "devices" / "platform" / "serial8250");
  }

  std::filesystem::path dev() const { return std::filesystem::path(root_.path()) / "dev"; }
  std::filesystem::path sys() const { return std::filesystem::path(root_.path()) / "sys"; }

  void AddDevice(const std::string& name) const { WriteFile(dev() / name, ""); }

  // A ttyS node with its sysfs entry; type is what the driver's "type" attribute reads
  // ("0" for a placeholder, "4" for a 16550A, "" for no attribute at all). Every entry has
  // a device link, as the kernel gives placeholders one too (to its platform device).
  void AddSerialPort(const std::string& name, const std::string& type) const {
    AddDevice(name);
    const std::filesystem::path entry = sys() / "class" / "tty" / name;
    std::filesystem::create_directories(entry);
    std::filesystem::create_symlink("../../../devices/platform/serial8250", entry / "device");
    if (!type.empty()) WriteFile(entry / "type", type + "\n");
  }

  // A link in serial/by-id/ to the device of that name (which need not exist).
  void AddById(const std::string& link, const std::string& device) const {
    std::filesystem::create_symlink("../../" + device, dev() / "serial" / "by-id" / link);
  }

  std::string DevPath(const std::string& name) const { return (dev() / name).string(); }
  std::string ByIdPath(const std::string& link) const {
    return (dev() / "serial" / "by-id" / link).string();
  }

 private:
  TempDir root_;
};

}  // namespace testsupport
