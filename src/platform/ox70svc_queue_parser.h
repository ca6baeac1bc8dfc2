/*
 * ox70svc_queue_parser.h - the C interface of an ox70svc queue-parser plugin.
 *
 * The queue parser applies downloaded verbs to a dataset. ox70svc has a built-in parser; to use
 * another one, build a shared library that exports the five functions below with C linkage and
 * name its path in the environment variable OX70SVC_QUEUE_PARSER of the service.
 *
 * How the service uses a plugin:
 *   - The library is loaded with dlopen(RTLD_NOW | RTLD_LOCAL) when verbs are to be replayed, and
 *     every function below must be present; ox70svc_queue_parser_interface_version() must return
 *     OX70SVC_QUEUE_PARSER_INTERFACE_VERSION. Otherwise the service logs the error and offers no
 *     verb (the verbs stay stored and are offered again when the plugin loads).
 *   - One parser object is made per replay with ox70svc_queue_parser_create(); a NULL result is a
 *     load failure as above. All calls of one replay happen on one thread, in this order: every
 *     failed-verb report (ascending verb id), then every verb to apply (ascending verb id), then
 *     ox70svc_queue_parser_destroy(). Objects are never shared between threads.
 *   - ox70svc_queue_parser_verb_received() must return OX70SVC_VERB_APPLIED (1) when it applied
 *     the verb to the dataset at data_path, and OX70SVC_VERB_NOT_APPLIED (0) when it did not. A
 *     verb that was not applied is never offered again. Any other result is a plugin fault: the
 *     service logs it, ends that replay and keeps the verb (and the verbs after it) pending, to
 *     offer it again at the next replay.
 *   - ox70svc_queue_parser_notify_failed_verb() reports a verb that failed its integrity check
 *     (error_code 114) or could not be read (also 114); its result is not used (return 0).
 *   - After a crash or a kill the last verb may be offered again (or the last failure reported
 *     again): the service records a verb's outcome only after the call returns, so a process that
 *     ended between the two offers the same verb, with the same text, again after its next start,
 *     as the first verb it offers there (a failure report: as the first report). Make that repeat
 *     harmless. The built-in parser does so by comparing the entry it is about to append with the
 *     last complete entry of its journal, byte for byte, and appending nothing (returning
 *     OX70SVC_VERB_APPLIED) when they are the same; a verb sent again with the same identifier and
 *     other content differs, and is applied.
 *   - Strings are NUL-terminated UTF-8 and belong to the service; copy what you keep. verb_text
 *     is the verb in its JSON form; verb_length is its length in bytes without the NUL.
 *   - The functions must not throw C++ exceptions or call exit(); a crash takes the service down.
 */
#ifndef OX70SVC_QUEUE_PARSER_H
#define OX70SVC_QUEUE_PARSER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OX70SVC_QUEUE_PARSER_INTERFACE_VERSION 1

#define OX70SVC_VERB_NOT_APPLIED 0
#define OX70SVC_VERB_APPLIED 1

/* Export marker for plugins built with -fvisibility=hidden. */
#define OX70SVC_QUEUE_PARSER_EXPORT __attribute__((visibility("default")))

/* The plugin's own state; opaque to the service. */
typedef struct ox70svc_queue_parser ox70svc_queue_parser;

/* The names the service looks up, and the types it calls them through. */
#define OX70SVC_QP_SYMBOL_INTERFACE_VERSION "ox70svc_queue_parser_interface_version"
#define OX70SVC_QP_SYMBOL_CREATE "ox70svc_queue_parser_create"
#define OX70SVC_QP_SYMBOL_DESTROY "ox70svc_queue_parser_destroy"
#define OX70SVC_QP_SYMBOL_VERB_RECEIVED "ox70svc_queue_parser_verb_received"
#define OX70SVC_QP_SYMBOL_NOTIFY_FAILED_VERB "ox70svc_queue_parser_notify_failed_verb"

typedef int (*ox70svc_queue_parser_interface_version_fn)(void);
typedef ox70svc_queue_parser* (*ox70svc_queue_parser_create_fn)(void);
typedef void (*ox70svc_queue_parser_destroy_fn)(ox70svc_queue_parser* parser);
typedef int (*ox70svc_queue_parser_verb_received_fn)(ox70svc_queue_parser* parser,
                                                     const char* verb_text, size_t verb_length,
                                                     const char* data_path, int flag);
typedef int (*ox70svc_queue_parser_notify_failed_verb_fn)(ox70svc_queue_parser* parser,
                                                          const char* verb_id, int32_t error_code,
                                                          const char* data_path);

/* Returns OX70SVC_QUEUE_PARSER_INTERFACE_VERSION. */
OX70SVC_QUEUE_PARSER_EXPORT int ox70svc_queue_parser_interface_version(void);

/* Makes a parser object; NULL when it cannot. */
OX70SVC_QUEUE_PARSER_EXPORT ox70svc_queue_parser* ox70svc_queue_parser_create(void);

/* Frees a parser object made by ox70svc_queue_parser_create(). */
OX70SVC_QUEUE_PARSER_EXPORT void ox70svc_queue_parser_destroy(ox70svc_queue_parser* parser);

/* Applies one verb to the dataset at data_path. flag is always 0 for downloaded verbs.
 * Returns OX70SVC_VERB_APPLIED or OX70SVC_VERB_NOT_APPLIED. */
OX70SVC_QUEUE_PARSER_EXPORT int ox70svc_queue_parser_verb_received(ox70svc_queue_parser* parser,
                                                                   const char* verb_text,
                                                                   size_t verb_length,
                                                                   const char* data_path, int flag);

/* Receives the report of a verb that could not be applied because it failed its check. */
OX70SVC_QUEUE_PARSER_EXPORT int ox70svc_queue_parser_notify_failed_verb(
    ox70svc_queue_parser* parser, const char* verb_id, int32_t error_code, const char* data_path);

#ifdef __cplusplus
}
#endif

#endif /* OX70SVC_QUEUE_PARSER_H */
