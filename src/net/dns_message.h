// A plain DNS question for a name's IPv4 addresses, and reading the reply: what the portal probe
// needs to ask the uplink's own resolver, away from the system's, which points into the tunnel.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace net {

// The query for name's A records with id, recursion desired; an error for a name that DNS cannot
// carry (an empty label, a label over 63 bytes, over 253 bytes in all).
base::Result<std::string> EncodeAQuery(uint16_t id, std::string_view name);

// The IPv4 addresses (dotted texts) that a reply to the query with id gives, following the
// answer section whatever CNAMEs it holds. An error for a reply to another query, a truncated or
// malformed one, or an error code; an empty list for a name with no A record.
base::Result<std::vector<std::string>> DecodeAAnswer(std::string_view reply, uint16_t id);

// Asks the resolver at server (an IPv4 address, port 53 unless given) for name's IPv4 addresses
// over UDP, once, within timeout. onSocket, when set, is handed the socket before it sends (to
// bind it to an interface); false fails the lookup.
base::Result<std::vector<std::string>> LookupA(const std::string& name, const std::string& server,
                                               const std::function<bool(intptr_t)>& onSocket,
                                               std::chrono::milliseconds timeout, int port = 53);

}  // namespace net
