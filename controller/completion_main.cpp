// korvane-run-completion FILE: writes korvane-run's bash completion, made
// from its flags and the map options' table, to FILE. Run by the build.
#include <cstdio>
#include <fstream>

#include "controller/command_line.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: korvane-run-completion FILE\n");
    return 2;
  }
  std::ofstream file(argv[1], std::ios::binary);
  file << korvane::controller::shellCompletion();
  file.close();
  if (!file) {
    std::fprintf(stderr, "korvane-run-completion: cannot write '%s'\n", argv[1]);
    return 1;
  }
  return 0;
}
