#include "platform/spawn.h"

namespace quillmere::platform {

void inheritOnlyStandardDescriptors(posix_spawn_file_actions_t* actions, short& flags) {
  (void)actions;
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
}

}  // namespace quillmere::platform
