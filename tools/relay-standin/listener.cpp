/*
 * Turns one endpoint's settings into a TLS context and one acceptor per address, announcing each
 * bound address as an event. open runs configureTls first and stops at the first error. accept
 * then re-arms itself after every connection and hands each accepted socket to a new Session that
 * shares this listener's context and references.
 */
#include "listener.hpp"

#include <openssl/ssl.h>

#include <map>

#include <boost/asio/ip/v6_only.hpp>

#include "event_log.hpp"
#include "session.hpp"

namespace standin {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

std::vector<asio::ip::address> addressesOf(const std::string& host, error_code& ec) {
  // "localhost" means both loopback addresses, so it yields two acceptors on the same port. Any
  // other text must be a literal address, and ec is set when it is not.
  if (host == "localhost") return {asio::ip::make_address("127.0.0.1"), asio::ip::make_address("::1")};
  return {asio::ip::make_address(host, ec)};
}

std::optional<int> tlsVersion(const std::string& text) {
  // "1" and "1.0" both mean TLS 1.0; any other text, such as "1.4", gives nullopt.
  static const std::map<std::string, int> versions{
      {"1", TLS1_VERSION}, {"1.0", TLS1_VERSION}, {"1.1", TLS1_1_VERSION},
      {"1.2", TLS1_2_VERSION}, {"1.3", TLS1_3_VERSION}};
  auto found = versions.find(text);
  if (found == versions.end()) return std::nullopt;
  return found->second;
}

}  // namespace

// Holds references, not copies, so the endpoint, options and services must outlive the listener
// and its sessions.
Listener::Listener(asio::io_context& io, const EndpointConfig& endpoint, const Options& options,
                   Services& services)
    : io_(io), endpoint_(endpoint), options_(options), services_(services), tls_(asio::ssl::context::tls_server) {}

hv::Result<> Listener::configureTls() {
  const std::string context = endpoint_.name + ": ";
  error_code ec;
  tls_.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::single_dh_use, ec);
  tls_.use_certificate_chain_file(endpoint_.certFile, ec);
  if (ec) return hv::fail(context + "cannot load certificate " + endpoint_.certFile + ": " + ec.message());
  tls_.use_private_key_file(endpoint_.keyFile, asio::ssl::context::pem, ec);
  if (ec) return hv::fail(context + "cannot load key " + endpoint_.keyFile + ": " + ec.message());

  // Restrictions for fault tests: old versions and weak suites need OpenSSL's lowest security level.
  const Faults& faults = endpoint_.faults;
  SSL_CTX* ctx = tls_.native_handle();
  // Without any TLS fault, the library's default versions, suites and security level stay in
  // place.
  if (faults.tlsMin.empty() && faults.tlsMax.empty() && faults.ciphers.empty() && faults.ciphersuites.empty()) {
    return {};
  }
  // Lowering the floor to TLS 1.0 first lets tls-min raise it and lets tls-max alone narrow the
  // range. For example, tls-max=1.1 allows 1.0 to 1.1.
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
  for (auto [text, control] : {std::pair{&faults.tlsMin, SSL_CTRL_SET_MIN_PROTO_VERSION},
                               std::pair{&faults.tlsMax, SSL_CTRL_SET_MAX_PROTO_VERSION}}) {
    if (text->empty()) continue;
    auto version = tlsVersion(*text);
    // SSL_CTX_ctrl with these codes does what the min and max version setters do; 0 means the
    // version was refused.
    if (!version || !SSL_CTX_ctrl(ctx, control, *version, nullptr)) return hv::fail(context + "bad TLS version " + *text);
  }
  // The cipher list governs TLS 1.2 and older, and the cipher suites below govern TLS 1.3.
  if (!faults.ciphers.empty() && !SSL_CTX_set_cipher_list(ctx, faults.ciphers.c_str())) {
    return hv::fail(context + "bad cipher list " + faults.ciphers);
  }
  if (!faults.ciphersuites.empty() && !SSL_CTX_set_ciphersuites(ctx, faults.ciphersuites.c_str())) {
    return hv::fail(context + "bad TLS 1.3 cipher suites " + faults.ciphersuites);
  }
  return {};
}

hv::Result<> Listener::open() {
  if (auto ok = configureTls(); !ok) return ok;
  error_code ec;
  auto addresses = addressesOf(endpoint_.host, ec);
  if (ec) return hv::fail(endpoint_.name + ": not an address: " + endpoint_.host);
  for (const auto& address : addresses) {
    tcp::endpoint at(address, endpoint_.port);
    auto acceptor = std::make_unique<tcp::acceptor>(io_);
    acceptor->open(at.protocol(), ec);
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && address.is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor->bind(at, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    std::string shown = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    shown += ":" + std::to_string(endpoint_.port);
    if (ec) return hv::fail(endpoint_.name + ": cannot listen on " + shown + ": " + ec.message());
    event(endpoint_.name, "listen", shown);
    // unique_ptr keeps each acceptor at a fixed address while the vector grows, which the accept
    // callback's reference relies on.
    accept(*acceptors_.emplace_back(std::move(acceptor)));
  }
  return {};
}

void Listener::accept(tcp::acceptor& acceptor) {
  acceptor.async_accept([this, &acceptor](error_code ec, tcp::socket socket) {
    // Aborted means the acceptor was closed, so accepting stops. Other errors drop only that
    // connection and accept again.
    if (ec == asio::error::operation_aborted) return;
    if (!ec) std::make_shared<Session>(std::move(socket), tls_, endpoint_, options_, services_)->start();
    accept(acceptor);
  });
}

}  // namespace standin
