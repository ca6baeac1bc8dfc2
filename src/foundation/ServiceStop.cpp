/*
 * Holds the process-wide stop mark in one atomic flag: Request and ClearForTests store it with
 * release ordering, and IsRequested loads it with acquire ordering.
 */
#include "foundation/ServiceStop.h"

#include <atomic>

namespace UtilsLib {
namespace {

std::atomic<bool> gStopRequested{false};

}  // namespace

void ServiceStop::Request() { gStopRequested.store(true, std::memory_order_release); }

bool ServiceStop::IsRequested() { return gStopRequested.load(std::memory_order_acquire); }

void ServiceStop::ClearForTests() { gStopRequested.store(false, std::memory_order_release); }

}  // namespace UtilsLib
