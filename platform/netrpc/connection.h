#pragma once
// One accepted connection, on the event loop: its HTTP heads, then (after CONNECT) its requests,
// handed to workers, and its replies, written from its own queue as the socket drains. Every
// member is touched on the loop thread alone.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gob/gob.h"
#include "platform/netrpc/loop.h"
#include "platform/netrpc/request_reader.h"

namespace platform::netrpc {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // ended runs once, when the connection has let go of its socket and no call of it still runs.
  Connection(Loop& loop, tcp::socket sock, std::function<void(Connection*)> ended);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Start();
  // Ends the connection at once (the server stops); running calls are told their replies were
  // not delivered.
  void Close();

 private:
  // One queued piece of output: a reply (or an HTTP answer) and, for a reply whose method must
  // learn its fate, what to tell it.
  struct Out {
    gob::Chunks bytes;
    gob::Value keep;  // the reply whose large fields bytes refers to
    std::vector<std::string_view> pieces;
    uint64_t end = 0;  // the connection's byte count just past it
    std::function<void(bool)> after_send;
  };
  // A reply ready to go out. A streamed one (with a body) is its head, the body's pieces as the
  // caller takes them, then its tail.
  struct Pending {
    gob::Chunks bytes = {};  // the whole reply, or a streamed one's head
    gob::Value keep = {};
    std::function<void(bool)> after_send = {};
    std::shared_ptr<Body> body = {};
    uint64_t body_size = 0;
    gob::Chunks tail = {};
  };
  // The streamed reply being written: replies finished meanwhile wait behind it.
  struct Streaming {
    std::shared_ptr<Body> body = {};
    uint64_t left = 0;  // body bytes still to make
    gob::Chunks tail = {};
    gob::Value keep = {};  // the reply its head and tail refer to
    std::function<void(bool)> after_send = {};
    bool making = false;  // a worker runs body->Next
  };
  // A reply written whole, waiting for the caller's process to read it.
  struct Unread {
    uint64_t end;
    std::chrono::steady_clock::time_point give_up;
    std::function<void(bool)> after_send;
  };

  [[nodiscard]] std::optional<uint32_t> peerUid();
  void admitted(bool admit);
  void armHeadDeadline();
  void waitReadable();
  void onReadable();
  void onHeads();
  void startCalls();
  void startCall();
  void finish(const Request& req, Result<Reply> reply);
  [[nodiscard]] Result<gob::Chunks> encode(const std::string& service_method, uint64_t seq, const std::string& error,
                                           const gob::Type* reply_type, const gob::Value& reply);
  void queue(gob::Chunks bytes, gob::Value keep, std::function<void(bool)> after_send);
  void queue(Pending p);
  void push(gob::Chunks bytes, gob::Value keep, std::function<void(bool)> after_send);
  void startStream(Pending p);
  void pull();
  void made(Status st, std::string piece);
  void endStream();
  void dropStream();
  void flush();
  void armStall();
  void checkDelivery();
  void armDeliveryCheck(std::chrono::milliseconds after);
  void stopReading(const std::string& why);
  void closeIfDone();
  void ended();
  void tell(std::function<void(bool)>& after_send, bool delivered);
  [[nodiscard]] bool mayRead() const;
  [[nodiscard]] size_t replyBytes() const { return queued_bytes_ + behind_bytes_; }

  Loop& loop_;
  tcp::socket sock_;
  std::function<void(Connection*)> ended_;
  const uint64_t id_;
  std::string peer_;
  std::optional<sockdiag::Tuple> tuple_;
  std::optional<uint32_t> user_;  // the caller's, when the kernel tells

  // Admit: the admission's answer is awaited, nothing is read. Refused: the refusal is sent and
  // whatever the caller sends is read and dropped until it closes, so that the close resets nothing
  // the caller has not read yet.
  enum class Phase { Admit, Head, Rpc, Refused } phase_ = Phase::Head;
  bool waiting_read_ = false;
  bool reading_done_ = false;  // the caller closed its side, or its bytes cannot be read on
  bool cut_short_ = false;     // it closed in the middle of a request, which was logged
  bool closed_ = false;
  std::string head_in_;  // bytes of HTTP heads not yet answered
  asio::steady_timer head_deadline_;
  RequestReader reader_;
  std::optional<Request> held_;  // read, and waiting for a call slot
  bool in_line_ = false;         // held_ waits in the call slots' line
  size_t calls_ = 0;             // running on workers, with an admission decision

  gob::Encoder enc_;
  std::deque<Out> out_;
  size_t out_first_done_ = 0;  // bytes of out_.front() already written
  size_t queued_bytes_ = 0;    // in out_, not yet written
  std::optional<Streaming> stream_;
  std::deque<Pending> behind_;  // finished while stream_ is written
  size_t behind_bytes_ = 0;
  uint64_t queued_total_ = 0;  // every byte ever queued
  uint64_t written_ = 0;       // every byte ever written
  bool waiting_write_ = false;
  std::chrono::steady_clock::time_point last_progress_;
  asio::steady_timer stall_;
  bool stall_armed_ = false;

  std::deque<Unread> unread_;
  asio::steady_timer delivery_;
  bool delivery_armed_ = false;
  std::chrono::steady_clock::time_point delivery_at_;
  std::chrono::milliseconds delivery_pause_{1};
};

}  // namespace platform::netrpc
