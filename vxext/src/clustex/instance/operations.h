/*
 * The 24 operations of the instance's table, in slot order. Each file of
 * clustex implements the operations of its area; the factory puts them into
 * gridParms.table.
 */
#ifndef CLUSTEX_OPERATIONS_H
#define CLUSTEX_OPERATIONS_H

#include "gridparms.h"

/* Slot 0 hands back the providerConn that slot 1, term, later closes. */
vxStatus init(gridParms *gp, initParms *parms, providerConn **conn, vxErrorContext *errObj);
vxStatus term(gridParms *gp, providerConn *conn);
int64_t getNumNodes(gridParms *gp, providerConn *conn, hostJobParms *parms, vxErrorContext *errObj);
/* The list it returns goes back through freeHostList in slot 4. */
vxStatus getHostList(gridParms *gp, providerConn *conn, hostQuery *query, char16_t **list, int32_t *length,
                     vxErrorContext *errObj);
void freeHostList(gridParms *gp, providerConn *conn, char16_t *list);
/* The job handle it returns is released by freeHost, which needs no providerConn. */
vxStatus getHost(gridParms *gp, providerConn *conn, hostJobParms *parms, char16_t **host, int32_t *hostLength,
                 job **hostHandle, vxErrorContext *errObj);
vxStatus freeHost(gridParms *gp, job *hostHandle, vxErrorContext *errObj);
/* Takes the two events a host waits on for the run and exit of the job; the job it returns is
   released by destroyJob. */
vxStatus startJob(gridParms *gp, providerConn *conn, hostJobParms *parms, char16_t **hostNameOut,
                  int32_t *hostNameLengthOut, vxEvent *runEvent, vxEvent *exitEvent, job **out,
                  vxErrorContext *errObj);
vxStatus destroyJob(gridParms *gp, job *jb, vxErrorContext *errObj);
/* Writes the job's ID into the caller's buffer; killJob and getJobStatus later take such an ID
   with its length. */
vxStatus launchJob(gridParms *gp, providerConn *conn, hostJobParms *parms, char16_t *idBuffer, int32_t *idLength,
                   vxErrorContext *errObj);
vxStatus killJob(gridParms *gp, providerConn *conn, const char16_t *jobID, int32_t jobIDLength,
                 vxErrorContext *errObj);
/* The caller supplies 4 bytes. */
vxStatus getCapabilities(gridParms *gp, providerConn *conn, uint8_t *capabilities, vxErrorContext *errObj);
/* hostLength is the buffer capacity on entry and the written length on return. freeResvHost
   releases the reservation. */
vxStatus resvHost(gridParms *gp, providerConn *conn, hostQuery *query, void **reservation, char16_t *hostBuffer,
                  int32_t *hostLength, vxErrorContext *errObj);
void freeResvHost(gridParms *gp, providerConn *conn, void *reservation, vxErrorContext *errObj);
vxStatus getMetaInfo(gridParms *gp, const char16_t *appServer, int32_t appServerLength, metaInfo *info,
                     vxErrorContext *errObj);
vxStatus freeMeta(gridParms *gp, metaInfo *info);
vxStatus getJobStatus(gridParms *gp, providerConn *conn, const char16_t *jobID, int32_t jobIDLength,
                      hostJobStatus *out, vxErrorContext *errObj);
vxStatus freeJobStatus(gridParms *gp, hostJobStatus *status);
/* length is likewise capacity in and length out. */
vxStatus getJobID(gridParms *gp, job *jb, char16_t *buffer, int32_t *length);
/* Extends getMetaInfo with an option set and flags; its results are freed by freeMeta as well. */
vxStatus getMetaInfo2(gridParms *gp, const char16_t *appServer, int32_t appServerLength, const char16_t *optionSet,
                      int32_t optionSetLength, uint32_t flags, metaInfo *info, vxErrorContext *errObj);
vxStatus getGridApps(gridParms *gp, const char16_t *appServer, int32_t appServerLength, const char16_t *client,
                     int32_t clientLength, uint32_t flags, uint64_t *numApps, char16_t ***nameArray,
                     vxErrorContext *errObj);
/* Needs the same count getGridApps returned in order to free every name. */
vxStatus freeGridApps(gridParms *gp, uint64_t numApps, char16_t **nameArray);
vxStatus getGridAppsForUser(gridParms *gp, void *metaConnection, const char16_t *appServer, int32_t appServerLength,
                            const char16_t *client, int32_t clientLength, const char16_t *userName,
                            int32_t userNameLength, uint32_t flags, uint64_t *numApps, char16_t ***nameArray,
                            vxErrorContext *errObj);
/* Instead of events, it reports through the callback with event 0 (running) or 1 (exit), passing
   userData. */
vxStatus startJobCB(gridParms *gp, providerConn *conn, hostJobParms *parms, jobCallback callback, void *userData,
                    job **out, vxErrorContext *errObj);

/* The record entries of the header. */
int32_t getInterfaceVersion(void *self, int32_t *major, int32_t *minor, int32_t *patch);
/* Reports 1.6.0 through the header, not the table. */
int32_t getGridVersion(void *self, int32_t *major, int32_t *minor, int32_t *patch);
/* Accepts NULL and tears down the whole record, pool included. */
int32_t destroy(void *self);

#endif
