// Job nodes: the jobs a connection follows, in a singly linked list appended at the tail.
#include "plugin.h"

void freeJob(providerContext *context, jobNode *node) {
    if (node == nullptr)
        return;
    logMessage(context, lsfplug::logInfo, "didededa.freeJob: freeing job %d", static_cast<int32_t>(node->jobId));
    pluginConnection *connection = node->connection;
    if (connection != nullptr) {
        jobNode *previous = nullptr;
        for (jobNode *n = connection->firstJob; n != nullptr; previous = n, n = n->next) {
            if (n != node)
                continue;
            if (previous == nullptr)
                connection->firstJob = n->next;
            else
                previous->next = n->next;
            if (connection->lastJob == n)
                connection->lastJob = previous;
            break;
        }
    }
    plugFree(node->executionHosts.text);
    plugFree(node->handle.text);
    plugFree(node);
}
