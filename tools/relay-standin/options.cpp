/*
 * Parses the command line into Options in three passes. readFlags takes the flags in order and
 * sets the per-endpoint ones aside. applyPerEndpoint gives those to endpoints once every --listen
 * is known, and completeCertificates fills in --certs defaults and checks each endpoint. Every
 * failure comes back as an error Result whose message names the flag and the text. For the same
 * token, --token and --tokens replace earlier grants, while --demo never replaces one.
 */
#include "options.hpp"

#include <charconv>
#include <fstream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "frame_codec.hpp"

namespace standin {

using hv::fail;
using hv::Result;

const char* const usage = R"(usage: hv-relay-standin [options]
Plays the relay on loopback. Events go to standard output, one line each; "ready" once listening.
  --listen NAME=HOST:PORT        a TLS endpoint; "localhost" listens on 127.0.0.1 and ::1
  --certs DIR                    DIR/server.pem and DIR/server.key for endpoints without --cert/--key
  --cert NAME=FILE --key NAME=FILE
  --token TOKEN=PROTOCOL[,target=HOST:PORT|echo|discard]
  --tokens FILE                  JSON {"TOKEN": "PROTOCOL" or {"protocol": ..., "target": ...}}
  --demo                         grant the demo tokens
  --frame-size N                 payload bytes per frame toward the program (default 16384)
  --fault NAME:refuse|hang-up|stall-tls|close-query|answer-header-bytes=N|answer-delay-ms=N|answer-type=N|idle-close-ms=N
         |reset-after=N|tls-min=V|tls-max=V|ciphers=LIST|ciphersuites=LIST
  --inject NAME:ms=N|to=N|from=N:TYPE[*COUNT]:PAYLOAD   one frame (or COUNT) into each tunnel of NAME
  --make-certs DIR               write a test PKI to DIR and exit
)";

namespace {

// The demo's grants: one refused protocol, one unknown one, and a tunnel to the built-in echo.
void addDemoTokens(Options& options) {
  // emplace keeps a grant already given to the same token, so "--token demo-ftp=..." before --demo
  // wins, and one after --demo replaces the demo grant.
  options.tokens.emplace("demo-ftp", Grant{"ftp"});
  options.tokens.emplace("demo-gopher", Grant{"gopher"});
  options.tokens.emplace("demo-telnet", Grant{"telnet", "echo"});
}

template <class T>
Result<T> number(std::string_view text, std::string_view what) {
  // The whole text must be a number within T's range: "12x", "-1" as unsigned, or "70000" as
  // uint16 all fail.
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return fail(std::string(what) + ": not a number: " + std::string(text));
  }
  return value;
}

// "A=B" split at the first '='.
Result<std::pair<std::string, std::string>> pair(std::string_view text, std::string_view what) {
  // Splits at the first '=', so "a=b=c" gives "a" and "b=c".
  auto eq = text.find('=');
  if (eq == std::string_view::npos) return fail(std::string(what) + ": expected NAME=VALUE: " + std::string(text));
  return std::pair{std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))};
}

Result<EndpointConfig> listen(std::string_view text) {
  auto kv = pair(text, "--listen");
  if (!kv) return std::unexpected(kv.error());
  // The last colon separates host from port, so "p=[::1]:8443" gives host "::1" once the brackets
  // are removed, and port 8443.
  auto colon = kv->second.rfind(':');
  if (colon == std::string::npos) return fail("--listen: expected NAME=HOST:PORT: " + std::string(text));
  std::string host = kv->second.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto port = number<std::uint16_t>(std::string_view(kv->second).substr(colon + 1), "--listen port");
  if (!port) return std::unexpected(port.error());
  return EndpointConfig{.name = kv->first, .host = host, .port = *port};
}

Result<> token(Options& options, std::string_view text) {
  auto kv = pair(text, "--token");
  if (!kv) return std::unexpected(kv.error());
  // Without ",target=", the whole value is the protocol. "t=telnet,target=echo" gives protocol
  // telnet and target echo, since 8 is the length of ",target=".
  Grant grant{kv->second};
  if (auto comma = kv->second.find(",target="); comma != std::string::npos) {
    grant.protocol = kv->second.substr(0, comma);
    grant.target = kv->second.substr(comma + 8);
  }
  options.tokens[kv->first] = grant;
  return {};
}

