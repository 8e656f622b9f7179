// Spec.cpp - the forwarding destination's parser.
#include "forward/Spec.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

#include "env/Variables.h"

namespace plwrt {

namespace {

// An SD-NAME (1..32 printable characters, none of = SP ] ") with the
// "name@number" shape RFC 5424 asks of private SD-IDs.
bool validSdid(const std::string& id) {
  if (id.empty() || id.size() > 32) return false;
  // Where char is signed, bytes above 127 are negative and fall under c <= 32; where it is
  // unsigned, c >= 127 catches them.
  for (char c : id)
    if (c <= 32 || c >= 127 || c == '=' || c == ']' || c == '"') return false;
  const std::size_t at = id.find('@');
  // An empty number must be refused here, because the digit search below finds nothing wrong in an
  // empty tail and would accept "name@".
  if (at == 0 || at == std::string::npos || at + 1 == id.size()) return false;
  // The tail starts after the first '@', so a second one counts as a non-digit and fails.
  return id.find_first_not_of("0123456789", at + 1) == std::string::npos;
}

bool parseOption(const std::string& key, const std::string& value, ForwardSpec& out,
                 std::string& why) {
  long long n = 0;
  if (key == "threshold") {
    // The comma operator stores the reason and then yields false, the pattern used for most
    // refusals here.
    if (!parseNumber(value, INT_MIN, INT_MAX, n)) return why = "threshold must be an int", false;
    out.threshold = static_cast<int>(n);
  } else if (key == "queue") {
    if (!parseNumber(value, 1, 1024 * 1024, n))
      return why = "queue must be 1 to 1048576 KiB", false;
    // The range check above bounds the product at 1 GiB, which fits even a 32-bit size_t.
    out.queueBytes = static_cast<std::size_t>(n) * 1024;
  } else if (key == "facility") {
    if (value == "user") {
      out.facility = 1;
    } else if (value.size() == 6 && value.compare(0, 5, "local") == 0 && value[5] >= '0' &&
               value[5] <= '7') {
      // "local3" gives 16 + 3 = 19.
      out.facility = 16 + (value[5] - '0');
    } else {
      return why = "facility must be user or local0 to local7", false;
    }
  } else if (key == "flush_ms") {
    if (!parseNumber(value, 0, 600000, n)) return why = "flush_ms must be 0 to 600000", false;
    out.flushMs = static_cast<std::uint32_t>(n);
  } else if (key == "sdid") {
    if (!validSdid(value)) return why = "sdid must be NAME@NUMBER, at most 32 characters", false;
    out.sdid = value;
  } else {
    return why = "unknown option \"" + key + "\"", false;
  }
  return true;
}

}  // namespace

bool parseForwardSpec(const std::string& text, ForwardSpec& out, std::string& why) {
  // Starting from the defaults means an option left out of the text never keeps a value from an
  // earlier parse.
  out = ForwardSpec();
  std::size_t at;
  if (text.compare(0, 6, "tcp://") == 0) {
    at = 6;
  } else if (text.compare(0, 6, "udp://") == 0) {
    out.udp = true;
    at = 6;
  } else {
    why = "must start with tcp:// or udp://";
    return false;
  }
  const std::size_t query = text.find('?', at);
  // Without a query the count is npos, so substr takes the whole rest.
  const std::string authority = text.substr(at, query == std::string::npos ? query : query - at);
  std::size_t colon;
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos || close + 1 >= authority.size() || authority[close + 1] != ':')
      return why = "bad [address]:port", false;
    // For "[::1]:514" close is 4, the host is "::1" and colon becomes 5.
    out.host = authority.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = authority.rfind(':');
    if (colon == std::string::npos) return why = "missing :PORT", false;
    out.host = authority.substr(0, colon);
    // The split was at the last colon, so "::1:514" leaves "::1" as host; a colon still in it
    // marks an unbracketed address.
    if (out.host.find(':') != std::string::npos)
      return why = "an IPv6 address goes in brackets", false;
  }
  if (out.host.empty()) return why = "missing host", false;
  if (out.host.find_first_of(" /?#@\t") != std::string::npos) return why = "bad host", false;
  long long port = 0;
  if (!parseNumber(authority.substr(colon + 1), 1, 65535, port))
    return why = "port must be 1 to 65535", false;
  out.port = static_cast<std::uint16_t>(port);
  if (query == std::string::npos) return true;
  std::size_t from = query + 1;
  std::vector<std::string> seen;
  // The test is <= so that a bare '?' or a trailing '&' still yields one empty pair, which is
  // refused for lacking '='. After the last pair, from is size + 1 and the loop ends.
  while (from <= text.size()) {
    std::size_t end = text.find('&', from);
    if (end == std::string::npos) end = text.size();
    const std::string pair = text.substr(from, end - from);
    // Only the first '=' splits the pair; later ones stay in the value.
    const std::size_t eq = pair.find('=');
    if (eq == std::string::npos || eq == 0) return why = "option \"" + pair + "\" needs =", false;
    const std::string key = pair.substr(0, eq);
    if (std::find(seen.begin(), seen.end(), key) != seen.end())
      return why = "option \"" + key + "\" given twice", false;
    seen.push_back(key);
    if (!parseOption(key, pair.substr(eq + 1), out, why)) return false;
    from = end + 1;
  }
  return true;
}

}  // namespace plwrt
