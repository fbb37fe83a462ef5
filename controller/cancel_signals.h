// The signals that cancel korvane-run's work, a single job's or a batch's:
// each is caught once, noted, and made readable on a pipe that whatever
// waits can watch beside what it waits for.
#ifndef KORVANE_CONTROLLER_CANCEL_SIGNALS_H_
#define KORVANE_CONTROLLER_CANCEL_SIGNALS_H_

#include <signal.h>

namespace korvane::controller {

// Ctrl-C, SIGTERM, a closed terminal and the quit key.
constexpr int kCancellingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// From now on each cancelling signal is caught: the first is noted
// (cancelSignal()) and the pipe's read end (cancelDescriptor()) becomes
// readable and stays so. No SA_RESTART: a read that waits for more input
// sees the signal too. A broken pipe is an error instead of a signal.
// False when no pipe could be made: the signals keep their defaults.
bool catchCancellingSignals();

// The pipe's read end; -1 before catchCancellingSignals().
int cancelDescriptor();

// The first cancelling signal caught, 0 while none was.
int cancelSignal();

// The cancelling signals, for a thread that leaves them to another.
sigset_t cancellingSignalSet();

}  // namespace korvane::controller

#endif  // KORVANE_CONTROLLER_CANCEL_SIGNALS_H_
