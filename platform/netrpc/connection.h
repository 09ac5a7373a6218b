#pragma once
// One admitted connection, on the loop that owns it: its HTTP heads, then (after CONNECT) its
// requests, run on the pool, and their replies, handed to its output queue and then to its
// delivery tracker. Every member is touched on the owning loop alone.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/gob/gob.h"
#include "platform/netrpc/admission.h"
#include "platform/netrpc/delivery_tracker.h"
#include "platform/netrpc/loop.h"
#include "platform/netrpc/output_queue.h"
#include "platform/netrpc/request_reader.h"

namespace platform::netrpc {

class Connection : public std::enable_shared_from_this<Connection>, public OutputQueue::Owner {
 public:
  Connection(Loop& loop, tcp::socket sock, std::optional<sockdiag::Tuple> peer, std::shared_ptr<Seat> seat);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Start();
  // Ends the connection at once (the server stops, or its place went to another caller): its
  // replies not yet read are told they were not delivered.
  void Close();
  // Reads again if it may (the server's budget of unfinished requests has room again).
  void ReadAgain();
  [[nodiscard]] Loop& loop() const { return loop_; }
  [[nodiscard]] std::optional<uint32_t> uid() const { return seat_->uid; }

  void ReplyWritten(std::function<void(bool)> after_send, uint64_t written) override;
  void OutputFailed(const std::string& why) override;
  void OutputMoved() override;

 private:
  void armHeadDeadline();
  void waitReadable();
  void pauseReading();
  void onReadable();
  void onHeads();
  void startCalls();
  void startCall();
  [[nodiscard]] CallSlots& slotsFor(const MethodEntry& method) const;
  void finish(MethodEntry* method, const std::string& service_method, uint64_t seq, Result<Reply> reply);
  [[nodiscard]] Result<gob::Chunks> encode(const std::string& service_method, uint64_t seq, const std::string& error,
                                           const gob::Type* reply_type, const gob::Value& reply);
  void send(gob::Chunks bytes, gob::Value keep = {}, std::shared_ptr<Body> body = nullptr,
            std::function<void(bool)> after_send = nullptr);
  void noteHeld();
  void noteBusy();
  void stopReading(const std::string& why);
  void closeIfDone();
  void maybeEnded();
  [[nodiscard]] bool mayRead() const;

  Loop& loop_;
  tcp::socket sock_;
  const std::shared_ptr<Seat> seat_;
  const uint64_t id_;
  std::string peer_;

  enum class Phase { Head, Rpc } phase_ = Phase::Head;
  bool waiting_read_ = false;
  bool reading_done_ = false;  // the caller closed its side, or its bytes cannot be read on
  bool cut_short_ = false;     // it closed in the middle of a request, which was logged
  bool closed_ = false;
  bool ended_ = false;
  std::string head_in_;  // bytes of HTTP heads not yet answered
  asio::steady_timer head_deadline_;
  asio::steady_timer dribble_;  // a caller sending in dribs is read again after it
  bool pausing_ = false;
  RequestReader reader_;
  size_t held_bytes_ = 0;        // of unfinished requests, as the server's budget counts them
  std::optional<Request> held_;  // read, and waiting for a call slot
  bool in_line_ = false;         // held_ waits in the call slots' line
  size_t calls_ = 0;             // method bodies running on the pool

  gob::Encoder enc_;
  OutputQueue queue_;
  DeliveryTracker tracker_;
};

}  // namespace platform::netrpc
