// Text helpers shared by the parts that read tool output and state files.
#pragma once

#include <string>
#include <string_view>

namespace quillmere {

bool isValidUtf8(std::string_view bytes);

// Removes leading and trailing Unicode white space and line breaks.
std::string trimWhitespace(std::string_view text);

}  // namespace quillmere
