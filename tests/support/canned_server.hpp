// A loopback HTTP server that answers every request with one fixed, complete
// response text (status line, headers and body exactly as given), then closes
// the connection. For answers no well-behaved server would send, such as a 206
// without a Content-Range.
//
//   CannedServer server("HTTP/1.1 206 Partial Content\r\nContent-Length: 3\r\n\r\nabc");
//   http_get(client, server.url("/a.bin"), 10, cancel);
//   server.request_heads()   // the request heads received, in arrival order
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/loopback.hpp"

namespace tervane::test {

class CannedServer {
 public:
  explicit CannedServer(std::string response);  // listens on 127.0.0.1:<free port>
  ~CannedServer();                              // stops and joins
  CannedServer(const CannedServer&) = delete;
  CannedServer& operator=(const CannedServer&) = delete;

  // "http://127.0.0.1:{port}{path}"
  std::string url(std::string_view path) const;
  std::vector<std::string> request_heads() const;

 private:
  void serve();

  std::string response_;
  LoopbackSocket listener_;
  WakePipe wake_;
  mutable std::mutex mutex_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

}  // namespace tervane::test
