/*
 * Polls a local HTTP endpoint for its open connections and keeps a table of which sites were
 * reached by which path, how often and how recently. poll fetches a reply, DecodeConnections turns
 * it into records through ConnSax, and add merges them into seen, one entry per site and path. ids
 * carries the connections of one decoded reply over to the next, so an open connection counts
 * once. Routes takes a sorted copy under the mutex, which FormatRouteTable can render as text.
 */
#include "runner/route_log.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "net/http_client.h"

namespace runner {

namespace {

using json = nlohmann::json;

// Reads only what the log needs from a connection list, in one pass without building a tree.
// A value of the wrong type for a read member fails the whole reply; every other member, at any
// depth, is skipped.
class ConnSax {
 public:
  std::vector<ClashConn> conns;
  bool failed = false;

  // Null counts as an empty value, not a wrong type: it empties connections or chains, adds a
  // blank element inside either array, and leaves a text member as it was.
  bool null() {
    if (stack_.empty()) return true;  // a reply of null holds no connections
    switch (top()) {
      case Ctx::Root:
        if (pending_ == Slot::Connections) conns.clear();
        return true;
      case Ctx::Conns:
        conns.emplace_back();
        return true;
      case Ctx::Conn:
        if (pending_ == Slot::Chains) conns.back().Chains.clear();
        return true;
      case Ctx::Chains:
        conns.back().Chains.emplace_back();
        return true;
      default:
        return true;
    }
  }
  bool boolean(bool) { return scalar(); }
  bool number_integer(json::number_integer_t) { return scalar(); }
  bool number_unsigned(json::number_unsigned_t) { return scalar(); }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar(); }
  bool binary(json::binary_t&) { return scalar(); }

  bool string(json::string_t& v) {
    if (stack_.empty()) return fail();
    switch (top()) {
      case Ctx::Skip:
        return true;
      case Ctx::Root:
        return pending_ == Slot::Other || fail();
      case Ctx::Conns:
        return fail();
      case Ctx::Conn:
        if (pending_ == Slot::ID) {
          conns.back().ID = std::move(v);
        } else if (pending_ == Slot::Rule) {
          conns.back().Rule = std::move(v);
        } else if (pending_ != Slot::Other) {
          // Only Metadata and Chains are left here, and neither may be text.
          return fail();
        }
        return true;
      case Ctx::Meta:
        if (pending_ == Slot::Host) {
          conns.back().Host = std::move(v);
        } else if (pending_ == Slot::DestinationIP) {
          conns.back().DestinationIP = std::move(v);
        }
        return true;
      case Ctx::Chains:
        conns.back().Chains.push_back(std::move(v));
        return true;
    }
    return true;
  }

  bool start_object(std::size_t) {
    if (stack_.empty()) return push(Ctx::Root);
    switch (top()) {
      case Ctx::Skip:
        return push(Ctx::Skip);
      case Ctx::Root:
        return pending_ == Slot::Other ? push(Ctx::Skip) : fail();
      case Ctx::Conns:
        // The record is added before its members arrive, so conns.back() is the connection being
        // read throughout Conn, Meta and Chains.
        conns.emplace_back();
        return push(Ctx::Conn);
      case Ctx::Conn:
        if (pending_ == Slot::Metadata) return push(Ctx::Meta);
        return pending_ == Slot::Other ? push(Ctx::Skip) : fail();
      case Ctx::Meta:
        return pending_ == Slot::Other ? push(Ctx::Skip) : fail();
      case Ctx::Chains:
        return fail();
    }
    return fail();
  }
  bool start_array(std::size_t) {
    if (stack_.empty()) return fail();
    switch (top()) {
      case Ctx::Skip:
        return push(Ctx::Skip);
      case Ctx::Root:
        if (pending_ == Slot::Connections) {
          // A repeated connections member replaces the earlier list instead of extending it.
          conns.clear();
          return push(Ctx::Conns);
        }
        return push(Ctx::Skip);
      case Ctx::Conns:
        return fail();
      case Ctx::Conn:
        if (pending_ == Slot::Chains) {
          conns.back().Chains.clear();
          return push(Ctx::Chains);
        }
        return pending_ == Slot::Other ? push(Ctx::Skip) : fail();
      case Ctx::Meta:
        return pending_ == Slot::Other ? push(Ctx::Skip) : fail();
      case Ctx::Chains:
        return fail();
    }
    return fail();
  }
  bool end_object() { return pop(); }
  bool end_array() { return pop(); }

