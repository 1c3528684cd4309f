// gradovik-sim: the virtual 1-Wire bus on a pseudo-terminal, for trying Gradovik (or any
// passive-adapter master) without hardware, and for the end-to-end tests.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "sim/pty_server.h"
#include "sim/w1_folder.h"

namespace {

constexpr int SendTimeoutMs = 5000;

const char* const HelpText = R"(Usage:
  gradovik-sim [--config FILE] [--device LINE]... [--control PATH] [--trace FILE|-]
               [--ds2480b] [--w1 DIR] LINK
  gradovik-sim --send CONTROLPATH COMMAND...
  gradovik-sim --help

Plays a 1-Wire bus with DS18B20/DS18S20 thermometers behind a passive serial adapter on
a pseudo-terminal, and makes LINK a symbolic link to its slave (/dev/pts/N). A master
resets the bus with one byte at 9600 baud and makes one time slot per byte at 115200 baud;
every byte comes back as its echo. The bus keeps silent until the slave is in raw mode.

Options:
  --config FILE   devices and faults, one per line (format below)
  --device LINE   one more config line, e.g. --device "ds18b20 serial=1 temp=20"
  --control PATH  control socket (default: LINK.ctl)
  --trace FILE    decoded bus transactions to FILE ("-": standard error)
  --w1 DIR        also keep DIR shaped like the kernel's /sys/bus/w1/devices: one master,
                  w1_bus_master1, that searches the bus every second and shows its
                  thermometers in w1_slave, temperature and ext_power; therm_bulk_read
                  takes "trigger" (see sim/README.md)
  --ds2480b       the bus behind a DS2480B line driver (DS9097U, LinkUSB) instead of a
                  passive adapter: the chip's command and data modes at 9600 baud after
                  power-up (each time a program opens LINK), its first byte the timing byte
  --send CTL CMD  send one control command to a running gradovik-sim, print the answer;
                  exit status 0 when it starts with "ok"

Config lines ('#' starts a comment):
  ds18b20 serial=HEX [temp=C] [power=external|parasite] [drift=MIN..MAX/PERIODs]
          [flap=PERIODs] [conversion=genuine|slow|fast|MS] [absent] [crc]
  ds18s20 serial=HEX ...          (same settings; also ds1822, ds1825, ds28ea00, max31850)
          [pins=0..15]            a DS1825's or MAX31850's address pins
          [cold=C] [tc-fault=none|open|gnd|vcc]   a MAX31850's cold junction and fault
          [clone=genuine|fixed-byte6|no-parasite|no-eeprom]   a DS18B20 clone's behaviour
  device family=HEX serial=HEX    (ROM commands only, e.g. family=01 for a DS2401)
  fault none|no-echo|shorted|late|short|doubled
  late-echoes ONE_IN DELAY_MS     one echo byte in ONE_IN (drawn from a fixed seed) comes
                                  DELAY_MS late, the bytes behind it wait for it; e.g.
                                  "late-echoes 5000 60"
  serial is the 48-bit serial number in hex (the ROM's CRC is computed); rom=28-...-XX
  gives a whole ROM code as is instead. temp defaults to 85; a new thermometer reads
  85.0 until its first conversion, a DS18B20 with 0x0C in scratchpad byte 6, which a
  conversion sets to 0x10 - (byte 0 & 0x0F) as on a genuine chip. drift moves the
  temperature from MIN to MAX and back over PERIOD seconds; flap makes the sensor absent
  every other PERIOD seconds. conversion is the 12-bit conversion time: genuine 600 ms
  (default), slow (a clone, 700 ms), fast (a clone, 30 ms) or MS; while it runs, read
  slots answer 0 on external power (a parasite-powered chip cannot). absent: the device
  does not answer; crc: its scratchpad CRC byte is wrong.

Control commands (one a line, one answer line "ok ..." or "error ..."):
  list                          ok N devices: ROM KIND TEMP POWER [absent] [crc]
                                [conversion=MS] [drift] [flap]; ...
  set ROM TEMP                  next conversions latch TEMP (stops a drift)
  warm ROM FROM TO TAU          a probe taken in hand: FROM towards TO, time constant TAU s
  add KIND SERIAL [temp=C] [power=P] [family=HEX] ...   KIND as in a config line
  remove ROM
  absent ROM on|off             (stops a flap)
  crc ROM on|off
  power ROM external|parasite
  conversion ROM genuine|slow|fast|MS   the device's 12-bit conversion time from now on
  thermocouple ROM none|open|gnd|vcc    a MAX31850's fault from its next conversion on
  power-cycle ROM               loses and regains power: power-on scratchpad until the
                                next conversion (a running one is lost)
  memory ROM                    the resolution in scratchpad and EEPROM, and the copies
  fault [none|no-echo|shorted|late|short|doubled]
  late-echoes [ONE_IN DELAY_MS|off]   without arguments: what is set and how many held so far
  unplug                        the adapter pulled out: the pseudo-terminal closes (the
                                program on it sees a hang-up) and LINK goes
  plug                          plugged in again: a fresh pseudo-terminal behind LINK
  ROM is 28-000005C4B3A2-2F or the same 16 hex digits without hyphens.
)";

volatile std::sig_atomic_t stopRequested = 0;

void OnStopSignal(int) {
  stopRequested = 1;
}

int Usage(const char* message) {
  std::fprintf(stderr, "gradovik-sim: %s\n(gradovik-sim --help for usage)\n", message);
  return 2;
}

// Client mode: one command, one answer.
int SendCommand(const std::string& controlPath, const std::string& command) {
  sockaddr_un address{};
  if (!FillSocketAddress(controlPath, address)) {
    return Usage("control socket path is empty or too long");
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::fprintf(stderr, "gradovik-sim: cannot connect to %s: %s\n", controlPath.c_str(),
                 std::strerror(errno));
    if (fd >= 0) close(fd);
    return 2;
  }
  std::string answer;
  const bool sent = SendAll(fd, command + "\n");
  while (sent && answer.find('\n') == std::string::npos) {
    pollfd wait{fd, POLLIN, 0};
    char buffer[1024];
    if (poll(&wait, 1, SendTimeoutMs) <= 0) break;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  const size_t newline = answer.find('\n');
  if (newline == std::string::npos) {
    std::fprintf(stderr, "gradovik-sim: no answer from %s\n", controlPath.c_str());
    return 2;
  }
  answer.resize(newline);
  std::printf("%s\n", answer.c_str());
  return answer.rfind("ok", 0) == 0 ? 0 : 1;
}

struct Options {
  std::string linkPath;
  std::string controlPath;
  std::string tracePath;
  std::string config;  // the config file's text followed by the --device lines
  SimAdapter adapter = SimAdapter::Passive;
  std::string w1Dir;
};

bool ReadFile(const std::string& path, std::string& text) {
  std::ifstream file(path);
  if (!file) return false;
  std::ostringstream content;
  content << file.rdbuf();
  text = content.str();
  return true;
}

int Serve(const Options& options) {
  FILE* trace = nullptr;
  if (options.tracePath == "-") {
    trace = stderr;
  } else if (!options.tracePath.empty()) {
    trace = std::fopen(options.tracePath.c_str(), "w");
    if (trace == nullptr) {
      std::fprintf(stderr, "gradovik-sim: cannot write %s: %s\n", options.tracePath.c_str(),
                   std::strerror(errno));
      return 1;
    }
  }
  const int64_t startUs = MonotonicUs();
  auto traceLine = [trace, startUs](const std::string& line) {
    std::fprintf(trace, "%10.6f %s\n", static_cast<double>(MonotonicUs() - startUs) / 1e6,
                 line.c_str());
    std::fflush(trace);
  };

  VirtualBus bus(SystemClock());
  SimController controller(bus);
  std::string error;
  if (!controller.LoadConfig(options.config, error)) {
    std::fprintf(stderr, "gradovik-sim: config %s\n", error.c_str());
    return 1;
  }
  if (trace != nullptr) bus.SetTraceSink(traceLine);

  // The stop signals stay blocked except while the server waits, so none is missed.
  sigset_t stopSignals, waitMask;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
  sigdelset(&waitMask, SIGINT);
  sigdelset(&waitMask, SIGTERM);
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  PtyServerOptions serverOptions{options.linkPath, options.controlPath, nullptr, options.adapter};
  if (trace != nullptr) serverOptions.trace = traceLine;
  SimW1Folder w1(bus, options.w1Dir);
  if (!options.w1Dir.empty()) {
    if (!w1.Start(error)) {
      std::fprintf(stderr, "gradovik-sim: %s\n", error.c_str());
      return 1;
    }
    serverOptions.tick = [&w1](uint32_t nowMs) { w1.Tick(nowMs); };
  }
  PtyServer server(bus, controller, serverOptions);
  if (!server.Start(error)) {
    std::fprintf(stderr, "gradovik-sim: %s\n", error.c_str());
    return 1;
  }
  if (!options.w1Dir.empty()) w1.Tick(static_cast<uint32_t>(MonotonicUs() / 1000));  // ready
  std::printf("gradovik-sim: bus ready at %s (pty %s), control at %s\n", options.linkPath.c_str(),
              server.slavePath().c_str(), options.controlPath.c_str());
  std::fflush(stdout);
  server.Run(stopRequested, waitMask);
  if (trace != nullptr && trace != stderr) std::fclose(trace);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      std::fputs(HelpText, stdout);
      return 0;
    } else if (arg == "--send") {
      if (i + 2 >= argc) return Usage("--send needs a control path and a command");
      std::string command = argv[i + 2];
      for (int j = i + 3; j < argc; ++j) command += std::string(" ") + argv[j];
      return SendCommand(argv[i + 1], command);
    } else if (arg == "--config" && hasValue) {
      std::string text;
      if (!ReadFile(argv[++i], text)) {
        std::fprintf(stderr, "gradovik-sim: cannot read %s\n", argv[i]);
        return 1;
      }
      options.config += text + "\n";
    } else if (arg == "--device" && hasValue) {
      options.config += std::string(argv[++i]) + "\n";
    } else if (arg == "--w1" && hasValue) {
      options.w1Dir = argv[++i];
    } else if (arg == "--ds2480b") {
      options.adapter = SimAdapter::Ds2480b;
    } else if (arg == "--control" && hasValue) {
      options.controlPath = argv[++i];
    } else if (arg == "--trace" && hasValue) {
      options.tracePath = argv[++i];
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage(("unknown option or missing value: " + arg).c_str());
    } else if (options.linkPath.empty()) {
      options.linkPath = arg;
    } else {
      return Usage("only one link path");
    }
  }
  if (options.linkPath.empty()) return Usage("no link path given");
  if (options.controlPath.empty()) options.controlPath = options.linkPath + ".ctl";
  return Serve(options);
}
