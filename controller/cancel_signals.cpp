/*
 * Turns a cancelling signal into a number kept in `caught` and a byte in a pipe, which is made
 * before the handlers that write to it are installed.
 */
#include "controller/cancel_signals.h"

#include <fcntl.h>
#include <unistd.h>

namespace korvane::controller {
namespace {

int cancelPipe[2] = {-1, -1};
volatile sig_atomic_t caught = 0;

void onCancel(int signal) {
  // SIGINT followed by SIGTERM leaves SIGINT here, though both write a byte.
  if (caught == 0) caught = signal;
  const char byte = 1;
  [[maybe_unused]] const ssize_t ignored = write(cancelPipe[1], &byte, 1);
}

}  // namespace

bool catchCancellingSignals() {
  signal(SIGPIPE, SIG_IGN);
  // A repeated call keeps the pipe, so descriptors already handed out stay valid.
  if (cancelPipe[0] < 0 && pipe2(cancelPipe, O_CLOEXEC) != 0) return false;
  struct sigaction action = {};
  action.sa_handler = onCancel;
  sigemptyset(&action.sa_mask);
  for (const int signal : kCancellingSignals) sigaction(signal, &action, nullptr);
  return true;
}

int cancelDescriptor() { return cancelPipe[0]; }

int cancelSignal() { return static_cast<int>(caught); }

sigset_t cancellingSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kCancellingSignals) sigaddset(&set, signal);
  return set;
}

}  // namespace korvane::controller
