// Text helpers shared by the parts that read tool output and state files.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

bool isValidUtf8(std::string_view bytes);

// Removes leading and trailing Unicode white space and line breaks.
std::string trimWhitespace(std::string_view text);

// Removes leading and trailing blanks and tabs only; line breaks stay.
std::string trimBlanks(std::string_view text);

// Splits at every `separator`, dropping empty pieces.
std::vector<std::string> splitNonEmpty(std::string_view text, char separator);

// `seconds` since the epoch as UTC ISO 8601 to the second:
// "2026-12-18T03:45:00Z".
std::string utcIso8601(std::time_t seconds);

}  // namespace quillmere
