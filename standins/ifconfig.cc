// ifconfig on iproute2: shows an interface the way macOS prints it and
// changes its addresses, MTU and up state.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "standins/run.h"
#include "standins/text.h"
#include "standins/tool.h"

namespace quillmere::standin {

namespace {

// macOS flag bits, in the order macOS prints them, and the Linux flag each
// stands for (RUNNING: the carrier, which Linux calls LOWER_UP).
struct Flag {
  const char* name;
  unsigned macBit;
  unsigned linuxBit;
};
constexpr unsigned kLowerUp = 0x10000;  // IFF_LOWER_UP, which <net/if.h> leaves out
constexpr Flag kFlags[] = {
    {"UP", 0x1, IFF_UP},
    {"BROADCAST", 0x2, IFF_BROADCAST},
    {"LOOPBACK", 0x8, IFF_LOOPBACK},
    {"POINTOPOINT", 0x10, IFF_POINTOPOINT},
    {"RUNNING", 0x40, kLowerUp},
    {"NOARP", 0x80, IFF_NOARP},
    {"PROMISC", 0x100, IFF_PROMISC},
    {"ALLMULTI", 0x200, IFF_ALLMULTI},
    {"MULTICAST", 0x8000, IFF_MULTICAST},
};

std::string netmask(unsigned prefixLength) {
  unsigned long mask = prefixLength == 0 ? 0 : (0xffffffffUL << (32 - prefixLength)) & 0xffffffffUL;
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lx", mask);
  return text;
}

Reply missing(const std::string& interfaceName) {
  return {"ifconfig: interface " + interfaceName + " does not exist\n", 1};
}

// One address as inet_ntop writes it; an IPv6 one without its scope, as
// macOS prints it.
std::string addressText(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
              sizeof text);
  }
  return text;
}

unsigned prefixLengthOf(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const auto* bytes = mask->sa_family == AF_INET
                          ? reinterpret_cast<const unsigned char*>(
                                &reinterpret_cast<const sockaddr_in*>(mask)->sin_addr)
                          : reinterpret_cast<const unsigned char*>(
                                &reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
  const size_t size = mask->sa_family == AF_INET ? 4 : 16;
  unsigned length = 0;
  for (size_t i = 0; i < size; ++i) length += static_cast<unsigned>(__builtin_popcount(bytes[i]));
  return length;
}

int mtuOf(const std::string& interfaceName) {
  ifreq request{};
  interfaceName.copy(request.ifr_name, IFNAMSIZ - 1);
  const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return 0;
  const int mtu = ioctl(socket, SIOCGIFMTU, &request) == 0 ? request.ifr_mtu : 0;
  close(socket);
  return mtu;
}

// Read in-process from the kernel (getifaddrs), as macOS's ifconfig does: a
// status looks at the interface on every request, and a run of iproute2
// would cost it more than the tool it stands in for.
Reply show(const std::string& interfaceName) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {"ifconfig: " + std::string(strerror(errno)) + "\n", 1};
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owned(list, freeifaddrs);
  bool found = false;
  unsigned linuxFlags = 0;
  std::string inet, inet6;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (interfaceName != entry->ifa_name) continue;
    found = true;
    linuxFlags = entry->ifa_flags;
    const sockaddr* address = entry->ifa_addr;
    if (address == nullptr) continue;
    if (address->sa_family == AF_INET) {
      inet += "\tinet " + addressText(address);
      if ((linuxFlags & IFF_POINTOPOINT) && entry->ifa_dstaddr != nullptr) {
        inet += " --> " + addressText(entry->ifa_dstaddr);
      }
      inet += " netmask " + netmask(prefixLengthOf(entry->ifa_netmask));
      if ((linuxFlags & IFF_BROADCAST) && entry->ifa_broadaddr != nullptr) {
        inet += " broadcast " + addressText(entry->ifa_broadaddr);
      }
      inet += "\n";
    } else if (address->sa_family == AF_INET6) {
      inet6 += "\tinet6 " + addressText(address) + " prefixlen " +
               std::to_string(prefixLengthOf(entry->ifa_netmask)) + "\n";
    }
  }
  if (!found) return missing(interfaceName);
  unsigned bits = 0;
  std::string names;
  for (const auto& [name, bit, linuxBit] : kFlags) {
    if ((linuxFlags & linuxBit) == 0) continue;
    bits |= bit;
    if (!names.empty()) names += ",";
    names += name;
  }
  char head[64];
  std::snprintf(head, sizeof head, ": flags=%x<", bits);
  return {interfaceName + head + names + "> mtu " + std::to_string(mtuOf(interfaceName)) + "\n" +
              inet + inet6,
          0};
}

Reply change(const std::vector<std::string>& ipArgs, const std::string& interfaceName) {
  if (if_nametoindex(interfaceName.c_str()) == 0) return missing(interfaceName);
  std::vector<std::string> argv = {ipPath()};
  argv.insert(argv.end(), ipArgs.begin(), ipArgs.end());
  auto result = run(argv);
  if (result.status == 0) return {};
  return {"ifconfig: " + toolReason(result.output) + "\n", 1};
}

}  // namespace

bool ifconfigAccepts(const Args& args) {
  if (args.empty() || !isInterfaceName(args[0])) return false;
  if (args.size() == 1) return true;
  if (args.size() == 2) return args[1] == "up" || args[1] == "down";
  if (args.size() == 3) return args[1] == "mtu" && isDecimal(args[2], 65535);
  if (args.size() == 5) {
    return args[1] == "inet" && isIPv4(args[2]) && isIPv4(args[3]) && args[4] == "alias";
  }
  if (args.size() == 6) {
    return args[1] == "inet6" && isIPv6(args[2]) && args[3] == "prefixlen" &&
           isDecimal(args[4], 128) && args[5] == "alias";
  }
  return false;
}

Reply ifconfigEffect(const Args& args) {
  const std::string& name = args[0];
  if (args.size() == 1) return show(name);
  if (args.size() == 2) return change({"link", "set", "dev", name, args[1]}, name);
  if (args.size() == 3) return change({"link", "set", "dev", name, "mtu", args[2]}, name);
  if (args.size() == 5) {
    return change({"-4", "addr", "add", args[2], "peer", args[3], "dev", name}, name);
  }
  return change({"-6", "addr", "add", args[2] + "/" + args[4], "dev", name}, name);
}

}  // namespace quillmere::standin
