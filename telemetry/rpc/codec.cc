/*
 * Translates the RPC structs to and from generic gob values and supplies the type descriptions
 * that go with them. Fields are reached by position, not by name, so each description, ToValue and
 * its From counterpart have to agree on the order.
 */
#include "telemetry/rpc/codec.h"

namespace telemetry::agent {
namespace gob = platform::gob;

namespace {
// Field positions, in the order Go declares them.
enum RespField : size_t { kErr, kHttpErrorCode, kHttpOrigErr, kHttpErrorMessage, kHttpRespCode, kJsonBytes };
}  // namespace

// A function-local static is built once, on first use, even with several threads, and its address
// stays valid. That lets AgtQorInfoType point at AgtSpecInfoType.
const gob::Type& RPCRespType() {
  // The entries follow RespField; a new field needs a place in both, and a larger count in
  // ToValue.
  static const gob::Type t{gob::Kind::Struct,
                           "RPCResp",
                           {{"Err", &gob::BoolType()},
                            {"HttpErrorCode", &gob::StringType()},
                            {"HttpOrigErr", &gob::InterfaceType()},
                            {"HttpErrorMessage", &gob::StringType()},
                            {"HttpRespCode", &gob::IntType()},
                            {"JsonBytes", &gob::BytesType()}}};
  return t;
}
const gob::Type& GetHealthReqType() {
  static const gob::Type t{gob::Kind::Struct, "GetHealthReq", {{"RunID", &gob::UintType()}}};
  return t;
}
const gob::Type& OptInReqType() {
  static const gob::Type t{gob::Kind::Struct, "OptInReq", {{"OptInInfo", &gob::StringType()}}};
  return t;
}
const gob::Type& AgtSpecInfoType() {
  static const gob::Type t{gob::Kind::Struct, "AgtSpecInfo", {{"AgtPort", &gob::StringType()}}};
  return t;
}
const gob::Type& AgtQorInfoType() {
  static const gob::Type t{gob::Kind::Struct, "AgtQorInfo", {{"Asi", &AgtSpecInfoType()}}};
  return t;
}

gob::Value ToValue(RPCResp&& resp) {
  gob::Value v = gob::Value::Struct(6);
  v.field(kErr).v = resp.Err;
  v.field(kHttpErrorCode).v = std::move(resp.HttpErrorCode);
  // HttpOrigErr is skipped here and in RPCRespFrom, but its position still counts.
  v.field(kHttpErrorMessage).v = std::move(resp.HttpErrorMessage);
  v.field(kHttpRespCode).v = resp.HttpRespCode;
  if (resp.JsonPieces) {
    v.field(kJsonBytes).v = gob::Gap{resp.JsonSize};  // the pieces go in its place
  } else {
    v.field(kJsonBytes).v = std::move(resp.JsonBytes);
  }
  return v;
}

gob::Value ToValue(const GetHealthReq& req) {
  gob::Value v = gob::Value::Struct(1);
  v.field(0).v = req.RunID;
  return v;
}

gob::Value ToValue(const OptInReq& req) {
  gob::Value v = gob::Value::Struct(1);
  v.field(0).v = req.OptInInfo;
  return v;
}

gob::Value ToValue(const AgtQorInfo& info) {
  gob::Value v = gob::Value::Struct(1);
  // The inner struct has to be put in place before its own field can be reached.
  v.field(0) = gob::Value::Struct(1);
  v.field(0).field(0).v = info.Asi.AgtPort;
  return v;
}

RPCResp RPCRespFrom(gob::Value&& v) {
  RPCResp r;
  r.Err = v.field(kErr).asBool();
  r.HttpErrorCode = v.field(kHttpErrorCode).asString();
  r.HttpErrorMessage = v.field(kHttpErrorMessage).asString();
  r.HttpRespCode = v.field(kHttpRespCode).asInt();
  // Moves the bytes out to spare a copy, hence the rvalue parameter. If the field holds anything
  // but a string, JsonBytes stays empty.
  if (auto* s = std::get_if<std::string>(&v.field(kJsonBytes).v)) r.JsonBytes = std::move(*s);
  return r;
}

GetHealthReq GetHealthReqFrom(const gob::Value& v) { return GetHealthReq{v.field(0).asUint()}; }
OptInReq OptInReqFrom(const gob::Value& v) { return OptInReq{v.field(0).asString()}; }
AgtQorInfo AgtQorInfoFrom(const gob::Value& v) { return AgtQorInfo{AgtSpecInfo{v.field(0).field(0).asString()}}; }

}  // namespace telemetry::agent
