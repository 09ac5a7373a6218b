// The reply of Handler.GetTelemetryHandler: a collection's document, or the failure the caller
// sees, and the files handed over removed once the caller has them.

#include "telemetry/collect/collect.h"

#include <memory>

#include "platform/files/files.h"
#include "platform/log/log.h"
#include "platform/netrpc/body.h"
#include "telemetry/collect/collection.h"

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
  auto collection = std::make_shared<Collection>(
      *opts.claims, std::move(*spool),
      CollectionLimits{.max_document = opts.max_document, .memory = opts.memory, .still_written = opts.still_written});
  TelemetryData data;
  if (auto st = collection->consolidateJson(data, opts.server_guid); !st) return readDirFailed(std::move(st));
  if (collection->noneTaken()) {
    log::Print(kMsgNoTelemetry);
    reply = SuccessResp();
    return {};
  }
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
  auto body = std::make_shared<platform::netrpc::SpooledBody>(collection->document(data));
  reply.JsonSize = body->size();
  reply.JsonPieces = std::move(body);
  // The files go only once the caller has them; until then they are this collection's alone.
  after_send = [collection](bool delivered) { collection->finish(delivered); };
  return {};
}

platform::Status GetTelemetry(RPCResp& reply, const CollectOptions& opts) {
  AfterSend after_send;
  auto st = GetTelemetry(reply, after_send, opts);
  bool whole = true;
  if (reply.JsonPieces) {
    std::string doc;
    doc.reserve(reply.JsonSize);
    while (whole && doc.size() < reply.JsonSize) {
      const size_t before = doc.size();
      whole = reply.JsonPieces->Next(doc, 1 << 20) && doc.size() > before;
    }
    reply.JsonBytes = std::move(doc);
    reply.JsonPieces.reset();
    reply.JsonSize = 0;
  }
  if (after_send) after_send(whole);
  return st;
}

}  // namespace telemetry::agent
