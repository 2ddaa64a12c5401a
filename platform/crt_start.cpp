// The C run-time start-up pieces that the Windows programs carry in place of the MinGW runtime's
// own: with nothing in the programs that needs them, the runtime's do work (and bring code) for
// data, math errors and thread keys the programs never have. Linked as an object into the
// programs alone (not the tests, whose libraries may need the runtime's own).
#ifdef _WIN32
#include <windows.h>

#include <cstdlib>

// The start-up code's fix-up of data taken from DLLs without dllimport (runtime pseudo
// relocations), in place of the C runtime's: the programs have none (the linker lists them
// between these two symbols), and should one appear the program stops at its start rather than
// run with an address left wrong.
extern "C" {
extern char __RUNTIME_PSEUDO_RELOC_LIST__[];
extern char __RUNTIME_PSEUDO_RELOC_LIST_END__[];

void _pei386_runtime_relocator() {
    const char* first = __RUNTIME_PSEUDO_RELOC_LIST__;
    const char* end = __RUNTIME_PSEUDO_RELOC_LIST_END__;
    // Compared as addresses the linker gives, not as objects the compiler knows apart.
    asm("" : "+r"(first), "+r"(end));
    if (first != end) std::abort();
}
}  // extern "C"

// What the C runtime calls on a math function's domain or range error, in place of the start-up
// code's, which writes a line of its own to the standard error stream (a windowed program has
// none, and the programs call no math function). 0: the function's own result and errno, as
// without a handler.
struct _exception;
extern "C" int _matherr(struct _exception*) {
    return 0;
}

// What the start-up code calls as each thread starts and ends, in place of the C runtime's, which
// runs the destructors of thread keys registered with it: no program registers one (the
// library's emulated thread_local and threads runtime, which would, are replaced by
// platform/cxx_runtime.cpp), and a piece that did would bring the runtime's own, so that the
// link fails on the two.
extern "C" BOOL __mingw_TLScallback(HANDLE, DWORD, LPVOID) {
    return TRUE;
}

#endif  // _WIN32
