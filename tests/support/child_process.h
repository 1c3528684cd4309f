#pragma once
// Child processes of the tests: started with their standard output on a pipe, killed when
// the thread that started them ends, read with deadlines and reaped.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

using TestClock = std::chrono::steady_clock;

// GRADOVIK_TEST_SLOWDOWN (at least 1): how much longer every deadline is on a slow build
// (sanitizers, valgrind).
double Slowdown();

// Whether an executable of that name is on PATH.
bool OnPath(const std::string& program);

// timeoutMs from now, stretched by Slowdown().
TestClock::time_point Deadline(int timeoutMs);

// Starts args[0] (looked up on PATH when the name has no slash), in `workDir` when one is
// given, with its standard output on a pipe whose read end lands in `output`; -1 on failure.
pid_t Spawn(const std::vector<std::string>& args, const std::string& workDir, int& output);

// Appends what `fd` gives to `output` until it holds `until` (end of file when `until` is
// empty); false when the file ended before `until` or the deadline came first.
bool ReadUntil(int fd, const std::string& until, TestClock::time_point deadline,
               std::string& output);

// Reaps the child, killing it when it has not ended by the deadline; its exit status, -1
// when it did not exit normally.
int Reap(pid_t pid, TestClock::time_point deadline);

}  // namespace testsupport
