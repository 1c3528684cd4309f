# Sourced by the screenshot scripts, from the repository's top folder with $build set:
# builds gradovik and gradovik-sim there, makes a work folder $work holding a copy of
# gradovik, and at exit ends the simulator $sim_pid (once started) and removes $work.
# Sets $gradovik_sim.
cmake --build "$build" --target gradovik gradovik-sim >/dev/null

work=$(mktemp -d)
sim_pid=
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Where the build put the two programs (written by the build when the GUI is on).
gradovik="$build/bin/gradovik" gradovik_sim="$build/sim/gradovik-sim"
# shellcheck source=/dev/null
[ -f "$build/gradovik-programs.env" ] && . "$build/gradovik-programs.env"
cp "$gradovik" "$work/"
