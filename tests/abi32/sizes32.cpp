// Built with -m32 and never run: each interface record must have, on a 32-bit target, the byte size
// that its peers expect. Add a line when a record is added.
#include "vxkernel.h"

static_assert(sizeof(void *) == 4, "this check is built for a 32-bit target");

#include <stddef.h>
#include "provider.h"
static_assert(sizeof(providerText) == 8, "providerText");
static_assert(sizeof(jobHandle) == 8, "jobHandle");
static_assert(sizeof(connectParms) == 44, "connectParms");
static_assert(sizeof(jobDesc) == 88, "jobDesc");
static_assert(sizeof(hostRequest) == 20, "hostRequest");
static_assert(sizeof(jobStatusInfo) == 44, "jobStatusInfo");
static_assert(sizeof(providerBuffer) == 8, "providerBuffer");
static_assert(PROVIDER_HEADER_SIZE == 68, "providerContext header: two words and 15 slots");

// Kernel records shared with a boot loader, a log reader and the program finder.
static_assert(sizeof(vxBootRecord) == 1312, "vxBootRecord");
static_assert(offsetof(vxBootRecord, fileName) == 286, "vxBootRecord fileName");
static_assert(sizeof(vxLogReader) == 40, "vxLogReader: the table's address and nine words");
static_assert(sizeof(vxFindProgramRequest) == 24, "vxFindProgramRequest: six fields");

// The grid server definition in its three forms: base, with extended attributes, with authentication.
#include "metainfo.h"
static_assert(META_INFO_BASE_SIZE == 88, "metaInfo base form");
static_assert(META_INFO_EXT_SIZE == 100, "metaInfo with extended attributes");
static_assert(META_INFO_FULL_SIZE == 116, "metaInfo with the authentication fields");

// The host's init and job-parameter records (the job record in its base and full forms).
#include "providers.h"
static_assert(sizeof(initParms) == 60, "initParms");
static_assert(HOSTJOB_PARMS_BASE_SIZE == 52, "hostJobParms base form");
static_assert(HOSTJOB_PARMS_FULL_SIZE == 92, "hostJobParms full form");

// The host's query and job status records.
#include "hostrecords.h"
static_assert(sizeof(hostQuery) == 20, "hostQuery");
static_assert(sizeof(hostJobStatus) == 44, "hostJobStatus");

// The kernel extensions' records: socket creation (six words), local addresses (128 bytes each), the select
// and cipher creation records, the launch record (56 bytes) with its environment additions, the file record.
#include "vxcipher.h"
#include "vxfileio.h"
#include "vxsocket.h"
#include "vxspawn.h"
static_assert(sizeof(socketParms) == 24, "socketParms");
static_assert(sizeof(socketAddress) == 128, "socketAddress");
static_assert(sizeof(selectParms) == 12, "selectParms");
static_assert(sizeof(cipherParms) == 12, "cipherParms");
static_assert(sizeof(spawnParms) == 56, "spawnParms");
static_assert(offsetof(spawnParms, commandLine) == 4 && offsetof(spawnParms, envCount) == 8 &&
              offsetof(spawnParms, env) == 12 && offsetof(spawnParms, exitEvent) == 32 &&
              offsetof(spawnParms, form) == 36 && offsetof(spawnParms, flags) == 44, "spawnParms offsets");
static_assert(sizeof(spawnEnv) == 16, "spawnEnv: four words");
static_assert(sizeof(fileInfo) == 28, "fileInfo: seven words");
