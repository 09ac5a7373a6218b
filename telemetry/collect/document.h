#pragma once
// The document a collection builds (internal to telemetry/collect): the frame around each element
// and the head, which goes in front of the elements once the time is known.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.h"
#include "platform/netrpc/body.h"
#include "telemetry/collect/collect.h"

namespace telemetry::agent {

// The element frame around each embedded document, at the depths of the document's layout.
inline constexpr std::string_view kFirstElement = "[\n        {\n            \"ServiceTelemetryInfo\": ";
inline constexpr std::string_view kNextElement = ",\n        {\n            \"ServiceTelemetryInfo\": ";
inline constexpr std::string_view kElementEnd = "\n        }";
// Nesting level of an embedded document's first line.
inline constexpr int kEmbedDepth = 3;
// Room kept in front of the first element for the head, before its likely size is known.
inline constexpr size_t kHeadRoom = 512;

// The document's head goes in front of the laid-out elements once the time is known; room of its
// likely size is kept, so that in most calls nothing moves. The time text varies in length (the
// fraction drops trailing zeros), so the guess assumes a full fraction; a miss costs one move.
[[nodiscard]] size_t HeadRoomGuess(const CollectOptions& opts);

// The document's head (everything before its first element) and its end.
[[nodiscard]] std::string DocumentHead(const TelemetryData& data);
[[nodiscard]] std::string_view DocumentEnd(const TelemetryData& data);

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
