#pragma once
// A reply's large field made in pieces while the reply is written (the server's side of it, apart
// so that records can name it without the server).

#include <cstddef>
#include <string>

#include "platform/error/error.h"

namespace platform::netrpc {

// The bytes of a reply field too large to hold whole, made a piece at a time while the reply is
// written: the reply's value holds a gob::Gap of their exact count in that field's place. Next runs
// on a worker thread, so it may block (read files); calls never overlap, and the next is asked
// for only when the caller has taken most of the pieces before it, so a caller that reads slowly
// holds no thread. Pieces must add up to the Gap exactly.
class Body {
 public:
  virtual ~Body() = default;
  // Appends the next piece, of about max bytes, to out. An error ends the connection before the
  // reply's last byte, with a log line that gives the error's text: the caller sees a broken
  // reply, never a wrong one.
  [[nodiscard]] virtual Status Next(std::string& out, size_t max) = 0;
};

}  // namespace platform::netrpc
