#import <Foundation/Foundation.h>

#include "platform/system_log.h"

namespace quillmere::platform {

void systemLog(const std::string& line) {
  @autoreleasepool {
    NSLog(@"%@", [NSString stringWithUTF8String:line.c_str()]);
  }
}

}  // namespace quillmere::platform
