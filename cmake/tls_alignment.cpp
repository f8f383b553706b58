// Compiled into every module that a process loads at run time (vx_module, and the LSF library, which comes
// with a plug-in): aligns the module's thread-local block to 64 bytes. glibc allocates such a block with malloc
// when a thread first uses it, and the AddressSanitizer runtime of GCC 12 takes a block that begins 16 bytes
// into a page for one that glibc mapped itself: it reads a size from the 16 bytes before the block, and
// LeakSanitizer faults at exit on the range it made of them ("Tracer caught signal 11"). A block aligned to
// 64 bytes never begins there.
alignas(64) thread_local char tlsBlockAlignment;
