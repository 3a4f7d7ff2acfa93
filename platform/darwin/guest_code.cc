#include "platform/darwin/guest_code.h"

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

namespace quillmere::platform {

namespace {

// Releases a Core Foundation object on every path.
template <typename T>
struct Owned {
  T object = nullptr;
  ~Owned() {
    if (object != nullptr) CFRelease(object);
  }
};

}  // namespace

bool guestCodeSatisfies(const void* auditToken, size_t size, const std::string& requirement) {
  Owned<CFDataRef> token;
  token.object = CFDataCreate(kCFAllocatorDefault, static_cast<const UInt8*>(auditToken),
                              static_cast<CFIndex>(size));
  if (token.object == nullptr) return false;
  const void* keys[] = {kSecGuestAttributeAudit};
  const void* values[] = {token.object};
  Owned<CFDictionaryRef> attributes;
  attributes.object =
      CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                         &kCFTypeDictionaryValueCallBacks);
  // The kernel, as the root of trust, names the guest: the audit token's
  // PID version must still be the process's, so one that has exec'd
  // another program since it connected is not found.
  Owned<SecCodeRef> code;
  if (attributes.object == nullptr ||
      SecCodeCopyGuestWithAttributes(nullptr, attributes.object, kSecCSDefaultFlags,
                                     &code.object) != errSecSuccess ||
      code.object == nullptr) {
    return false;
  }
  Owned<CFStringRef> text;
  text.object =
      CFStringCreateWithCString(kCFAllocatorDefault, requirement.c_str(), kCFStringEncodingUTF8);
  Owned<SecRequirementRef> compiled;
  if (text.object == nullptr ||
      SecRequirementCreateWithString(text.object, kSecCSDefaultFlags, &compiled.object) !=
          errSecSuccess ||
      compiled.object == nullptr) {
    return false;
  }
  // Strict: a signature with anything the format does not allow (data
  // appended to the code, an unsealed resource) is refused.
  return SecCodeCheckValidity(code.object, kSecCSStrictValidate, compiled.object) == errSecSuccess;
}

}  // namespace quillmere::platform
