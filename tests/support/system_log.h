// The system log as the sandbox records it: every datagram sent to /dev/log
// becomes one line of a file that the log catcher writes.
#pragma once

#include <string>
#include <vector>

namespace quillmere {

// The message part of every line logged so far, oldest first: for a line that
// syslog(3) wrote as "<13>Dec 16 17:18:37 helper[2]: [Quillmere] Stopping: ...",
// the text "[Quillmere] Stopping: ...". Every line sent before the call is
// included.
std::vector<std::string> systemLogMessages();

// The same lines, whole.
std::vector<std::string> systemLogLines();

// Forgets every line logged so far.
void clearSystemLog();

// The message part of one line in syslog(3)'s format.
std::string syslogMessage(const std::string& line);

}  // namespace quillmere
