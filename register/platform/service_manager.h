// The system's service manager as the registration tool uses it: SMAppService
// in its daemon form on macOS, a small file-backed registry on Linux.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

namespace quillmere {

// A registration or unregistration the service manager refused; what() is the
// service manager's own description of the failure.
class ServiceManagementError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The daemon service of one launchd property list.
class DaemonService {
 public:
  virtual ~DaemonService() = default;
  // Both throw ServiceManagementError when the service manager refuses.
  virtual void registerDaemon() = 0;
  virtual void unregisterDaemon() = 0;
  // The service manager's status value, read fresh on every call; see status_name.h.
  virtual int status() = 0;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Creating the handle reports no error; an unknown list shows in its status.
  virtual std::unique_ptr<DaemonService> daemonService(const std::string& plistName) = 0;
  // Has no result and cannot fail.
  virtual void openLoginItemsSettings() = 0;
};

// The service manager of the system the tool runs on.
std::unique_ptr<ServiceManager> systemServiceManager();

}  // namespace quillmere
