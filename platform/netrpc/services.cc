/*
 * Keeps a map from service name to method table behind one mutex, and renders it as an HTML page.
 * Add checks and builds a whole table before taking the lock, so a rejected registration leaves
 * the map as it was. Find hands out pointers into those tables, which stay valid after the lock is
 * released because entries are heap-allocated and nothing here removes them.
 */
#include "platform/netrpc/services.h"

#include <fmt/format.h>

#include <cctype>

#include "platform/netrpc/http_front.h"

namespace platform::netrpc {

Status Services::Add(std::string service, std::vector<Method> methods) {
  if (service.empty()) return fail("rpc.Register: no service name");
  // The cast matters: isupper is undefined for a negative char, as a non-ASCII byte can be.
  if (!std::isupper(static_cast<unsigned char>(service[0]))) {
    return fail("rpc.Register: type " + service + " is not exported");
  }
  if (methods.empty()) return fail("rpc.Register: type " + service + " has no exported methods of suitable type");
  std::map<std::string, std::unique_ptr<MethodEntry>, std::less<>> table;
  for (auto& m : methods) {
    if (!m.arg || !m.reply || !m.call || m.arg->kind != gob::Kind::Struct || m.reply->kind != gob::Kind::Struct) {
      return fail("rpc.Register: method " + m.name + " of " + service + " is not of suitable type");
    }
    auto entry = std::make_unique<MethodEntry>();
    // Copied before the move below empties m.
    std::string name = m.name;
    entry->method = std::move(m);
    table.emplace(std::move(name), std::move(entry));
  }
  std::lock_guard lock(mu_);
  // Checked first because emplace would silently keep the old table and drop the new one.
  if (services_.contains(service)) return fail("rpc: service already defined: " + service);
  services_.emplace(std::move(service), std::move(table));
  return {};
}

std::expected<MethodEntry*, std::string> Services::Find(std::string_view sm) const {
  // Splits at the last dot, so "a.B.Get" looks up method "Get" in service "a.B".
  size_t dot = sm.rfind('.');
  if (dot == std::string_view::npos) return std::unexpected(std::string(kIllFormed) + std::string(sm));
  std::lock_guard lock(mu_);
  auto svc = services_.find(sm.substr(0, dot));
  if (svc == services_.end()) return std::unexpected(std::string(kNoService) + std::string(sm));
  auto m = svc->second.find(sm.substr(dot + 1));
  if (m == svc->second.end()) return std::unexpected(std::string(kNoMethod) + std::string(sm));
  return m->second.get();
}

std::string Services::DebugPage(const std::vector<std::string>& notes) const {
  std::string page = "<html>\n\t<body>\n\t<title>Services</title>\n\t";
  std::lock_guard lock(mu_);
  for (const auto& [name, methods] : services_) {  // std::map: sorted by name, as Go sorts them
    page += fmt::format(
        "\n\t<hr>\n\tService {}\n\t<hr>\n\t\t<table>\n\t\t<th align=center>Method</th><th "
        "align=center>Calls</th>\n\t\t",
        htmlEscape(name));
    for (const auto& [mname, m] : methods) {
      // Relaxed is enough: each count is shown by itself and orders no other data.
      page += fmt::format(
          "\n\t\t\t<tr>\n\t\t\t<td align=left font=fixed>{}({}, {}) error</td>\n\t\t\t<td "
          "align=center>{}</td>\n\t\t\t</tr>\n\t\t",
          htmlEscape(mname), htmlEscape(m->method.arg_type_name), htmlEscape(m->method.reply_type_name),
          m->calls.load(std::memory_order_relaxed));
    }
    page += "\n\t\t</table>\n\t";
  }
  if (!notes.empty()) {
    page += "\n\t<hr>\n\t<pre>\n";
    for (const auto& n : notes) page += htmlEscape(n) + "\n";
    page += "</pre>\n\t";
  }
  page += "\n\t</body>\n\t</html>";
  return page;
}

}  // namespace platform::netrpc
