// Hooks that exist only in the test build of the plug-in's sources (LSFPLUG_ALLOC_HOOK).
#pragma once

// The nth heap allocation from now on fails (n = 1 the next one); 0 turns failures off.
void lsfplugFailAllocation(long n);
// Whether the armed failure has happened.
bool lsfplugAllocationFailed();
