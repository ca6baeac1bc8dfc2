#include "foundation/Registry.h"

#include <map>
#include <mutex>

#include "foundation/ProblemReport.h"
#include "platform/Locations.h"
#include "platform/RegistryFile.h"

namespace UtilsLib {
namespace {

// Problems already reported, so that a broken file is named once rather than at every read: the
// file's own problem under "", a value's under "v:" and its name as the code gives it. An entry
// goes when a read finds the file (or that value) sound again, so a problem that comes back is
// reported again.
class ReportedProblems {
 public:
  void Note(const std::string& valueName, Platform::RegistryLookup outcome,
            const std::string& problem) {
    std::string text;
    {
      std::lock_guard<std::mutex> lock(lock_);
      const std::string valueKey = "v:" + valueName;
      switch (outcome) {
        case Platform::RegistryLookup::kBadFile:
          if (!Remember("", problem)) return;
          text = problem + "; every setting in it counts as absent and keeps its default";
          break;
        case Platform::RegistryLookup::kBadValue:
          reported_.erase("");
          if (!Remember(valueKey, problem)) return;
          text = problem + "; the setting counts as absent and keeps its default";
          break;
        default:
          reported_.erase("");
          reported_.erase(valueKey);
          return;
      }
    }
    ProblemReport::Report(text);
  }

 private:
  // True when `problem` is new for `key` (and remembers it).
  bool Remember(const std::string& key, const std::string& problem) {
    auto it = reported_.find(key);
    if (it != reported_.end() && it->second == problem) return false;
    reported_[key] = problem;
    return true;
  }

  std::mutex lock_;
  std::map<std::string, std::string> reported_;
};

ReportedProblems& Reported() {
  static ReportedProblems* const reported = new ReportedProblems;  // used until the process ends
  return *reported;
}

// Looks the value up and reports a file or value line that cannot be used.
bool Read(const std::string& valueName, Platform::RegistryValue* data) {
  std::string problem;
  const Platform::RegistryLookup outcome = Platform::LookUpRegistryValue(
      Platform::RegistryFilePath(), kServiceRegistryKey, valueName, data, &problem);
  Reported().Note(valueName, outcome, problem);
  return outcome == Platform::RegistryLookup::kFound;
}

}  // namespace

bool ReadRegistryDword(const std::string& valueName, uint32_t* value) {
  Platform::RegistryValue data;
  if (!Read(valueName, &data)) return false;
  if (data.data.size() > 4) return false;
  uint32_t result = 0;
  for (size_t i = 0; i < data.data.size(); ++i)
    result |= static_cast<uint32_t>(data.data[i]) << (8 * i);
  *value = result;
  return true;
}

bool ReadRegistryString(std::string* value, const std::string& valueName) {
  Platform::RegistryValue data;
  if (!Read(valueName, &data)) return false;
  std::string text(data.data.begin(), data.data.end());
  *value = text.substr(0, text.find('\0'));
  return true;
}

}  // namespace UtilsLib
