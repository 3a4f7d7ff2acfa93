#include "register/status_name.h"

namespace quillmere {

std::string statusName(int status) {
  switch (status) {
    case statusNotRegistered:
      return "notRegistered";
    case statusEnabled:
      return "enabled";
    case statusRequiresApproval:
      return "requiresApproval";
    case statusNotFound:
      return "notFound";
    default:
      return "unknown";
  }
}

}  // namespace quillmere
