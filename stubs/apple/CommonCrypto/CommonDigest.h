// SHA-256 of CommonCrypto as the tunnel program's content comparison uses it.
// Pages: CC_SHA256_Init, CC_SHA256_Update, CC_SHA256_Final, CC_SHA256_DIGEST_LENGTH
// (CommonCrypto, CC_SHA(3cc); macOS 10.4).
#pragma once

#include <os/availability.h>
#include <stdint.h>

#define CC_SHA256_DIGEST_LENGTH 32
#define CC_SHA256_BLOCK_BYTES 64

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t CC_LONG;
typedef uint64_t CC_LONG64;

typedef struct CC_SHA256state_st {
  CC_LONG count[2];
  CC_LONG hash[8];
  CC_LONG wbuf[16];
} CC_SHA256_CTX;

int CC_SHA256_Init(CC_SHA256_CTX* c) API_AVAILABLE(macos(10.4));
int CC_SHA256_Update(CC_SHA256_CTX* c, const void* data, CC_LONG len) API_AVAILABLE(macos(10.4));
int CC_SHA256_Final(unsigned char* md, CC_SHA256_CTX* c) API_AVAILABLE(macos(10.4));

#ifdef __cplusplus
}
#endif
