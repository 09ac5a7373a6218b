#include <fmt/format.h>

#include <algorithm>

#include "platform/log/log.h"
#include "platform/netrpc/connection.h"
#include "platform/netrpc/netrpc.h"
#include "platform/netrpc/server_state.h"

namespace platform::netrpc {

const gob::Type& RequestType() {
  static const gob::Type t{gob::Kind::Struct, "Request",
                           {{"ServiceMethod", &gob::StringType()}, {"Seq", &gob::UintType()}}};
  return t;
}
const gob::Type& ResponseType() {
  static const gob::Type t{
      gob::Kind::Struct,
      "Response",
      {{"ServiceMethod", &gob::StringType()}, {"Seq", &gob::UintType()}, {"Error", &gob::StringType()}}};
  return t;
}
const gob::Type& InvalidRequestType() {
  static const gob::Type t{gob::Kind::Struct, "", {}};
  return t;
}

namespace {

// As Go's server does after a failed accept: pause 5 ms, doubling up to 1 s, so that running out
// of descriptors does not spin. One line per episode tells of it.
constexpr std::chrono::milliseconds kFirstBackoff{5};
constexpr std::chrono::milliseconds kMaxBackoff{1000};

void accept(const std::shared_ptr<Server::State>& st, Listener& l);

void backOff(const std::shared_ptr<Server::State>& st, Listener& l, const boost::system::error_code& ec) {
  if (l.backoff.count() == 0) {
    l.backoff = kFirstBackoff;
    boost::system::error_code ignored;
    log::Printf("rpc: accept on {}: {}; pausing from {} ms up to {} ms between tries",
                endpointText(l.acceptor.local_endpoint(ignored)), errorText(ec), kFirstBackoff.count(),
                kMaxBackoff.count());
  } else {
    l.backoff = std::min(l.backoff * 2, kMaxBackoff);
  }
  l.retry.expires_after(l.backoff);
  l.retry.async_wait([weak = std::weak_ptr<Server::State>(st), &l](const boost::system::error_code& wait) {
    auto s = weak.lock();
    if (s && !wait) AcceptNext(s, l);
  });
}

// Handlers queued in the state's own io_context hold it weakly, or it would never be freed.
void accept(const std::shared_ptr<Server::State>& st, Listener& l) {
  l.acceptor.async_accept(
      [weak = std::weak_ptr<Server::State>(st), &l](const boost::system::error_code& ec, tcp::socket sock) {
        auto st = weak.lock();
        if (!st || ec == asio::error::operation_aborted || !l.acceptor.is_open()) return;
        if (ec) return backOff(st, l, ec);
        l.backoff = {};
        auto conn = std::make_shared<Conn>(st, std::move(sock));
        if (conn->admitted()) conn->Start();
        AcceptNext(st, l);
      });
}

void closeListeners(Server::State& st) {
  for (auto& l : st.listeners) {
    boost::system::error_code ec;
    l->acceptor.close(ec);
    l->retry.cancel();
  }
  st.trim.cancel();
}

}  // namespace

void AcceptNext(const std::shared_ptr<Server::State>& st, Listener& l) {
  {
    std::lock_guard lock(st->mu);
    if (st->stopped) return;
    if (st->conns.size() >= st->limits.max_connections) {
      // Callers past the bound wait in the listen queue until a connection ends.
      if (std::find(st->paused.begin(), st->paused.end(), &l) == st->paused.end()) st->paused.push_back(&l);
      return;
    }
  }
  accept(st, l);
}

Server::Server() : Server(Limits{}) {}

Server::Server(Limits limits) : state_(std::make_shared<State>(limits)) {}

Server::~Server() { Stop(); }

Status Server::Register(std::string service, std::vector<Method> methods) {
  return state_->services.Add(std::move(service), std::move(methods));
}

namespace {

// The host has no such address family or address: the address is left out, not a failure.
bool hostLacks(const boost::system::error_code& ec) {
  return ec == asio::error::address_family_not_supported || ec.value() == EADDRNOTAVAIL;
}

}  // namespace

Status Server::Listen(const std::vector<std::string>& addresses, uint16_t port) {
  auto& st = *state_;
  if (!st.listeners.empty()) return fail("listen: already listening");
  // With port 0 the first address picks the port and the others follow; should one of them
  // find it taken, another port is tried.
  const bool any_port = port == 0;
  std::string skipped;
  for (int attempt = 0; attempt < (any_port ? 8 : 1); ++attempt) {
    std::string error;
    bool in_use = false;
    skipped.clear();
    uint16_t p = port;
    for (const auto& a : addresses) {
      boost::system::error_code ec;
      auto addr = asio::ip::make_address(a, ec);
      if (ec) {
        error = fmt::format("listen tcp {}: {}", a, errorText(ec));
        break;
      }
      auto l = std::make_unique<Listener>(st.io);
      tcp::endpoint ep(addr, p);
      l->acceptor.open(ep.protocol(), ec);
      if (!ec) l->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec && addr.is_v6()) l->acceptor.set_option(asio::ip::v6_only(true), ec);
      if (!ec) l->acceptor.bind(ep, ec);
      if (!ec) l->acceptor.listen(asio::socket_base::max_listen_connections, ec);
      if (ec && hostLacks(ec)) {
        skipped += fmt::format("{}listen tcp {}: {}", skipped.empty() ? "" : "; ", endpointText(ep), errorText(ec));
        continue;
      }
      if (ec) {
        error = fmt::format("listen tcp {}: {}", endpointText(ep), errorText(ec));
        in_use = ec == asio::error::address_in_use;
        break;
      }
      if (p == 0) p = l->acceptor.local_endpoint().port();
      st.listening.push_back(endpointText(l->acceptor.local_endpoint()));
      st.listeners.push_back(std::move(l));
    }
    if (error.empty() && !st.listeners.empty()) {
      st.port = p;
      return {};
    }
    // All or nothing: a caller must never reach another process on an address left out.
    st.listeners.clear();
    st.listening.clear();
    if (error.empty()) return fail(skipped.empty() ? "listen: no address" : skipped);
    if (!any_port || !in_use) return fail(error);
  }
  return fail("listen: no free port for every address");
}

uint16_t Server::port() const { return state_->port; }

std::vector<std::string> Server::listening() const { return state_->listening; }

void Server::Serve() {
  auto st = state_;  // the io context runs inside it
  {
    std::lock_guard lock(st->mu);
    if (st->stopped) return;
    st->serving = true;
  }
  for (auto& l : st->listeners) AcceptNext(st, *l);
  st->io.run();
}

void Server::WhenIdle(std::function<void()> release) { state_->when_idle = std::move(release); }

void Server::Stop() {
  auto st = state_;
  {
    std::lock_guard lock(st->mu);
    if (st->stopped) return;
    st->stopped = true;
    st->stopping.store(true, std::memory_order_release);
    // The listeners belong to the serving thread once it runs.
    if (!st->serving) closeListeners(*st);
    for (Conn* c : st->conns) c->Shutdown();
  }
  asio::post(st->io, [weak = std::weak_ptr<State>(st)] {
    if (auto s = weak.lock()) closeListeners(*s);
  });
  {
    // Connections waiting for a call slot hold their own reference there; they end now.
    auto waiting = st->slots.Clear();
  }
  std::unique_lock lock(st->mu);
  st->idle.wait(lock, [&] { return st->conns.empty(); });
  lock.unlock();
  st->work.reset();
}

std::string Server::DebugPage() const { return state_->services.DebugPage(); }

}  // namespace platform::netrpc
