#pragma once
// What one connection writes, in order, as its socket takes it: plain bytes, a body made in pieces
// on the pool, or a body laid out in a spool and sent from its memory and its file (the kernel
// copies the file to the socket). A reply's end is a mark in the queue: once every byte before it
// is written, the owner learns of it. Owned by its connection, on the connection's loop.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gob/gob.h"
#include "platform/netrpc/body.h"
#include "platform/netrpc/loop.h"

namespace platform::netrpc {

class OutputQueue {
 public:
  // What the queue tells its connection.
  class Owner {
   public:
    virtual ~Owner() = default;
    // Every byte before a reply's mark is written: written bytes in all.
    virtual void ReplyWritten(std::function<void(bool)> after_send, uint64_t written) = 0;
    // The reply cannot go on; the connection is to end. The text is for the log.
    virtual void OutputFailed(const std::string& why) = 0;
    // Bytes went out or a Next came back: room for more, or the connection may be done.
    virtual void OutputMoved() = 0;
  };

  OutputQueue(Loop& loop, tcp::socket& sock, Owner& owner, std::chrono::milliseconds stall);
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;
  // keep: what keeps the owner alive while the socket or the pool is waited for.
  void Bind(std::weak_ptr<Owner> keep) { keep_ = std::move(keep); }

  // owner keeps what the bytes refer to.
  void Push(gob::Chunks bytes, std::shared_ptr<const void> owner = nullptr);
  // size bytes of the body: from its spool when it has one, else made in pieces.
  [[nodiscard]] Status PushBody(std::shared_ptr<Body> body, uint64_t size);
  void Mark(std::function<void(bool)> after_send);
  // Writes what the socket takes now; the rest waits for room.
  void Flush();
  // Drops everything: each reply's mark is told it was not delivered (once no Next runs).
  void Clear();

  [[nodiscard]] bool Empty() const { return items_.empty(); }
  // A Next runs on the pool: the connection must wait for it before it ends.
  [[nodiscard]] bool Making() const { return making_; }
  // Bytes waiting in memory, for the connection's back-pressure.
  [[nodiscard]] size_t MemoryBytes() const { return memory_bytes_; }
  [[nodiscard]] uint64_t Written() const { return written_; }

 private:
  struct Item {
    enum Kind { Bytes, Made, File, Mark } kind;
    // Bytes: the pieces, and how far into them writing is.
    gob::Chunks bytes = {};
    std::shared_ptr<const void> owner = {};
    std::vector<std::string_view> pieces = {};
    size_t piece = 0;
    size_t offset = 0;
    // Made: pieces made and not yet written, and bytes still to make. File: where and how much.
    std::shared_ptr<Body> body = {};
    uint64_t left = 0;
    std::deque<std::string> ready = {};
    int fd = -1;
    uint64_t at = 0;
    std::function<void(bool)> after_send = {};  // Mark
  };

  [[nodiscard]] bool settleFront();
  [[nodiscard]] size_t gather(struct iovec* iov, size_t max) const;
  void consume(size_t n);
  void sendFile(Item& item);
  void pull();
  void made(Status st, std::string piece);
  void waitWritable();
  void armStall();
  void failed(const std::string& why);
  void clearNow();
  void release(std::shared_ptr<Body> body);

  Loop& loop_;
  tcp::socket& sock_;
  Owner& owner_;
  const std::chrono::milliseconds stall_time_;
  std::weak_ptr<Owner> keep_;
  std::deque<Item> items_;
  size_t memory_bytes_ = 0;
  uint64_t written_ = 0;
  bool making_ = false;
  bool waiting_ = false;
  bool cleared_ = false;
  bool clear_after_next_ = false;
  std::chrono::steady_clock::time_point progress_;
  asio::steady_timer stall_;
  bool stall_armed_ = false;
};

}  // namespace platform::netrpc
