#pragma once

#include <string>
#include <vector>

namespace quillmere::standin {

// Without leading and trailing white space and line breaks.
std::string trimmed(const std::string& text);

// Pieces between runs of blanks and tabs.
std::vector<std::string> words(const std::string& line);

// Lines without their line feeds; a final line feed ends no extra line.
std::vector<std::string> lines(const std::string& text);

// The reason in an iproute2 or nft error, without their prefixes.
std::string toolReason(const std::string& output);

}  // namespace quillmere::standin
