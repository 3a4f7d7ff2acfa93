// The one JSON line that the registration tool prints.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quillmere {

using ReplyValue = std::variant<std::nullptr_t, bool, std::string>;
// Members in the order they are written; each key appears once.
using Reply = std::vector<std::pair<std::string, ReplyValue>>;

// The reply as one compact JSON object followed by a line feed. Every "/" is
// written "\/", other non-ASCII text stays UTF-8, and bytes that are not valid
// UTF-8 (a Linux path may hold any) become U+FFFD instead of failing.
std::string replyLine(const Reply& reply);

// Writes replyLine(reply) to standard output. A failing write has nowhere to
// be reported and is dropped.
void emit(const Reply& reply);

}  // namespace quillmere
