#include "platform/netrpc/output_queue.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

namespace platform::netrpc {
namespace {

using Clock = std::chrono::steady_clock;

// Pieces one write gathers.
constexpr size_t kWritePieces = 64;
// A body made in pieces is made kPiece at a time, the next asked for while less than kAhead waits
// to be written: the socket never runs dry, and a caller that stops reading holds a few MiB.
constexpr size_t kPiece = 1 << 20;
constexpr size_t kAhead = 2 << 20;
// What one sendfile hands the kernel: the socket takes what it has room for.
constexpr size_t kFileStep = 4 << 20;

constexpr std::string_view kShortBody = "reply: its body does not have the length its head gave";

}  // namespace

OutputQueue::OutputQueue(Loop& loop, tcp::socket& sock, Owner& owner, std::chrono::milliseconds stall)
    : loop_(loop), sock_(sock), owner_(owner), stall_time_(stall), stall_(loop.io) {}

void OutputQueue::Push(gob::Chunks bytes, std::shared_ptr<const void> owner) {
  if (cleared_ || bytes.size() == 0) return;
  memory_bytes_ += bytes.size();
  Item& item = items_.emplace_back(Item{.kind = Item::Bytes});
  item.bytes = std::move(bytes);  // in place before its pieces are taken: they may point into it
  item.owner = std::move(owner);
  item.pieces = item.bytes.pieces();
}

Status OutputQueue::PushBody(std::shared_ptr<Body> body, uint64_t size) {
  if (cleared_) return {};
  if (const files::Spool* spool = body->spooled()) {
    if (spool->size() != size) return fail(std::string(kShortBody));
    auto memory = [&](std::string_view part) {
      if (part.empty()) return;
      gob::Chunks c;
      c.appendRef(part);
      memory_bytes_ += c.size();
      Item& item = items_.emplace_back(Item{.kind = Item::Bytes});
      item.bytes = std::move(c);
      item.body = body;  // what the bytes are in
      item.pieces = item.bytes.pieces();
    };
    memory(spool->head());
    if (spool->fileSize() > 0) {
      items_.push_back(Item{.kind = Item::File, .body = body, .left = spool->fileSize(), .fd = spool->fd()});
    }
    memory(spool->tail());
    return {};
  }
  items_.push_back(Item{.kind = Item::Made, .body = std::move(body), .left = size});
  return {};
}

void OutputQueue::Mark(std::function<void(bool)> after_send) {
  if (!after_send) return;
  if (cleared_) {
    loop_.shared.methods.Post([f = std::move(after_send)] { f(false); });
    return;
  }
  items_.push_back(Item{.kind = Item::Mark, .after_send = std::move(after_send)});
}

// Takes finished items off the front; true when the front has bytes to write now.
bool OutputQueue::settleFront() {
  while (!items_.empty()) {
    Item& f = items_.front();
    switch (f.kind) {
      case Item::Bytes:
        if (f.piece < f.pieces.size()) return true;
        break;
      case Item::Made:
        if (!f.ready.empty()) return true;
        if (f.left > 0) return false;  // its next piece is being made, or is to be asked for
        break;
      case Item::File:
        if (f.left > 0) return true;
        break;
      case Item::Mark: {
        auto after_send = std::move(f.after_send);
        items_.pop_front();
        owner_.ReplyWritten(std::move(after_send), written_);
        continue;
      }
    }
    if (f.body) release(std::move(f.body));
    items_.pop_front();
  }
  return false;
}

// The memory bytes from the front on, up to a file or a body's piece still to make.
size_t OutputQueue::gather(iovec* iov, size_t max) const {
  size_t count = 0;
  for (const Item& it : items_) {
    if (count == max) break;
    if (it.kind == Item::File) break;
    if (it.kind == Item::Bytes) {
      for (size_t i = it.piece; i < it.pieces.size() && count < max; ++i) {
        std::string_view p = it.pieces[i];
        if (i == it.piece) p.remove_prefix(it.offset);
        iov[count++] = {const_cast<char*>(p.data()), p.size()};
      }
    } else if (it.kind == Item::Made) {
      bool first = true;
      for (const std::string& p : it.ready) {
        if (count == max) break;
        const size_t skip = first ? it.offset : 0;
        first = false;
        iov[count++] = {const_cast<char*>(p.data()) + skip, p.size() - skip};
      }
      if (it.left > 0) break;
    }
  }
  return count;
}

// n bytes went out from the front; replies whose marks they passed are told.
void OutputQueue::consume(size_t n) {
  written_ += n;
  memory_bytes_ -= n;
  while (n > 0 && !items_.empty()) {
    Item& f = items_.front();
    if (f.kind == Item::Bytes) {
      while (n > 0 && f.piece < f.pieces.size()) {
        const size_t take = std::min(n, f.pieces[f.piece].size() - f.offset);
        n -= take;
        f.offset += take;
        if (f.offset == f.pieces[f.piece].size()) {
          ++f.piece;
          f.offset = 0;
        }
      }
    } else if (f.kind == Item::Made) {
      while (n > 0 && !f.ready.empty()) {
        const size_t take = std::min(n, f.ready.front().size() - f.offset);
        n -= take;
        f.offset += take;
        if (f.offset == f.ready.front().size()) {
          f.ready.pop_front();
          f.offset = 0;
        }
      }
    }
    // Finished items go, and the marks the bytes passed are told.
    if (!settleFront()) break;
  }
}

void OutputQueue::Flush() {
  while (!cleared_ && !waiting_ && settleFront()) {
    Item& f = items_.front();
    if (f.kind == Item::File) {
      off_t at = static_cast<off_t>(f.at);
      const ssize_t n = ::sendfile(sock_.native_handle(), f.fd, &at, std::min<uint64_t>(f.left, kFileStep));
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return waitWritable();
        return failed("write: " + Error::errnoText(errno));
      }
      if (n == 0) return failed(std::string(kShortBody));  // the file is shorter than its spool said
      f.at += static_cast<uint64_t>(n);
      f.left -= static_cast<uint64_t>(n);
      written_ += static_cast<uint64_t>(n);
      progress_ = Clock::now();
      continue;
    }
    iovec iov[kWritePieces];
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = gather(iov, kWritePieces);
    const ssize_t n = ::sendmsg(sock_.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return waitWritable();
      return failed("write: " + Error::errnoText(errno));
    }
    progress_ = Clock::now();
    consume(static_cast<size_t>(n));
  }
  if (!cleared_) pull();
}

