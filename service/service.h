#pragma once
// gradovikd: the monitor without a window, for a service manager.
#include <string>

#include "monitor/episodes.h"

// Each episode as one line on standard error as it happens, with the priority prefix that
// the journal reads: <4> (warning) for a failure, a limit crossed or a sensor gone, <5>
// (notice) for a recovery or a sensor found.
class EpisodeLines : public EpisodeSink {
 public:
  void OnEpisode(const EpisodeFact& episode) override;
};

// The program: exit status 0 after SIGTERM or SIGINT, 1 when the settings file cannot be
// read whole at the start, 2 for a bad command line.
int RunService(int argc, char** argv);
