/*
 * Creates a client object that keeps one process ID for life.
 */
#include "platform/coremediaio/CMIOExtensionClient.h"

CMIOExtensionClient::CMIOExtensionClient(pid_t pid) : pid_(pid) {}
