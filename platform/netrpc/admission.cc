#include "platform/netrpc/admission.h"

#include <sys/socket.h>

#include <limits>

#include "platform/netrpc/connection.h"
#include "platform/netrpc/http_front.h"

namespace platform::netrpc {
namespace {

int64_t keyOf(std::optional<uint32_t> uid) { return uid ? int64_t{*uid} : -1; }

// Asked while the caller's socket is certainly there: it made its connection and this end has
// not closed. A socket its process has closed already has no owner the kernel still knows (it
// reports uid 0 for it): unknown, never root. Without diagnostics at start-up, every caller stays
// unknown, as announced then.
std::optional<uint32_t> peerUid(Loop& loop, const std::optional<sockdiag::Tuple>& tuple) {
  if (!tuple || !loop.shared.diagnostics) return std::nullopt;
  auto peer = loop.diag.Find(*tuple);
  if (!peer || peer->inode == 0) return std::nullopt;
  return peer->uid;
}

// The refusal fits any empty send queue; what the caller sent already is read first, so that the
// close resets nothing the caller has not read yet.
void refuse(tcp::socket& sock) {
  const int fd = sock.native_handle();
  auto drain = [fd] {
    char drop[4096];
    while (::recv(fd, drop, sizeof drop, MSG_DONTWAIT) > 0) {
    }
  };
  drain();
  const std::string_view answer = forbidden();
  (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  drain();  // what came meanwhile
  boost::system::error_code ec;
  sock.close(ec);
}

void open(Loop& loop, tcp::socket sock, const std::optional<sockdiag::Tuple>& tuple, std::shared_ptr<Seat> seat) {
  auto conn = std::make_shared<Connection>(loop, std::move(sock), tuple, seat);
  loop.shared.table->Bind(*seat, conn);
  loop.conns.emplace(conn.get(), conn);
  conn->Start();
}

}  // namespace

std::shared_ptr<Seat> Table::Take(std::optional<uint32_t> uid, Loop& loop) {
  auto seat = std::make_shared<Seat>(uid, loop);
  Loop* owner = nullptr;
  std::weak_ptr<Connection> evicted;
  {
    std::lock_guard lock(mu_);
    if (size_ >= max_) {
      if (Seat* victim = victimLocked()) {
        victim->evicted = true;
        owner = &victim->loop;
        evicted = victim->conn;
        removeLocked(*victim);
      }
    }
    by_user_[keyOf(uid)].insert(seat.get());
    ++size_;
  }
  // Closed on the loop that owns it; one still being admitted sees evicted there instead.
  if (owner) {
    owner->Post([evicted = std::move(evicted)] {
      if (auto c = evicted.lock()) c->Close();
    });
  }
  return seat;
}

// The user holding the most, and of its connections the one idle longest; busy ones only when
// it has no idle one.
Seat* Table::victimLocked() const {
  const std::unordered_set<Seat*>* most = nullptr;
  for (const auto& [key, seats] : by_user_) {
    if (!most || seats.size() > most->size()) most = &seats;
  }
  if (!most) return nullptr;
  Seat* best = nullptr;
  auto rank = [](const Seat* s) {
    return std::pair(s->busy.load(std::memory_order_relaxed), s->active_at.load(std::memory_order_relaxed));
  };
  for (Seat* s : *most) {
    if (!best || rank(s) < rank(best)) best = s;
  }
  return best;
}

void Table::Bind(Seat& seat, const std::shared_ptr<Connection>& conn) {
  std::lock_guard lock(mu_);
  seat.conn = conn;
}

void Table::Leave(Seat& seat) {
  std::lock_guard lock(mu_);
  if (!seat.evicted) removeLocked(seat);
}

void Table::removeLocked(Seat& seat) {
  auto it = by_user_.find(keyOf(seat.uid));
  if (it == by_user_.end() || it->second.erase(&seat) == 0) return;
  --size_;
  if (it->second.empty()) by_user_.erase(it);
}

void Admit(Loop& loop, tcp::socket sock) {
  if (loop.closing) return;
  boost::system::error_code ec;
  sock.non_blocking(true, ec);
  std::optional<sockdiag::Tuple> tuple;
  if (auto t = sockdiag::TupleOf(sock.native_handle())) tuple = *t;
  const std::optional<uint32_t> uid = peerUid(loop, tuple);
  auto seat = loop.shared.table->Take(uid, loop);
  const Admission& admission = loop.shared.admission;
  std::optional<bool> answer = admission.quick ? admission.quick(uid) : std::optional<bool>(true);
  if (answer) {
    if (*answer) return open(loop, std::move(sock), tuple, std::move(seat));
    refuse(sock);
    return loop.shared.table->Leave(*seat);
  }
  // The answer needs work that may block: the pool finds it while the caller's bytes wait unread.
  ++loop.admitting;
  auto held = std::make_shared<tcp::socket>(std::move(sock));
  Offload(
      loop.shared.methods, loop.io, [&admission, uid] { return admission.decide ? admission.decide(uid) : false; },
      [&loop, held, tuple, seat = std::move(seat)](bool admit) mutable {
        --loop.admitting;
        if (admit && !loop.closing && !seat->evicted) {
          open(loop, std::move(*held), tuple, std::move(seat));
        } else {
          refuse(*held);
          loop.shared.table->Leave(*seat);
        }
        loop.CheckIdle();
      });
}

void AskAgain(Loop& loop) {
  const Admission& admission = loop.shared.admission;
  if (!admission.quick) return;
  std::vector<std::shared_ptr<Connection>> open;
  for (auto& [raw, c] : loop.conns) open.push_back(c);
  for (auto& c : open) {
    const std::optional<uint32_t> uid = c->uid();
    if (auto answer = admission.quick(uid)) {
      if (!*answer) c->Close();
      continue;
    }
    Offload(
        loop.shared.methods, loop.io, [&admission, uid] { return admission.decide ? admission.decide(uid) : false; },
        [weak = std::weak_ptr<Connection>(c)](bool admit) {
          auto self = weak.lock();
          if (self && !admit) self->Close();
        });
  }
}

}  // namespace platform::netrpc
