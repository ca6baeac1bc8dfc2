/*
 * Loads a queue parser plugin with dlopen, looks up its five C entry points, checks the interface
 * version it reports and only then makes one parser object through its create function. Load fills
 * a Library record before any wrapper exists. On any failure Fail throws, and the record's smart
 * pointers destroy whatever was already made. Each call passes the caller's strings to the plugin
 * as C strings, together with the parser object, and maps the plugin's integer result onto the
 * base interface's results.
 */
#include "platform/PluginQueueParser.h"

#include <dlfcn.h>

#include <stdexcept>

#include "platform/ox70svc_queue_parser.h"

namespace ZDQExt {

namespace {

struct LibraryCloser {
  void operator()(void* handle) const { ::dlclose(handle); }
};

struct ParserDestroyer {
  ox70svc_queue_parser_destroy_fn destroy;
  void operator()(ox70svc_queue_parser* parser) const { destroy(parser); }
};

}  // namespace

struct PluginQueueParser::Library {
  std::string path;
  std::unique_ptr<void, LibraryCloser> handle;  // declared before the parser: closed after it
  ox70svc_queue_parser_verb_received_fn verbReceived = nullptr;
  ox70svc_queue_parser_notify_failed_verb_fn notifyFailedVerb = nullptr;
  std::unique_ptr<ox70svc_queue_parser, ParserDestroyer> parser{nullptr, ParserDestroyer{nullptr}};
};

namespace {

[[noreturn]] void Fail(const std::string& path, const std::string& reason) {
  throw std::runtime_error("queue parser plugin " + path + " cannot be used: " + reason);
}

template <typename Fn>
Fn Lookup(void* handle, const std::string& path, const char* name) {
  ::dlerror();
  // dlerror was cleared just before, so no earlier error text is left over; a null result counts
  // as a missing export and stops the load.
  void* symbol = ::dlsym(handle, name);
  if (symbol == nullptr) Fail(path, std::string("it does not export ") + name);
  return reinterpret_cast<Fn>(symbol);
}

}  // namespace

std::unique_ptr<PluginQueueParser> PluginQueueParser::Load(const std::string& path) {
  auto library = std::make_unique<Library>();
  library->path = path;
  ::dlerror();
  // RTLD_NOW resolves every symbol at load time, so an unresolved dependency fails here rather
  // than at a later call; RTLD_LOCAL keeps the plugin's symbols from resolving references of
  // libraries loaded later.
  library->handle.reset(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!library->handle) {
    // dlerror was cleared before dlopen, so a non-null text describes this failure; a null one
    // falls back to a fixed reason.
    const char* reason = ::dlerror();
    Fail(path, reason != nullptr ? reason : "dlopen failed");
  }
  void* handle = library->handle.get();
  auto version = Lookup<ox70svc_queue_parser_interface_version_fn>(
      handle, path, OX70SVC_QP_SYMBOL_INTERFACE_VERSION);
  auto create = Lookup<ox70svc_queue_parser_create_fn>(handle, path, OX70SVC_QP_SYMBOL_CREATE);
  auto destroy = Lookup<ox70svc_queue_parser_destroy_fn>(handle, path, OX70SVC_QP_SYMBOL_DESTROY);
  library->verbReceived =
      Lookup<ox70svc_queue_parser_verb_received_fn>(handle, path, OX70SVC_QP_SYMBOL_VERB_RECEIVED);
  library->notifyFailedVerb = Lookup<ox70svc_queue_parser_notify_failed_verb_fn>(
      handle, path, OX70SVC_QP_SYMBOL_NOTIFY_FAILED_VERB);
  // The version is checked before create is called, so a library built for another interface never
  // makes an object.
  int got = version();
  if (got != OX70SVC_QUEUE_PARSER_INTERFACE_VERSION) {
    Fail(path, "it offers interface version " + std::to_string(got) + ", the service needs " +
                   std::to_string(OX70SVC_QUEUE_PARSER_INTERFACE_VERSION));
  }
  // The deleter carries the library's own destroy function, so the object is freed by the code
  // that made it; a null result from create leaves an empty pointer, whose deleter is never
  // called.
  library->parser =
      std::unique_ptr<ox70svc_queue_parser, ParserDestroyer>(create(), ParserDestroyer{destroy});
  if (!library->parser) Fail(path, "its create function returned no parser");
  return std::unique_ptr<PluginQueueParser>(new PluginQueueParser(std::move(library)));
}

PluginQueueParser::PluginQueueParser(std::unique_ptr<Library> library)
    : library_(std::move(library)) {}

PluginQueueParser::~PluginQueueParser() = default;

int16_t PluginQueueParser::VerbReceived(const std::string& verbText, const std::string& dataPath,
                                        bool flag) {
  // The text is passed with its size as well, so bytes after an embedded NUL still reach the
  // plugin; the flag goes over as 1 or 0.
  int result = library_->verbReceived(library_->parser.get(), verbText.c_str(), verbText.size(),
                                      dataPath.c_str(), flag ? 1 : 0);
  // Only the two documented constants map to 1 and 0; any other value throws, so the caller keeps
  // the verb pending.
  if (result == OX70SVC_VERB_APPLIED) return 1;
  if (result == OX70SVC_VERB_NOT_APPLIED) return 0;
  throw std::runtime_error("queue parser plugin " + library_->path +
                           " returned the undocumented result " + std::to_string(result) +
                           "; the verb stays pending and is offered again at the next replay");
}

int16_t PluginQueueParser::NotifyFailedVerb(std::string verbId, int32_t errorCode,
                                            std::string dataPath) {
  int result = library_->notifyFailedVerb(library_->parser.get(), verbId.c_str(), errorCode,
                                          dataPath.c_str());
  // Zero maps to 0 and any other value to 1; the base interface gives this result no meaning, so
  // nothing is thrown here.
  return result == 0 ? 0 : 1;
}

}  // namespace ZDQExt