  // Sets the slot the next value is checked against. Names match without regard to ASCII case;
  // inside a skipped object they are ignored, so a nested "id" cannot overwrite the connection's
  // own.
  bool key(json::string_t& k) {
    if (stack_.empty()) return true;
    switch (top()) {
      case Ctx::Root:
        pending_ = base::EqualFoldASCII(k, "connections") ? Slot::Connections : Slot::Other;
        break;
      case Ctx::Conn:
        pending_ = base::EqualFoldASCII(k, "id")         ? Slot::ID
                   : base::EqualFoldASCII(k, "metadata") ? Slot::Metadata
                   : base::EqualFoldASCII(k, "chains")   ? Slot::Chains
                   : base::EqualFoldASCII(k, "rule")     ? Slot::Rule
                                                         : Slot::Other;
        break;
      case Ctx::Meta:
        pending_ = base::EqualFoldASCII(k, "host")            ? Slot::Host
                   : base::EqualFoldASCII(k, "destinationIP") ? Slot::DestinationIP
                                                              : Slot::Other;
        break;
      default:
        break;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return fail(); }

 private:
  enum class Ctx { Root, Skip, Conns, Conn, Meta, Chains };
  enum class Slot { Other, Connections, ID, Metadata, Chains, Rule, Host, DestinationIP };

  Ctx top() const { return stack_.back(); }
  bool push(Ctx c) {
    stack_.push_back(c);
    pending_ = Slot::Other;
    return true;
  }
  bool pop() {
    stack_.pop_back();
    pending_ = Slot::Other;
    return true;
  }
  // Returning false makes the parser stop, so nothing after the first misfit is read.
  bool fail() {
    failed = true;
    return false;
  }
  // A number or boolean fits nothing the log reads.
  bool scalar() {
    if (stack_.empty()) return fail();
    switch (top()) {
      case Ctx::Skip:
        return true;
      case Ctx::Conns:
      case Ctx::Chains:
        return fail();
      default:
        return pending_ == Slot::Other || fail();
    }
  }

  // The open objects and arrays, outermost first. Skipped ones are pushed too, so each end event
  // pops exactly the level it closes.
  std::vector<Ctx> stack_;
  // The slot named by the latest key; push and pop reset it, so it never carries over from one
  // level to another.
  Slot pending_ = Slot::Other;
};

size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += static_cast<size_t>(base::DecodeRune(s, i).size)) ++n;
  return n;
}

}  // namespace

std::optional<std::vector<ClashConn>> DecodeConnections(std::string_view body) {
  // Invalid UTF-8 inside a text becomes U+FFFD rather than failing the reply.
  std::string sanitized;
  if (!base::IsValidUTF8(body)) {
    sanitized = base::ToValidUTF8(body);
    // body now views sanitized, which therefore has to live until the parse is over.
    body = sanitized;
  }
  ConnSax sax;
  // The final true asks for strict parsing: text after the end of the JSON value fails the reply.
  const bool ok = json::sax_parse(body.begin(), body.end(), &sax, json::input_format_t::json, true);
  if (!ok || sax.failed) return std::nullopt;
  return std::move(sax.conns);
}

// Only the first element decides the name; one that is neither proxy nor direct is shown as it
// stands.
std::string viaName(const std::vector<std::string>& chains) {
  if (chains.empty()) return "?";
  if (chains.front() == "proxy") return "VPN";
  if (chains.front() == "direct") return "直连";
  return chains.front();
}

