// isValidAddress against the address rule read with a regular-expression engine.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/settings.h"
#include "base/validation.h"
#include "fuzz/validation_reference.h"

namespace {

// The address rule of this build's tunnel network, which the reference spells out.
bool isValidAddress(std::string_view text) {
  static const quillmere::Settings settings = quillmere::deploymentSettings();
  return quillmere::isValidAddress(settings, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  quillmere::requireAgreement(isValidAddress, quillmere::referenceIsValidAddress, text,
                              "isValidAddress follows the address rule");
  return 0;
}
