// Extended attributes, macOS form: every call takes an options mask, and the
// get and set calls a position. Pages: removexattr(2), getxattr(2), setxattr(2).
// Shadows the host's <sys/xattr.h>, whose calls have the Linux signatures.
#pragma once

#include <sys/types.h>

#define XATTR_NOFOLLOW 0x0001
#define XATTR_CREATE 0x0002
#define XATTR_REPLACE 0x0004

#ifdef __cplusplus
extern "C" {
#endif

ssize_t getxattr(const char* path, const char* name, void* value, size_t size, u_int32_t position,
                 int options);
int setxattr(const char* path, const char* name, const void* value, size_t size, u_int32_t position,
             int options);
int removexattr(const char* path, const char* name, int options);

#ifdef __cplusplus
}
#endif
