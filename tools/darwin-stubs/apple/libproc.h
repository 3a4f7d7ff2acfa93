// Process information, macOS: the PIDs of all processes (in bytes written,
// or needed with no buffer) and the path of the program a process runs.
// Pages: proc_listpids(3), proc_pidpath(3) (libproc.h; macOS 10.5).
// PROC_PIDPATHINFO_MAXSIZE is 4 * MAXPATHLEN.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#define PROC_PIDPATHINFO_MAXSIZE (4 * 1024)
#define PROC_ALL_PIDS 1

#ifdef __cplusplus
extern "C" {
#endif

int proc_pidpath(int pid, void* buffer, uint32_t buffersize);
int proc_listpids(uint32_t type, uint32_t typeinfo, void* buffer, int buffersize);

#ifdef __cplusplus
}
#endif
