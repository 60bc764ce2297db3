// A TCP proxy on the loopback address, between the service and a local
// stream server, that can withhold the bytes without closing anything: a
// camera that stops sending without an error.
//
//   auto proxy = support::TcpProxy::Start(serverPort);   // Result
//   ... the service reads http://127.0.0.1:<(*proxy)->port()>/live.ts
//   (*proxy)->Hold();      // no byte passes either way; both ends stay open
//   (*proxy)->Release();   // the withheld bytes pass again, none lost
//
// While held it reads nothing, so the kernel's buffers fill and the server
// waits to write; released, everything the server wrote arrives in order.
//
// Threads: one of its own, which pumps every connection; Hold, Release and
// port may be called from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "shared/common/error.h"

namespace support {

class TcpProxy {
 public:
  // Listens on a free port of 127.0.0.1; each connection accepted there is
  // joined to a new one to 127.0.0.1:targetPort.
  static common::Result<std::unique_ptr<TcpProxy>> Start(int targetPort);
  ~TcpProxy();  // closes every connection
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  [[nodiscard]] int port() const { return port_; }
  void Hold() { held_ = true; }
  void Release() { held_ = false; }

 private:
  TcpProxy(int listenFd, int port, int targetPort);
  void run();

  const int listenFd_;
  const int port_;
  const int targetPort_;
  std::atomic<bool> held_{false};
  std::atomic<bool> stop_{false};
  std::thread pump_;
};

}  // namespace support
