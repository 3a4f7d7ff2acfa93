#include <fstream>
#include <sstream>

#include "main/config.h"
#include "netconfig/sh.h"
#include "netconfig/text.h"
#include "tunnel/interface_name.h"
#include "tunnel/tunnel.h"
#include "uapi/uapi.h"

namespace quillmere {

std::optional<std::string> activeInterface() {
  std::ifstream file(interfaceFile, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream contents;
  contents << file.rdbuf();
  if (!isValidUtf8(contents.str())) return std::nullopt;
  std::string name = trimWhitespace(contents.str());
  if (!isInterfaceName(name)) return std::nullopt;
  return name;
}

bool tunnelStatus() {
  std::optional<std::string> name = activeInterface();
  if (!name) return false;
  std::string output;
  try {
    output = sh("/sbin/ifconfig", {*name}, true);
  } catch (const std::exception&) {
    return false;
  }
  if (output.find("inet 10.66.66.") == std::string::npos) return false;
  return uapiHasHandshake(*name);
}

}  // namespace quillmere
