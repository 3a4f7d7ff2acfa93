// The audit token and its accessors, as the client check reads a
// connection's peer. Pages: audit_token_to_pid(3), audit_token_to_euid(3),
// audit_token_to_pidversion(3) of macOS (libbsm); audit_token_t is eight
// unsigned ints (<mach/message.h>).
#pragma once

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  unsigned int val[8];
} audit_token_t;

pid_t audit_token_to_pid(audit_token_t atoken);
uid_t audit_token_to_euid(audit_token_t atoken);
int audit_token_to_pidversion(audit_token_t atoken);

#ifdef __cplusplus
}
#endif
