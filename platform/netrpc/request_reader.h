#pragma once
// Requests decoded from the bytes of one RPC connection, as they arrive. No socket here: the
// event loop hands in what it read and takes out whole requests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/gob/gob.h"
#include "platform/netrpc/services.h"

namespace platform::netrpc {

struct Request {
  MethodEntry* method = nullptr;  // null: answered with error alone
  std::string service_method;
  uint64_t seq = 0;
  gob::Value arg;
  std::string error;
};

class RequestReader {
 public:
  explicit RequestReader(const Services& services);
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  void Append(std::string_view bytes);
  // The next request whose bytes have all arrived, or nothing until more do. Each request is
  // decoded once, when its messages are whole. An error when the stream cannot go on (a fault in
  // the bytes, a bound passed); a message past kMaxRequestMessage after a request's header is
  // first answered as that request's error, and the stream ends after it.
  [[nodiscard]] Result<std::optional<Request>> Next();
  // The caller closed its side: what was cut short, or empty for a clean end between requests.
  [[nodiscard]] std::string AtEnd() const;
  [[nodiscard]] bool Idle() const { return used_ == in_.size() && !head_; }
  // Bytes held for requests not yet whole: what a caller makes this end keep.
  [[nodiscard]] size_t HeldBytes() const { return in_.size() - used_; }

 private:
  class Feed : public gob::Source {
   public:
    explicit Feed(RequestReader& r) : r_(r) {}
    Result<size_t> Read(std::span<char> buf) override;

   private:
    RequestReader& r_;
  };

  // Frames the messages that have arrived whole since the last call, from where it stopped, so
  // a request trickling in a byte at a time costs a byte's work per byte.
  void scan();
  [[nodiscard]] bool frameWhole() const { return value_seen_ && after_value_ >= extra_; }
  void restartFrame();
  void compact();

  const Services& services_;
  std::string in_;  // bytes not yet decoded start at used_
  size_t used_ = 0;
  size_t limit_ = 0;   // what the decoder may read: the end of the frame being decoded
  bool dry_ = false;   // the decoder asked for bytes past limit_
  // The frame being gathered, from used_: whole messages up to scanned_, whether a value (not a
  // type definition) is among them, and the messages after it.
  size_t scanned_ = 0;
  bool value_seen_ = false;
  size_t after_value_ = 0;
  size_t extra_ = 0;     // messages after the first value that the value turned out to need
  std::string fault_;    // a message the reader refuses: said once the request before it is out
  std::optional<gob::Value> head_;  // a request header whose argument is still to come
  Feed feed_{*this};
  gob::Decoder dec_;
};

}  // namespace platform::netrpc
