/*
 * Runs an sshd as a child process on a loopback port, with fresh ed25519 host and user keys, its
 * config and its log all kept in a temporary directory. Callers call start() first; target() and
 * userKey() then give a client the address and private key to log in with, and log() reads what
 * the daemon wrote.
 */
#pragma once
// A private sshd for the tests of real ssh clients through the tunnel.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "e2e/tunnel_link.hpp"

namespace hv::test {

// Throw-away keys and a private sshd on a loopback port, logging in as the user running the test.
class Sshd {
 public:
  pid_t pid() const { return sshd_.pid(); }

  testing::AssertionResult start() {
    for (const char* key : {"host_key", "user_key"}) {
      // Each call writes the key and its .pub beside it, and a nonzero status ends start() with
      // ssh-keygen's error output.
      RunResult made = run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "hv-test", "-f", dir_.path() + "/" + key});
      if (made.status != 0) return testing::AssertionFailure() << "ssh-keygen: " << made.err;
    }
    // The test's user key is the only authorized key.
    std::filesystem::copy_file(dir_.path() + "/user_key.pub", dir_.path() + "/authorized_keys");
    port_ = freeLoopbackPort();
    std::ofstream(dir_.path() + "/sshd_config") << "Port " + std::to_string(port_) + "\n"
              "ListenAddress 127.0.0.1\n"
              "HostKey " + dir_.path() + "/host_key\n"
              "AuthorizedKeysFile " + dir_.path() + "/authorized_keys\n"
              "PidFile none\n"
              "UsePAM no\n"
              "StrictModes no\n"
              "PasswordAuthentication no\n"
              "KbdInteractiveAuthentication no\n"
              "PubkeyAuthentication yes\n"
              "PermitRootLogin prohibit-password\n"
              "Subsystem sftp internal-sftp\n";
    // sshd run by root insists on its privilege separation directory.
    if (::geteuid() == 0) std::filesystem::create_directories("/run/sshd");
    // -D keeps sshd in the foreground, so the Child is the daemon itself; -e sends its log to the
    // output that lands in sshd.log.
    if (!sshd_.start("/usr/sbin/sshd", {"-D", "-e", "-f", dir_.path() + "/sshd_config"}, {}, dir_.path() + "/sshd.log")) {
      return testing::AssertionFailure() << sshd_.error();
    }
    // sshd listens only a while after it starts, so a fresh socket tries to connect every 50 ms
    // for up to 10 s.
    for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
      asio::io_context io;
      tcp::socket probe(io);
      boost::system::error_code ec;
      probe.connect(loopback(port_), ec);
      if (!ec) return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "sshd did not listen: " << readFile(dir_.path() + "/sshd.log").value_or("");
  }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string userKey() const { return dir_.path() + "/user_key"; }
  std::string log() const { return readFile(dir_.path() + "/sshd.log").value_or(""); }

 private:
  // Holds the keys, config and log for as long as the Sshd lives.
  TempDir dir_{"hv-sshd"};
  int port_ = 0;
  Child sshd_;
};

}  // namespace hv::test
