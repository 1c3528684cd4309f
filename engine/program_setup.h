#pragma once
// The process set-up both programs share, in the order they take it: the toolkit sees only
// the program's name, the C library keeps a decimal point, a peer that goes away mid-answer
// cannot end the process, the same signals end it, and a worker stuck in a bus exchange
// past the stop's bound is left to the process end.
#include <initializer_list>

// Only the program's own name reaches the toolkit: Qt's options (-reverse, -style,
// -platform, ...) would change the program from outside its settings file.
class ToolkitArguments {
 public:
  ToolkitArguments(int argc, char** argv, const char* fallbackName);
  int& argc() { return argc_; }
  char** argv() { return argv_; }

 private:
  int argc_ = 1;
  char* argv_[2] = {nullptr, nullptr};
};

// After the toolkit's application exists, which takes the user's locale for the C library
// too: the program's texts and files use a decimal point whatever the locale.
void UseProgramLocale();
// A browser or a broker that goes away mid-answer must not end the program.
void IgnoreBrokenPipes();
// The signals that end either program in order (ProgramSignals); SIGHUP is the service's
// reload and the window's end.
std::initializer_list<int> ShutdownSignals();
// The end after the engine's Stop: 0. When a worker was left stuck in a bus exchange, the
// process ends at once, so that nothing waits for it; the port is released by the process
// end and the log stays untouched under its writer.
int EndProgram(bool workersEnded);
