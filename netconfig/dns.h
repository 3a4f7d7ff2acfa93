// System DNS override with a backup that restoreDNS puts back.
#pragma once

#include <string>
#include <vector>

namespace quillmere {

std::vector<std::string> networkServices();
void saveAndSetDNS(const std::vector<std::string>& servers, const std::string& stateFile);
void restoreDNS(const std::string& stateFile);

}  // namespace quillmere
