#include "register/platform/service_manager.h"

#import <Foundation/Foundation.h>
#import <ServiceManagement/ServiceManagement.h>

namespace quillmere {
namespace {

class AppServiceDaemon : public DaemonService {
 public:
  explicit AppServiceDaemon(SMAppService* service) : service_(service) {}

  void registerDaemon() override {
    NSError* error = nil;
    if (![service_ registerAndReturnError:&error]) throw refusal(error);
  }

  void unregisterDaemon() override {
    NSError* error = nil;
    if (![service_ unregisterAndReturnError:&error]) throw refusal(error);
  }

  int status() override { return static_cast<int>(service_.status); }

 private:
  static ServiceManagementError refusal(NSError* error) {
    const char* text = error != nil ? error.localizedDescription.UTF8String : nullptr;
    return ServiceManagementError(text != nullptr ? text : "");
  }

  SMAppService* service_;
};

class AppServiceManager : public ServiceManager {
 public:
  std::unique_ptr<DaemonService> daemonService(const std::string& plistName) override {
    NSString* name = [NSString stringWithUTF8String:plistName.c_str()];
    return std::make_unique<AppServiceDaemon>([SMAppService daemonServiceWithPlistName:name]);
  }

  void openLoginItemsSettings() override { [SMAppService openSystemSettingsLoginItems]; }
};

}  // namespace

std::unique_ptr<ServiceManager> systemServiceManager() {
  return std::make_unique<AppServiceManager>();
}

}  // namespace quillmere
