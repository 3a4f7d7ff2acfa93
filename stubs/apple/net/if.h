// Interfaces, macOS form: the routing socket's interface and address
// messages. Pages: route(4); the Darwin field lists of if_msghdr, ifa_msghdr
// and if_data; if_nametoindex(3). Shadows the host's <net/if.h>.
#pragma once

#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

// Lays out the fixed headers of the routing socket's interface and address messages, with the
// lookup from interface name to index. Both headers begin with the same length, version and type
// fields, so a reader can check the type before choosing a struct.
#define IFNAMSIZ 16

// Fixed 32-bit fields keep this at 8 bytes whatever the width of the host's time_t, so later
// offsets in if_data hold.
struct timeval32 {
  int32_t tv_sec;
  int32_t tv_usec;
};

// The eight leading bytes keep the 32-bit counters aligned without padding; the whole is 8 + 64 +
// 8 + 16 = 96 bytes.
struct if_data {
  unsigned char ifi_type;
  unsigned char ifi_typelen;
  unsigned char ifi_physical;
  unsigned char ifi_addrlen;
  unsigned char ifi_hdrlen;
  unsigned char ifi_recvquota;
  unsigned char ifi_xmitquota;
  unsigned char ifi_unused1;
  uint32_t ifi_mtu;
  uint32_t ifi_metric;
  uint32_t ifi_baudrate;
  uint32_t ifi_ipackets;
  uint32_t ifi_ierrors;
  uint32_t ifi_opackets;
  uint32_t ifi_oerrors;
  uint32_t ifi_collisions;
  uint32_t ifi_ibytes;
  uint32_t ifi_obytes;
  uint32_t ifi_imcasts;
  uint32_t ifi_omcasts;
  uint32_t ifi_iqdrops;
  uint32_t ifi_noproto;
  uint32_t ifi_recvtiming;
  uint32_t ifi_xmittiming;
  struct timeval32 ifi_lastchange;
  uint32_t ifi_unused2;
  uint32_t ifi_hwassist;
  uint32_t ifi_reserved1;
  uint32_t ifi_reserved2;
};

// RTM_IFINFO
struct if_msghdr {
  unsigned short ifm_msglen;
  unsigned char ifm_version;
  unsigned char ifm_type;
  int ifm_addrs;
  int ifm_flags;
  unsigned short ifm_index;
  struct if_data ifm_data;
};

// RTM_NEWADDR, RTM_DELADDR
struct ifa_msghdr {
  unsigned short ifam_msglen;
  unsigned char ifam_version;
  unsigned char ifam_type;
  int ifam_addrs;
  int ifam_flags;
  unsigned short ifam_index;
  int ifam_metric;
};

#ifdef __cplusplus
extern "C" {
#endif

// Returns 0 when no interface has the name.
unsigned int if_nametoindex(const char* name);

#ifdef __cplusplus
}
#endif
