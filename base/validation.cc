#include "base/validation.h"

namespace quillmere {

namespace {

// The value before the one line terminator that may end it: the anchors of
// the key and address patterns also match just before such a terminator.
std::string_view withoutFinalTerminator(std::string_view text) {
  for (std::string_view ending : {"\r\n", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
    if (text.ends_with(ending)) return text.substr(0, text.size() - ending.size());
  }
  if (!text.empty()) {
    char last = text.back();
    if (last == '\n' || last == '\v' || last == '\f' || last == '\r') {
      return text.substr(0, text.size() - 1);
    }
  }
  return text;
}

// The value of a standard base64 digit, -1 for any other character.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Reads 1 to `maxDigits` digits of `base` from the front of `text`.
bool readNumber(std::string_view& text, int base, size_t maxDigits, int& value) {
  size_t count = 0;
  value = 0;
  while (count < text.size() && count < maxDigits) {
    char c = text[count];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (digit < 0) break;
    value = value * base + digit;
    ++count;
  }
  text.remove_prefix(count);
  return count > 0;
}

bool consume(std::string_view& text, std::string_view literal) {
  if (!text.starts_with(literal)) return false;
  text.remove_prefix(literal.size());
  return true;
}

}  // namespace

std::optional<WireguardKey> parseKey(std::string_view text) {
  std::string_view digits = withoutFinalTerminator(text);
  if (digits.size() != 44 || digits[43] != '=') return std::nullopt;
  // 43 digits of six bits each carry the 256 bits of the key and two more,
  // which must be zero: the last digit is one whose value is a multiple of
  // 4, 0, 4 and 8 included, and real keys end in any of them.
  WireguardKey key{};
  uint32_t accumulator = 0;
  int bits = 0;
  size_t next = 0;
  for (size_t i = 0; i < 43; ++i) {
    int value = base64Value(digits[i]);
    if (value < 0) return std::nullopt;
    accumulator = (accumulator << 6) | static_cast<uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      key[next++] = static_cast<uint8_t>(accumulator >> bits);
    }
    accumulator &= (1u << bits) - 1;
  }
  if (accumulator != 0) return std::nullopt;
  return key;
}

std::optional<TunnelAddress> parseAddress(const Settings& settings, std::string_view text) {
  std::string_view rest = withoutFinalTerminator(text);
  int host = 0;
  int suffix = 0;
  if (!consume(rest, settings.tunnelNetwork) || !readNumber(rest, 10, 3, host)) return std::nullopt;
  if (!consume(rest, "/32,") || !consume(rest, settings.tunnelNetwork6) ||
      !readNumber(rest, 16, 2, suffix)) {
    return std::nullopt;
  }
  if (!consume(rest, "/128") || !rest.empty()) return std::nullopt;
  if (host < 2 || host > 254 || host != suffix) return std::nullopt;
  return TunnelAddress{host};
}

std::string ipv4Address(const Settings& settings, TunnelAddress address) {
  return settings.tunnelNetwork + std::to_string(address.host);
}

std::string ipv6Address(const Settings& settings, TunnelAddress address) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (int rest = address.host; rest > 0 || hex.empty(); rest /= 16) {
    hex.insert(hex.begin(), digits[rest % 16]);
  }
  return settings.tunnelNetwork6 + hex;
}

bool isValidKey(std::string_view text) { return parseKey(text).has_value(); }

bool isValidAddress(const Settings& settings, std::string_view text) {
  return parseAddress(settings, text).has_value();
}

}  // namespace quillmere
