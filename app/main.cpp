/*
 * Passes control to RunGradovik, whose result becomes the exit status.
 */
#include "app/app.h"

int main(int argc, char** argv) {
  return RunGradovik(argc, argv);
}
