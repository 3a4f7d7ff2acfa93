#import <Foundation/Foundation.h>

#include "platform/bundle.h"

namespace quillmere::platform {

std::string appBundlePath() {
  @autoreleasepool {
    return std::string([[[NSBundle mainBundle] bundlePath] fileSystemRepresentation]);
  }
}

}  // namespace quillmere::platform
