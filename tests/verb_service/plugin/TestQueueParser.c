/* A queue-parser plugin for the tests, built only from ox70svc_queue_parser.h.
 *
 * Every call is appended as one line to the file named by OX70SVC_TEST_PLUGIN_LOG:
 *   create | failed <verb id> <code> <data path> | verb <flag> <data path> <verb text> | destroy
 * VerbReceived returns 0 for a verb text containing "refuse-me", 7 (an undocumented value) for one
 * containing "garbage-result", and 1 otherwise. OX70SVC_TEST_PLUGIN_VERSION overrides the interface
 * version it reports; OX70SVC_TEST_PLUGIN_CREATE_FAILS=1 makes create return NULL;
 * OX70SVC_TEST_PLUGIN_ON_CREATE is a shell command that create runs first (another program acting
 * on the store while the service replays); OX70SVC_TEST_PLUGIN_ON_CALL is a shell command that
 * VerbReceived and NotifyFailedVerb run first (a plugin that works on the store while it applies a
 * verb or takes a failure report): when it fails, the verb is not applied. Built with
 * TEST_PLUGIN_OMIT_NOTIFY it lacks the failed-verb function. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "platform/ox70svc_queue_parser.h"

struct ox70svc_queue_parser {
  FILE* log;
};

static FILE* OpenLog(void) {
  const char* path = getenv("OX70SVC_TEST_PLUGIN_LOG");
  return path != NULL ? fopen(path, "a") : NULL;
}

/* Runs OX70SVC_TEST_PLUGIN_ON_CALL when set; 0 (logged) when it fails. */
static int RunOnCall(ox70svc_queue_parser* parser) {
  const char* command = getenv("OX70SVC_TEST_PLUGIN_ON_CALL");
  if (command == NULL || system(command) == 0) return 1;
  if (parser->log != NULL) fprintf(parser->log, "on-call command failed\n");
  return 0;
}

int ox70svc_queue_parser_interface_version(void) {
  const char* version = getenv("OX70SVC_TEST_PLUGIN_VERSION");
  return version != NULL ? atoi(version) : OX70SVC_QUEUE_PARSER_INTERFACE_VERSION;
}

ox70svc_queue_parser* ox70svc_queue_parser_create(void) {
  const char* fails = getenv("OX70SVC_TEST_PLUGIN_CREATE_FAILS");
  if (fails != NULL && strcmp(fails, "1") == 0) return NULL;
  const char* command = getenv("OX70SVC_TEST_PLUGIN_ON_CREATE");
  if (command != NULL && system(command) != 0) return NULL;
  ox70svc_queue_parser* parser = (ox70svc_queue_parser*)calloc(1, sizeof(ox70svc_queue_parser));
  if (parser == NULL) return NULL;
  parser->log = OpenLog();
  if (parser->log != NULL) fprintf(parser->log, "create\n");
  return parser;
}

void ox70svc_queue_parser_destroy(ox70svc_queue_parser* parser) {
  if (parser->log != NULL) {
    fprintf(parser->log, "destroy\n");
    fclose(parser->log);
  }
  free(parser);
}

int ox70svc_queue_parser_verb_received(ox70svc_queue_parser* parser, const char* verb_text,
                                       size_t verb_length, const char* data_path, int flag) {
  if (parser->log != NULL) {
    fprintf(parser->log, "verb %d %s %.*s\n", flag, data_path, (int)verb_length, verb_text);
  }
  if (!RunOnCall(parser)) return OX70SVC_VERB_NOT_APPLIED;
  if (strstr(verb_text, "refuse-me") != NULL) return OX70SVC_VERB_NOT_APPLIED;
  if (strstr(verb_text, "garbage-result") != NULL) return 7;
  return OX70SVC_VERB_APPLIED;
}

#ifndef TEST_PLUGIN_OMIT_NOTIFY
int ox70svc_queue_parser_notify_failed_verb(ox70svc_queue_parser* parser, const char* verb_id,
                                            int32_t error_code, const char* data_path) {
  RunOnCall(parser);
  if (parser->log != NULL) fprintf(parser->log, "failed %s %d %s\n", verb_id, (int)error_code, data_path);
  return 0;
}
#endif
