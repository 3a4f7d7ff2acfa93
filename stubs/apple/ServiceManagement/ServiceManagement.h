// SMAppService, the service manager of macOS 13 and later.
// Pages: SMAppService, daemon(plistName:) (daemonServiceWithPlistName:),
// register() (registerAndReturnError:), unregister() (unregisterAndReturnError:),
// status, SMAppService.Status, statusForLegacyPlist(at:) (statusForLegacyURL:),
// openSystemSettingsLoginItems(). The class and its members: macOS 13.0.
#pragma once

#include <Foundation/Foundation.h>
#include <os/availability.h>

typedef NS_ENUM(NSInteger, SMAppServiceStatus) {
  SMAppServiceStatusNotRegistered = 0,
  SMAppServiceStatusEnabled = 1,
  SMAppServiceStatusRequiresApproval = 2,
  SMAppServiceStatusNotFound = 3,
};

API_AVAILABLE(macos(13.0))
@interface SMAppService : NSObject
+ (instancetype)daemonServiceWithPlistName:(NSString*)plistName API_AVAILABLE(macos(13.0));
- (BOOL)registerAndReturnError:(NSError**)error API_AVAILABLE(macos(13.0));
- (BOOL)unregisterAndReturnError:(NSError**)error API_AVAILABLE(macos(13.0));
@property(readonly) SMAppServiceStatus status API_AVAILABLE(macos(13.0));
+ (SMAppServiceStatus)statusForLegacyURL:(NSURL*)url API_AVAILABLE(macos(13.0));
+ (void)openSystemSettingsLoginItems API_AVAILABLE(macos(13.0));
@end
