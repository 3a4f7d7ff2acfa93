// The sysctl(3) and sysctlbyname(3) calls and the top-level name the routing table sits under.
// Pages: sysctl(3), route(4). The host has no <sys/sysctl.h>.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#define CTL_NET 4

#ifdef __cplusplus
extern "C" {
#endif

int sysctl(int* name, u_int namelen, void* oldp, size_t* oldlenp, void* newp, size_t newlen);
int sysctlbyname(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen);

#ifdef __cplusplus
}
#endif
