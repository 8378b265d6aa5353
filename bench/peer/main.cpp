// hv-bench-peer: both ends of the benchmark's connections, and the desktop's URL opener.
//
//   hv-bench-peer serve --transport tcp|tls [--cert F --key F]
//       prints "port N", serves one connection, prints "tls VERSION SUITE" (or "tls plain")
//   hv-bench-peer drive --transport tcp|tls|ws --port N [--host H] [--ca F] [--name N]
//       [--path P] [--message BYTES] (--up N --down N | --ping COUNT --size N)
//       prints one JSON line
//   hv-bench-peer startup --handler EXE --link URL --opened FILE --runs N --port N --ca F --token T
//       start-up of the program to its launcher, against one TLS query; one JSON line

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peer/io.hpp"
#include "peer/workload.hpp"

extern char** environ;

namespace bench {
namespace {

using Args = std::map<std::string, std::string>;

Args parse(int argc, char** argv, int from) {
  Args args;
  for (int i = from; i < argc; ++i) {
    std::string key = argv[i];
    if (key.rfind("--", 0) != 0 || i + 1 >= argc) {
      errno = 0;
      die("bad argument " + key);
    }
    args[key.substr(2)] = argv[++i];
  }
  return args;
}

std::string get(const Args& args, const std::string& key, const std::string& otherwise = "") {
  auto found = args.find(key);
  if (found != args.end()) return found->second;
  if (otherwise.empty()) {
    errno = 0;
    die("missing --" + key);
  }
  return otherwise;
}

std::uint64_t number(const Args& args, const std::string& key, const std::string& otherwise = "") {
  return std::stoull(get(args, key, otherwise));
}

int serve(const Args& args) {
  std::string transport = get(args, "transport");
  std::uint16_t port = 0;
  int listener = listenLoopback("127.0.0.1", port);
  SSL_CTX* ctx = transport == "tls" ? tlsServerContext(get(args, "cert"), get(args, "key")) : nullptr;
  std::printf("port %u\n", port);
  std::fflush(stdout);
  int fd = acceptOne(listener);
  ::close(listener);
  auto t = ctx ? tlsServer(ctx, fd) : tcpTransport(fd);
  serveRequest(*t);
  std::printf("tls %s\n", tlsDescription(*t).c_str());
  return 0;
}

int drive(const Args& args) {
  std::string transport = get(args, "transport");
  std::string host = get(args, "host", "127.0.0.1");
  auto port = static_cast<std::uint16_t>(number(args, "port"));
  int fd = connectTo(host, port);
  std::unique_ptr<Transport> t;
  if (transport == "tls") {
    t = tlsClient(tlsClientContext(get(args, "ca")), fd, get(args, "name", "localhost"));
  } else if (transport == "ws") {
    t = wsClient(fd, host + ":" + std::to_string(port), get(args, "path", "/websockify"),
                 number(args, "message", "10240"));
  } else {
    t = tcpTransport(fd);
  }
  Request request;
  unsigned warmUp = 0;
  if (args.contains("ping")) {
    request.mode = Request::ping;
    request.size = static_cast<std::uint32_t>(number(args, "size", "64"));
    warmUp = static_cast<unsigned>(number(args, "warm-up", "100"));
    request.count = static_cast<std::uint32_t>(number(args, "ping")) + warmUp;
  } else {
    request.up = number(args, "up", "0");
    request.down = number(args, "down", "0");
  }
  runRequest(*t, request, warmUp);
  return 0;
}

// One relay query as the program makes it, on a context made beforehand: resolve, connect, TLS
// handshake with verification, query frame out, answer frame in.
std::uint64_t timedQuery(SSL_CTX* ctx, const std::string& host, std::uint16_t port, const std::string& token) {
  std::uint64_t start = nowNs();
  auto t = tlsClient(ctx, connectTo(host, port), host);
  std::string query = token + " get_protocol";
  std::vector<std::uint8_t> frame{0, std::uint8_t(query.size() >> 8), std::uint8_t(query.size())};
  frame.insert(frame.end(), query.begin(), query.end());
  writeAll(*t, frame.data(), frame.size());
  std::uint8_t header[3];
  if (!readExact(*t, header, 3)) die("no answer");
  std::vector<std::uint8_t> answer(std::size_t(header[1]) << 8 | header[2]);
  if (!readExact(*t, answer.data(), answer.size())) die("no answer");
  return nowNs() - start;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> raw;
  for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, raw[0], nullptr, nullptr, raw.data(), environ) != 0) die("spawn " + argv[0]);
  return pid;
}

std::string list(const std::vector<std::uint64_t>& values) {
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + std::to_string(values[i]);
  return text + "]";
}

// The program from its start to its call of the desktop's opener, a fresh process making one relay
// query, and one relay query on a ready context, taken in turns so that all see the same load.
int startup(const Args& args, const char* self) {
  std::string opened = get(args, "opened");
  std::string host = get(args, "host", "localhost");
  auto port = static_cast<std::uint16_t>(number(args, "port"));
  std::string token = get(args, "token");
  SSL_CTX* ctx = tlsClientContext(get(args, "ca"));
  std::vector<std::uint64_t> program, process, query;
  for (std::uint64_t run = 0, runs = number(args, "runs"); run < runs; ++run) {
    ::unlink(opened.c_str());
    std::uint64_t start = nowNs();
    pid_t pid = spawn({get(args, "handler"), get(args, "link")});
    std::string note;
    for (auto giveUp = start + 10'000'000'000u; (note = readAll(opened)).empty(); ::usleep(500)) {
      if (nowNs() > giveUp) {
        errno = 0;
        die("the program never called its launcher");
      }
    }
    program.push_back(std::stoull(note) - start);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);

    start = nowNs();
    pid = spawn({self, "query", "--host", host, "--port", std::to_string(port), "--ca", get(args, "ca"),
                 "--token", token});
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("query process failed");
    process.push_back(nowNs() - start);

    query.push_back(timedQuery(ctx, host, port, token));
  }
  std::printf("{\"program_ns\": %s, \"query_process_ns\": %s, \"query_ns\": %s}\n", list(program).c_str(),
              list(process).c_str(), list(query).c_str());
  return 0;
}

int query(const Args& args) {
  timedQuery(tlsClientContext(get(args, "ca")), get(args, "host", "localhost"),
             static_cast<std::uint16_t>(number(args, "port")), get(args, "token"));
  return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string command = argc > 1 ? argv[1] : "";
  auto args = bench::parse(argc, argv, 2);
  if (command == "serve") return bench::serve(args);
  if (command == "drive") return bench::drive(args);
  if (command == "startup") {
    char self[4096];
    long n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) bench::die("readlink /proc/self/exe");
    self[n] = 0;
    return bench::startup(args, self);
  }
  if (command == "query") return bench::query(args);
  std::fputs("usage: hv-bench-peer serve|drive|startup|query [--option value]...\n", stderr);
  return 2;
}
