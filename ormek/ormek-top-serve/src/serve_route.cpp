// The router of the loopback web surface: the first matching row decides
// (private balance, preflight, signer endpoints, assistant routes, API area,
// short links and pages), each row applies its gates and writes one answer
// form.
#include <array>
#include <string>
#include <vector>

#include "ormek_top_assistant/bridge.hpp"
#include "ormek_top_serve/serve.hpp"
#include "ormek_top_serve/serve_pages.hpp"
#include "ormek_top_serve/serve_proxy.hpp"
#include "serve_detail.hpp"
#include "ormek_top_wallet/wallet.hpp"

namespace ormek_top::serve {

namespace {

constexpr std::array<std::string_view, 5> kSignerPaths = {"/api/v1/pay", "/api/v1/pay/status", "/api/v1/mine-sign",
                                                          "/api/v1/mine-shield", "/api/v1/mine-send-private"};
constexpr std::string_view kHostRefused = "host is not the loopback";

bool is_signer_path(std::string_view path) {
  for (const std::string_view p : kSignerPaths) {
    if (path == p) return true;
  }
  return false;
}

std::string host_refusal() { return form::refusal(form::error_body(kHostRefused)); }

std::string private_balance(const Request &req) {
  const std::string_view head = req.head;
  if (!host_is_loopback(head)) return host_refusal();
  if (const auto origin = request_header(head, "origin")) {
    const std::string same = "http://" + std::string(request_header(head, "host").value_or(std::string_view{}));
    if (*origin != same) return form::json("403 Forbidden", R"({"ok":false,"error":"same-origin only"})");
  }
  const auto snap = interfaces::wallet().shielded();
  if (!snap) return form::json("200 OK", R"({"ok":false,"scanning":true})");
  return form::json("200 OK", balance_body(*snap));
}

std::string signer_endpoint(const Request &req) {
  const std::string_view head = req.head;
  if (const auto refused = refuse_local_signing(head)) return form::refusal(form::error_body(*refused));
  const auto origin = handle_conn::pna_allowed_origin(head);
  if (!carries_signer_key(head)) {
    return form::missing_key(origin, form::error_body("no local wallet key: open the wallet from ormek-top "
                                                      "([W], or localhost:9800/w on this computer)"));
  }
  const std::string body = lossy_utf8(req.body);
  const auto [status, json] = interfaces::wallet().signer_answer(req.path, body);
  return form::signer(status, origin.value_or("*"), json);
}

std::optional<std::string> ai_route(const Request &req, int fd) {
  const std::string_view head = req.head;
  if (refuse_local_signing(head) || !carries_signer_key(head)) {
    return form::json("403 Forbidden", form::error_body("no local wallet key: open ORMEK OS from ormek-top ([W])"));
  }
  const std::string_view p = req.path_only();
  if (req.method == "GET" && p == "/api/v1/ai/status") return form::json("200 OK", ai_bridge::status_json());
  if (req.method == "POST" && p == "/api/v1/ai/claude-key") {
    const auto [code, json] = ai_bridge::claude_key_json(lossy_utf8(req.body));
    const std::string_view status = code == 200   ? "200 OK"
                                    : code == 400 ? "400 Bad Request"
                                                  : "500 Internal Server Error";
    return form::json(status, json);
  }
  if (req.method == "POST" && p == "/api/v1/ai/chat") {
    ai_bridge::serve_chat(fd, lossy_utf8(req.body));
    return std::nullopt;
  }
  return form::json("404 Not Found", form::error_body("no such AI route"));
}

std::string api_area(const Request &req, const Context &ctx) {
  const std::string_view head = req.head;
  const std::string_view path = req.path;
  const bool use_wallet = path.starts_with("/api/v1/use-wallet");
  const bool wallet_setting = use_wallet || path.starts_with("/api/v1/mine-wallet");
  if (use_wallet && (refuse_local_signing(head) || !carries_signer_key(head))) {
    return form::refusal(form::error_body("no local wallet key"));
  }
  // A write from another site's page is refused here: the node behind the proxy
  // never sees the browser's Origin and could not refuse it itself.
  if (req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS") {
    if (const auto refused = refuse_local_signing(head)) return form::refusal(form::error_body(*refused));
  }
  // Another name that resolves to this computer (DNS rebinding) reads nothing
  // here.
  if (!host_is_loopback(head)) return host_refusal();
  if (ctx.api) {
    if (auto body = ctx.api->handle(path)) return form::local_api(cross_origin_lines(head), *body);
  }
  // The recovery phrase posted here, and the wallet switch, never leave this
  // computer.
  if (req.path_only() == "/api/v1/adopt-seed" || wallet_setting) return form::error("404 Not Found");
  return form::proxy(cross_origin_lines(head), proxy_api(req.method, path, req.body, req.content_type));
}

std::string page(const Request &req, const Context &ctx) {
  const std::string_view head = req.head;
  const std::string_view p = req.path_only();
  if (p == "/w" || p == "/w/") {
    if (!host_is_loopback(head)) return host_refusal();
    return form::redirect(short_link_location());
  }
  const std::string name = page_name(p);
  std::string status = "200 OK";
  std::string content_type;
  std::string owned;
  std::string_view body;
  std::optional<Served> carried;
  const bool disk_first = prefer_disk_ui();
  bool found = false;
  if (!disk_first && (carried = embedded_surface(name))) found = true;
  if (!found) {
    if (auto file = read_ui_file(ctx.ui_dir, name)) {
      owned = std::move(*file);
      content_type = disk_content_type(name);
      found = true;
    } else if (const size_t slash = name.rfind('/'); slash != std::string::npos) {
      if (auto index = read_ui_file(ctx.ui_dir, name.substr(0, slash) + "/index.html")) {
        owned = std::move(*index);
        content_type = "text/html; charset=utf-8";
        found = true;
      }
    }
  }
  if (!found && disk_first && (carried = embedded_surface(name))) found = true;
  if (found && carried) {
    content_type = carried->content_type;
    body = carried->bytes();
  } else if (found) {
    body = owned;
  } else {
    status = "404 Not Found";
    content_type = "text/plain";
    body = "404 Not Found\n";
    if (is_feed_path(name)) {
      if (!host_is_loopback(head)) return host_refusal();
      if (auto feed = proxy_feed(name)) {
        status = "200 OK";
        owned = std::move(feed->first);
        content_type = std::move(feed->second);
        body = owned;
      }
    }
  }
  bool injected = false;
  if (status == "200 OK" && content_type.starts_with("text/html") && is_wallet_page(name) && host_is_loopback(head)) {
    std::vector<std::string> wallets{interfaces::wallet().own_address()};
    if (auto payout = interfaces::wallet().payout_chosen()) wallets.push_back(std::move(*payout));
    owned = inject_signer_key(body, signer_token(), wallets);
    body = owned;
    injected = true;
  }
  const std::string cors = content_type.starts_with("text/html") ? std::string() : cross_origin_lines(head);
  return form::static_page(status, content_type, body, cors, injected);
}

}  // namespace

std::string cross_origin_lines(std::string_view head) {
  const auto origin = handle_conn::pna_allowed_origin(head);
  if (!origin) return {};
  return "Access-Control-Allow-Origin: " + std::string(*origin) + "\r\nVary: Origin\r\n";
}

std::string balance_body(const shield_setup::ShieldedSnapshot &s) {
  std::string digits;
  for (shield_setup::status_u128 v = s.shielded; digits.empty() || v != 0; v /= 10)
    digits.insert(digits.begin(), char('0' + int(v % 10)));
  return R"({"ok":true,"balance":")" + digits + R"(","notes":)" + std::to_string(s.own_notes) + R"(,"spent":)" +
         std::to_string(s.own_spent) + "}";
}

std::optional<std::string> route(const Request &req, const Context &ctx, int fd) {
  const std::string_view path = req.path;
  if (req.method == "GET" && req.path_only() == "/api/v1/private-balance") return private_balance(req);
  if (is_signer_path(path) && req.method == "OPTIONS") {
    if (const auto origin = handle_conn::pna_allowed_origin(req.head)) return form::preflight_allowed(*origin);
    return form::preflight_refused();
  }
  if (is_signer_path(path) && req.method == "POST") return signer_endpoint(req);
  if (path.starts_with("/api/v1/ai/")) return ai_route(req, fd);
  if (path.starts_with("/api/") || path.starts_with("/v1/")) return api_area(req, ctx);
  return page(req, ctx);
}

}  // namespace ormek_top::serve
