#pragma once

#include <memory>
#include <string>

#include "platform/QueueParser.h"

namespace ZDQExt {

// A queue parser that forwards to a plugin library through the C interface of
// ox70svc_queue_parser.h. Owns the library handle (dlclose on destruction) and the plugin's parser
// object (destroyed before the library is closed).
//
// Only the documented results count: VerbReceived returns 1 for OX70SVC_VERB_APPLIED and 0 for
// OX70SVC_VERB_NOT_APPLIED; any other value leaves the verb's outcome unknown and throws
// std::runtime_error naming the library and the value, so that the verb stays pending. Not
// thread-safe.
class PluginQueueParser : public QueueParser {
 public:
  // Loads the library at `path` and makes one parser object. Throws std::runtime_error naming the
  // path and the reason when the library cannot be loaded, misses a function, reports another
  // interface version, or its create function returns NULL.
  static std::unique_ptr<PluginQueueParser> Load(const std::string& path);

  ~PluginQueueParser() override;
  PluginQueueParser(const PluginQueueParser&) = delete;
  PluginQueueParser& operator=(const PluginQueueParser&) = delete;

  int16_t VerbReceived(const std::string& verbText, const std::string& dataPath,
                       bool flag) override;
  int16_t NotifyFailedVerb(std::string verbId, int32_t errorCode, std::string dataPath) override;

 private:
  struct Library;
  explicit PluginQueueParser(std::unique_ptr<Library> library);

  std::unique_ptr<Library> library_;
};

}  // namespace ZDQExt
