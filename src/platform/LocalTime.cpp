/*
 * Reads the real-time clock once, so the local calendar fields and the milliseconds describe the
 * same instant.
 */
#include "platform/LocalTime.h"

#include <time.h>

namespace Platform {

std::tm LocalTimeNow(int* milliseconds) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm local{};
  localtime_r(&ts.tv_sec, &local);
  *milliseconds = static_cast<int>(ts.tv_nsec / 1000000);
  return local;
}

}  // namespace Platform
