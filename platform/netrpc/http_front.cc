/*
 * Turns one complete HTTP request head into the bytes to send back and a decision about what the
 * connection does next. A caller scans its buffer with headEnd until the empty line appears, then
 * hands the head to answerHead, which parses it, chooses an answer by path and method, and formats
 * it. Nothing here touches a socket or keeps state between calls, so reading, enforcing the size
 * bound and writing belong to the caller.
 */
#include "platform/netrpc/http_front.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace platform::netrpc {
namespace {

// Go's replies to plain HTTP requests it cannot route or read.
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "400 Bad Request";
// Like the 400 above, this carries no Content-Length: the body ends where the connection closes,
// so the sender has to close after it.
constexpr std::string_view kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";
constexpr std::string_view kForbidden =
    "HTTP/1.0 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "403 Forbidden: this user may not use this service\n";
constexpr std::string_view kMustConnect = "405 must CONNECT\n";
constexpr std::string_view kNotFound = "404 page not found\n";
constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kTextHtml = "text/html; charset=utf-8";

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 0x7f can be.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Day and month names come from tables rather than strftime, so the process locale cannot change
// them. tm_wday counts from Sunday as 0 and tm_mon from January as 0.
std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday,
                     kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The range test comes first: strchr also finds the terminating NUL, so a zero byte would
// otherwise be looked up as a match.
bool isTokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7f && !std::strchr("()<>@,;:\\\"/[]?={}", c);
}

struct HttpRequest {
  std::string method;
  std::string path;
  int version = 11;  // 10 or 11
  // A header sent twice keeps its last value, since parseHead assigns by name.
  std::map<std::string, std::string> headers;  // lower-case names
};

// Parses a request head (lines ended by LF or CRLF, without the empty line).
std::optional<HttpRequest> parseHead(std::string_view head) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;  // the end of the head
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    head.remove_prefix(nl + 1);
  }
  if (lines.empty()) return std::nullopt;
  HttpRequest req;
  std::string_view first = lines[0];
  // The line is cut at its first two spaces only. "GET /a b HTTP/1.1" leaves "b HTTP/1.1" as the
  // protocol, which is then refused.
  size_t s1 = first.find(' ');
  if (s1 == std::string_view::npos) return std::nullopt;
  size_t s2 = first.find(' ', s1 + 1);
  if (s2 == std::string_view::npos) return std::nullopt;
  req.method = first.substr(0, s1);
  std::string_view uri = first.substr(s1 + 1, s2 - s1 - 1);
  std::string_view proto = first.substr(s2 + 1);
  if (req.method.empty() || !std::all_of(req.method.begin(), req.method.end(), isTokenChar)) return std::nullopt;
  if (proto == "HTTP/1.0") {
    req.version = 10;
  } else if (proto.size() == 8 && proto.starts_with("HTTP/1.") && std::isdigit(static_cast<unsigned char>(proto[7]))) {
    // Any minor digit other than 0 is handled as 1.1, so "HTTP/1.7" is accepted.
    req.version = 11;
  } else {
    return std::nullopt;
  }
  if (uri.empty()) return std::nullopt;
  if (uri.starts_with("http://") || uri.starts_with("https://")) {
    uri.remove_prefix(uri.find("//") + 2);
    size_t slash = uri.find('/');
    uri = slash == std::string_view::npos ? std::string_view("/") : uri.substr(slash);
  }
  if (uri.starts_with('/')) req.path = uri.substr(0, uri.find('?'));  // else an authority: no path
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view name = line.substr(0, colon);
    // Also refuses a space before the colon and, with the colon check above, folded lines, which
    // begin with a space or tab.
    if (!std::all_of(name.begin(), name.end(), isTokenChar)) return std::nullopt;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    req.headers[lower(name)] = value;
  }
  if (req.version == 11 && !req.headers.contains("host")) return std::nullopt;
  return req;
}

}  // namespace

// For "GET / HTTP/1.1\r\n\r\n" the first LF is at 15 and the result is 18. A caller resuming after
// new bytes must set from back by two, as "\n\r" may already end what was scanned.
size_t headEnd(std::string_view buf, size_t from) {
  for (size_t i = from; i < buf.size(); ++i) {
    if (buf[i] != '\n') continue;
    if (i + 1 < buf.size() && buf[i + 1] == '\n') return i + 2;
    if (i + 2 < buf.size() && buf[i + 1] == '\r' && buf[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

namespace {

// An empty sniffed_type means the handler headers carry their own Content-Type, or none is wanted.
// Content-Length gives the body's size even for HEAD, which gets the headers alone.
std::string httpResponse(const HttpRequest& req, int code, std::string_view reason,
                         std::vector<std::pair<std::string_view, std::string_view>> handler_headers,
                         std::string_view body, std::string_view sniffed_type, bool close) {
  std::string out = fmt::format("HTTP/1.{} {} {}\r\n", req.version == 10 ? 0 : 1, code, reason);
  std::sort(handler_headers.begin(), handler_headers.end());
  for (auto [k, v] : handler_headers) out += fmt::format("{}: {}\r\n", k, v);
  out += fmt::format("Date: {}\r\nContent-Length: {}\r\n", httpDate(), body.size());
  if (!sniffed_type.empty()) out += fmt::format("Content-Type: {}\r\n", sniffed_type);
  // HTTP/1.0 closes by default, so it is not told.
  if (close && req.version != 10) out += "Connection: close\r\n";
  out += "\r\n";
  if (req.method != "HEAD") out += body;
  return out;
}

}  // namespace

// Works in one pass over the input, so the ampersands it inserts are not escaped again.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '+': out += "&#43;"; break;
      case '\0': out += "\xef\xbf\xbd"; break;
      default: out += c;
    }
  }
  return out;
}

std::string_view headTooLarge() { return kHeadTooLarge; }

std::string_view forbidden() { return kForbidden; }

FrontAnswer answerHead(std::string_view head, const std::function<std::string()>& debug_page) {
  auto req = parseHead(head);
  if (!req) return {std::string(kBadRequest)};
  // An absent header reads as empty, and values are lower-cased so that "Close" matches "close".
  auto header = [&](const char* name) {
    auto it = req->headers.find(name);
    return it == req->headers.end() ? std::string() : lower(it->second);
  };
  // The body is not read here. Its bytes would be taken for the next request head, so a request
  // with one forces the connection to close.
  bool has_body = (!header("content-length").empty() && header("content-length") != "0") ||
                  !header("transfer-encoding").empty();
  bool close = req->version == 10 || header("connection") == "close" || has_body;

  if (req->path == kDefaultRPCPath) {
    // The blank line ends the head, and whatever the caller sent after its own head belongs to the
    // RPC stream. The close decision plays no part here.
    if (req->method == "CONNECT") return {fmt::format("HTTP/1.0 {}\n\n", kConnected), true, false};
    return {httpResponse(*req, 405, "Method Not Allowed", {{"Content-Type", kTextPlain}}, kMustConnect, {}, close),
            false, !close};
  }
  if (req->path == kDefaultDebugPath) {
    // debug_page runs for this path alone, so other requests do not pay for building the page.
    return {httpResponse(*req, 200, "OK", {}, debug_page(), kTextHtml, close), false, !close};
  }
  return {httpResponse(*req, 404, "Not Found", {{"Content-Type", kTextPlain}, {"X-Content-Type-Options", "nosniff"}},
                       kNotFound, {}, close),
          false, !close};
}

}  // namespace platform::netrpc
