// The Security framework's static code checks and its check of running code.
// Pages: SecStaticCodeCreateWithPath(_:_:_:), SecRequirementCreateWithString(_:_:_:),
// SecStaticCodeCheckValidity(_:_:_:), SecCSFlags, kSecCSCheckAllArchitectures,
// Code Signing Services Result Codes, SecCodeCopyGuestWithAttributes(_:_:_:_:),
// kSecGuestAttributeAudit, SecCodeCheckValidity(_:_:_:), kSecCSStrictValidate.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <os/availability.h>

#ifdef __cplusplus
extern "C" {
#endif

// Declares the types, flags, result codes and calls for checking code signatures, on disk and in
// running processes. A path yields a static code object and guest attributes yield a running one;
// each kind has its own validity check, which takes a requirement built from text. The creating
// calls return a status and hand the object back through their last parameter.
typedef UInt32 SecCSFlags;
// Points to the const form of the struct behind SecCodeRef, so a SecCodeRef converts to this type
// implicitly but not the other way.
typedef struct __SecCode const* SecStaticCodeRef;
typedef struct __SecCode* SecCodeRef;
typedef struct __SecRequirement* SecRequirementRef;

// Single bits, to be combined with |: both checks together give 1 | 16 = 17.
enum {
  kSecCSDefaultFlags = 0,
  kSecCSCheckAllArchitectures = 1 << 0,
  kSecCSStrictValidate = 1 << 4,
};

// Success is zero and the failures are negative, so compare with errSecSuccess rather than testing
// for truth.
enum {
  errSecSuccess = 0,
  errSecCSStaticCodeNotFound = -67068,
  errSecCSUnsigned = -67062,
  errSecCSSignatureFailed = -67061,
  errSecCSReqFailed = -67050,
};

OSStatus SecStaticCodeCreateWithPath(CFURLRef path, SecCSFlags flags, SecStaticCodeRef* staticCode)
    API_AVAILABLE(macos(10.0));

OSStatus SecRequirementCreateWithString(CFStringRef text, SecCSFlags flags,
                                        SecRequirementRef* requirement) API_AVAILABLE(macos(10.0));

OSStatus SecStaticCodeCheckValidity(SecStaticCodeRef staticCode, SecCSFlags flags,
                                    SecRequirementRef requirement) API_AVAILABLE(macos(10.0));

extern const CFStringRef kSecGuestAttributeAudit API_AVAILABLE(macos(10.0));

// By the Core Foundation Copy rule the caller owns the guest and releases it.
OSStatus SecCodeCopyGuestWithAttributes(SecCodeRef host, CFDictionaryRef attributes,
                                        SecCSFlags flags, SecCodeRef* guest)
    API_AVAILABLE(macos(10.0));

OSStatus SecCodeCheckValidity(SecCodeRef code, SecCSFlags flags, SecRequirementRef requirement)
    API_AVAILABLE(macos(10.0));

#ifdef __cplusplus
}
#endif
