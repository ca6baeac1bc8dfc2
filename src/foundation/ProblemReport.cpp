#include "foundation/ProblemReport.h"

#include <cstdio>

#include "foundation/Logger.h"

namespace UtilsLib {
namespace {

constexpr const char* kServiceName = "Oxlo 70 Ledger Verb Service";

}  // namespace

void ProblemReport::Report(const std::string& text) {
  const std::string line = LoggingLib::Logger::EscapeControlCharacters(text);
  // One call, so that lines of two threads cannot interleave.
  std::fprintf(stderr, "%s: %s\n", kServiceName, line.c_str());
  std::fflush(stderr);
  LoggingLib::Logger::Instance().LogCategory8("%s", line.c_str());
}

}  // namespace UtilsLib
