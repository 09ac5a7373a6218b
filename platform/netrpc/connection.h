#pragma once
// One accepted connection: its HTTP heads, read on the serving thread; then (after CONNECT) its
// RPC requests, read by engine threads, each of which runs the call it read; and the replies.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/gob/gob.h"
#include "platform/netrpc/server_state.h"

namespace platform::netrpc {

class Conn : public std::enable_shared_from_this<Conn>, public Engine::Watcher {
 public:
  Conn(std::shared_ptr<Server::State> st, tcp::socket sock);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // False when the server stopped first: the connection is closed at once.
  [[nodiscard]] bool admitted() const { return admitted_; }

  // Serving thread: reads the first head.
  void Start();
  // Engine thread: bytes or a hang-up arrived.
  void OnReadable() override;
  // Engine thread: a call slot may be free again, or the connection's own calls went below
  // their bound. The connection is read on this thread, and a call it holds runs here.
  void Resume();
  // Any thread: ends reading and writing (the server stops).
  void Shutdown();

  // Engine threads running calls. Send gives the connection's byte count just past the response,
  // or nothing when it did not go out.
  [[nodiscard]] std::optional<uint64_t> Send(const std::string& service_method, uint64_t seq, const std::string& error,
                                             const gob::Type* reply_type, const gob::Value* reply);
  // Whether the caller's side acknowledged every reply byte up to end, within kDeliveryWait.
  [[nodiscard]] bool Acknowledged(uint64_t end);

 private:
  // The decoder reads the bytes of whole requests from the connection's buffer.
  class RequestSource : public gob::Source {
   public:
    explicit RequestSource(Conn& c) : c_(c) {}
    Result<size_t> Read(std::span<char> buf) override;

   private:
    Conn& c_;
  };

  enum class ReadResult { Data, Again, Closed };
  // What the reader does once it has read and decoded what it could: wait for the socket to
  // report more, hold until a call ends (or a slot frees), or end.
  enum class Next { Wait, Hold, Done };
  // A request read whole: a method to run, or (no method) an error to answer with.
  struct Call {
    MethodEntry* method = nullptr;
    std::string service_method;
    uint64_t seq = 0;
    gob::Value arg;
    std::string error;
  };

  void readHead();
  void onHead(size_t end);
  void refuseHead();
  void armHeadDeadline();
  void enterEngine();
  std::vector<Call> take(bool resume);
  void run(std::vector<Call>& calls);
  void runCall(Call& call);
  Next pump(std::vector<Call>& calls);
  void waitReadable();
  ReadResult readAvailable();
  void compact();
  struct Frame {
    size_t end;          // past the last message held whole, up to and with the first value
                         // (and the extra_ messages after it)
    bool value = false;  // the frame ends in a value
    bool bad = false;    // the frame runs into a message the decoder will refuse
  };
  [[nodiscard]] Frame frame() const;
  bool decode(const Frame& f, bool slot, std::vector<Call>& calls);
  void closeRead(const std::string& why);
  void closeAtEnd();
  void callDone();

  std::shared_ptr<Server::State> st_;
  tcp::socket sock_;
  int fd_ = -1;
  std::string peer_;
  bool admitted_ = false;
  bool released_ = false;  // the socket left Asio for the engine; closed by hand
  bool held_ = false;      // the engine keeps a thread for it
  asio::steady_timer head_deadline_;

  enum class Mode { Head, RPC, Done };
  std::atomic<Mode> mode_{Mode::Head};

  // The reading side: the serving thread's during heads, then its owner's, the one engine thread
  // that took its readiness or resumes it. read_mu_ marks the hand-offs.
  std::mutex read_mu_;
  std::shared_ptr<Conn> reading_;  // keeps the connection while requests may still come
  bool watched_ = false;           // the socket is in the engine's set
  bool holding_ = false;   // reading waits for a call to end (or a slot): bytes stay in the socket
  bool drained_ = true;    // the last read left nothing behind in the socket
  std::string in_;         // bytes read and not yet consumed start at used_
  size_t used_ = 0;
  size_t limit_ = 0;       // what the decoder may read: the end of the frame being decoded
  bool dry_ = false;       // the decoder asked for bytes past limit_
  size_t extra_ = 0;       // messages after the first value that the value turned out to need
  bool starved_ = false;   // the frame held too little: decode again once more bytes arrive
  bool eof_ = false;
  std::string read_error_;
  bool parked_ = false;    // waiting in the call slots' queue
  RequestSource source_{*this};
  gob::Decoder dec_;
  std::optional<gob::Value> head_;  // a request header whose argument is still to come

  std::mutex calls_mu_;
  size_t calls_ = 0;          // guarded by calls_mu_: calls running
  bool over_own_ = false;     // guarded by calls_mu_: reading waits for one of them to end

  std::mutex write_mu_;
  gob::Encoder enc_;       // guarded by write_mu_
  bool broken_ = false;    // guarded by write_mu_
  uint64_t written_ = 0;   // guarded by write_mu_: reply bytes written on this connection
};

}  // namespace platform::netrpc
