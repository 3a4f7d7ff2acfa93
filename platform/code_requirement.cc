#include <string>

#include "platform/code_signature.h"

namespace quillmere::platform {

std::string tunnelProgramRequirement(const std::string& teamId) {
  // Apple's chain with the team's OU alone admits any program the team ever
  // signed, under any certificate naming it: the tunnel program must be the
  // one signed under its own identifier, with a Developer ID leaf
  // (1.2.840.113635.100.6.1.13) under Apple's Developer ID intermediate
  // (1.2.840.113635.100.6.2.6). An ad hoc signature has no chain at all.
  return "anchor apple generic and identifier \"wireguard-go\" and "
         "certificate 1[field.1.2.840.113635.100.6.2.6] exists and "
         "certificate leaf[field.1.2.840.113635.100.6.1.13] exists and "
         "certificate leaf[subject.OU] = \"" +
         teamId + "\"";
}

std::string clientRequirement(const std::string& identifier, const std::string& teamId) {
  // The app may come from the Mac App Store or with a Developer ID: any
  // chain to Apple's root, but only under the maker's team and identifier.
  return "anchor apple generic and identifier \"" + identifier +
         "\" and certificate leaf[subject.OU] = \"" + teamId + "\"";
}

}  // namespace quillmere::platform
