// The routing socket (PF_ROUTE) messages of macOS, for a route monitor.
// Pages: route(4); the rt_msghdr and rt_metrics field lists of the Darwin
// libc bindings. The numbers follow route(4) of the BSDs; no check here
// reads them, only the names and the types.
#pragma once

#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

struct rt_metrics {
  uint32_t rmx_locks;
  uint32_t rmx_mtu;
  uint32_t rmx_hopcount;
  int32_t rmx_expire;
  uint32_t rmx_recvpipe;
  uint32_t rmx_sendpipe;
  uint32_t rmx_ssthresh;
  uint32_t rmx_rtt;
  uint32_t rmx_rttvar;
  uint32_t rmx_pksent;
  uint32_t rmx_state;
  uint32_t rmx_filler[3];
};

struct rt_msghdr {
  unsigned short rtm_msglen;
  unsigned char rtm_version;
  unsigned char rtm_type;
  unsigned short rtm_index;
  int rtm_flags;
  int rtm_addrs;
  pid_t rtm_pid;
  int rtm_seq;
  int rtm_errno;
  int rtm_use;
  uint32_t rtm_inits;
  struct rt_metrics rtm_rmx;
};

#define RTM_VERSION 5

#define RTM_ADD 0x1
#define RTM_DELETE 0x2
#define RTM_CHANGE 0x3
#define RTM_GET 0x4
#define RTM_NEWADDR 0xc
#define RTM_DELADDR 0xd
#define RTM_IFINFO 0xe

#define RTF_UP 0x1
#define RTF_GATEWAY 0x2
#define RTF_HOST 0x4
#define RTF_LLINFO 0x400
#define RTF_STATIC 0x800
#define RTF_PRCLONING 0x10000
#define RTF_WASCLONED 0x20000

#define RTA_DST 0x1
#define RTA_GATEWAY 0x2
#define RTA_NETMASK 0x4
#define RTA_GENMASK 0x8
#define RTA_IFP 0x10
#define RTA_IFA 0x20

#define RTAX_DST 0
#define RTAX_GATEWAY 1
#define RTAX_NETMASK 2
#define RTAX_GENMASK 3
#define RTAX_IFP 4
#define RTAX_IFA 5
#define RTAX_MAX 8

// macOS declares these in <sys/socket.h>, whose host form lacks them: the
// link-layer address family, and the sysctl(3) request for a dump of the
// routing table (CTL_NET, PF_ROUTE, 0, family, NET_RT_DUMP, 0).
#define AF_LINK 18
#define NET_RT_DUMP 1
