// Runs the real Linux tools (ip, nft) that carry out the stand-ins' effects.
#pragma once

#include <string>
#include <vector>

namespace quillmere::standin {

struct RunResult {
  int status = 0;      // exit status; 128 + signal number for a signal death
  std::string output;  // standard output and standard error, as written into one pipe
};

// Starts `argv[0]` (absolute path, no shell) and collects its output.
// A launch failure is reported as status 127 with the reason as output.
RunResult run(const std::vector<std::string>& argv);

// The iproute2 binary, wherever this system keeps it.
std::string ipPath();

inline const std::string kNftPath = "/usr/sbin/nft";

}  // namespace quillmere::standin
