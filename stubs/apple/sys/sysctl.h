// The sysctl(3) and sysctlbyname(3) calls, the top-level name the routing
// table sits under, and a process's arguments (KERN_PROCARGS2: argc, the
// executable's path, then the arguments). Pages: sysctl(3), route(4). The host has no
// <sys/sysctl.h>.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#define CTL_KERN 1
#define CTL_NET 4
#define KERN_PROCARGS2 49

#ifdef __cplusplus
extern "C" {
#endif

int sysctl(int* name, u_int namelen, void* oldp, size_t* oldlenp, void* newp, size_t newlen);
int sysctlbyname(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen);

#ifdef __cplusplus
}
#endif
