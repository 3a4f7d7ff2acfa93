#include "standins/text.h"

#include <sstream>

namespace quillmere::standin {

std::string trimmed(const std::string& text) {
  const char* space = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(space);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> result;
  size_t position = 0;
  while ((position = line.find_first_not_of(" \t", position)) != std::string::npos) {
    const auto end = line.find_first_of(" \t", position);
    result.push_back(line.substr(position, end - position));
    position = end;
  }
  return result;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

std::string toolReason(const std::string& output) {
  std::string result = trimmed(output);
  for (const std::string prefix : {"RTNETLINK answers: ", "Error: "}) {
    if (result.rfind(prefix, 0) == 0) result = result.substr(prefix.size());
  }
  return result;
}

}  // namespace quillmere::standin
