#pragma once
// The program: runs in its own folder, shows the window on the virtual or real bus and
// ends with status 0 after an orderly shutdown (also on SIGINT, SIGTERM and SIGHUP).
int RunGradovik(int argc, char** argv);
