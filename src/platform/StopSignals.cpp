/*
 * Routes stop requests to one waiting thread: TakeStopSignals ignores signals that would otherwise
 * end the process and blocks SIGTERM and SIGINT, which WaitForStopSignal then takes with sigwait
 * and StopSignalPending only peeks at. StopSet builds the one set all three share.
 */
#include "platform/StopSignals.h"

#include <pthread.h>
#include <signal.h>

#include <initializer_list>

namespace Platform {
namespace {

sigset_t StopSet() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  return signals;
}

}  // namespace

void TakeStopSignals() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int signal :
       {SIGHUP, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGIO, SIGPROF, SIGVTALRM, SIGSTKFLT, SIGPWR}) {
    sigaction(signal, &ignore, nullptr);
  }
  // SIGRTMIN and SIGRTMAX are read at run time, so the loop covers whatever real-time range the C
  // library leaves free.
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) sigaction(signal, &ignore, nullptr);
  const sigset_t signals = StopSet();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void WaitForStopSignal() {
  const sigset_t signals = StopSet();
  int signal = 0;
  // sigwait returns an error number, not -1, and only on failure; the loop then asks again until a
  // signal is taken.
  while (sigwait(&signals, &signal) != 0) {
  }
}

bool StopSignalPending() {
  sigset_t pending;
  sigemptyset(&pending);
  if (sigpending(&pending) != 0) return false;
  return sigismember(&pending, SIGTERM) == 1 || sigismember(&pending, SIGINT) == 1;
}

}  // namespace Platform
