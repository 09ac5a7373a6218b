#pragma once
// One collection (internal to telemetry/collect): the spool files it takes, each claimed, read,
// validated and laid out once, in listing order, into the reply's spool; and what it owes once
// the reply went out: removing what it took, or putting it back.

#include <array>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/files/files.h"
#include "platform/files/spool.h"
#include "telemetry/collect/claims.h"
#include "telemetry/collect/document.h"

namespace telemetry::agent {

struct CollectionLimits {
  size_t max_document = kMaxDocument;
  size_t memory = kSpoolMemory;  // of the reply, held in memory; the rest spooled to a file
  // A file that fails validation this soon after it was written may still be being written: it
  // stays, unclaimed, for a later call.
  std::chrono::nanoseconds still_written = std::chrono::seconds(10);
};

class Collection {
 public:
  Collection(ClaimPlace& place, platform::files::Dir spool, const CollectionLimits& limits)
      : place_(place), spool_(std::move(spool)), limits_(limits) {}
  ~Collection() { finish(false); }
  Collection(const Collection&) = delete;
  Collection& operator=(const Collection&) = delete;

  // Takes the files the reply can hold, laying out their elements into the spool: what an
  // earlier collection left claimed first, then the spool folder as it is listed. A listing that
  // fails is the call's error (what was taken goes back then).
  platform::Status consolidateJson(TelemetryData& data, const std::string& server_guid);
  // Whether nothing was taken: none listed, or none ready.
  [[nodiscard]] bool noneTaken() const { return taken_ == 0; }
  // The finished document, head and end around the elements.
  [[nodiscard]] platform::files::Spool document(const TelemetryData& data);
  // Removes what was taken when delivered, and puts the rest back. Once.
  void finish(bool delivered);

 private:
  // A file taken without a claim of this call's own folder (a leftover of an earlier one, or any
  // file while claims cannot be made): removed by name once delivered.
  struct Taken {
    int folder = -1;  // in leftovers_; -1: the spool folder, removed only if still `version`
    std::string name;
    platform::files::FileVersion version;
    bool held = false;  // held in the claim place while it is sent
  };

  // A spool file opened, read and laid out ahead of its turn, on a helper.
  struct Ahead {
    platform::files::DirEntry listed;
    std::optional<platform::Result<platform::files::File>> opened;
    std::string content;
    std::string element;  // with the frame of an element after the first
    platform::Status read, laid;
  };

  void takeLeftover(size_t folder, const platform::files::DirEntry& e);
  void takeSpoolFile(const platform::files::DirEntry& e, Ahead* ahead = nullptr);
  // The file's element into the spool; false when it did not go in (logged as needed).
  enum class Laid { Element, Invalid, Not };
  Laid layOut(const std::string& path, const platform::files::File& file, std::optional<platform::Error>& invalid,
              Ahead* ahead = nullptr);
  [[nodiscard]] static bool worthAhead(const platform::files::DirEntry& e);
  // Starts helpers on bank b's first count files, or waits for them.
  void layOutAhead(size_t b, size_t count);
  void awaitAhead(size_t b, size_t count);
  // Moves a spool file into this call's folder (or, without claims, holds it where it is).
  enum class Claim { Taken, Changed, Not };  // Changed: claimed, but no longer the version read
  Claim claim(const std::string& name, const platform::files::FileVersion& read, const std::string& path);
  void putBack(const std::string& name);
  [[nodiscard]] bool stillWritten(const platform::files::FileVersion& v) const;
  void undeliverable(const std::string& path, const platform::files::FileVersion& v, const std::string& why);
  void waitForNext();
  void logTaken(const std::string& path, const platform::Error* invalid);
  std::string spoolPath(const std::string& name) const { return spool_.path() + name; }

  ClaimPlace& place_;
  platform::files::Dir spool_;
  const CollectionLimits limits_;
  std::optional<platform::files::Dir> root_;  // the claim place, when it can be opened
  bool claims_ = false;
  std::optional<ClaimFolder> own_;  // this call's claim folder, made at its first claim
  std::vector<ClaimFolder> leftovers_;
  std::vector<Taken> others_;
  std::set<std::string> kept_back_;  // in own_, not taken: a change found after the claim
  std::optional<platform::files::Spool> out_;
  size_t limit_ = 0;     // the elements' bound within the document
  size_t accepted_ = 0;  // elements in out_
  size_t taken_ = 0;     // files taken: accepted or invalid, removed once delivered
  bool stop_ = false;    // the rest waits for a later call
  bool full_ = false;    // the spool's file could take no more
  // Two banks of files laid out ahead: helpers fill one while the collection takes the other.
  std::array<std::array<Ahead, 4>, 2> ahead_;
  std::array<std::array<std::future<void>, 4>, 2> laying_;  // after what they use, so they end first
  std::string content_;  // the file being laid out
  std::string element_;  // its element, drained into out_ when large
  std::string piece_;    // the piece of it being written meanwhile
  bool finished_ = false;
};

}  // namespace telemetry::agent
