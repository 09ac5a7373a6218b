/*
 * Keeps the table of callable methods, limits how many calls run at once, and runs a call through
 * to its answer. Services::Find turns a request's name into the MethodEntry that RunCall invokes,
 * and DebugPage lists the same entries with their call counts. CallSlots counts running calls and
 * keeps the connections that found no slot in arrival order. The table and the slots each have
 * their own mutex, so several threads may use them.
 */
#include "platform/netrpc/dispatch.h"

#include <fmt/format.h>

#include <cctype>

#include "platform/netrpc/connection.h"
#include "platform/netrpc/http_front.h"

namespace platform::netrpc {

Status Services::Add(std::string service, std::vector<Method> methods) {
  if (service.empty()) return fail("rpc.Register: no service name");
  if (!std::isupper(static_cast<unsigned char>(service[0]))) {
    return fail("rpc.Register: type " + service + " is not exported");
  }
  if (methods.empty()) return fail("rpc.Register: type " + service + " has no exported methods of suitable type");
  // Built whole before the lock is taken, so a method that does not fit leaves services_
  // unchanged. Of two methods with one name, emplace keeps the first.
  std::map<std::string, std::unique_ptr<MethodEntry>, std::less<>> table;
  for (auto& m : methods) {
    if (!m.arg || !m.reply || !m.call || m.arg->kind != gob::Kind::Struct || m.reply->kind != gob::Kind::Struct) {
      return fail("rpc.Register: method " + m.name + " of " + service + " is not of suitable type");
    }
    auto entry = std::make_unique<MethodEntry>();
    // Copied first, as the next line moves m away, name and all.
    std::string name = m.name;
    entry->method = std::move(m);
    table.emplace(std::move(name), std::move(entry));
  }
  std::lock_guard lock(mu_);
  if (services_.contains(service)) return fail("rpc: service already defined: " + service);
  services_.emplace(std::move(service), std::move(table));
  return {};
}

std::expected<MethodEntry*, std::string> Services::Find(std::string_view sm) const {
  // The last dot splits the name: "a.B.C" is method "C" of service "a.B".
  size_t dot = sm.rfind('.');
  if (dot == std::string_view::npos) return std::unexpected(std::string(kIllFormed) + std::string(sm));
  std::lock_guard lock(mu_);
  auto svc = services_.find(sm.substr(0, dot));
  if (svc == services_.end()) return std::unexpected(std::string(kNoService) + std::string(sm));
  auto m = svc->second.find(sm.substr(dot + 1));
  if (m == svc->second.end()) return std::unexpected(std::string(kNoMethod) + std::string(sm));
  return m->second.get();
}

std::string Services::DebugPage() const {
  std::string page = "<html>\n\t<body>\n\t<title>Services</title>\n\t";
  std::lock_guard lock(mu_);
  for (const auto& [name, methods] : services_) {  // std::map: sorted by name, as Go sorts them
    page += fmt::format(
        "\n\t<hr>\n\tService {}\n\t<hr>\n\t\t<table>\n\t\t<th align=center>Method</th><th "
        "align=center>Calls</th>\n\t\t",
        htmlEscape(name));
    for (const auto& [mname, m] : methods) {
      page += fmt::format(
          "\n\t\t\t<tr>\n\t\t\t<td align=left font=fixed>{}({}, {}) error</td>\n\t\t\t<td "
          "align=center>{}</td>\n\t\t\t</tr>\n\t\t",
          htmlEscape(mname), htmlEscape(m->method.arg_type_name), htmlEscape(m->method.reply_type_name),
          m->calls.load(std::memory_order_relaxed));
    }
    page += "\n\t\t</table>\n\t";
  }
  page += "\n\t</body>\n\t</html>";
  return page;
}

bool CallSlots::Take(const std::shared_ptr<Conn>& conn) {
  std::lock_guard lock(mu_);
  if (in_flight_ < max_) {
    ++in_flight_;
    return true;
  }
  // The line holds a strong reference, so a waiting connection lives at least until it is taken
  // out.
  waiting_.push_back(conn);
  return false;
}

// The slot is freed, not handed over: with max_ 2 and both taken, the count drops to 1 and the
// connection returned still has to call Take, where another may get in first.
std::shared_ptr<Conn> CallSlots::Give() {
  std::lock_guard lock(mu_);
  --in_flight_;
  if (waiting_.empty()) return nullptr;
  auto next = std::move(waiting_.front());
  waiting_.pop_front();
  return next;
}

std::shared_ptr<Conn> CallSlots::Next() {
  std::lock_guard lock(mu_);
  // Counts nothing as taken, so repeated calls can return more connections than there are free
  // slots.
  if (in_flight_ >= max_ || waiting_.empty()) return nullptr;
  auto next = std::move(waiting_.front());
  waiting_.pop_front();
  return next;
}

std::deque<std::shared_ptr<Conn>> CallSlots::Clear() {
  std::lock_guard lock(mu_);
  // Handing the line out lets the references drop after mu_ is released; in_flight_ stays, since
  // running calls still Give theirs back.
  return std::exchange(waiting_, {});
}

void RunCall(const std::shared_ptr<Conn>& conn, MethodEntry& entry, const std::string& sm, uint64_t seq,
             const gob::Value& arg) {
  Result<Reply> reply = [&]() -> Result<Reply> {
    try {
      return entry.method.call(arg);
    } catch (const std::exception& e) {
      return fail(std::string("rpc: method failed: ") + e.what());
    }
  }();
  if (!reply && reply.error().text().empty()) {
    // As Go's server does with an error of no text: the reply goes out, here a zero one.
    reply = Reply(gob::Value::Struct(entry.method.reply->fields.size()));
  }
  if (!reply) {
    (void)conn->Send(sm, seq, reply.error().text(), nullptr, nullptr);
    return;
  }
  auto end = conn->Send(sm, seq, "", entry.method.reply, &reply->value);
  // A reply that could not be sent is told false without asking Acknowledged.
  if (reply->after_send) reply->after_send(end && conn->Acknowledged(*end));
}

}  // namespace platform::netrpc
