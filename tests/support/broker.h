// A real MQTT broker for the tests (Debian's mosquitto) on a free port of
// 127.0.0.1 with a generated configuration, test certificates for its TLS
// listener, and what the tests read from it with mosquitto_sub: a subscriber
// that collects what arrives, and a topic's first (retained) message.
//
// The objects belong to the test's main thread: GoogleTest failures are
// reported from their calls (ADD_FAILURE, ASSERT in Start).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace support {

// Files of a test CA and a server certificate for 127.0.0.1 made by
// openssl, and a second CA that did not sign it.
struct TestCertificates {
  std::string caFile, certFile, keyFile, otherCAFile;
};
// Makes them in dir; aborts the test (ADD_FAILURE) when openssl fails.
TestCertificates MakeCertificates(const std::string& dir);

class Broker {
 public:
  struct Options {
    std::string user, password;             // with a user: a password file, no anonymous clients
    const TestCertificates* tls = nullptr;  // TLS listener with these files
    // false: mosquitto's default saving (every 1800 s and at a clean stop),
    // so that a killed broker loses what it acknowledged since its start.
    bool saveOnEveryChange = true;
  };

  // Picks a free port and writes the configuration into dir (the broker's
  // persistence goes there too, saved on every change, so that a killed
  // broker keeps the subscriber's session). Does not start it: until
  // Start, nothing listens on port().
  Broker(const std::string& dir, Options options);
  explicit Broker(const std::string& dir) : Broker(dir, Options{}) {}
  ~Broker();

  // Starts the broker and waits until it accepts connections (a failed
  // assertion when it does not within 5 s).
  void Start();
  // SIGKILL, and waits for the end; nothing when it does not run.
  void Kill();
  // Adds the user, or gives it a new password, in the password file of a
  // broker made with Options::user, and has a running broker read the file
  // again (SIGHUP), as an administrator mends a password at the broker:
  // clients already connected stay, the next connections are checked
  // against the new file (within a moment: the broker reloads on its own
  // thread). A failed assertion when mosquitto_passwd fails.
  void SetPassword(const std::string& user, const std::string& password);
  // Deletes what the broker saved (retained messages, sessions), as a
  // broker set up again or without persistence would come back. Call while
  // it is stopped.
  void ForgetState();

  int port() const { return port_; }
  // mqtt://127.0.0.1:PORT or mqtts://127.0.0.1:PORT.
  std::string URL() const;
  // The connection arguments of mosquitto_sub for this broker.
  std::vector<std::string> ClientArgs() const;

 private:
  std::string dir_, config_, passwords_;
  Options options_;
  int port_ = 0;
  std::unique_ptr<Process> process_;
};

// One message as it arrived.
struct Message {
  std::string topic;
  std::string payload;  // "(null)" for an empty message
};

// mosquitto_sub on a topic filter with QoS 1 and a persistent session (it
// reconnects by itself when the broker comes back).
class Subscriber {
 public:
  Subscriber(const Broker& broker, const std::string& filter, const std::string& dir);
  // Everything received so far.
  std::vector<Message> Messages() const;
  // Waits until pred holds for the messages so far; false on timeout.
  bool WaitFor(const std::function<bool(const std::vector<Message>&)>& pred,
               std::chrono::milliseconds timeout) const;
  // Waits until the subscription is in place (a retained probe arrives).
  bool WaitReady(const Broker& broker);

 private:
  std::unique_ptr<Process> process_;
  std::string filter_;
};

// Publishes a retained message with QoS 1 through mosquitto_pub, as
// another client would (a failed assertion when it fails).
void PublishRetained(const Broker& broker, const std::string& topic, const std::string& payload);

// The payload of the first message on topic that a fresh mosquitto_sub
// receives (a retained one comes at once), without its line feed; "" when
// none comes within `wait`.
std::string FirstMessage(const Broker& broker, const std::string& topic,
                         std::chrono::seconds wait = std::chrono::seconds(5));

// A board's retained state as it was before the plant's ordering members:
// the payload without "daily_cutoff", "seq" and "database_id" (which the
// board appends last).
[[nodiscard]] std::string WithoutVersion(const std::string& payload);

}  // namespace support
