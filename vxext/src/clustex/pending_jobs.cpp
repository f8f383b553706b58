// What connections need from grid runners before those land. Each is its own function, so that the file
// that implements one replaces exactly one of them.
#include "clustex.h"
#include "providers.h"

// No grid runner enters a connection's runner track yet.
void jobRunnerTerm(jobRunner *) {}
