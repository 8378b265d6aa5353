// The Windows test program. Started with a mode argument it plays the child that a test needs
// (another process holding the lock or a loopback connection, a started program reporting what it
// got), trusts a CA in the current Wine prefix, starts a program without standard error or logs
// lines as one, or plays the client or browser that a link starts;
// otherwise it runs the tests.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>
#include <wincrypt.h>

#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "platform/lock_file.hpp"
#include "platform/windows/win32.hpp"
#include "support.hpp"

namespace {

using hv::platform::windows::narrow;
using hv::platform::windows::wide;

std::vector<std::string> wideArguments() {
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(narrow(argv[i]));
  LocalFree(argv);
  return args;
}

void writeOut(const std::string& text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// Holds the lock (or reports that it cannot) until its stdin ends.
int holdLock(const std::string& path) {
  auto lock = hv::platform::tryLockFile(path);
  writeOut(lock && *lock ? "held\n" : "refused\n");
  char c;
  DWORD got = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &got, nullptr) && got == 1) {
  }
  return 0;
}

// What a program started by startProcess finds: its three standard handles and its arguments.
int reportStdHandles(const std::string& out, const std::vector<std::string>& args) {
  std::ostringstream report;
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  char c;
  DWORD got = 99;
  BOOL readOk = ReadFile(in, &c, 1, &got, nullptr);
  report << "in " << GetFileType(in) << " read " << (readOk ? std::to_string(got) : "failed") << "\n";
  for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE handle = GetStdHandle(which);
    DWORD written = 0;
    BOOL ok = WriteFile(handle, "x\n", 2, &written, nullptr);
    report << "out " << GetFileType(handle) << " wrote " << (ok ? std::to_string(written) : "failed") << "\n";
  }
  for (const std::string& arg : args) report << "arg [" << arg << "]\n";
  report << "end\n";
  hv::test::writeReport(out, report.str());
  return 0;
}

// Connects to `address`:`port` and holds the connection until its stdin ends.
int holdConnection(const std::string& address, const std::string& port) {
  WSADATA winsock;
  WSAStartup(MAKEWORD(2, 2), &winsock);
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  SOCKET s = INVALID_SOCKET;
  if (getaddrinfo(address.c_str(), port.c_str(), &hints, &found) == 0) {
    s = socket(found->ai_family, SOCK_STREAM, IPPROTO_TCP);
    if (connect(s, found->ai_addr, static_cast<int>(found->ai_addrlen)) != 0) {
      closesocket(s);
      s = INVALID_SOCKET;
    }
    freeaddrinfo(found);
  }
  writeOut(s != INVALID_SOCKET ? "connected\n" : "cannot connect\n");
  char c;
  DWORD got = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &got, nullptr) && got == 1) {
  }
  closesocket(s);
  return 0;
}

// Adds a PEM certificate to the current user's root store: in a throwaway Wine prefix only.
int trustCa(const std::string& path) {
  std::ifstream file(std::filesystem::path(wide(path)), std::ios::binary);
  std::string pem((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  DWORD size = 0;
  if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                            nullptr, nullptr)) {
    std::fprintf(stderr, "not a PEM certificate: %s\n", path.c_str());
    return 1;
  }
  std::vector<BYTE> der(size);
  CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                       nullptr, nullptr);
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
  if (store == nullptr ||
      !CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_REPLACE_EXISTING,
                                        nullptr)) {
    std::fprintf(stderr, "cannot add the certificate: %lu\n", GetLastError());
    return 1;
  }
  CertCloseStore(store, 0);
  return 0;
}

// Plays the desktop's client for a tunnel link: connects to the loopback port of `url`, sends a line,
// and hangs up once `report`.release exists (30 s at most); then writes what came back to `report`.
int tunnelClient(const std::string& url, const std::string& report) {
  std::string result = "no answer";
  std::size_t colon = url.rfind(':');
  int port = colon == std::string::npos ? 0 : std::atoi(url.c_str() + colon + 1);
  WSADATA winsock;
  WSAStartup(MAKEWORD(2, 2), &winsock);
  SOCKET s = hv::test::connectLoopback(port);
  if (s != INVALID_SOCKET) {
    const std::string line = "hello through the relay\n";
    send(s, line.data(), static_cast<int>(line.size()), 0);
    DWORD limit = 10000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
    std::string echoed;
    char buffer[256];
    int got = 0;
    while (echoed.size() < line.size() && (got = recv(s, buffer, sizeof buffer, 0)) > 0) echoed.append(buffer, got);
    result = "url " + url + "\nechoed " + echoed;
    // Stay, as a user would, until the test has seen what the relay sends meanwhile.
    std::filesystem::path release(wide(report + ".release"));
    for (int i = 0; i < 600 && !std::filesystem::exists(release); ++i) Sleep(50);
  } else {
    result = "url " + url + "\ncannot connect\n";
  }
  closesocket(s);
  hv::test::writeReport(report, result);
  return 0;
}

