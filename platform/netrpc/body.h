#pragma once
// A reply's large field that is not held in the reply value (the server's side of it, apart so
// that records can name it without the server): made in pieces while the reply is written, or
// already laid out in a spool.

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "platform/error/error.h"
#include "platform/files/spool.h"

namespace platform::netrpc {

// The bytes of a reply field too large to hold whole: the reply's value holds a gob::Gap of their
// exact count in that field's place.
class Body {
 public:
  virtual ~Body() = default;
  // Bytes already laid out whole: the connection sends them from there itself (memory, then the
  // file), and Next is not asked for. Null for a body made in pieces.
  [[nodiscard]] virtual const files::Spool* spooled() const { return nullptr; }
  // Appends the next piece, of about max bytes, to out. Runs on a worker thread, so it may block
  // (read files); calls never overlap, and the next is asked for only when the caller has taken
  // most of the pieces before it, so a caller that reads slowly holds no thread. Pieces must add
  // up to the Gap exactly. An error ends the connection before the reply's last byte, with a log
  // line that gives the error's text: the caller sees a broken reply, never a wrong one.
  [[nodiscard]] virtual Status Next(std::string& out, size_t max) = 0;
};

// A finished spool as a body. Next reads it back in order, for a sender that cannot send from the
// spool itself.
class SpooledBody final : public Body {
 public:
  explicit SpooledBody(files::Spool spool) : spool_(std::move(spool)) {}
  [[nodiscard]] const files::Spool* spooled() const override { return &spool_; }
  [[nodiscard]] uint64_t size() const { return spool_.size(); }
  [[nodiscard]] Status Next(std::string& out, size_t max) override {
    const size_t before = out.size();
    if (auto st = spool_.ReadAt(read_, max, out); !st) return st;
    read_ += out.size() - before;
    return {};
  }

 private:
  files::Spool spool_;
  uint64_t read_ = 0;
};

}  // namespace platform::netrpc
