#pragma once

// The signals of the service's process: SIGTERM and SIGINT ask it to stop and are taken only by
// WaitForStopSignal; every other signal whose default would end the process (SIGHUP, SIGPIPE,
// SIGALRM, SIGUSR1, SIGUSR2, SIGIO, SIGPROF, SIGVTALRM, SIGSTKFLT, SIGPWR and the real-time
// signals) is ignored. Fault signals and SIGQUIT keep their default.
namespace Platform {

// Sets that up for the whole process. Call on the main thread before any other thread exists: the
// stop signals are blocked in the calling thread, and every thread made afterwards inherits that
// mask, so that only WaitForStopSignal takes them.
void TakeStopSignals();

// Returns once a stop signal has arrived, taking that one; call it on the thread that called
// TakeStopSignals.
void WaitForStopSignal();

// True while a stop signal has arrived that WaitForStopSignal has not taken yet (one sent while
// the service still starts). Any thread that blocks the stop signals may ask; never fails (false
// when the pending signals cannot be read).
bool StopSignalPending();

}  // namespace Platform
