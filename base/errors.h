// The helper's error types. what() is always the complete text the user sees.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

namespace quillmere {

class HelperError : public std::runtime_error {
 public:
  enum class Case { invalid, insecure, failed };

  static HelperError invalid(const std::string& message) { return {Case::invalid, message}; }
  static HelperError insecure(const std::string& message) { return {Case::insecure, message}; }
  static HelperError failed(const std::string& message) { return {Case::failed, message}; }

  Case errorCase() const { return case_; }
  const std::string& message() const { return message_; }

 private:
  HelperError(Case c, const std::string& message)
      : std::runtime_error(describe(c, message)), case_(c), message_(message) {}

  static std::string describe(Case c, const std::string& message) {
    switch (c) {
      case Case::invalid:
        return "Invalid request: " + message;
      case Case::insecure:
        return "Refusing to run: " + message;
      case Case::failed:
        break;
    }
    return message;
  }

  Case case_;
  std::string message_;
};

// A system tool that failed (a nonzero exit, or a run the runner could not
// finish): its message is its description, with nothing added.
class ToolFailure : public std::runtime_error {
 public:
  explicit ToolFailure(const std::string& message) : std::runtime_error(message) {}
  std::string message() const { return what(); }
};

// A tool that did not finish in time; it has been killed.
class ToolRunTimedOut : public ToolFailure {
 public:
  ToolRunTimedOut(const std::string& toolName, std::chrono::seconds limit)
      : ToolFailure(toolName + " failed: did not finish within " + std::to_string(limit.count()) +
                    (limit.count() == 1 ? " second" : " seconds")) {}
};

}  // namespace quillmere
