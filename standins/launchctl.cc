// launchctl bootout against a plain list of loaded job labels.
#include <algorithm>

#include "standins/state_files.h"
#include "standins/text.h"
#include "standins/tool.h"

namespace quillmere::standin {

namespace {
const std::string kDomain = "system/";
}

bool launchctlAccepts(const Args& args) {
  return args.size() == 2 && args[0] == "bootout" && args[1].rfind(kDomain, 0) == 0 &&
         args[1].size() > kDomain.size();
}

Reply launchctlEffect(const Args& args) {
  const std::string label = args[1].substr(kDomain.size());
  std::string text;
  readFile(kLaunchctlJobsPath, text);
  auto jobs = lines(text);
  auto job = std::find(jobs.begin(), jobs.end(), label);
  if (job == jobs.end()) return {"Boot-out failed: 3: No such process\n", 3};
  jobs.erase(job);
  std::string rest;
  for (const auto& remaining : jobs) rest += remaining + "\n";
  writeFileAtomically(kLaunchctlJobsPath, rest);
  return {};
}

}  // namespace quillmere::standin
