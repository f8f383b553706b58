// Job nodes: the jobs a connection follows, in a singly linked list appended at the tail, with the connection's
// counts and index of them kept as nodes join and leave.
#include <cstring>

#include "jobs.h"

// Growing the index is the one step of adding a node that can fail, so it comes before
// appendJobNode, which then cannot fail.
bool reserveJobNode(pluginConnection *connection) { return reserveJobIndex(connection->index); }

void appendJobNode(pluginConnection *connection, jobNode *node) {
    if (connection->lastJob != nullptr)
        connection->lastJob->next = node;
    else
        connection->firstJob = node;
    connection->lastJob = node;
    // monitoredTextBytes counts the handle's length without its terminator, and freeJob subtracts
    // the same amount.
    if (node->monitored) {
        ++connection->monitoredCount;
        connection->monitoredTextBytes += std::strlen(node->handle.text);
    }
    addToJobIndex(connection->index, node);
    noteNodeInPass(node);
}

void freeJob(providerContext *context, jobNode *node) {
    if (node == nullptr)
        return;
    logMessage(context, lsfplug::logInfo, "didededa.freeJob: freeing job %d", static_cast<int32_t>(node->jobId));
    pluginConnection *connection = node->connection;
    if (connection != nullptr) {
        jobNode *previous = nullptr;
        // The list is singly linked, so the predecessor is found by walking from the head.
        for (jobNode *n = connection->firstJob; n != nullptr; previous = n, n = n->next) {
            if (n != node)
                continue;
            if (previous == nullptr)
                connection->firstJob = n->next;
            else
                previous->next = n->next;
            if (connection->lastJob == n)
                connection->lastJob = previous;
            if (node->monitored) {
                --connection->monitoredCount;
                connection->monitoredTextBytes -= std::strlen(node->handle.text);
            }
            // This runs after the unlink because node->next is left unchanged and still leads
            // along the list, as removeFromJobIndex needs.
            removeFromJobIndex(connection->index, node);
            forgetNodeInPass(node);
            break;
        }
    }
    // The node's texts and memory are freed even when it has no connection or is not on its list.
    plugFree(node->executionHosts.text);
    plugFree(node->handle.text);
    plugFree(node);
}
