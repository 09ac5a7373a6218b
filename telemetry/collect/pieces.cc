#include "telemetry/collect/pieces.h"

#include <algorithm>

#include "telemetry/collect/collection.h"

namespace telemetry::agent {

namespace {
// A file's content kept past its layout only while this small: a large one is let go at once.
constexpr size_t kKeepContent = 4 << 20;
}  // namespace

DocumentPieces::DocumentPieces(std::shared_ptr<const Collection> collection, const TelemetryData& data)
    : collection_(std::move(collection)), files_(collection_->accepted()), fixed_(DocumentHead(data)),
      end_(DocumentEnd(data)) {
  size_ = fixed_.size() + data.elements + end_.size();
}

platform::Status DocumentPieces::Next(std::string& out, size_t max) {
  const size_t stop = out.size() + max;
  while (out.size() < stop) {
    if (fixed_at_ < fixed_.size()) {
      const size_t n = std::min(stop - out.size(), fixed_.size() - fixed_at_);
      out.append(fixed_, fixed_at_, n);
      fixed_at_ += n;
      continue;
    }
    const Collection& c = *collection_;
    if (pieces_) {
      const size_t before = out.size();
      const bool more = pieces_->Next(out, stop - out.size());
      made_ += out.size() - before;
      const uint64_t laid = c.laidLength(current_);
      if (made_ > laid || (!more && made_ != laid)) {
        // Same size and time, other bytes: a producer that wrote in place within the clock's tick.
        return platform::fail(c.changed(current_, "lays out to another length"));
      }
      if (more) continue;
      pieces_.reset();
      if (content_.capacity() > kKeepContent) std::string().swap(content_);
      fixed_ = kElementEnd;
      fixed_at_ = 0;
      continue;
    }
    if (next_ < files_.size()) {
      current_ = files_[next_];
      auto content = c.contentAgain(current_, content_);
      if (!content) return platform::fail(content.error());
      fixed_ = next_ == 0 ? kFirstElement : kNextElement;
      fixed_at_ = 0;
      ++next_;
      made_ = 0;
      pieces_.emplace(*content, platform::json::RawLayout{.depth = kEmbedDepth});
      continue;
    }
    if (ended_) break;
    ended_ = true;
    fixed_ = end_;
    fixed_at_ = 0;
  }
  return {};
}

}  // namespace telemetry::agent
