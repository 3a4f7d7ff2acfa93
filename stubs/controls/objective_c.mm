// Negative control: Objective-C++ that must fail when compiled as C++.
#import <Foundation/Foundation.h>

void logLine(const char* line) {
  @autoreleasepool {
    NSLog(@"%@", [NSString stringWithUTF8String:line]);
  }
}
