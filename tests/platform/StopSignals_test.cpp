#include "platform/StopSignals.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

bool Ignored(int signal) {
  struct sigaction current {};
  return sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

bool StopBlockedInThisThread() {
  sigset_t mask;
  return pthread_sigmask(SIG_BLOCK, nullptr, &mask) == 0 && sigismember(&mask, SIGTERM) == 1 &&
         sigismember(&mask, SIGINT) == 1;
}

// What a service's process finds after TakeStopSignals, checked in a child process (the settings
// are the whole process's); 0 when all holds, else the number of the first check that failed.
int ChildChecks() {
  Platform::TakeStopSignals();
  const int ignored[] = {SIGHUP,  SIGPIPE,   SIGALRM,   SIGUSR1, SIGUSR2,  SIGIO,
                         SIGPROF, SIGVTALRM, SIGSTKFLT, SIGPWR,  SIGRTMIN, SIGRTMAX};
  for (int signal : ignored) {
    if (!Ignored(signal)) return 10;
  }
  for (int signal : {SIGQUIT, SIGSEGV, SIGTERM, SIGINT}) {
    if (Ignored(signal)) return 11;
  }
  if (!StopBlockedInThisThread()) return 12;
  bool inherited = false;
  std::thread([&inherited] { inherited = StopBlockedInThisThread(); }).join();
  if (!inherited) return 13;
  // An ignored signal ends nothing; a stop is taken by the wait, not by its default.
  for (int signal : ignored) raise(signal);
  if (Platform::StopSignalPending()) return 14;
  // A stop sent before the wait is seen as pending by every thread until the wait takes it.
  kill(getpid(), SIGTERM);
  if (!Platform::StopSignalPending()) return 15;
  bool seen = false;
  std::thread([&seen] { seen = Platform::StopSignalPending(); }).join();
  if (!seen) return 16;
  Platform::WaitForStopSignal();
  if (Platform::StopSignalPending()) return 17;
  kill(getpid(), SIGINT);
  Platform::WaitForStopSignal();
  return 0;
}

TEST(StopSignalsTest, StopsAreWaitedForAndOtherEndingSignalsIgnored) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(ChildChecks());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      FAIL() << "the child waits for a stop that was sent";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
