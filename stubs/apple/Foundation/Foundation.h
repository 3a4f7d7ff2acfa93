// Foundation as the helper and the register tool use it, and their tests.
// Pages: NSObject, NSString (stringWithUTF8String:, UTF8String, length,
// fileSystemRepresentation), NSBundle (mainBundle, bundlePath, executablePath),
// NSError (localizedDescription), NSURL (fileURLWithPath:), NSLog.
// Objective-C only; ARC is assumed, as both programs build with it.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <os/availability.h>

#if defined(__arm64__) || defined(__aarch64__)
typedef bool BOOL;
#else
typedef signed char BOOL;
#endif
#ifdef __cplusplus
#define nil nullptr
#else
#define nil ((id)0)
#endif
#define YES __objc_yes
#define NO __objc_no

typedef long NSInteger;
typedef unsigned long NSUInteger;

#define NS_ENUM(type, name) \
  enum name : type name;    \
  enum name : type

__attribute__((objc_root_class))
@interface NSObject
+ (instancetype)alloc;
+ (instancetype)new;
- (instancetype)init;
@end

@interface NSString : NSObject
+ (instancetype)stringWithUTF8String:(const char*)nullTerminatedCString API_AVAILABLE(macos(10.0));
@property(readonly) NSUInteger length API_AVAILABLE(macos(10.0));
@property(readonly) const char* UTF8String API_AVAILABLE(macos(10.0));
// Raises when the string is empty or cannot be represented.
@property(readonly) const char* fileSystemRepresentation API_AVAILABLE(macos(10.0));
@end

@interface NSURL : NSObject
+ (NSURL*)fileURLWithPath:(NSString*)path API_AVAILABLE(macos(10.0));
@end

@interface NSError : NSObject
@property(readonly, copy) NSString* localizedDescription API_AVAILABLE(macos(10.0));
@end

@interface NSBundle : NSObject
@property(class, readonly, strong) NSBundle* mainBundle API_AVAILABLE(macos(10.0));
@property(readonly, copy) NSString* bundlePath API_AVAILABLE(macos(10.0));
@property(readonly, copy) NSString* executablePath API_AVAILABLE(macos(10.0));
@end

#ifdef __cplusplus
extern "C" {
#endif
void NSLog(NSString* format, ...) API_AVAILABLE(macos(10.0));
#ifdef __cplusplus
}
#endif
