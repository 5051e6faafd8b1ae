/*
 * Decides which proxy, if any, a request goes through, and adapts this namespace's proxy URLs and
 * TLS settings to the HTTP engine's dialling and tunnel calls. A selector picks the setting by the
 * target's scheme, lets the bypass rule overrule it, and parses the value only when it is needed.
 * A malformed setting therefore surfaces on a request that would use it, not when the selector is
 * made. The environment selector is shared by the process, with an override guarded by a mutex.
 */
#include "hsm/proxy.h"

#include <cstdlib>
#include <mutex>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/mutex.h"
#include "internal/http/proxy.h"
#include "internal/http/tunnel.h"

namespace quarn::hsm {
namespace {

// Whether NO_PROXY (or the loopback rule) sends `target` directly: the
// engine's rule, so that a backend's single-endpoint and multi-endpoint
// clients choose alike.
bool Direct(const std::string& no_proxy, const URL& target) {
  std::string port = target.Port();
  if (port.empty()) port = target.scheme == "https" ? "443" : "80";
  char* end = nullptr;
  unsigned long n = std::strtoul(port.c_str(), &end, 10);  // NOLINT(runtime/int)
  // A port with trailing text, such as "80a", or one above 65535 never counts as bypassed.
  if (*end != '\0' || n > 65535) return false;
  return http::ProxyBypassed(no_proxy, target.Hostname(), static_cast<uint16_t>(n));
}

Result<std::optional<URL>> ParseProxyValue(const std::string& value) {
  Result<URL> u = ParseURL(value);
  if (value.find("://") == std::string::npos && (!u.ok() || u->host.empty())) {
    Result<URL> retry = ParseURL("http://" + value);
    // If the retry fails too, control falls through and the error reported is that of the value as
    // it was written.
    if (retry.ok()) return std::optional<URL>(std::move(retry).value());
  }
  // The value may carry the proxy's password: it never reaches an error.
  if (!u.ok()) return Errorf("invalid proxy address %q: %v", RedactURLText(value), u.error());
  return std::optional<URL>(std::move(u).value());
}

Mutex g_env_mu;
// Owned here and freed on replacement; null means that the real environment applies.
ProxySelector* g_env_override GUARDED_BY(g_env_mu) = nullptr;


http::ProxyAuth AuthOf(const URL& proxy) {
  http::ProxyAuth a;
  a.has_user = proxy.has_user;
  a.user = proxy.username;
  a.password = proxy.password;
  return a;
}

}  // namespace

ProxySelector ProxySelectorFromConfig(ProxyConfig config) {
  return [config](const URL& target) -> Result<std::optional<URL>> {
    const std::string& value = target.scheme == "https" ? config.https_proxy : config.http_proxy;
    if (value.empty()) return std::optional<URL>();
    if (Direct(config.no_proxy, target)) return std::optional<URL>();
    return ParseProxyValue(value);
  };
}

ProxySelector EnvironmentProxy() {
  {
    MutexLock lock(&g_env_mu);
    // Returns a copy made under the lock, so a later replacement cannot free a selector that a
    // caller still holds.
    if (g_env_override != nullptr) return *g_env_override;
  }
  // The variables as the engine reads them (upper case first).
  static const ProxySelector env = [] {
    // Runs on the first call that finds no override; changes to the variables after that have no
    // effect.
    http::ProxyEnv vars = http::ProxyEnv::FromEnvironment();
    return ProxySelectorFromConfig(ProxyConfig{vars.http_proxy, vars.https_proxy, vars.no_proxy});
  }();
  return env;
}

void SetEnvironmentProxyForTesting(ProxySelector selector) {
  MutexLock lock(&g_env_mu);
  delete g_env_override;
  g_env_override = selector ? new ProxySelector(std::move(selector)) : nullptr;
}

Error proxyConnect(Conn* conn, const URL& proxy, std::string_view target) {
  return http::ConnectTunnel(conn, AuthOf(proxy), target);
}

std::string socksReplyText(uint8_t code) { return http::SocksReplyText(code); }

Error socksConnect(Conn* conn, const URL& proxy, std::string_view target) {
  return http::SocksTunnel(conn, AuthOf(proxy), target);
}

http::ProxyHop HopOf(const URL& proxy) {
  http::ProxyHop hop;
  hop.scheme = proxy.scheme;
  hop.address = hostPort(proxy);
  hop.name = proxy.host;
  hop.server_name = proxy.Hostname();
  hop.auth = AuthOf(proxy);
  return hop;
}

Result<std::unique_ptr<Conn>> dialProxy(const Context& ctx, std::string_view /*network*/, const URL& proxy,
                                        const TLSConfig* tls, const TCPDialOptions& options) {
  // The dial options hold only a pointer to this local, so it must live until the dial returns. A
  // null `tls` means default settings.
  http::ConnTlsConfig conn_tls = ToConnTls(tls != nullptr ? *tls : TLSConfig());
  http::ProxyDialOptions o;
  o.tcp = options;
  o.tls = &conn_tls;
  return http::DialProxyConn(ctx, HopOf(proxy), o);
}

}  // namespace quarn::hsm
