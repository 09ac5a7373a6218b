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
  // The next request whose bytes have all arrived, or nothing until more do. An error when the
  // stream cannot go on (a fault in the bytes, a bound passed).
  [[nodiscard]] Result<std::optional<Request>> Next();
  // The caller closed its side: what was cut short, or empty for a clean end between requests.
  [[nodiscard]] std::string AtEnd() const;
  [[nodiscard]] bool Idle() const { return used_ == in_.size() && !head_; }
  // Bytes held for requests not yet taken out.
  [[nodiscard]] size_t HeldBytes() const { return in_.size() - used_; }

 private:
  class Feed : public gob::Source {
   public:
    explicit Feed(RequestReader& r) : r_(r) {}
    Result<size_t> Read(std::span<char> buf) override;

   private:
    RequestReader& r_;
  };

  struct Frame {
    size_t end = 0;      // past the last message held whole, up to and with the value's
    bool whole = false;  // up to the value: false, only definitions are here so far
    bool bad = false;    // runs into a message the decoder will refuse
  };
  [[nodiscard]] Frame frame() const;
  void compact();

  const Services& services_;
  std::string in_;  // bytes not yet decoded start at used_
  size_t used_ = 0;
  size_t limit_ = 0;   // what the decoder may read: the end of the frame being decoded
  bool dry_ = false;   // the decoder asked for bytes past limit_
  size_t extra_ = 0;   // messages after the first value that the value turned out to need
  std::optional<gob::Value> head_;  // a request header whose argument is still to come
  Feed feed_{*this};
  gob::Decoder dec_;
};

}  // namespace platform::netrpc