Result<> tokenFile(Options& options, const std::string& path) {
  std::ifstream in(path);
  if (!in) return fail("--tokens: cannot read " + path);
  // With exceptions off, broken JSON parses to a discarded value, which the object check below
  // rejects.
  auto json = nlohmann::json::parse(in, nullptr, false);
  if (!json.is_object()) return fail("--tokens: expected a JSON object in " + path);
  for (auto& [token, value] : json.items()) {
    Grant grant;
    if (value.is_string()) {
      grant.protocol = value.get<std::string>();
    } else if (value.is_object() && value.value("protocol", nlohmann::json()).is_string()) {
      grant.protocol = value["protocol"].get<std::string>();
      grant.target = value.value("target", grant.target);
    } else {
      return fail("--tokens: bad grant for " + token);
    }
    options.tokens[token] = grant;
  }
  return {};
}

Result<> fault(Faults& faults, std::string_view kind, std::string_view value) {
  auto count = [&](auto& field) -> Result<> {
    // Parses into the field's own type, so a value out of that field's range fails.
    auto n = number<std::remove_cvref_t<decltype(field)>>(value, kind);
    if (!n) return std::unexpected(n.error());
    field = *n;
    return {};
  };
  // Flag kinds ignore any value after '='.
  if (kind == "refuse") faults.refuse = true;
  else if (kind == "hang-up") faults.hangUp = true;
  else if (kind == "stall-tls") faults.stallTls = true;
  else if (kind == "close-query") faults.closeQuery = true;
  else if (kind == "answer-header-bytes") return count(faults.answerHeaderBytes.emplace());
  else if (kind == "answer-type") return count(faults.answerType);
  else if (kind == "reset-after") return count(faults.resetAfter.emplace());
  else if (kind == "answer-delay-ms") {
    // Milliseconds are parsed as long and stored as a duration.
    auto ms = number<long>(value, kind);
    if (!ms) return std::unexpected(ms.error());
    faults.answerDelay = std::chrono::milliseconds(*ms);
  } else if (kind == "idle-close-ms") {
    auto ms = number<long>(value, kind);
    if (!ms) return std::unexpected(ms.error());
    faults.idleClose = std::chrono::milliseconds(*ms);
  } else if (kind == "tls-min") faults.tlsMin = value;
  else if (kind == "tls-max") faults.tlsMax = value;
  else if (kind == "ciphers") faults.ciphers = value;
  else if (kind == "ciphersuites") faults.ciphersuites = value;
  else return fail("--fault: unknown kind " + std::string(kind));
  return {};
}

Result<Injection> injection(std::string_view spec) {
  // TRIGGER:TYPE:PAYLOAD, the payload running to the end (it may hold colons).
  auto first = spec.find(':');
  // For "to=100:7*3:hello:world" this gives trigger afterBytesToProgram, amount 100, type 7, count
  // 3 and payload "hello:world".
  auto second = first == std::string_view::npos ? first : spec.find(':', first + 1);
  if (second == std::string_view::npos) return fail("--inject: expected NAME:TRIGGER:TYPE:PAYLOAD");
  auto trigger = pair(spec.substr(0, first), "--inject trigger");
  if (!trigger) return std::unexpected(trigger.error());
  Injection out;
  if (trigger->first == "ms") out.trigger = Injection::Trigger::afterMs;
  else if (trigger->first == "to") out.trigger = Injection::Trigger::afterBytesToProgram;
  else if (trigger->first == "from") out.trigger = Injection::Trigger::afterBytesFromProgram;
  else return fail("--inject: trigger must be ms=, to= or from=");
  auto amount = number<std::uint64_t>(trigger->second, "--inject amount");
  std::string_view typeText = spec.substr(first + 1, second - first - 1);
  // An optional *COUNT after the type repeats the frame; zero is refused.
  if (auto star = typeText.find('*'); star != std::string_view::npos) {
    auto count = number<std::size_t>(typeText.substr(star + 1), "--inject count");
    if (!count || *count == 0) return fail("--inject: expected a count of 1 or more after *");
    out.count = *count;
    typeText = typeText.substr(0, star);
  }
  // The type must fit one byte, 0 to 255.
  auto type = number<std::uint8_t>(typeText, "--inject type");
  if (!amount) return std::unexpected(amount.error());
  if (!type) return std::unexpected(type.error());
  out.amount = *amount;
  out.type = *type;
  out.payload = spec.substr(second + 1);
  // The payload must fit one frame's 16-bit length.
  if (out.payload.size() > maxPayload) return fail("--inject: payload too large");
  return out;
}

