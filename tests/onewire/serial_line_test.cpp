// The serial line layer: opening and closing, control line levels, the speed switch, input
// discarding, the error texts and the per-thread error field.
#include <atomic>
#include <thread>

#include "tests/onewire/serial_fakes.h"

namespace {

using Lines = std::vector<std::pair<ControlLine, bool>>;

// The list is in call order and runs from the creation of the fixture's port, so a later check
// sees the opening's changes as well as its own.
Lines Recorded(const SimSerialService& sim) {
  Lines lines;
  for (const auto& change : sim.lineChanges()) lines.emplace_back(change.line, change.asserted);
  return lines;
}

// DTR comes before RTS because the lists are compared in order: swapped calls would fail a test
// even with the right levels.
Lines BothLines(bool asserted) {
  return {{ControlLine::Dtr, asserted}, {ControlLine::Rts, asserted}};
}

Lines Concat(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// With driven false, openLevel plays no part: the test then expects an empty record and both lines
// reading false.
struct LineCase {
  const char* name;
  int32_t options;
  bool driven;     // whether the link touches the lines at all
  bool openLevel;  // DTR and RTS after opening; closing drives the opposite
};

class ControlLineLevels : public LinkTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(ControlLineLevels, OpenAndCloseDriveTheConfiguredLevels) {
  const LineCase& c = GetParam();
  // Set before opening, since the opening itself drives the lines from the option word.
  OwSetOptions(c.options);
  OpenCurrent();
  EXPECT_EQ(Recorded(sim), c.driven ? BothLines(c.openLevel) : Lines{});
  // Only the settling pause sleeps: the idle slots' echoes are instant.
  EXPECT_EQ(clock.totalSleptMs(), c.driven ? 20u : 0u);

  OwReset(OwCurrentPort);  // a speed switch keeps the open level
  EXPECT_EQ(sim.dtr(), c.driven ? c.openLevel : false);
  EXPECT_EQ(sim.rts(), c.driven ? c.openLevel : false);

  EXPECT_EQ(OwClose(OwCurrentPort), 1);
  EXPECT_EQ(OwLastError(), OwErrNone);
  const Lines lines = Recorded(sim);
  if (!c.driven) {
    EXPECT_TRUE(lines.empty());
  } else {
    // Two changes from opening and two from closing are the minimum; the check also keeps end() -
    // 2 inside the list. Only the tail is compared, so changes between opening and closing don't
    // matter here. For Plain the tail is DTR false, RTS false.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(Lines(lines.end() - 2, lines.end()), BothLines(!c.openLevel));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Options, ControlLineLevels,
    ::testing::Values(LineCase{"Plain", 0, true, true},
                      LineCase{"Inverted", OwOptionInvertLines, true, false},
                      LineCase{"Untouched", OwOptionLinesUntouched, false, false},
                      LineCase{"UntouchedInverted", OwOptionLinesUntouched | OwOptionInvertLines,
                               false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinkTest, InvertChangeReachesTheLinesAtTheNextSpeedSwitchEvenIfItFails) {
  OpenCurrent();
  OwSetOptions(OwGetOptions() | OwOptionInvertLines);
  EXPECT_EQ(Recorded(sim), BothLines(true));  // not at once

  sim.SetSpeedSwitchFails(true);
  EXPECT_EQ(OwReset(OwCurrentPort), 0);
  EXPECT_EQ(OwLastError(), OwErrBaud);
  // The lines are driven before the speed switch can fail, so the failed reset still leaves four
  // records: true, true, false, false.
  EXPECT_EQ(Recorded(sim), Concat(BothLines(true), BothLines(false)));

  sim.SetSpeedSwitchFails(false);
  OwReset(OwCurrentPort);  // applied: no second drive
  EXPECT_EQ(Recorded(sim).size(), 4u);
  EXPECT_FALSE(sim.dtr());
  EXPECT_FALSE(sim.rts());
}

// The GUI thread flips the option while the worker switches speeds; once it stops, the
// next speed switch leaves the lines at the level of the final word.
TEST_F(LinkTest, OptionChangesFromAnotherThreadReachTheLines) {
  // Without a device there is no presence answer, and the resets in the loop could not return 1.
  AddThermometer(0x28, 1);
  OpenCurrent();
  std::atomic<bool> done{false};
  std::thread gui([&] {
    // An odd number of flips from a word without the bit ends with it set: 1 flip sets it, 2 clear
    // it, 2001 set it. Reading and then writing the word loses no flip because this thread is its
    // only writer.
    for (int i = 0; i < 2001; ++i) OwSetOptions(OwGetOptions() ^ OwOptionInvertLines);
    done = true;
  });
  while (!done) EXPECT_EQ(OwReset(OwCurrentPort), 1);
  gui.join();
  EXPECT_EQ(OwGetOptions(), OwOptionInvertLines);
  // The last flip may come after the loop's last speed switch, so one more reset is needed to
  // carry it to the lines.
  OwReset(OwCurrentPort);
  EXPECT_FALSE(sim.dtr());
  EXPECT_FALSE(sim.rts());
}

TEST_F(LinkTest, UntouchedLinesSurviveAnInvertChangeAndSpeedSwitches) {
  OwSetOptions(OwOptionLinesUntouched);
  OpenCurrent();
  OwSetOptions(OwOptionLinesUntouched | OwOptionInvertLines);
  OwReset(OwCurrentPort);
  EXPECT_TRUE(sim.lineChanges().empty());
}

TEST_F(LinkTest, OpenRejectsSelectorsOutOfRangeAndClosesNothing) {
  OpenCurrent();
  // 1000 is refused here although new handles start there: such a handle comes out of OwOpen but
  // can't be asked for.
  for (int32_t selector : {1000, -5, -2}) {
    EXPECT_EQ(OwOpen(PortPath, selector), 0) << selector;
    EXPECT_EQ(OwLastError(), OwErrArgument) << selector;
  }
  EXPECT_EQ(Recorded(sim), BothLines(true));
  OwCheckPort(OwCurrentPort);
  EXPECT_EQ(OwLastError(), OwErrNone);  // still open
}

TEST_F(LinkTest, FailedOpenClosesThePreviousCurrentPort) {
  OpenCurrent();
  sim.SetOpenablePath("/dev/ttyOther");
  EXPECT_EQ(OwOpen(PortPath, OwCurrentPort), 0);
  EXPECT_EQ(OwLastError(), OwErrNoPort);
  // The old port is closed before the new one is tried, so its closing levels are recorded
  // although the open fails, and the close below finds nothing open.
  EXPECT_EQ(Recorded(sim), Concat(BothLines(true), BothLines(false)));
  EXPECT_EQ(OwClose(OwCurrentPort), 0);
  EXPECT_EQ(OwLastError(), OwErrNoPort);
}

TEST_F(LinkTest, CloseWithNothingOpenFailsWithoutTouchingTheLines) {
  EXPECT_EQ(OwClose(OwCurrentPort), 0);
  EXPECT_EQ(OwLastError(), OwErrNoPort);
  EXPECT_EQ(OwClose(7), 0);
  EXPECT_EQ(OwLastError(), OwErrNoPort);
  EXPECT_TRUE(sim.lineChanges().empty());
}

TEST_F(LinkTest, NumberedAndNewHandlesAreIndependentOfTheCurrentPort) {
  AddThermometer(0x28, 0x5C4B3A2);
  // A numbered port gives 1 for success, not a handle; later calls use the number itself.
  EXPECT_EQ(OwOpen(PortPath, 7), 1);
  EXPECT_EQ(OwReset(7), 1);
  const int32_t fresh = OwOpen(PortPath, OwNewHandle);
  EXPECT_GE(fresh, 1000);
  EXPECT_EQ(OwReset(fresh), 1);

  EXPECT_EQ(OwReset(OwCurrentPort), 0);  // neither became the current port
  EXPECT_EQ(OwLastError(), OwErrNoPort);

  const int32_t current = OpenCurrent();
  EXPECT_GE(current, 1000);
  EXPECT_NE(current, fresh);
  EXPECT_EQ(OwOpen(PortPath, 7), 1);  // reopening a number closes it first
  EXPECT_EQ(OwClose(7), 1);
  // Reopening did not stack a second port under the number: one close was enough, and the next
  // fails.
  EXPECT_EQ(OwClose(7), 0);
  EXPECT_EQ(OwClose(fresh), 1);
  EXPECT_EQ(OwClose(OwCurrentPort), 1);
}

TEST_F(LinkTest, OpenWithoutEchoCostsOneSlotWaitAndStillSucceeds) {
  // Set before opening, so that the idle slots sent while opening already go unanswered.
  bus.SetLineFault(LineFault::NoEcho);
  const uint32_t start = clock.now();
  OpenCurrent();
  const uint32_t elapsed = clock.now() - start;
  // The settling pause, the slot wait, and as long again for a late echo.
  EXPECT_GE(elapsed, 20u + 36u + 37u);
  // The sum is 93 ms, so the virtual clock must advance by 93 to 98 ms; a second slot wait would
  // exceed that.
  EXPECT_LE(elapsed, 20u + 36u + 37u + 5u);
}

TEST_F(LinkTest, SpeedSwitchAcceptsOnlyTheTwoRates) {
  const int32_t handle = OpenCurrent();
  EXPECT_EQ(OwSetBaud(handle, 9600), 1);
  EXPECT_EQ(sim.speed(), 9600);
  EXPECT_EQ(OwSetBaud(handle, 115200), 1);
  EXPECT_EQ(sim.speed(), 115200);
  EXPECT_EQ(OwSetBaud(handle, 19200), 0);
  EXPECT_EQ(OwLastError(), OwErrBaud);
  // A refused rate leaves the line at the last accepted speed.
  EXPECT_EQ(sim.speed(), 115200);

  // Clears the OwErrBaud left by the refused rate; otherwise the last check could not show that a
  // missing port sets no error.
  OwSearchReset();                            // error 0
  EXPECT_EQ(OwSetBaud(handle + 1, 9600), 0);  // no port: no error of its own
  EXPECT_EQ(OwLastError(), OwErrNone);
}

TEST_F(LinkTest, CheckPortDiscardsPendingInput) {
  const int32_t handle = OpenCurrent();
  sim.InjectInput({1, 2, 3});
  OwFlushInput(handle);
  EXPECT_EQ(sim.BytesWaiting(handle), 0);

  // Injected again because the flush above emptied the input; this time the port check has to
  // discard it.
  sim.InjectInput({1, 2, 3});
  EXPECT_EQ(OwCheckPort(OwCurrentPort), handle);
  EXPECT_EQ(OwLastError(), OwErrNone);
  EXPECT_EQ(sim.BytesWaiting(handle), 0);

  OwClose(OwCurrentPort);
  EXPECT_EQ(OwCheckPort(OwCurrentPort), OwNoPort);
  EXPECT_EQ(OwLastError(), OwErrNoPort);
}

TEST_F(LinkTest, ErrorTexts) {
  const std::vector<std::string> texts = {
      "Нет ошибок",
      "Нет открытого COM порта",
      "Нет ответа от '1-Wire' устройств",
      "Ошибка обмена данными",
      "Ошибка изменения скорости порта",
      "Ошибка при поиске '1-Wire' устройств",
      "Ошибка в аргументе функции",
      "Нет данных",
  };
  for (int32_t code = 0; code < 8; ++code) EXPECT_EQ(OwErrorText(code), texts[code]);
  // Nothing is open, so this close fails and leaves OwErrNoPort for the last check to find. Codes
  // 8 and -1 lie just past either end of the table.
  OwClose(OwCurrentPort);
  EXPECT_EQ(OwErrorText(8), "");
  EXPECT_EQ(OwErrorText(-1), "");
  EXPECT_EQ(OwLastError(), OwErrNoPort);  // the text leaves the error alone
}

TEST_F(LinkTest, ErrorFieldBelongsToTheCallingThread) {
  OwSearchReset();
  OwError otherThreadError = OwErrNone;
  std::thread other([&] {
    OwClose(OwCurrentPort);
    // Read inside the thread, as the main thread would see its own field; the join makes the copy
    // ready to compare.
    otherThreadError = OwLastError();
  });
  other.join();
  EXPECT_EQ(otherThreadError, OwErrNoPort);
  EXPECT_EQ(OwLastError(), OwErrNone);
}

}  // namespace
