#include "ormek_top_host/updater.hpp"

#include <chrono>

#include "ormek_top_host/release_settings.hpp"
#include "ormek_top_base/text_util.hpp"
#include "vesk_http_client/client.hpp"
#include "vesk_platform/process.hpp"

namespace ormek_top::updater {

using vesk_core::Err;

vesk_core::Result<std::string, std::string> fetch_binary(const std::string& url) {
  vesk_http_client::ClientOptions o;
  o.timeout = std::chrono::seconds(120);
  o.connect_timeout = std::chrono::seconds(10);
  o.user_agent = "ormek-top/" + build::release_settings().version;
  o.max_body = static_cast<std::size_t>(kMaxBuildBytes);
  o.ca_file = build::release_settings().ca_file;
  // The URL comes from a signed manifest or the build's own release bases.
  o.allow_private = true;
  auto c = vesk_http_client::Client::create(o);
  if (!c.ok()) return Err("client init: " + c.error());
  auto a = c->get(url);
  if (!a.ok()) {
    if (a.error().rfind(vesk_http_client::kBodyTooLong, 0) == 0)
      return Err(std::string("update body exceeds 512 MiB — refusing"));
    return Err("request failed: " + a.error());
  }
  if (a->status >= 400) return Err("HTTP status: " + std::to_string(a->status));
  if (a->body.size() > kMaxBuildBytes) return Err(std::string("update body exceeds 512 MiB — refusing"));
  return std::move(a->body);
}

vesk_core::Result<std::string, std::string> preflight_binary(const std::string& path) {
  vesk_platform::ProcessOptions o;
  o.timeout = std::chrono::seconds(6);
  o.max_output = 64u << 10;
  o.environment = vesk_platform::child_environment();
  // A program name without a slash would be looked up in PATH: always name the file.
  const std::string exe = path.find('/') == std::string::npos ? "./" + path : path;
  auto r = vesk_platform::run_process({exe, "--selfcheck"}, o);
  if (!r.ok()) return Err("spawn failed: " + r.error());
  const auto& out = r.value();
  if (out.timed_out) return Err(std::string("--selfcheck timed out (binary hangs on start)"));
  if (!out.exit_code) {
    return Err("--selfcheck exited None (signal " + std::to_string(out.signal.value_or(0)) + ")");
  }
  if (*out.exit_code != 0) return Err("--selfcheck exited Some(" + std::to_string(*out.exit_code) + ")");
  const std::string v(text::trim(out.out));
  if (v.empty()) return Err(std::string("empty --selfcheck output"));
  return v;
}

}  // namespace ormek_top::updater
