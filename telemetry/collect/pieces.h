#pragma once
// The body of a reply too large to hold whole (internal to telemetry/collect): the document made
// as the reply is sent, from a collection's accepted files.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "platform/netrpc/body.h"
#include "telemetry/collect/document.h"

namespace telemetry::agent {

class Collection;

// A document too large to hold whole, made as the reply is sent: each accepted file laid out in
// pieces, between the head and the end, from the bytes the measuring pass kept or read again. A
// file that is no longer what the measuring pass read fails it, naming the file: the reply is
// then cut short, never wrong.
class DocumentPieces final : public platform::netrpc::Body {
 public:
  DocumentPieces(std::shared_ptr<const Collection> collection, const TelemetryData& data);
  [[nodiscard]] uint64_t size() const { return size_; }
  [[nodiscard]] platform::Status Next(std::string& out, size_t max) override;

 private:
  std::shared_ptr<const Collection> collection_;
  std::vector<size_t> files_;  // accepted entries, in the document's order
  size_t next_ = 0;            // in files_
  uint64_t size_ = 0;
  std::string fixed_;          // frame text being given
  size_t fixed_at_ = 0;
  bool ended_ = false;         // the document's end is in fixed_ or given
  std::string end_;
  std::string content_;        // the file being laid out
  std::optional<platform::json::RawPieces> pieces_;
  size_t current_ = 0;          // its entry
  uint64_t made_ = 0;           // bytes of its layout given
};

}  // namespace telemetry::agent
