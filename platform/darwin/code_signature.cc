#include "platform/code_signature.h"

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
  Owned<CFStringRef> text;
  text.object =
      CFStringCreateWithCString(kCFAllocatorDefault, requirement.c_str(), kCFStringEncodingUTF8);
  Owned<SecRequirementRef> compiled;
  if (text.object == nullptr ||
      SecRequirementCreateWithString(text.object, kSecCSDefaultFlags, &compiled.object) !=
          errSecSuccess ||
      compiled.object == nullptr) {
    return {SignatureCheck::Outcome::requirementRejected, 0};
  }
  // Every slice of a universal file, and strictly: a signature with
  // anything the format does not allow (data appended to the code, an
  // unsealed resource) is refused.
  OSStatus status = SecStaticCodeCheckValidity(
      code.object, kSecCSCheckAllArchitectures | kSecCSStrictValidate, compiled.object);
  return {SignatureCheck::Outcome::checked, static_cast<int32_t>(status)};
}

}  // namespace quillmere::platform
