// The reply of Handler.GetTelemetryHandler: a collection's document, or the failure the caller
// sees, and the files handed over removed once the caller has them.

#include "telemetry/collect/collect.h"

#include <memory>

#include "platform/files/files.h"
#include "platform/log/log.h"
#include "telemetry/collect/collection.h"
#include "telemetry/collect/pieces.h"

namespace telemetry::agent {
namespace log = platform::log;
namespace files = platform::files;

platform::Status GetTelemetry(RPCResp& reply, AfterSend& after_send, const CollectOptions& opts) {
  const auto readDirFailed = [&](platform::Status st) {
    log::Print(kMsgReadDirFailed);
    reply = FailureResp(ErrInternalError);
    reply.HttpErrorMessage = kMsgReadDirFailed;
    return st;
  };
  if (opts.claims == nullptr) return platform::fail("collection without a claim place");
  auto spool = files::Dir::Open(opts.spool_dir);
  if (!spool) {
    log::Printf("failed opening directory: {}, err: {}", opts.spool_dir, spool.error().text());
    return readDirFailed(platform::fail(spool.error()));
  }
  auto collection = std::make_shared<Collection>(*opts.claims, std::move(*spool));
  if (auto st = collection->readDir(opts.max_document); !st) return readDirFailed(std::move(st));
  if (collection->noneListed()) {
    log::Print(kMsgNoTelemetry);
    reply = SuccessResp();
    return {};
  }
  TelemetryData data;
  data.head_room = HeadRoomGuess(opts.server_guid, opts.now());
  collection->consolidateJson(data, opts.max_document, opts.keep_whole, opts.keep_read);
  data.GUID = opts.server_guid;
  data.Timestamp = platform::clock::Format(opts.now());
  if (data.GUID.empty()) {
    log::Print(kMsgProcessingFailed);
    reply = FailureResp(ErrInternalError);
    reply.HttpErrorMessage = kMsgProcessingFailed;
    return {};
  }
  // Laying out validated content cannot fail, so the encoding failure of the outcomes has no path.
  reply = SuccessResp();
  if (data.streamed) {
    // Measured only: its files are laid out again as the reply goes out.
    if (opts.between_passes) opts.between_passes();
    auto pieces = std::make_shared<DocumentPieces>(collection, data);
    reply.JsonSize = pieces->size();
    reply.JsonPieces = std::move(pieces);
  } else {
    reply.JsonBytes = encodeTelemetryData(data);
  }
  // The files go only once the caller has them; until then they are this collection's alone.
  after_send = [collection](bool delivered) { collection->finish(delivered); };
  return {};
}

platform::Status GetTelemetry(RPCResp& reply, const CollectOptions& opts) {
  AfterSend after_send;
  CollectOptions whole = opts;
  whole.keep_whole = SIZE_MAX;  // delivered at once: nothing is sent after the files go
  auto st = GetTelemetry(reply, after_send, whole);
  if (after_send) after_send(true);
  return st;
}

}  // namespace telemetry::agent
