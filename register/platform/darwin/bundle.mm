#include "register/platform/bundle.h"

#import <Foundation/Foundation.h>

namespace quillmere {

std::string mainBundlePath() {
  @autoreleasepool {
    const char* path = NSBundle.mainBundle.bundlePath.UTF8String;
    return path ? path : "";
  }
}

}  // namespace quillmere
