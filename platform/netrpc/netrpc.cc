/*
 * Serves and makes RPC calls as gob messages over a TCP connection that starts as HTTP and
 * switches after a CONNECT. On the server, the thread in Serve accepts; each connection has a
 * thread that answers HTTP until the CONNECT, then reads requests in order and starts a thread per
 * call. Replies go out under a write lock in the order calls finish. The server's state counts
 * these threads so Stop can wait for them, and Listen must come before Serve. On the client,
 * callers write under a lock while one reader thread matches replies to waiting calls by sequence
 * number.
 */
#include "platform/netrpc/netrpc.h"

#include <fmt/format.h>
#include <malloc.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <condition_variable>
#include <ctime>
#include <climits>
#include <cstring>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "platform/log/log.h"

namespace platform::netrpc {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Built once on first use and kept until exit, so references to it can be stored. Fields are
// addressed by position (0 is ServiceMethod, 1 is Seq) in serveRPC and Call, so a change of order
// here must be made there too.
const gob::Type& RequestType() {
  static const gob::Type t{gob::Kind::Struct, "Request",
                           {{"ServiceMethod", &gob::StringType()}, {"Seq", &gob::UintType()}}};
  return t;
}
// Field 2, Error, decides how the client reads what follows: empty means a reply of the method's
// type, anything else means a body to skip.
const gob::Type& ResponseType() {
  static const gob::Type t{
      gob::Kind::Struct,
      "Response",
      {{"ServiceMethod", &gob::StringType()}, {"Seq", &gob::UintType()}, {"Error", &gob::StringType()}}};
  return t;
}
// The empty body sent after an error, so that a response header is followed by a body in both
// cases and the reader can stay in step.
const gob::Type& InvalidRequestType() {
  static const gob::Type t{gob::Kind::Struct, "", {}};
  return t;
}

namespace {

// Go's replies to plain HTTP requests it cannot route or read.
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "400 Bad Request";
// Sent as it stands, without a length; serveHttp returns false after it and the closing connection
// marks the end of the body.
constexpr std::string_view kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";
constexpr std::string_view kMustConnect = "405 must CONNECT\n";
constexpr std::string_view kNotFound = "404 page not found\n";
constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kTextHtml = "text/html; charset=utf-8";
// Go allows 4 KiB of slack above its 1 MiB bound.
constexpr size_t kHeadLimit = kMaxHeadBytes + 4096;

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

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

// What Go's html/template does to text it puts into a page.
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

// Zero is excluded by the range test before strchr sees it; strchr would otherwise match its own
// terminator.
bool isTokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7f && !std::strchr("()<>@,;:\\\"/[]?={}", c);
}

// The path stays empty when the target is neither a path nor an http(s) URL, as in "CONNECT
// host:443"; serveHttp then answers 404.
struct HttpRequest {
  std::string method;
  std::string path;
  int version = 11;  // 10 or 11
  std::map<std::string, std::string> headers;  // lower-case names
};

// Parses a request head (lines ended by LF or CRLF, without the empty line).
std::optional<HttpRequest> parseHead(std::string_view head) {
  // These views point into the caller's buffer. What is kept is copied into the request's strings,
  // so the buffer may change once this returns.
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
  size_t s1 = first.find(' ');
  if (s1 == std::string_view::npos) return std::nullopt;
  // The second space ends the target, so a target with a space in it spoils the protocol text and
  // the head is refused.
  size_t s2 = first.find(' ', s1 + 1);
  if (s2 == std::string_view::npos) return std::nullopt;
  req.method = first.substr(0, s1);
  std::string_view uri = first.substr(s1 + 1, s2 - s1 - 1);
  std::string_view proto = first.substr(s2 + 1);
  if (req.method.empty() || !std::all_of(req.method.begin(), req.method.end(), isTokenChar)) return std::nullopt;
  if (proto == "HTTP/1.0") {
    req.version = 10;
  } else if (proto.size() == 8 && proto.starts_with("HTTP/1.") && std::isdigit(static_cast<unsigned char>(proto[7]))) {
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
    if (!std::all_of(name.begin(), name.end(), isTokenChar)) return std::nullopt;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // Names are stored in lower case for lookup; a repeated name overwrites the earlier value.
    req.headers[lower(name)] = value;
  }
  // Only presence is tested: an empty Host passes, and HTTP/1.0 may leave it out.
  if (req.version == 11 && !req.headers.contains("host")) return std::nullopt;
  return req;
}

// Where the request head ends: just past the empty line, or npos.
size_t headEnd(std::string_view buf, size_t from) {
  // Looks for an LF followed by LF or CRLF, so both line endings work, even mixed. With "a\n\r\n"
  // the LF at 1 gives 4.
  for (size_t i = from; i < buf.size(); ++i) {
    if (buf[i] != '\n') continue;
    if (i + 1 < buf.size() && buf[i + 1] == '\n') return i + 2;
    if (i + 2 < buf.size() && buf[i + 1] == '\r' && buf[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

// System errors in the platform's wording ("connection refused").
std::string errorText(const boost::system::error_code& ec) {
  // Errors from other categories, such as name resolution, have numbers that are not errno values,
  // so they keep their own message.
  if (ec.category() == boost::system::system_category()) return Error::errnoText(ec.value());
  return ec.message();
}

// Bytes already read past the HTTP head come first, then the socket.
class SocketSource : public gob::Source {
 public:
  // Holds the socket by reference, so the socket must outlive it, while the leftover bytes are
  // owned.
  SocketSource(tcp::socket& sock, std::string leftover) : sock_(sock), leftover_(std::move(leftover)) {}
  Result<size_t> Read(std::span<char> buf) override {
    // Returns what is left over without topping it up from the socket: a request already here
    // whole must not wait for bytes that may not come.
    if (pos_ < leftover_.size()) {
      size_t n = std::min(buf.size(), leftover_.size() - pos_);
      std::memcpy(buf.data(), leftover_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    boost::system::error_code ec;
    size_t n = sock_.read_some(asio::buffer(buf.data(), buf.size()), ec);
    // The peer's orderly close is a count of zero, not an error; other failures carry a text.
    if (ec == asio::error::eof) return size_t{0};
    if (ec) return fail("read: " + errorText(ec));
    return n;
  }

 private:
  tcp::socket& sock_;
  std::string leftover_;
  size_t pos_ = 0;
};

// Writes every piece, waiting for room as long as the caller keeps reading: a reply that makes no
// progress for kReplyStall fails, so a caller that stopped reading cannot hold a call for ever.
Status writeAll(tcp::socket& sock, const std::vector<std::string_view>& pieces) {
  // The iovecs point at the caller's bytes and nothing is copied, so the pieces must stay alive
  // and unchanged until this returns.
  std::vector<iovec> iov;
  iov.reserve(pieces.size());
  for (auto p : pieces) {
    if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});
  }
  size_t first = 0;
  while (first < iov.size()) {
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    // The kernel refuses more than IOV_MAX entries in one call; the remainder goes in later
    // rounds.
    msg.msg_iovlen = std::min<size_t>(iov.size() - first, IOV_MAX);
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that could
    // end the process. MSG_DONTWAIT makes just this call non-blocking, so the waiting happens in
    // poll, where it has a time limit.
    ssize_t n = ::sendmsg(sock.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail("write: " + Error::errnoText(errno));
      pollfd pfd{sock.native_handle(), POLLOUT, 0};
      // The limit starts afresh after each bit of progress, so it bounds a stall and not the time
      // a long reply takes.
      int ready = ::poll(&pfd, 1, static_cast<int>(std::chrono::milliseconds(kReplyStall).count()));
      if (ready == 0) return fail("write: no progress within " + std::to_string(kReplyStall.count()) + "s");
      if (ready < 0 && errno != EINTR) return fail("write: " + Error::errnoText(errno));
      continue;
    }
    // Steps past what was sent. With pieces of 10, 20 and 5 bytes and 15 written, the first is
    // done, 5 are left over, and the second is moved on by 5 with 15 to go.
    auto left = static_cast<size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (left > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return {};
}

std::string endpointText(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

}  // namespace

// --- Server ------------------------------------------------------------------------------------

namespace {
// Held through unique_ptr, because the atomic cannot be moved and running calls keep a plain
// pointer to the entry.
struct MethodEntry {
  Method method;
  std::atomic<uint64_t> calls{0};
};
struct Conn;
}  // namespace

// Shared between the Server and its threads: a thread may still be leaving mu when Stop sees the
// count reach zero, so the threads hold the state too.
struct Server::State {
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<std::string> listening;

  mutable std::mutex mu;
  std::condition_variable idle;
  std::map<std::string, std::map<std::string, std::unique_ptr<MethodEntry>>> services;  // guarded by mu
  // Lets Stop wake blocked reads. A descriptor is taken out before its socket closes, so a number
  // the kernel has reused is not shut down by mistake.
  std::set<int> conn_fds;  // guarded by mu
  int active = 0;          // guarded by mu: connection and call threads alive
  bool stopped = false;    // guarded by mu
  // Decides who closes the acceptors: Stop itself before Serve has begun, the serving thread
  // afterwards.
  bool serving = false;    // guarded by mu

  std::string debugPage() const;
};

namespace {

// Counts a thread out; the last one hands the memory of a burst of connections back.
void threadDone(Server::State& st) {
  // Remembered so that the trim runs after mu is released and does not hold up Stop.
  bool last = false;
  {
    std::lock_guard lock(st.mu);
    last = --st.active == 0;
    if (last) st.idle.notify_all();
  }
  // Each thread's allocations land in one of several malloc arenas, which keep freed pages;
  // without this the agent stays many MiB above its idle size after a burst of callers.
  if (last) ::malloc_trim(0);
}

// Runs fn on a thread of its own, counted so Stop can wait for it. Whatever fn holds is
// released before the thread counts out, so nothing of a connection outlives Stop.
template <class F>
bool spawn(const std::shared_ptr<Server::State>& st, F fn) {
  {
    // Counted before the thread exists. Counting inside it would leave a moment in which Stop sees
    // zero and returns with the thread about to start.
    std::lock_guard lock(st->mu);
    ++st->active;
  }
  try {
    std::thread([st, fn = std::move(fn)]() mutable {
      {
        // Moved into the inner scope so that its captures die at the brace; left in the outer
        // lambda they would last until after threadDone.
        F run = std::move(fn);
        run();
      }
      threadDone(*st);
    }).detach();
    return true;
  } catch (const std::system_error&) {
    // Takes back the count raised above, since no thread will do it.
    threadDone(*st);
    return false;
  }
}

// One accepted connection. Call threads hold it through shared_from_this, so the socket stays open
// until the last of them is done. Reading belongs to the connection's own thread and takes no
// lock; replies come from many threads and go through write_mu.
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(std::shared_ptr<Server::State> s, tcp::socket so) : st(std::move(s)), sock(std::move(so)) {
    fd = sock.native_handle();
    boost::system::error_code ec;
    // The address is taken now because it can no longer be asked for once the peer has gone; a
    // peer already gone is shown as "?".
    auto ep = sock.remote_endpoint(ec);
    peer = ec ? "?" : endpointText(ep);
  }

  std::shared_ptr<Server::State> st;
  tcp::socket sock;
  int fd = -1;
  std::string peer;

  std::mutex write_mu;
  // One encoder for the whole connection, since gob sends a type's definition once per stream.
  // Encoding and writing must share one hold of write_mu, or a value could reach the peer ahead of
  // its definition.
  gob::Encoder enc;       // guarded by write_mu
  // Once set it stays set, and later replies are dropped without touching the socket.
  bool broken = false;    // guarded by write_mu
  uint64_t written = 0;   // guarded by write_mu: reply bytes written on this connection

  std::mutex calls_mu;
  std::condition_variable calls_done;
  // Calls read but not finished. serveRPC waits on it twice: for room before it reads on, and for
  // zero before it ends.
  size_t calls = 0;  // guarded by calls_mu

  void run();
  bool serveHttp(std::string& buf);
  void serveRPC(std::string leftover);
  // Gives the connection's byte count just past this response, or nothing when it did not go out.
  std::optional<uint64_t> send(const std::string& service_method, uint64_t seq, const std::string& error,
                               const gob::Type* reply_type, const gob::Value* reply);
  bool acknowledged(uint64_t end);
  // Takes no write_mu and leaves written alone: it is used only before RPC begins, while the
  // connection's thread is the only writer.
  void sendRaw(std::string_view bytes) { (void)writeAll(sock, {bytes}); }
  // Shuts down without closing, so a read blocked in another thread returns while the descriptor
  // number stays taken.
  void shutdown() { ::shutdown(fd, SHUT_RDWR); }
};

std::string httpResponse(const HttpRequest& req, int code, std::string_view reason,
                         std::vector<std::pair<std::string_view, std::string_view>> handler_headers,
                         std::string_view body, std::string_view sniffed_type, bool close) {
  std::string out = fmt::format("HTTP/1.{} {} {}\r\n", req.version == 10 ? 0 : 1, code, reason);
  // Sorting makes the output independent of the order in which the caller lists its headers.
  std::sort(handler_headers.begin(), handler_headers.end());
  for (auto [k, v] : handler_headers) out += fmt::format("{}: {}\r\n", k, v);
  out += fmt::format("Date: {}\r\nContent-Length: {}\r\n", httpDate(), body.size());
  if (!sniffed_type.empty()) out += fmt::format("Content-Type: {}\r\n", sniffed_type);
  if (close && req.version != 10) out += "Connection: close\r\n";
  out += "\r\n";
  // HEAD gets the Content-Length of the body but not the body.
  if (req.method != "HEAD") out += body;
  return out;
}

void Conn::run() {
  {
    // The test and the insertion share one hold of mu. Either Stop finds the descriptor and shuts
    // it down, or this thread finds stopped set and leaves.
    std::lock_guard lock(st->mu);
    if (st->stopped) return;
    st->conn_fds.insert(fd);
  }
  std::string buf;
  // buf carries bytes read past one request over to the next, so pipelined requests are not lost.
  while (serveHttp(buf)) {
  }
  std::lock_guard lock(st->mu);
  st->conn_fds.erase(fd);
}

// Serves one request; true when the connection should carry another.
bool Conn::serveHttp(std::string& buf) {
  // Scans before reading: the next request may already be here whole, and a read would then block
  // for nothing.
  size_t end = headEnd(buf, 0);
  while (end == std::string::npos) {
    // Tested before each read, so the buffer passes the limit by at most one 16 KiB chunk.
    if (buf.size() > kHeadLimit) {
      sendRaw(kHeadTooLarge);
      return false;
    }
    // Goes back two bytes because the ending can straddle reads. If 100 bytes end in "\n\r",
    // scanning resumes at 98, the LF, and finds the end once the next LF arrives.
    size_t scanned = buf.size() > 2 ? buf.size() - 2 : 0;
    char chunk[16 << 10];
    boost::system::error_code ec;
    size_t n = sock.read_some(asio::buffer(chunk), ec);
    if (ec || n == 0) return false;
    buf.append(chunk, n);
    end = headEnd(buf, scanned);
  }
  // The last chunk can both cross the limit and complete the head, which the test inside the loop
  // does not see.
  if (end > kHeadLimit) {
    sendRaw(kHeadTooLarge);
    return false;
  }
  auto req = parseHead(std::string_view(buf).substr(0, end));
  // What follows the head is the next request or, after CONNECT, the start of the RPC stream.
  std::string rest = buf.substr(end);
  buf = std::move(rest);
  if (!req) {
    sendRaw(kBadRequest);
    return false;
  }
  auto header = [&](const char* name) {
    auto it = req->headers.find(name);
    return it == req->headers.end() ? std::string() : lower(it->second);
  };
  // A body is not consumed, so the connection closes after the answer rather than parse the body
  // as a request. A length of "0" counts as no body.
  bool has_body = (!header("content-length").empty() && header("content-length") != "0") ||
                  !header("transfer-encoding").empty();
  bool close = req->version == 10 || header("connection") == "close" || has_body;

  if (req->path == kDefaultRPCPath) {
    if (req->method == "CONNECT") {
      sendRaw(fmt::format("HTTP/1.0 {}\n\n", kConnected));
      // Returns when the RPC stream has ended and its calls have answered. The connection does not
      // go back to HTTP, hence the false.
      serveRPC(std::move(buf));
      return false;
    }
    sendRaw(httpResponse(*req, 405, "Method Not Allowed", {{"Content-Type", kTextPlain}}, kMustConnect, {}, close));
  } else if (req->path == kDefaultDebugPath) {
    sendRaw(httpResponse(*req, 200, "OK", {}, st->debugPage(), kTextHtml, close));
  } else {
    sendRaw(httpResponse(*req, 404, "Not Found",
                         {{"Content-Type", kTextPlain}, {"X-Content-Type-Options", "nosniff"}}, kNotFound, {},
                         close));
  }
  return !close;
}

std::optional<uint64_t> Conn::send(const std::string& service_method, uint64_t seq, const std::string& error,
                                   const gob::Type* reply_type, const gob::Value* reply) {
  // The type and value of the reply are used only when error is empty, so callers that pass an
  // error may pass null for both.
  gob::Value head = gob::Value::Struct(3);
  head.field(0).v = service_method;
  head.field(1).v = seq;
  head.field(2).v = error;
  std::lock_guard lock(write_mu);
  if (broken) return std::nullopt;
  // Header and body are gathered here and written together under the lock, so replies of calls
  // that finish at once do not mix.
  gob::Chunks out;
  Status st = enc.Encode(ResponseType(), head, out);
  if (st) {
    st = error.empty() ? enc.Encode(*reply_type, *reply, out)
                       : enc.Encode(InvalidRequestType(), gob::Value::Struct(0), out);
  }
  if (st) st = writeAll(sock, out.pieces());
  if (!st) {
    // The encoder now believes in definitions the peer never got: the stream cannot go on.
    broken = true;
    // Wakes the connection's thread from its read, so that the connection ends instead of taking
    // requests it cannot answer.
    shutdown();
    return std::nullopt;
  }
  // The total is read under the same lock, so it marks where this reply ends: 300 bytes before and
  // 80 now give 380, whatever other calls write later.
  for (auto p : out.pieces()) written += p.size();
  return written;
}

// Whether the caller's side has acknowledged every reply byte up to end. The send queue counts
// written bytes not yet acknowledged; a connection reset empties it too, so a closed connection
// never counts as acknowledgement.
bool Conn::acknowledged(uint64_t end) {
  auto deadline = std::chrono::steady_clock::now() + kDeliveryWait;
  // The pause doubles from 20 microseconds up to 10 milliseconds: quick callers are noticed at
  // once, while slow ones cost few wakeups until kDeliveryWait runs out.
  auto pause = std::chrono::microseconds(20);
  for (;;) {
    {
      // Held so that written and the queue length belong together; a reply written between the two
      // readings would be counted in one and not the other. It is let go before the sleep, so
      // other replies can go out.
      std::lock_guard lock(write_mu);
      int unsent = 0;
      tcp_info info{};
      socklen_t len = sizeof info;
      if (::ioctl(fd, SIOCOUTQ, &unsent) != 0) return false;
      // Read after the queue length on purpose: a reset that had already emptied the queue shows
      // up here as a closed state.
      if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_state == TCP_CLOSE) return false;
      // With 500 bytes written and 120 still queued, 380 are acknowledged: a reply ending at 300
      // has arrived and one ending at 450 has not.
      if (written - static_cast<uint64_t>(unsent) >= end) return true;
      // Tested last, so a reply acknowledged before a later one failed still counts.
      if (broken) return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(10'000));
  }
}

void Conn::serveRPC(std::string leftover) {
  SocketSource source(sock, std::move(leftover));
  // Kept for the life of the stream, because later messages rely on type definitions received
  // earlier.
  gob::Decoder dec(source, gob::Limits{.max_message = kMaxRequestMessage});
  auto self = shared_from_this();
  for (;;) {
    {
      // At the limit nothing more is read, so further requests wait in the socket buffers and in
      // time hold back the caller.
      std::unique_lock lock(calls_mu);
      calls_done.wait(lock, [&] { return calls < kMaxCallsPerConnection; });
    }
    auto head = dec.Decode(RequestType());
    if (!head) {
      // An end of stream in place of a header is an ordinary hang-up and is not logged.
      if (head.error().kind() != gob::kEof) log::Printf("rpc: closing connection from {}: {}", peer, head.error().text());
      break;
    }
    std::string sm = head->field(0).asString();
    uint64_t seq = head->field(1).asUint();

    MethodEntry* entry = nullptr;
    std::string error;
    // The last dot separates the two names, so "a.B.C" means method "C" of service "a.B".
    size_t dot = sm.rfind('.');
    if (dot == std::string::npos) {
      error = std::string(kIllFormed) + sm;
    } else {
      std::lock_guard lock(st->mu);
      auto svc = st->services.find(sm.substr(0, dot));
      if (svc == st->services.end()) {
        error = std::string(kNoService) + sm;
      } else if (auto m = svc->second.find(sm.substr(dot + 1)); m == svc->second.end()) {
        error = std::string(kNoMethod) + sm;
      } else {
        // Used after mu is let go. Entries are not removed once registered, and the state this
        // connection holds owns them.
        entry = m->second.get();
      }
    }
    if (!entry) {
      // The argument still follows in the stream and has to be passed over before the next header
      // can be read. If that fails, the place in the stream is lost and the connection ends.
      if (auto skipped = dec.Skip(); !skipped) {
        log::Printf("rpc: closing connection from {}: {}", peer, skipped.error().text());
        break;
      }
      send(sm, seq, error, nullptr, nullptr);
      continue;
    }
    auto arg = dec.Decode(*entry->method.arg);
    if (!arg) {
      // An argument of the wrong type fails this call alone and reading goes on; other decoding
      // failures end the connection.
      if (arg.error().kind() == gob::kTypeMismatch) {
        send(sm, seq, arg.error().text(), nullptr, nullptr);
        continue;
      }
      log::Printf("rpc: closing connection from {}: {}", peer, arg.error().text());
      break;
    }
    // Counts calls begun, not finished. It only feeds the debug page, so relaxed order is enough.
    entry->calls.fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard lock(calls_mu);
      // Raised on the reading thread, before the call has a thread, so neither the limit nor the
      // final wait can miss a call about to start.
      ++calls;
    }
    // The call owns its name and argument, as the loop reuses its own variables; self keeps the
    // connection and, through it, the method entry alive.
    auto call = [self, entry, sm = std::move(sm), seq, a = std::move(*arg)] {
      Result<Reply> reply = [&]() -> Result<Reply> {
        try {
          return entry->method.call(a);
        } catch (const std::exception& e) {
          // An exception leaving a thread's function ends the process, so one derived from
          // std::exception becomes an error reply to this caller.
          return fail(std::string("rpc: method failed: ") + e.what());
        }
      }();
      // On the wire an empty Error means success, so the client will go on to decode a reply; a
      // body of the reply's type has to be there.
      if (!reply && reply.error().text().empty()) {
        // As Go's server does with an error of no text: the reply goes out, here a zero one.
        reply = Reply(gob::Value::Struct(entry->method.reply->fields.size()));
      }
      if (reply) {
        auto end = self->send(sm, seq, "", entry->method.reply, &reply->value);
        // The wait for acknowledgement is made only for methods that ask to be told. Until it
        // ends, the call keeps its place in the connection's count. A reply that did not go out is
        // reported as false at once.
        if (reply->after_send) reply->after_send(end && self->acknowledged(*end));
      } else {
        self->send(sm, seq, reply.error().text(), nullptr, nullptr);
      }
      std::lock_guard lock(self->calls_mu);
      --self->calls;
      self->calls_done.notify_all();
    };
    // spawn gets a copy, so call is still whole if no thread starts. Running it here stops further
    // reading of this connection until it returns.
    if (!spawn(st, call)) call();  // no thread to be had: serve it here rather than drop it
  }
  // As Go's server does, let running calls answer before the connection closes.
  std::unique_lock lock(calls_mu);
  // The socket is still open for writing here, so the calls waited for can send their replies.
  calls_done.wait(lock, [&] { return calls == 0; });
}

// Handlers queued in the state's own io_context hold it weakly, or it would never be freed.
void startAccept(const std::shared_ptr<Server::State>& state, tcp::acceptor& acceptor) {
  std::weak_ptr<Server::State> weak = state;
  acceptor.async_accept([weak, &acceptor](boost::system::error_code ec, tcp::socket sock) {
    auto st = weak.lock();
    // The state is tested first because it owns the acceptor: with the state gone, the reference
    // would dangle. An aborted accept or a closed acceptor ends the chain.
    if (!st || ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    // A failed accept is passed over and the next one is queued below, so one bad connection does
    // not end listening.
    if (!ec) {
      auto conn = std::make_shared<Conn>(st, std::move(sock));
      // With no thread to serve it, the connection is closed at once instead of leaving the caller
      // waiting.
      if (!spawn(st, [conn] { conn->run(); })) conn->sock.close();
    }
    startAccept(st, acceptor);
  });
}

}  // namespace

std::string Server::State::debugPage() const {
  std::string page = "<html>\n\t<body>\n\t<title>Services</title>\n\t";
  // Held while the page is built, so lookups and registrations wait for it. The call counts are
  // atomics and go on rising meanwhile.
  std::lock_guard lock(mu);
  for (const auto& [name, methods] : services) {  // std::map: sorted by name, as Go sorts them
    page += fmt::format(
        "\n\t<hr>\n\tService {}\n\t<hr>\n\t\t<table>\n\t\t<th align=center>Method</th><th "
        "align=center>Calls</th>\n\t\t",
        htmlEscape(name));
    for (const auto& [mname, m] : methods) {
      page += fmt::format(
          "\n\t\t\t<tr>\n\t\t\t<td align=left font=fixed>{}({}, {}) error</td>\n\t\t\t<td "
          "align=center>{}</td>\n\t\t\t</tr>\n\t\t",
          htmlEscape(mname), htmlEscape(m->method.arg_type_name), htmlEscape(m->method.reply_type_name),
          m->calls.load(std::memory_order_relaxed));
    }
    page += "\n\t\t</table>\n\t";
  }
  page += "\n\t</body>\n\t</html>";
  return page;
}

Server::Server() : state_(std::make_shared<State>()) {}

Server::~Server() { Stop(); }

// Checks the methods and builds their table before taking the lock, then adds the whole service in
// one step, so a refused registration leaves nothing behind.
Status Server::Register(std::string service, std::vector<Method> methods) {
  if (service.empty()) return fail("rpc.Register: no service name");
  // Go's rule for exported names, applied to the first byte only.
  if (!std::isupper(static_cast<unsigned char>(service[0]))) {
    return fail("rpc.Register: type " + service + " is not exported");
  }
  if (methods.empty()) return fail("rpc.Register: type " + service + " has no exported methods of suitable type");
  std::map<std::string, std::unique_ptr<MethodEntry>> table;
  for (auto& m : methods) {
    if (!m.arg || !m.reply || !m.call || m.arg->kind != gob::Kind::Struct || m.reply->kind != gob::Kind::Struct) {
      return fail("rpc.Register: method " + m.name + " of " + service + " is not of suitable type");
    }
    auto entry = std::make_unique<MethodEntry>();
    // Copied first, because the next line moves the method away. If two methods share a name,
    // emplace keeps the first.
    std::string name = m.name;
    entry->method = std::move(m);
    table.emplace(std::move(name), std::move(entry));
  }
  std::lock_guard lock(state_->mu);
  // A second registration under the same name fails and the first stays in force.
  if (state_->services.contains(service)) return fail("rpc: service already defined: " + service);
  state_->services.emplace(std::move(service), std::move(table));
  return {};
}

// Addresses are tried one by one, and one that cannot be used does not stop the others. The
// gathered errors are returned only when nothing is listening. Must be done before Serve, which
// starts accepting on the acceptors it finds.
Status Server::Listen(const std::vector<std::string>& addresses, uint16_t port) {
  std::string errors;
  for (const auto& a : addresses) {
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(a, ec);
    if (ec) {
      errors += fmt::format("{}listen tcp {}: {}", errors.empty() ? "" : "; ", a, errorText(ec));
      continue;
    }
    auto acc = std::make_unique<tcp::acceptor>(state_->io);
    tcp::endpoint ep(addr, port);
    // Each step runs only if the one before succeeded, so ec keeps the first failure for the
    // message.
    acc->open(ep.protocol(), ec);
    if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && addr.is_v6()) acc->set_option(asio::ip::v6_only(true), ec);
    if (!ec) acc->bind(ep, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      errors += fmt::format("{}listen tcp {}: {}", errors.empty() ? "" : "; ", endpointText(ep), errorText(ec));
      continue;
    }
    // With port 0 the first listener picks the port and the others follow it.
    if (port == 0) port = acc->local_endpoint().port();
    state_->listening.push_back(endpointText(acc->local_endpoint()));
    state_->acceptors.push_back(std::move(acc));
  }
  if (state_->acceptors.empty()) return fail(errors.empty() ? "listen: no address" : errors);
  return {};
}

uint16_t Server::port() const {
  if (state_->acceptors.empty()) return 0;
  boost::system::error_code ec;
  // The overload taking ec gives port 0 for a closed acceptor instead of throwing.
  return state_->acceptors.front()->local_endpoint(ec).port();
}

std::vector<std::string> Server::listening() const { return state_->listening; }

void Server::Serve() {
  {
    // Setting serving under mu settles the race with Stop: from here on, only this thread closes
    // the acceptors.
    std::lock_guard lock(state_->mu);
    if (state_->stopped) return;
    state_->serving = true;
  }
  for (auto& acc : state_->acceptors) startAccept(state_, *acc);
  // Blocks and runs the accept handlers on this one thread, so the acceptors need no lock. It
  // returns when they are closed and nothing is queued, or at once if nothing was listening.
  state_->io.run();
}

void Server::Stop() {
  auto st = state_;
  // Holds the state weakly because it is queued in the state's own io_context: if Serve never
  // runs, a strong reference would keep the state alive for ever.
  auto closeAcceptors = [weak = std::weak_ptr<State>(st)] {
    auto s = weak.lock();
    if (!s) return;
    for (auto& acc : s->acceptors) {
      boost::system::error_code ec;
      acc->close(ec);
    }
  };
  {
    std::lock_guard lock(st->mu);
    // A second Stop returns at once, even while the first is still waiting.
    if (st->stopped) return;
    st->stopped = true;
    // The acceptors belong to the serving thread once it runs.
    if (!st->serving) closeAcceptors();
  }
  asio::post(st->io, closeAcceptors);
  std::unique_lock lock(st->mu);
  // Ends reading and writing at once: blocked reads return, and a call still running can finish
  // but its reply does not go out.
  for (int fd : st->conn_fds) ::shutdown(fd, SHUT_RDWR);
  // Waits for method bodies too, however long they take. A method must therefore not call Stop, as
  // its own thread is among those waited for.
  st->idle.wait(lock, [&] { return st->active == 0; });
}

std::string Server::DebugPage() const { return state_->debugPage(); }

// --- Client ------------------------------------------------------------------------------------

struct Client::State {
  // Only blocking socket calls are made, so this context is never run; the socket merely needs one
  // to exist.
  asio::io_context io;
  tcp::socket sock{io};
  int fd = -1;
  std::string leftover;
  std::thread reader;

  std::mutex send_mu;
  // Like the server's, tied to one stream: requests must be written in the order they were
  // encoded.
  gob::Encoder enc;   // guarded by send_mu
  uint64_t seq = 0;   // guarded by send_mu

  // A call waiting for its reply. Taking it out of the map under mu gives the duty to settle it,
  // so the promise is not set twice.
  struct Pending {
    const gob::Type* reply;
    std::promise<Result<gob::Value>> done;
  };
  std::mutex mu;
  std::map<uint64_t, Pending> pending;  // guarded by mu
  // The first reason the connection ended. Once set, new calls are refused.
  std::optional<Error> down;            // guarded by mu

  void readLoop();
  void failAll(Error why) {
    std::map<uint64_t, Pending> left;
    {
      // Setting down and emptying the map share one hold of mu, so no call can add itself after
      // the sweep and wait for ever. The promises are settled outside the lock.
      std::lock_guard lock(mu);
      if (!down) down = why;
      left.swap(pending);
    }
    for (auto& [seq, p] : left) p.done.set_value(std::unexpected(why));
  }
};

void Client::State::readLoop() {
  SocketSource source(sock, std::move(leftover));
  // Replies carry whole telemetry documents: allow what Go allows.
  gob::Decoder dec(source, gob::Limits{.max_message = size_t{1} << 30});
  for (;;) {
    auto head = dec.Decode(ResponseType());
    if (!head) {
      // A closed stream is an error here even between messages, since the client did not ask for
      // the end.
      failAll(Error(head.error().kind() == gob::kEof ? "unexpected EOF" : head.error().text(), kShutdown));
      return;
    }
    uint64_t seq = head->field(1).asUint();
    const std::string& error = head->field(2).asString();
    // Taken out of the map before the body is read, so mu is not held while the socket blocks.
    // failAll can no longer reach it, so the failure branches below settle it themselves.
    std::optional<Pending> p;
    {
      std::lock_guard lock(mu);
      if (auto it = pending.find(seq); it != pending.end()) {
        p.emplace(std::move(it->second));
        pending.erase(it);
      }
    }
    // Either nobody waits for this number or the server sent an error. In both cases a body
    // follows and must be passed over to reach the next header.
    if (!p || !error.empty()) {
      if (auto st = dec.Skip(); !st) {
        // The server's own error tells the caller more than the failure to skip, so it comes
        // first.
        if (p) p->done.set_value(std::unexpected(Error(error.empty() ? st.error().text() : error, kServerError)));
        failAll(Error(st.error().text(), kShutdown));
        return;
      }
      if (p) p->done.set_value(std::unexpected(Error(error, kServerError)));
      continue;
    }
    // Uses the type the caller gave to Call, which stays valid because Call does not return before
    // the promise is settled.
    auto body = dec.Decode(*p->reply);
    if (!body) {
      p->done.set_value(std::unexpected(Error("reading body " + body.error().text(), kShutdown)));
      // Unlike a bad argument on the server, a bad reply body ends the whole connection, and the
      // other waiting calls fail with it.
      failAll(Error(body.error().text(), kShutdown));
      return;
    }
    p->done.set_value(std::move(*body));
  }
}

Client::Client(std::shared_ptr<State> state) : state_(std::move(state)) {}

Client::~Client() { Close(); }

Result<std::unique_ptr<Client>> Client::DialHTTP(const std::string& host, uint16_t port) {
  auto st = std::make_shared<State>();
  // Used in error texts only; an IPv6 host gets brackets so its colons do not run into the port.
  std::string address = host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                             : fmt::format("{}:{}", host, port);
  boost::system::error_code ec;
  tcp::resolver resolver(st->io);
  auto endpoints = resolver.resolve(host, std::to_string(port), ec);
  if (ec) return fail(fmt::format("dial tcp {}: {}", address, errorText(ec)));
  // Tries the resolved addresses in turn until one accepts.
  asio::connect(st->sock, endpoints, ec);
  if (ec) return fail(fmt::format("dial tcp {}: connect: {}", address, errorText(ec)));
  st->fd = st->sock.native_handle();
  std::string connect = fmt::format("CONNECT {} HTTP/1.0\n\n", kDefaultRPCPath);
  if (auto w = writeAll(st->sock, {connect}); !w) return fail(fmt::format("dial-http tcp {}: {}", address, w.error().text()));
  std::string buf;
  size_t end = std::string::npos;
  while ((end = headEnd(buf, 0)) == std::string::npos) {
    // Bounds what is stored for a peer that keeps sending without ending its head.
    if (buf.size() > kHeadLimit) return fail(fmt::format("dial-http tcp {}: response head too large", address));
    char chunk[4096];
    size_t n = st->sock.read_some(asio::buffer(chunk), ec);
    if (ec) return fail(fmt::format("dial-http tcp {}: unexpected EOF", address));
    buf.append(chunk, n);
  }
  std::string_view status = std::string_view(buf).substr(0, buf.find('\n'));
  if (status.ends_with('\r')) status.remove_suffix(1);
  size_t sp = status.find(' ');
  // Everything after the first space, status code included: "HTTP/1.1 404 Not Found" gives "404
  // Not Found", which is also what the error shows.
  std::string_view reason = sp == std::string_view::npos ? status : status.substr(sp + 1);
  if (!status.starts_with("HTTP/1.") || reason != kConnected) {
    return fail(fmt::format("dial-http tcp {}: unexpected HTTP response: {}", address, reason));
  }
  // The server's first RPC bytes may have come with the head, and the reader takes them before it
  // turns to the socket.
  st->leftover = buf.substr(end);
  // Started last, so the failures above leave no thread behind. It gets a plain pointer, as Close
  // joins it before the state goes; a shared one would let the thread keep its own state alive.
  st->reader = std::thread([raw = st.get()] { raw->readLoop(); });
  return std::unique_ptr<Client>(new Client(std::move(st)));
}

Result<gob::Value> Client::Call(std::string_view service_method, const gob::Type& arg_type, const gob::Value& arg,
                                const gob::Type& reply_type) {
  std::future<Result<gob::Value>> done;
  {
    // Held from choosing the number to the last byte written, so whole requests go out one after
    // another. mu is taken inside it and not the other way round.
    std::lock_guard send_lock(state_->send_mu);
    uint64_t seq = state_->seq++;
    {
      std::lock_guard lock(state_->mu);
      if (state_->down) return fail("connection is shut down", kShutdown);
      // Registered before anything is written; otherwise a quick reply could arrive while no one
      // is listed for it and be thrown away.
      auto& p = state_->pending[seq];
      p.reply = &reply_type;
      done = p.done.get_future();
    }
    gob::Value head = gob::Value::Struct(2);
    head.field(0).v = std::string(service_method);
    head.field(1).v = seq;
    gob::Chunks out;
    Status st = state_->enc.Encode(RequestType(), head, out);
    if (st) st = state_->enc.Encode(arg_type, arg, out);
    if (st) st = writeAll(state_->sock, out.pieces());
    // Part of the request may be out, or the encoder may count on definitions never sent, so the
    // stream cannot be used again. The shutdown wakes the reader, which fails the other waiting
    // calls.
    if (!st) {
      ::shutdown(state_->fd, SHUT_RDWR);
      std::lock_guard lock(state_->mu);
      // Does nothing if the reader has already taken the entry; this call returns its own error
      // and does not look at the future.
      state_->pending.erase(seq);
      return fail(st.error().text(), kShutdown);
    }
  }
  // Waits without send_mu, so other threads can send meanwhile. There is no time limit: a reply or
  // the end of the connection wakes it.
  return done.get();
}

void Client::Close() {
  if (!state_) return;
  ::shutdown(state_->fd, SHUT_RDWR);
  // The shutdown makes the reader's decode fail, and the reader fails the waiting calls before it
  // ends. Joining it here means nothing uses the state when it is destroyed, and a second Close
  // finds no thread to join.
  if (state_->reader.joinable()) state_->reader.join();
}

}  // namespace platform::netrpc
