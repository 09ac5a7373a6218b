/*
 * Describes the protocol's fixed records as gob types, each built once on first call,
 * thread-safely, and handed out by reference after that.
 */
#include "platform/netrpc/protocol.h"

namespace platform::netrpc {

const gob::Type& RequestType() {
  // RequestReader::Next reads these fields by index, name at 0 and Seq at 1, so their order must
  // stay.
  static const gob::Type t{gob::Kind::Struct, "Request",
                           {{"ServiceMethod", &gob::StringType()}, {"Seq", &gob::UintType()}}};
  return t;
}

const gob::Type& ResponseType() {
  static const gob::Type t{
      gob::Kind::Struct,
      "Response",
      {{"ServiceMethod", &gob::StringType()}, {"Seq", &gob::UintType()}, {"Error", &gob::StringType()}}};
  return t;
}

const gob::Type& InvalidRequestType() {
  static const gob::Type t{gob::Kind::Struct, "", {}};
  return t;
}

}  // namespace platform::netrpc
