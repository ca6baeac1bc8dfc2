#include "platform/QueueParser.h"

#include <cstdlib>

#include "platform/JournalQueueParser.h"
#include "platform/PluginQueueParser.h"

namespace ZDQExt {

// Picks the parser at each call: the journal parser when OX70SVC_QUEUE_PARSER is unset or empty,
// else the plugin it names.
std::unique_ptr<QueueParser> QueueParser::Create() {
  const char* plugin = std::getenv("OX70SVC_QUEUE_PARSER");
  if (plugin == nullptr || *plugin == '\0') return std::make_unique<JournalQueueParser>();
  return PluginQueueParser::Load(plugin);
}

}  // namespace ZDQExt
