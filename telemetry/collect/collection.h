#pragma once
// One collection (internal to telemetry/collect): the spool files it listed and claimed, read and
// laid out, and what it owes once its reply went out: removing what it took, putting back the rest.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/files/files.h"
#include "telemetry/collect/claims.h"
#include "telemetry/collect/document.h"

namespace telemetry::agent {

class Collection {
 public:
  Collection(ClaimPlace& place, platform::files::Dir spool) : place_(place), spool_(std::move(spool)) {}
  ~Collection() { finish(false); }
  Collection(const Collection&) = delete;
  Collection& operator=(const Collection&) = delete;

  // Lists the spool folder once, after the claim folders this collection took over; false with
  // the call's error when a listing fails.
  platform::Status readDir(size_t max_document);
  [[nodiscard]] bool noneListed() const { return entries_.empty(); }
  // Reads, validates and lays out the listed files. The layout is kept in data while the document
  // stays within keep_whole bytes; past it, only its length is (data.streamed), and the accepted
  // files are laid out again as the reply is sent: from their bytes kept here, within keep_read
  // with the listing's own memory, or read again.
  void consolidateJson(TelemetryData& data, size_t max_document, size_t keep_whole = SIZE_MAX,
                       size_t keep_read = 0);
  // The entries whose files went into the document, in its order, and their layout's length.
  [[nodiscard]] std::vector<size_t> accepted() const;
  [[nodiscard]] uint64_t laidLength(size_t entry) const;
  // An accepted file's content again: kept from the measuring pass, or read into buffer; or an
  // error naming it when it is no longer what was read.
  [[nodiscard]] platform::Result<std::string_view> contentAgain(size_t entry, std::string& buffer) const;
  // The error of an accepted file that is no longer what was read: how, and that it stays.
  [[nodiscard]] platform::Error changed(size_t entry, std::string_view how) const;
  // Removes what was taken when delivered, and puts the rest back. Once.
  void finish(bool delivered);

 private:
  // What becomes of a listed entry in one call.
  enum class Fate {
    Listed,  // not taken: a claimed one goes back to the spool folder at the end of the call
    Taken,   // read (accepted or invalid): removed once the caller has the reply
  };

  // An accepted file as it was read.
  struct Sent {
    platform::files::FileVersion version;
    size_t size = 0;   // bytes read
    uint64_t laid = 0;  // its layout in the document, without the element's frame
    size_t kept_at = kNotKept;  // its bytes in kept_, when they were kept
  };
  static constexpr size_t kNotKept = SIZE_MAX;

  struct SpoolEntry {
    platform::files::DirEntry listed;
    int folder = -1;     // the collection's claim folder holding it; -1 while in the spool folder
    bool held = false;   // without claims: held in the claim place's memory
    platform::files::FileVersion taken{};  // the version read, for removal without claims
    Fate fate = Fate::Listed;
    std::optional<Sent> sent = {};
  };

  // What claiming an entry gave.
  enum class Claim {
    Skip,        // gone, another collection's, undeliverable or failed (logged): not this call's
    NotRegular,  // a link, FIFO or other kind: invalid, removed once delivered like the others
    Open,        // a regular file, open for reading
  };

  std::string spoolPath(const SpoolEntry& e) const { return spool_.path() + e.listed.name; }
  const platform::files::Dir& folderOf(const SpoolEntry& e) const { return folders_[size_t(e.folder)].dir; }
  // Takes the entry for this collection; the open file is what it reads. False: skip it.
  Claim claim(SpoolEntry& e, std::optional<platform::files::File>& file, const std::string& path);
  Claim openClaimed(SpoolEntry& e, std::optional<platform::files::File>& file, const std::string& path);
  std::string spoolText(const SpoolEntry& e, std::string text) const;
  void removeJson();
  void undeliverable(const SpoolEntry& e, const platform::files::FileVersion& v, const std::string& why);

  ClaimPlace& place_;
  platform::files::Dir spool_;
  bool claims_ = false;
  int own_ = -1;  // index of this collection's new claim folder, made at its first claim
  std::vector<ClaimFolder> folders_;
  std::vector<SpoolEntry> entries_;
  std::string kept_;  // accepted files' bytes, for a document sent as it is laid out
  uint64_t largest_ = 0;
  size_t bound_ = kMaxDocument;
  bool finished_ = false;
};

}  // namespace telemetry::agent