// The returned pointer points into endpoints and stays valid only until the next push_back.
EndpointConfig* endpoint(Options& options, std::string_view name) {
  for (auto& e : options.endpoints) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// Per-endpoint settings may come before the endpoint's --listen; they wait here until every
// endpoint is known.
using PerEndpoint = std::vector<std::pair<std::string, std::string>>;

// The flags of the command line in order, the per-endpoint ones set aside in `perEndpoint`.
Result<> readFlags(const std::vector<std::string>& args, Options& options, std::string& certsDir,
                   PerEndpoint& perEndpoint) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (flag == "--demo") {
      addDemoTokens(options);
      continue;
    }
    // Every flag except --demo takes the next argument as its value.
    if (i + 1 == args.size()) return fail("missing value after " + flag);
    const std::string& value = args[++i];
    Result<> ok;
    if (flag == "--listen") {
      auto e = listen(value);
      if (!e) return std::unexpected(e.error());
      // Endpoint names must be unique, because per-endpoint flags find endpoints by name.
      if (endpoint(options, e->name)) return fail("--listen: endpoint named twice: " + e->name);
      options.endpoints.push_back(*e);
    } else if (flag == "--certs") {
      certsDir = value;
    } else if (flag == "--cert" || flag == "--key" || flag == "--fault" || flag == "--inject") {
      // Kept as given, since the endpoint they name may not be listed yet.
      perEndpoint.emplace_back(flag, value);
    } else if (flag == "--token") {
      ok = token(options, value);
    } else if (flag == "--tokens") {
      ok = tokenFile(options, value);
    } else if (flag == "--frame-size") {
      auto n = number<std::size_t>(value, flag);
      // The size must be 1 to 65535, the range one frame's length field can hold.
      if (!n || *n == 0 || *n > maxPayload) return fail("--frame-size: expected 1 to 65535");
      options.framePayload = *n;
    } else if (flag == "--make-certs") {
      options.makeCertsDir = value;
    } else {
      return fail("unknown option " + flag);
    }
    if (!ok) return std::unexpected(ok.error());
  }
  return {};
}

// --cert, --key, --fault and --inject, each given to the endpoint it names.
Result<> applyPerEndpoint(const PerEndpoint& perEndpoint, Options& options) {
  for (auto& [flag, value] : perEndpoint) {
    bool colonForm = flag == "--fault" || flag == "--inject";
    // --fault and --inject name the endpoint before ':', while --cert and --key name it before
    // '='. So "--fault primary:reset-after=10" gives kind reset-after and value "10" for primary.
    auto cut = value.find(colonForm ? ':' : '=');
    EndpointConfig* e = cut == std::string::npos ? nullptr : endpoint(options, value.substr(0, cut));
    if (!e) return fail(flag + ": no endpoint named in " + value);
    std::string rest = value.substr(cut + 1);
    Result<> ok;
    if (flag == "--cert") {
      e->certFile = rest;
    } else if (flag == "--key") {
      e->keyFile = rest;
    } else if (flag == "--inject") {
      auto injected = injection(rest);
      if (!injected) return std::unexpected(injected.error());
      e->faults.injections.push_back(*injected);
    } else {
      // A kind without '=' gets an empty value.
      auto eq = rest.find('=');
      ok = fault(e->faults, std::string_view(rest).substr(0, eq),
                 eq == std::string::npos ? std::string_view() : std::string_view(rest).substr(eq + 1));
    }
    if (!ok) return std::unexpected(ok.error());
  }
  return {};
}

// Every endpoint that is to speak TLS has its certificate and key, from --certs where not named.
Result<> completeCertificates(const std::string& certsDir, Options& options) {
  for (auto& e : options.endpoints) {
    // --certs fills only what --cert and --key left empty.
    if (e.certFile.empty() && !certsDir.empty()) e.certFile = certsDir + "/server.pem";
    if (e.keyFile.empty() && !certsDir.empty()) e.keyFile = certsDir + "/server.key";
    // A refused endpoint never listens, so it is the only kind that may go without a certificate
    // and key.
    if (!e.faults.refuse && (e.certFile.empty() || e.keyFile.empty())) {
      return fail("endpoint " + e.name + " needs --cert and --key, or --certs");
    }
  }
  return {};
}

}  // namespace

Result<Options> parseOptions(const std::vector<std::string>& args) {
  Options options;
  std::string certsDir;
  PerEndpoint perEndpoint;
  // The passes run in this order so that per-endpoint flags see every endpoint and the defaults
  // apply after explicit files.
  if (auto read = readFlags(args, options, certsDir, perEndpoint); !read) return std::unexpected(read.error());
  if (auto applied = applyPerEndpoint(perEndpoint, options); !applied) return std::unexpected(applied.error());
  if (auto complete = completeCertificates(certsDir, options); !complete) return std::unexpected(complete.error());
  // --make-certs alone is enough; otherwise at least one --listen is needed.
  if (options.makeCertsDir.empty() && options.endpoints.empty()) return fail("nothing to do: no --listen");
  return options;
}

}  // namespace standin
