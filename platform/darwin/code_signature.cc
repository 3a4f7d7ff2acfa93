// The Security framework's code checks: a program file's static code, and
// the running code of a control client (guest_code.h), which share the
// compiled requirement.
#include "platform/code_signature.h"

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include "platform/darwin/guest_code.h"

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

// The requirement compiled into `compiled`; false when the text does not
// parse.
bool compileRequirement(const std::string& requirement, Owned<SecRequirementRef>& compiled) {
  Owned<CFStringRef> text;
  text.object =
      CFStringCreateWithCString(kCFAllocatorDefault, requirement.c_str(), kCFStringEncodingUTF8);
  return text.object != nullptr &&
         SecRequirementCreateWithString(text.object, kSecCSDefaultFlags, &compiled.object) ==
             errSecSuccess &&
         compiled.object != nullptr;
}

}  // namespace

SignatureCheck checkCodeSignature(const std::string& path, const std::string& requirement,
                                  const std::string& /*signingPublicKey*/) {
  Owned<CFURLRef> url;
  url.object = CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault,
                                                       reinterpret_cast<const UInt8*>(path.data()),
                                                       static_cast<CFIndex>(path.size()), false);
  Owned<SecStaticCodeRef> code;
  if (url.object == nullptr ||
      SecStaticCodeCreateWithPath(url.object, kSecCSDefaultFlags, &code.object) != errSecSuccess ||
      code.object == nullptr) {
    return {SignatureCheck::Outcome::unreadable, 0};
  }
  Owned<SecRequirementRef> compiled;
  if (!compileRequirement(requirement, compiled)) {
    return {SignatureCheck::Outcome::requirementRejected, 0};
  }
  // Every slice of a universal file, and strictly: a signature with
  // anything the format does not allow (data appended to the code, an
  // unsealed resource) is refused.
  OSStatus status = SecStaticCodeCheckValidity(
      code.object, kSecCSCheckAllArchitectures | kSecCSStrictValidate, compiled.object);
  return {SignatureCheck::Outcome::checked, static_cast<int32_t>(status)};
}

bool guestCodeSatisfies(const std::string& auditToken, const std::string& requirement) {
  Owned<CFDataRef> token;
  token.object =
      CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(auditToken.data()),
                   static_cast<CFIndex>(auditToken.size()));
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
  Owned<SecRequirementRef> compiled;
  if (!compileRequirement(requirement, compiled)) return false;
  // Strict: a signature with anything the format does not allow (data
  // appended to the code, an unsealed resource) is refused.
  return SecCodeCheckValidity(code.object, kSecCSStrictValidate, compiled.object) == errSecSuccess;
}

}  // namespace quillmere::platform
