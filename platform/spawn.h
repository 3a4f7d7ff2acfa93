// What a child started by the command runner inherits: nothing but the
// descriptors its file actions set up (0 to 2), whatever else is open here.
#pragma once

#include <spawn.h>

namespace quillmere::platform {

// Adds to `actions` and `flags` whatever makes every other descriptor close
// in the child.
void inheritOnlyStandardDescriptors(posix_spawn_file_actions_t* actions, short& flags);

}  // namespace quillmere::platform
