#include "engine/program_setup.h"

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>

ToolkitArguments::ToolkitArguments(int argc, char** argv, const char* fallbackName) {
  argv_[0] = argc > 0 && argv[0] != nullptr ? argv[0] : const_cast<char*>(fallbackName);
}

void UseProgramLocale() {
  std::setlocale(LC_NUMERIC, "C");
}

void IgnoreBrokenPipes() {
  std::signal(SIGPIPE, SIG_IGN);
}

std::initializer_list<int> ShutdownSignals() {
  static constexpr std::initializer_list<int> signals = {SIGINT, SIGTERM, SIGHUP};
  return signals;
}

int EndProgram(bool workersEnded) {
  if (!workersEnded) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}
