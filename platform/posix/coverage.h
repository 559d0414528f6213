// Coverage builds only (RADPROG_COVERAGE): gcov writes its counters at the normal exit, and
// an _exit skips that. Each _exit of the program calls coverage_dump first. Nothing in any
// other build.
#ifndef RADPROG_PLATFORM_POSIX_COVERAGE_H
#define RADPROG_PLATFORM_POSIX_COVERAGE_H

#ifdef RADPROG_COVERAGE
extern "C" void __gcov_dump(void);
inline void coverage_dump() { __gcov_dump(); }
#else
inline void coverage_dump() {}
#endif

#endif