// Pulled, not pushed: the next piece is asked for only when the caller has taken most of the
// last ones, so no thread waits for a slow caller, and the stall rule ends one that stops reading.
void OutputQueue::pull() {
  if (making_ || memory_bytes_ >= kAhead) return;
  auto it = std::find_if(items_.begin(), items_.end(), [](const Item& i) { return i.kind == Item::Made && i.left > 0; });
  if (it == items_.end()) return;
  making_ = true;
  const size_t max = size_t(std::min<uint64_t>(it->left, kPiece));
  Offload(
      loop_.shared.methods, loop_.io,
      [body = it->body, max]() mutable {
        std::string piece;
        Status st = body->Next(piece, max);
        return std::pair(std::move(st), std::move(piece));
      },
      [this, keep = keep_](std::pair<Status, std::string> r) {
        auto self = keep.lock();
        if (!self) return;
        made(std::move(r.first), std::move(r.second));
        owner_.OutputMoved();
      });
}

void OutputQueue::made(Status st, std::string piece) {
  making_ = false;
  if (clear_after_next_) return clearNow();
  if (cleared_) return;
  if (!st) return failed("reply: " + st.error().text());
  auto it = std::find_if(items_.begin(), items_.end(), [](const Item& i) { return i.kind == Item::Made && i.left > 0; });
  if (it == items_.end() || piece.empty() || piece.size() > it->left) return failed(std::string(kShortBody));
  it->left -= piece.size();
  memory_bytes_ += piece.size();
  it->ready.push_back(std::move(piece));
  Flush();
}

void OutputQueue::waitWritable() {
  waiting_ = true;
  armStall();
  sock_.async_wait(tcp::socket::wait_write, [this, keep = keep_](const boost::system::error_code& ec) {
    auto self = keep.lock();
    if (!self) return;
    waiting_ = false;
    if (ec || cleared_) return;
    Flush();
    owner_.OutputMoved();
  });
}

// A caller whose socket takes no byte for the stall time loses its connection: it cannot hold its
// replies, and what they hand over, for ever.
void OutputQueue::armStall() {
  if (stall_armed_) return;
  stall_armed_ = true;
  stall_.expires_at(progress_ + stall_time_);
  stall_.async_wait([this, keep = keep_](const boost::system::error_code& ec) {
    auto self = keep.lock();
    if (!self) return;
    stall_armed_ = false;
    if (ec || cleared_ || !waiting_) return;
    if (Clock::now() - progress_ < stall_time_) return armStall();
    failed(fmt::format("write: no progress within {}s", std::chrono::duration_cast<std::chrono::seconds>(stall_time_).count()));
  });
}

void OutputQueue::failed(const std::string& why) { owner_.OutputFailed(why); }

void OutputQueue::Clear() {
  if (cleared_) return;
  cleared_ = true;
  stall_.cancel();
  if (making_) {
    clear_after_next_ = true;  // told once the running Next is back
    return;
  }
  clearNow();
}

void OutputQueue::clearNow() {
  clear_after_next_ = false;
  for (Item& it : items_) {
    if (it.after_send) loop_.shared.methods.Post([f = std::move(it.after_send)] { f(false); });
    if (it.body) release(std::move(it.body));
  }
  items_.clear();
  memory_bytes_ = 0;
}

// What a body holds (files, buffers) is let go off the loop.
void OutputQueue::release(std::shared_ptr<Body> body) {
  loop_.shared.methods.Post([b = std::move(body)] {});
}

}  // namespace platform::netrpc
