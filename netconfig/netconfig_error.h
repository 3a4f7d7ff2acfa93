// Error of the network-configuration subsystem: its message is its
// description, with nothing added.
#pragma once

#include <stdexcept>
#include <string>

namespace quillmere {

class NetConfigError : public std::runtime_error {
 public:
  explicit NetConfigError(const std::string& message) : std::runtime_error(message) {}
  std::string message() const { return what(); }
};

}  // namespace quillmere
