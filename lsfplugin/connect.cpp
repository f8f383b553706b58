// Connections: each holds its parsed options and the jobs it follows.
#include "plugin.h"

int32_t connectGrid(providerContext *context, void *connUser, connectParms *parms, pluginConnection **connection) {
    logMessage(context, lsfplug::logTrace, "didededa.connectGrid: Enter");
    // Zeroed memory starts the connection with no jobs, zero counts and an all-zero job index,
    // which counts as empty.
    auto *conn = static_cast<pluginConnection *>(plugAllocZero(sizeof(pluginConnection)));
    if (conn == nullptr)
        return PROVIDER_E_NOMEM;
    conn->connUser = connUser;
    parseOpts(context, parms != nullptr ? parms->options.text : nullptr, &conn->options);
    *connection = conn;
    logMessage(context, lsfplug::logTrace, "didededa.connectGrid: Exit");
    return PROVIDER_OK;
}

void disconnectGrid(providerContext *context, pluginConnection *connection) {
    if (connection == nullptr)
        return;
    // freeJob unlinks the head node it frees, so each pass shortens the list until it is empty.
    while (connection->firstJob != nullptr)
        freeJob(context, connection->firstJob);
    // The index goes only after the jobs, since freeing each node takes it out of the index.
    freeJobIndex(connection->index);
    dropSlotAnswers(connection);
    freeOpts(&connection->options);
    plugFree(connection->queryText);
    plugFree(connection);
}
