// What a network camera answers before any video flows: for an rtsp:// or
// http:// source, a TCP connection to its host and one request (RTSP
// DESCRIBE or HTTP GET, with the URL's user and password as Basic
// credentials), so that `counter check-source` can tell an unreachable
// camera from a refused password or a wrong path, which OpenCV reports
// alike as "cannot open".
//
// Threads: any; blocks for at most the timeout per step.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace checksource {

struct CameraAnswer {
  bool reached = false;  // the TCP connection was made
  int status = 0;        // the RTSP or HTTP status code; 0 when none came
  std::string problem;   // why it failed, for the verdict; empty when it looks fine
};

// The parts of an rtsp:// or http:// URL this needs; nullopt for other texts.
struct NetworkURL {
  std::string scheme;  // "rtsp" or "http"
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string withoutCredentials;  // the URL with the user information removed
};
[[nodiscard]] std::optional<NetworkURL> ParseNetworkURL(const std::string& url);

// Asks the camera once; `timeout` bounds the connection and the answer.
[[nodiscard]] CameraAnswer AskCamera(const NetworkURL& url, std::chrono::milliseconds timeout);

}  // namespace checksource
