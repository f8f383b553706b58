// Built with -m32 and never run: each interface record must have, on a 32-bit target, the byte size
// that its peers expect. Add a line when a record is added.
#include "vxkernel.h"

static_assert(sizeof(void *) == 4, "this check is built for a 32-bit target");
