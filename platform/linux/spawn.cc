#include "platform/spawn.h"

namespace quillmere::platform {

void inheritOnlyStandardDescriptors(posix_spawn_file_actions_t* actions, short& flags) {
  (void)flags;
  posix_spawn_file_actions_addclosefrom_np(actions, 3);
}

}  // namespace quillmere::platform
