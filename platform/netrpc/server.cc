#include "platform/netrpc/server.h"

#include <sched.h>

#include <fmt/format.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/log/log.h"
#include "platform/netrpc/admission.h"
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
};

// The host has no such address family or address: the address is left out, not a failure.
bool hostLacks(const boost::system::error_code& ec) {
  return ec == asio::error::address_family_not_supported || ec.value() == EADDRNOTAVAIL;
}

// The cores this process may run on: a server pinned to a few (taskset, a unit's CPUAffinity)
// sizes itself to them, where the machine's count would overstate them.
size_t usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return size_t(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

size_t loopsFor(const Limits& l) {
  if (l.loops > 0) return l.loops;
  return std::clamp<size_t>(usableCores(), 1, 4);
}

size_t methodThreadsFor(const Limits& l) {
  if (l.method_threads > 0) return l.method_threads;
  // At least four: calls may block on files, and one user holds at most three of them.
  return std::clamp<size_t>(usableCores(), 4, 8);
}

}  // namespace

void Loop::Resume() {
  std::vector<std::shared_ptr<Connection>> open;
  for (auto& [raw, c] : conns) open.push_back(c);
  for (auto& c : open) c->ReadAgain();
}

void Loop::Gone(Connection* c) {
  conns.erase(c);
  CheckIdle();
}

void Loop::CheckIdle() {
  if (closing && conns.empty() && admitting == 0 && idle) idle();
}

struct Server::State {
  State(Limits l, Admission a)
      : limits(l), admission(std::move(a)), shared(limits, admission, services, methodThreadsFor(l)), table(l.max_connections) {
    shared.table = &table;
    for (size_t i = loopsFor(l); i > 0; --i) {
      loops.push_back(std::make_unique<Loop>(shared));
      shared.loops.push_back(loops.back().get());
      loops.back()->idle = [&io = loops.back()->io] { io.stop(); };
    }
    quiet.emplace(loops[0]->io);
  }

  const Limits limits;
  const Admission admission;
  Services services;
  Shared shared;
  Table table;
  std::vector<std::unique_ptr<Loop>> loops;

  // On the first loop's thread, once serving.
  std::vector<std::unique_ptr<Listener>> listeners;
  size_t next_loop = 0;  // the loop that gets the next connection
  std::optional<asio::steady_timer> quiet;
  std::optional<asio::posix::stream_descriptor> changes;

  // Set up before serving.
  std::vector<std::string> listening;
  uint16_t port = 0;
  Status diagnostics = fail("not listening");
  std::chrono::milliseconds quiet_after{0};
  std::function<void()> on_quiet;
  std::atomic<bool> quiet_pending{false};
  uint64_t quiet_seen = 0;

  std::mutex mu;
  std::condition_variable ended;
  bool stopped = false;  // guarded by mu
  bool serving = false;  // guarded by mu
  bool done = false;     // guarded by mu: the loops have finished their work

  void accept(Listener& l);
  void backOff(Listener& l, const boost::system::error_code& ec);
  void shutDown(Loop& loop);
  void callEnded();
  void armQuiet();
  void watchChanges();
};

// Each connection goes to the next loop in turn, which owns it from here to its close.
void Server::State::accept(Listener& l) {
  Loop& to = *loops[next_loop];
  next_loop = (next_loop + 1) % loops.size();
  l.acceptor.async_accept(to.io, [this, &l, &to](const boost::system::error_code& ec, tcp::socket sock) {
    if (loops[0]->closing || ec == asio::error::operation_aborted) return;
    if (ec) return backOff(l, ec);
    l.backoff = {};
    to.Post([&to, sock = std::move(sock)]() mutable { Admit(to, std::move(sock)); });
    accept(l);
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
    if (!wait && !loops[0]->closing) accept(l);
  });
}

