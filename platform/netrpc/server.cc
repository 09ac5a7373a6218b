#include "platform/netrpc/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

#include "platform/log/log.h"
#include "platform/netrpc/connection.h"
#include "platform/netrpc/loop.h"

namespace platform::netrpc {
namespace {

// As Go's server does after a failed accept: pause 5 ms, doubling up to 1 s, so that running out
// of descriptors does not spin. One line per episode tells of it.
constexpr std::chrono::milliseconds kFirstBackoff{5};
constexpr std::chrono::milliseconds kMaxBackoff{1000};

// One listening socket and its pause after a failed accept.
struct Listener {
  explicit Listener(asio::io_context& io) : acceptor(io), retry(io) {}
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  std::chrono::milliseconds backoff{0};  // zero outside an episode of failed accepts
  bool paused = false;                   // at the bound of connections
};

// The host has no such address family or address: the address is left out, not a failure.
bool hostLacks(const boost::system::error_code& ec) {
  return ec == asio::error::address_family_not_supported || ec.value() == EADDRNOTAVAIL;
}

}  // namespace

struct Server::State {
  State(Limits l, Admission a)
      : limits(l), admission(std::move(a)), workers(l.max_calls, l.idle_worker), loop(limits, admission, services, workers) {}

  const Limits limits;
  const Admission admission;
  Services services;
  Workers workers;
  Loop loop;

  // Loop thread only, once serving.
  std::vector<std::unique_ptr<Listener>> listeners;
  std::unordered_map<Connection*, std::shared_ptr<Connection>> conns;
  bool closing = false;

  // Set up by Listen before serving.
  std::vector<std::string> listening;
  uint16_t port = 0;
  Status diagnostics = fail("not listening");

  std::mutex mu;
  std::condition_variable ended;
  bool stopped = false;  // guarded by mu
  bool serving = false;  // guarded by mu
  bool done = false;     // guarded by mu: the loop has finished its work

  void accept(Listener& l);
  void acceptNext(Listener& l);
  void backOff(Listener& l, const boost::system::error_code& ec);
  void connectionClosed(Connection* c);
  void shutDown();
  void finishIfIdle();
};

void Server::State::acceptNext(Listener& l) {
  if (closing) return;
  if (conns.size() >= limits.max_connections) {
    // Callers past the bound wait in the listen queue until a connection ends.
    l.paused = true;
    return;
  }
  accept(l);
}

void Server::State::accept(Listener& l) {
  l.acceptor.async_accept([this, &l](const boost::system::error_code& ec, tcp::socket sock) {
    if (closing || ec == asio::error::operation_aborted) return;
    if (ec) return backOff(l, ec);
    l.backoff = {};
    auto conn = std::make_shared<Connection>(loop, std::move(sock), [this](Connection* c) { connectionClosed(c); });
    conns.emplace(conn.get(), conn);
    conn->Start();
    acceptNext(l);
  });
}

void Server::State::backOff(Listener& l, const boost::system::error_code& ec) {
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
  l.retry.async_wait([this, &l](const boost::system::error_code& wait) {
    if (!wait) acceptNext(l);
  });
}

void Server::State::connectionClosed(Connection* c) {
  conns.erase(c);
  for (auto& l : listeners) {
    if (l->paused) {
      l->paused = false;
      acceptNext(*l);
    }
  }
  finishIfIdle();
}

// On the loop: nothing more is accepted, and every connection ends.
void Server::State::shutDown() {
  closing = true;
  for (auto& l : listeners) {
    boost::system::error_code ec;
    l->acceptor.close(ec);
    l->retry.cancel();
  }
  std::vector<std::shared_ptr<Connection>> open;
  for (auto& [raw, c] : conns) open.push_back(c);
  for (auto& c : open) c->Close();
  finishIfIdle();
}

// Once closing, the loop ends when no connection is left: a connection stays until its running
// method bodies have come back, so that it tells their after_send.
void Server::State::finishIfIdle() {
  if (!closing || !conns.empty()) return;
  loop.io.stop();
}

Server::Server() : Server(Limits{}) {}

Server::Server(Limits limits) : Server(limits, Admission{}) {}

Server::Server(Limits limits, Admission admission) : state_(std::make_shared<State>(limits, std::move(admission))) {}

Server::~Server() { Stop(); }

Status Server::Register(std::string service, std::vector<Method> methods) {
  return state_->services.Add(std::move(service), std::move(methods));
}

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
      auto l = std::make_unique<Listener>(st.loop.io);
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
      sockdiag::PeerQuery probe;  // not the loop's: no query may run on two threads at once
      st.diagnostics = probe.Probe(st.listeners.front()->acceptor.native_handle());
      st.loop.diagnostics = st.diagnostics.has_value();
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
  auto& st = *state_;
  {
    std::lock_guard lock(st.mu);
    if (st.stopped || st.serving) return;
    st.serving = true;
  }
  auto work = asio::make_work_guard(st.loop.io);
  for (auto& l : st.listeners) st.acceptNext(*l);
  st.loop.io.run();
  {
    std::lock_guard lock(st.mu);
    st.done = true;
  }
  st.ended.notify_all();
}

void Server::Stop() {
  auto& st = *state_;
  {
    std::unique_lock lock(st.mu);
    if (st.stopped) return;
    st.stopped = true;
    if (st.serving) {
      asio::post(st.loop.io, [&st] { st.shutDown(); });
      st.ended.wait(lock, [&] { return st.done; });
    }
  }
  // Listeners bound but never served.
  for (auto& l : st.listeners) {
    boost::system::error_code ec;
    l->acceptor.close(ec);
  }
  // The after_send calls the last connections handed to workers.
  st.workers.Drain();
}

std::string Server::DebugPage() const { return state_->loop.DebugPage(); }

const Status& Server::Diagnostics() const { return state_->diagnostics; }

}  // namespace platform::netrpc