// Counts connections, not replies: if A to a.com is listed in two replies in a row, the second
// insert into ids fails and Count stays 1; a new B to the same site by the same path makes it 2.
// LastSeen therefore marks the last new connection, not how long one stayed open.
void RouteLog::add(const std::vector<ClashConn>& connections) {
  const auto now = std::chrono::system_clock::now();
  std::unordered_set<std::string> present;
  present.reserve(connections.size());
  std::string key;
  std::lock_guard lock(mu);
  for (const ClashConn& c : connections) {
    present.insert(c.ID);
    // Counted by an earlier reply, or seen without a site (then it is never counted).
    if (!ids.insert(c.ID).second) continue;
    const std::string& site = c.Host.empty() ? c.DestinationIP : c.Host;
    if (site.empty()) continue;
    std::string via = viaName(c.Chains);
    // One site reached two ways gets two entries, such as a.com|VPN and a.com|直连.
    key.assign(site).append("|").append(via);
    Route& r = seen[key];
    if (r.Count == 0) {
      r.Host = site;
      r.Via = std::move(via);
    }
    ++r.Count;
    r.Rule = c.Rule;
    r.LastSeen = now;
  }
  // Every ID of this reply is in ids by now; keeping exactly these forgets the closed ones.
  ids = std::move(present);
  if (seen.size() > maxEntries) {
    // The list is newest first, so the entries from index maxEntries on are the oldest: with a
    // limit of 2 and 3 entries, index 2 goes. The erased key must be built exactly as it was
    // above.
    const std::vector<Route> newest = list();
    for (size_t i = maxEntries; i < newest.size(); ++i) seen.erase(newest[i].Host + "|" + newest[i].Via);
  }
}

// The caller must hold mu; no lock is taken here because add calls this inside its own locked
// section.
std::vector<Route> RouteLog::list() const {
  std::vector<Route> out;
  out.reserve(seen.size());
  for (const auto& [key, r] : seen) out.push_back(r);
  // Equally recent entries (one reply stamps all of its own alike) come in host order.
  std::sort(out.begin(), out.end(), [](const Route& a, const Route& b) {
    if (a.LastSeen != b.LastSeen) return a.LastSeen > b.LastSeen;
    if (a.Host != b.Host) return a.Host < b.Host;
    return a.Via < b.Via;
  });
  return out;
}

std::vector<Route> RouteLog::Routes() const {
  std::lock_guard lock(mu);
  return list();
}

void RouteLog::poll(const base::StopSignal& stop, int port, const std::string& secret,
                    std::chrono::milliseconds interval, std::chrono::milliseconds requestTimeout) {
  net::HttpClient client({.proxy = std::nullopt, .keepAlive = true, .timeout = requestTimeout});
  net::HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/connections";
  req.headers.emplace_back("Authorization", "Bearer " + secret);
  req.readBody = true;
  req.cancel = &stop;
  // The wait comes first, so the first request goes out one interval after the start.
  while (!stop.WaitFor(interval)) {
    auto resp = client.Do(req);
    // A failed request or an undecodable reply leaves ids alone, so connections that stay open
    // across the gap are not counted again.
    if (!resp) continue;
    if (auto conns = DecodeConnections(resp->body)) add(*conns);
  }
}

std::string FormatRouteTable(const std::vector<Route>& routes, std::string_view filter) {
  std::string out = "\n走向   次数  网址\n";
  bool any = false;
  for (const Route& r : routes) {
    // An empty filter keeps every route; otherwise Host must contain it, with case significant.
    if (!filter.empty() && r.Host.find(filter) == std::string::npos) continue;
    any = true;
    out += r.Via;
    // Pads by code points, not bytes, up to 4: VPN gets one space and 直连 two, while a longer name
    // is printed whole.
    for (size_t n = codePoints(r.Via); n < 4; ++n) out += ' ';
    out += ' ';
    const std::string count = std::to_string(r.Count);
    // Right-aligns the count in 5 characters: 42 gets three spaces, and 123456 is printed in full.
    for (size_t n = count.size(); n < 5; ++n) out += ' ';
    out += count;
    out += "  ";
    out += r.Host;
    out += '\n';
  }
  if (!any) out += "（还没有记录：先打开要检查的网站，再来看）\n";
  return out;
}

}  // namespace runner