// On the loop: nothing more is taken in, and every connection ends.
void Server::State::shutDown(Loop& loop) {
  loop.closing = true;
  if (&loop == loops[0].get()) {
    for (auto& l : listeners) {
      boost::system::error_code ec;
      l->acceptor.close(ec);
      l->retry.cancel();
    }
    quiet->cancel();
    if (changes) {
      boost::system::error_code ec;
      changes->cancel(ec);
      (void)changes->release();  // the admission's descriptor, not the server's
    }
  }
  std::vector<std::shared_ptr<Connection>> open;
  for (auto& [raw, c] : loop.conns) open.push_back(c);
  for (auto& c : open) c->Close();
  loop.CheckIdle();
}

// The last running call ended: once none has begun for quiet_after, the server is quiet. No timer
// runs while nothing happens.
void Server::State::callEnded() {
  if (!on_quiet || quiet_pending.exchange(true)) return;
  loops[0]->Post([this] {
    quiet_seen = shared.calls_begun.load();
    armQuiet();
  });
}

void Server::State::armQuiet() {
  quiet->expires_after(quiet_after);
  quiet->async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    const uint64_t begun = shared.calls_begun.load();
    if (shared.calls_running.load() == 0 && begun == quiet_seen) {
      quiet_pending = false;
      shared.methods.Post(on_quiet);
      return;
    }
    if (shared.calls_running.load() > 0) {
      quiet_pending = false;
      if (shared.calls_running.load() > 0) return;  // the end of the last one arms it again
      quiet_pending = true;
    }
    quiet_seen = begun;
    armQuiet();
  });
}

// Who may call changed: every loop asks about its connections again.
void Server::State::watchChanges() {
  changes->async_wait(asio::posix::stream_descriptor::wait_read, [this](const boost::system::error_code& ec) {
    if (ec || loops[0]->closing) return;
    Offload(shared.methods, loops[0]->io, [this] { return admission.changed ? admission.changed() : false; },
            [this](bool changed) {
              if (loops[0]->closing) return;
              if (changed) {
                for (auto& l : loops) l->Post([l = l.get()] { AskAgain(*l); });
              }
              watchChanges();
            });
  });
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
      auto l = std::make_unique<Listener>(st.loops[0]->io);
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
      st.shared.diagnostics = st.diagnostics.has_value();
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

void Server::OnQuiet(std::chrono::milliseconds after, std::function<void()> quiet) {
  state_->quiet_after = after;
  state_->on_quiet = std::move(quiet);
  state_->shared.call_ended = [st = state_.get()] { st->callEnded(); };
}

// The first loop runs on the calling thread, the others on threads of their own, joined here.
void Server::Serve() {
  auto& st = *state_;
  {
    std::lock_guard lock(st.mu);
    if (st.stopped || st.serving) return;
    st.serving = true;
  }
  std::vector<std::thread> threads;
  for (size_t i = 1; i < st.loops.size(); ++i) {
    threads.emplace_back([&loop = *st.loops[i]] {
      auto work = asio::make_work_guard(loop.io);
      loop.io.run();
    });
  }
  auto work = asio::make_work_guard(st.loops[0]->io);
  for (auto& l : st.listeners) st.accept(*l);
  if (st.admission.changes >= 0) {
    st.changes.emplace(st.loops[0]->io, st.admission.changes);
    st.watchChanges();
  }
  st.loops[0]->io.run();
  for (auto& t : threads) t.join();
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
      for (auto& l : st.loops) l->Post([&st, &loop = *l] { st.shutDown(loop); });
      st.ended.wait(lock, [&] { return st.done; });
    }
  }
  // Listeners bound but never served.
  for (auto& l : st.listeners) {
    boost::system::error_code ec;
    l->acceptor.close(ec);
  }
  // Method bodies still running, and the after_send calls the last connections handed over.
  st.shared.long_running.Join();
  st.shared.methods.Join();
}

std::string Server::DebugPage() const { return state_->shared.DebugPage(); }

const Status& Server::Diagnostics() const { return state_->diagnostics; }

}  // namespace platform::netrpc
