// UNIX-domain sockets, macOS form: the host's declarations and the socket
// options at level SOL_LOCAL, of which LOCAL_PEERPID gives the PID of the
// peer and LOCAL_PEERTOKEN its audit token, taken when it connected. Pages: unix(4) of macOS,
// getsockopt(2). Shadows the host's <sys/un.h>.
#pragma once

#include_next <sys/un.h>

#define SOL_LOCAL 0
#define LOCAL_PEERCRED 0x001
#define LOCAL_PEERPID 0x002
#define LOCAL_PEERTOKEN 0x006
