#include "register/reply.h"

#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

namespace quillmere {
namespace {

std::string jsonString(const std::string& text) {
  std::string quoted =
      nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The library never escapes "/" and none of its escapes contains one, so
  // every "/" in its output is a character of the text itself.
  std::string escaped;
  escaped.reserve(quoted.size());
  for (char c : quoted) {
    if (c == '/') {
      escaped += "\\/";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

std::string jsonValue(const ReplyValue& value) {
  if (std::holds_alternative<bool>(value)) return std::get<bool>(value) ? "true" : "false";
  if (std::holds_alternative<std::string>(value)) return jsonString(std::get<std::string>(value));
  return "null";
}

}  // namespace

std::string replyLine(const Reply& reply) {
  std::string line = "{";
  for (const auto& [key, value] : reply) {
    if (line.size() > 1) line += ',';
    line += jsonString(key);
    line += ':';
    line += jsonValue(value);
  }
  line += "}\n";
  return line;
}

void emit(const Reply& reply) {
  std::string line = replyLine(reply);
  std::size_t written = 0;
  while (written < line.size()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

}  // namespace quillmere
