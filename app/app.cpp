#include "app/app.h"

#include <QApplication>
#include <QDir>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "app/shell.h"
#include "engine/program_setup.h"
#include "engine/program_signals.h"
#include "settings/file_places.h"
#include "ui/session_bus.h"
#include "ui/translations.h"

namespace {

// Beside a portable copy, in the user's own folders for an installed program; the folders
// are made when missing.
EnginePaths ProgramFilePaths(const std::string& programFolder) {
  const FilePlaces places =
      ChooseFilePlaces(CurrentFileEnvironment(programFolder), SystemPlaceProbes());
  CreatePlaceFolders(places);
  EnginePaths paths = PathsInFolder(places.stateFolder.string());
  paths.settingsFile = places.settingsFile.string();
  if (places.ReadsAnotherFile()) paths.settingsSource = places.settingsSource.string();
  return paths;
}

}  // namespace

int RunGradovik(int argc, char** argv) {
  // The program reads no command-line arguments, and only its own name reaches the toolkit:
  // Qt's options (-reverse, -style, -platform, ...) would change the program from outside
  // the settings file.
  ToolkitArguments toolkit(argc, argv, "gradovik");
  // Qt's first uses of the session bus (the global menu, the accessibility bridge) wait on
  // it without a bound: a bus that does not answer now is hidden from the process, and the
  // status bar's tool tip says that notifications are off.
  if (!SessionBusAnswersWithin(SessionBusDeadlineMs)) ForgetSessionBus();
  QApplication application(toolkit.argc(), toolkit.argv());
  // The program speaks Russian whatever the locale: Qt's own buttons and dialogs as well.
  LoadQtTranslations(application, QLocale(QLocale::Russian, QLocale::Russia));
  UseProgramLocale();
  IgnoreBrokenPipes();
  application.setQuitOnLastWindowClosed(false);
  ProgramSignals shutdownSignals(ShutdownSignals());
  // The orderly shutdown takes a fraction of this; a GUI thread stuck in a dialog would
  // take for ever. Most changes are saved as they are made, so little is lost then.
  shutdownSignals.ExitWithin(std::chrono::milliseconds(900));
  // A portable copy works in its own folder, as its files lie there.
  QDir::setCurrent(QCoreApplication::applicationDirPath());

  Shell shell(SystemClock(),
              ProgramFilePaths(QCoreApplication::applicationDirPath().toStdString()));
  QObject::connect(&shutdownSignals, &ProgramSignals::received, &shell, &Shell::RequestQuit);
  QObject::connect(&application, &QGuiApplication::commitDataRequest, &shell, &Shell::RequestQuit,
                   Qt::DirectConnection);
  shell.Start();
  shell.Run();
  // The settings are saved whether or not a worker is stuck.
  return EndProgram(shell.ShutDown());
}
