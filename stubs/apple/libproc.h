// Process information, macOS: the PIDs of all processes (in bytes written,
// or needed with no buffer) and the path of the program a process runs.
// and the BSD facts of one process (its real and effective user IDs among
// them). Pages: proc_listpids(3), proc_pidpath(3), proc_pidinfo(3)
// (libproc.h and sys/proc_info.h; macOS 10.5). PROC_PIDPATHINFO_MAXSIZE is
// 4 * MAXPATHLEN; struct proc_bsdinfo lists here the members the helper reads.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#define PROC_PIDPATHINFO_MAXSIZE (4 * 1024)
#define PROC_ALL_PIDS 1
#define PROC_PIDTBSDINFO 3

struct proc_bsdinfo {
  uint32_t pbi_flags;
  uint32_t pbi_status;
  uint32_t pbi_xstatus;
  uint32_t pbi_pid;
  uint32_t pbi_ppid;
  uid_t pbi_uid;
  gid_t pbi_gid;
  uid_t pbi_ruid;
  gid_t pbi_rgid;
  uid_t pbi_svuid;
  gid_t pbi_svgid;
};

#ifdef __cplusplus
extern "C" {
#endif

int proc_pidpath(int pid, void* buffer, uint32_t buffersize);
int proc_listpids(uint32_t type, uint32_t typeinfo, void* buffer, int buffersize);
int proc_pidinfo(int pid, int flavor, uint64_t arg, void* buffer, int buffersize);

#ifdef __cplusplus
}
#endif