// One HTTP/1.1 GET on loopback: the status line and the Content-Type and Location headers.
std::string httpGet(int port, const std::string& path) {
  SOCKET s = hv::test::connectLoopback(port);
  std::string response;
  if (s != INVALID_SOCKET) {
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n\r\n";
    send(s, request.data(), static_cast<int>(request.size()), 0);
    DWORD limit = 10000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
    char buffer[4096];
    int got = 0;
    while ((got = recv(s, buffer, sizeof buffer, 0)) > 0) response.append(buffer, got);
  }
  closesocket(s);
  std::string summary = path + ": ";
  std::istringstream lines(response.substr(0, response.find("\r\n\r\n")));
  std::string line;
  bool first = true;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string lower = line;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (first || lower.starts_with("content-type:") || lower.starts_with("location:")) summary += line + " | ";
    first = false;
  }
  return summary + "\n";
}

// Plays the browser for the VNC link: fetches the first pages the noVNC client needs from the
// program's loopback server and writes their answers to `report`.
int fetchPage(const std::string& url, const std::string& report) {
  std::size_t colon = url.rfind(':');
  int port = colon == std::string::npos ? 0 : std::atoi(url.c_str() + colon + 1);
  WSADATA winsock;
  WSAStartup(MAKEWORD(2, 2), &winsock);
  std::string result = "url " + url + "\n";
  for (const char* path : {"/", "/novnc/vnc.html", "/novnc/core/rfb.js"}) result += httpGet(port, path);
  hv::test::writeReport(report, result);
  return 0;
}

// Plays a client that fails: a line on standard output, two on standard error (the last one
// `text`), then the exit status `status`. With "sleep" as the status it only waits 20 s.
int failAs(const std::string& status, const std::string& text) {
  if (status == "sleep") {
    Sleep(20000);
    return 0;
  }
  writeOut("to the null device\n");
  std::string errors = "connecting\r\n" + text + "\r\n\r\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), errors.data(), static_cast<DWORD>(errors.size()), &written, nullptr);
  return std::atoi(status.c_str());
}

// The file's content, read through a handle that lets its writer rename it meanwhile (as the log
// file's rotation does); empty when it cannot be read.
std::string readSharingDelete(const std::string& path) {
  HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string content;
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) content.append(buffer, got);
  CloseHandle(file);
  return content;
}

// Starts `program` with no standard handles at all, as Explorer starts a link's handler, and waits
// until it ends or `watched` contains `text` (up to 30 s); a program still running then (its box
// waits for a click) is ended.
int runWithoutStderr(const std::string& watched, const std::string& text, const std::vector<std::string>& command) {
  std::wstring line;
  for (const std::string& arg : command) line += L"\"" + wide(arg) + L"\" ";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;  // and all three handles null
  PROCESS_INFORMATION child{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child)) {
    writeOut("cannot start the program\n");
    return 1;
  }
  for (int i = 0; i < 600; ++i) {
    if (WaitForSingleObject(child.hProcess, 50) == WAIT_OBJECT_0) break;
    if (readSharingDelete(watched).find(text) != std::string::npos) break;
  }
  TerminateProcess(child.hProcess, 0);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  return 0;
}

// Logs `count` lines of its own, named by `tag`, as a program without standard error does.
int logLines(int count, const std::string& tag) {
  SetStdHandle(STD_ERROR_HANDLE, nullptr);
  for (int i = 0; i < count; ++i) {
    std::string line = tag + " line " + std::to_string(i) + " ";
    line.resize(80, 'x');
    HV_LOG(line);
  }
  return 0;
}

// Plays Windows Terminal when a copy of this program is named wt.exe: notes its arguments in the
// file $HV_TEST_TERMINAL_REPORT names.
int playTerminal(const std::vector<std::string>& args) {
  const char* out = std::getenv("HV_TEST_TERMINAL_REPORT");
  if (out == nullptr) return 1;
  std::string report;
  for (std::size_t i = 1; i < args.size(); ++i) report += "arg [" + args[i] + "]\n";
  hv::test::writeReport(out, report + "end\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = wideArguments();
  if (std::filesystem::path(hv::test::selfPath()).filename() == "wt.exe") return playTerminal(args);
  if (args.size() >= 3 && args[1] == "--hold-lock") return holdLock(args[2]);
  if (args.size() >= 3 && args[1] == "--report-std-handles")
    return reportStdHandles(args[2], std::vector<std::string>(args.begin() + 3, args.end()));
  if (args.size() >= 3 && args[1] == "--trust-ca") return trustCa(args[2]);
  if (args.size() >= 4 && args[1] == "--hold-connection") return holdConnection(args[2], args[3]);
  if (args.size() >= 4 && args[1] == "--tunnel-client") return tunnelClient(args[2], args[3]);
  if (args.size() >= 4 && args[1] == "--fetch-page") return fetchPage(args[2], args[3]);
  if (args.size() >= 4 && args[1] == "--fail-as") return failAs(args[2], args[3]);
  if (args.size() >= 5 && args[1] == "--without-stderr")
    return runWithoutStderr(args[2], args[3], std::vector<std::string>(args.begin() + 4, args.end()));
  if (args.size() >= 4 && args[1] == "--log-lines") return logLines(std::atoi(args[2].c_str()), args[3]);

  WSADATA winsock;
  WSAStartup(MAKEWORD(2, 2), &winsock);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
