/*
 * Runs a real mosquitto process for tests and talks to it through the mosquitto command-line
 * clients. The Broker constructor fixes the port and writes the configuration, so a Kill followed
 * by Start brings the broker back at the same address with whatever it had saved on disk.
 * Subscriber, PublishRetained and FirstMessage take their address, credentials and CA from
 * Broker::ClientArgs. A test starts the broker, then creates a Subscriber and calls WaitReady
 * before it publishes anything that must not be missed.
 */
#include "support/broker.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/free_port.h"
#include "support/testing.h"

namespace support {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A TCP port on 127.0.0.1 that was free a moment ago.
bool accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // A completed TCP handshake is enough; no MQTT or TLS is spoken. A refused connection gives
  // false, which Start takes as "not up yet".
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

}  // namespace

// The server certificate is signed by ca.pem, while other-ca.pem has a key of its own, so a client
// that trusts only the latter must refuse the server. The path goes into the shell in single
// quotes and must not contain one.
TestCertificates MakeCertificates(const std::string& dir) {
  TestCertificates c{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key",
                     dir + "/other-ca.pem"};
  const std::string d = "'" + dir + "'";
  // set -e ends the subshell at the first failing command, so the one status covers every step.
  // Clients connect by IP address, hence the IP entry in subjectAltName.
  const std::string script =
      "set -e; cd " + d +
      "; "
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=korvel-test-ca "
      "-keyout ca.key -out ca.pem; "
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=korvel-other-ca "
      "-keyout other-ca.key -out other-ca.pem; "
      "openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout server.key -out "
      "server.csr; "
      "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > san.ext; "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
      "-extfile san.ext -out server.pem; "
      "chmod 644 server.key";
  int status = 0;
  Shell("(" + script + ") >/dev/null 2>&1", &status);
  if (status != 0) {
    // The failure is recorded without leaving the function, so the caller still gets the paths,
    // though files may be missing.
    ADD_FAILURE() << "openssl failed";
  }
  return c;
}

// Options::tls is kept as a pointer and read again by URL and ClientArgs, so the certificates
// object must outlive the broker.
Broker::Broker(const std::string& dir, Options options)
    : dir_(dir), config_(dir + "/mosquitto.conf"), options_(std::move(options)), port_(FreePort()) {
  std::ostringstream conf;
  // As root mosquitto would become user mosquitto, who cannot read the test's directory.
  if (geteuid() == 0) {
    conf << "user root\n";
  }
  conf << "per_listener_settings false\n"
       << "listener " << port_ << " 127.0.0.1\n";
  if (options_.tls != nullptr) {
    conf << "cafile " << options_.tls->caFile << "\n"
         << "certfile " << options_.tls->certFile << "\n"
         << "keyfile " << options_.tls->keyFile << "\n";
  }
  if (!options_.user.empty()) {
    // passwords_ stays empty for a broker without a user; SetPassword relies on that.
    passwords_ = dir + "/passwords";
    int status = 0;
    Shell("mosquitto_passwd -c -b '" + passwords_ + "' '" + options_.user + "' '" +
              options_.password + "' >/dev/null 2>&1 && chmod 644 '" + passwords_ + "'",
          &status);
    EXPECT_EQ(status, 0) << "mosquitto_passwd failed";
    conf << "allow_anonymous false\npassword_file " << passwords_ << "\n";
  } else {
    conf << "allow_anonymous true\n";
  }
  // With autosave_on_changes the interval counts changes instead of seconds, so 1 saves after
  // every change. The location needs its trailing slash because mosquitto appends the file name to
  // it.
  conf << "persistence true\npersistence_location " << dir << "/\n"
       << "autosave_interval 1\nautosave_on_changes true\n"
       << "log_dest file " << dir << "/mosquitto.log\n";
  writeFile(config_, conf.str());
}

Broker::~Broker() { Kill(); }

void Broker::Start() {
  process_ =
      std::make_unique<Process>(std::vector<std::string>{"/usr/sbin/mosquitto", "-c", config_},
                                std::map<std::string, std::string>{}, dir_);
  // Up to 100 probes 50 ms apart make the 5 s limit; the assertion then probes once more.
  for (int i = 0; i < 100 && !accepts(port_); ++i) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_TRUE(accepts(port_)) << "mosquitto did not start: " << process_->Stderr()
                              << ReadFile(dir_ + "/mosquitto.log");
}

void Broker::Kill() {
  if (process_) {
    // SIGKILL leaves mosquitto no chance to save on exit, so the next Start finds only what was
    // already on disk.
    process_->Signal(SIGKILL);
    process_->Wait(seconds(5));
    // An empty process_ makes a second Kill, or the destructor after one, do nothing.
    process_.reset();
  }
}

void Broker::SetPassword(const std::string& user, const std::string& password) {
  ASSERT_FALSE(passwords_.empty()) << "a broker without a password file";
  int status = 0;
  // There is no -c here: it would create the file anew and drop the other users.
  Shell("mosquitto_passwd -b '" + passwords_ + "' '" + user + "' '" + password +
            "' >/dev/null 2>&1 && chmod 644 '" + passwords_ + "'",
        &status);
  ASSERT_EQ(status, 0) << "mosquitto_passwd failed";
  // A stopped broker needs no signal, as it reads the file at its next Start.
  if (process_) {
    process_->Signal(SIGHUP);
  }
}

std::string Broker::URL() const {
  return std::string(options_.tls ? "mqtts" : "mqtt") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> Broker::ClientArgs() const {
  std::vector<std::string> args = {"-h", "127.0.0.1", "-p", std::to_string(port_)};
  if (!options_.user.empty()) {
    args.insert(args.end(), {"-u", options_.user, "-P", options_.password});
  }
  if (options_.tls != nullptr) {
    args.insert(args.end(), {"--cafile", options_.tls->caFile});
  }
  return args;
}

Subscriber::Subscriber(const Broker& broker, const std::string& filter, const std::string& dir)
    : filter_(filter) {
  // The process id and a serial number keep client ids distinct: a broker drops the older of two
  // connections that share an id.
  static int serial = 0;
  std::vector<std::string> argv = {"/usr/bin/mosquitto_sub"};
  const std::vector<std::string> conn = broker.ClientArgs();
  argv.insert(argv.end(), conn.begin(), conn.end());
  // -v puts the topic before the payload, as Messages expects. The probe/# filter lets WaitReady
  // work whatever the test's own filter is.
  argv.insert(argv.end(),
              {"-t", filter, "-t", "probe/#", "-v", "-q", "1", "-c", "-i",
               "collector-" + std::to_string(getpid()) + "-" + std::to_string(++serial)});
  process_ = std::make_unique<Process>(argv, std::map<std::string, std::string>{}, dir);
}

std::vector<Message> Subscriber::Messages() const {
  std::vector<Message> out;
  std::istringstream in(process_->Stdout());
  std::string line;
  while (std::getline(in, line)) {
    // Splits at the first space: "a/b 5 kg" gives topic "a/b" and payload "5 kg". A payload with a
    // line feed would come out as several messages.
    const size_t space = line.find(' ');
    Message m{line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1)};
    // WaitReady's probes are left out, so tests see only their own traffic.
    if (m.topic.rfind("probe/", 0) != 0) {
      out.push_back(std::move(m));
    }
  }
  return out;
}

bool Subscriber::WaitFor(const std::function<bool(const std::vector<Message>&)>& pred,
                         std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (pred(Messages())) {
      return true;
    }
    std::this_thread::sleep_for(milliseconds(100));
  }
  // One last look catches what arrived during the final sleep, and makes a zero timeout still
  // check once.
  return pred(Messages());
}

bool Subscriber::WaitReady(const Broker& broker) {
  std::string command = "/usr/bin/mosquitto_pub";
  for (const std::string& a : broker.ClientArgs()) command += " '" + a + "'";
  const auto until = std::chrono::steady_clock::now() + seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    // The probe is sent without -r, so one published before the subscription exists never arrives;
    // hence a new one each round.
    Shell(command + " -q 1 -t probe/ready -m x >/dev/null 2>&1");
    if (process_->Stdout().find("probe/ready") != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(milliseconds(100));
  }
  return false;
}

void Broker::ForgetState() {
  std::error_code ignored;
  // With the error code overload a file that does not exist is no failure.
  std::filesystem::remove(dir_ + "/mosquitto.db", ignored);
}

void PublishRetained(const Broker& broker, const std::string& topic, const std::string& payload) {
  std::vector<std::string> argv = {"/usr/bin/mosquitto_pub"};
  for (const std::string& a : broker.ClientArgs()) argv.push_back(a);
  // These go to the client as separate arguments, with no shell between, so the payload may
  // contain quotes and spaces.
  for (const std::string& a : {std::string("-q"), std::string("1"), std::string("-r"),
                               std::string("-t"), topic, std::string("-m"), payload}) {
    argv.push_back(a);
  }
  // The client's output goes to a directory of its own, not the test's working directory.
  const TempDir scratch;
  Process pub(argv, {}, scratch.path().string());
  EXPECT_EQ(pub.Wait(std::chrono::seconds(10)), 0) << "mosquitto_pub: " << pub.Stderr();
}

std::string FirstMessage(const Broker& broker, const std::string& topic,
                         std::chrono::seconds wait) {
  std::string command = "/usr/bin/mosquitto_sub";
  for (const std::string& a : broker.ClientArgs()) command += " '" + a + "'";
  // -C 1 ends the client after one message and -W after the given seconds. The topic is quoted for
  // the shell and must not contain a single quote.
  command += " -t '" + topic + "' -C 1 -W " + std::to_string(wait.count()) + " 2>/dev/null";
  std::string out = Shell(command);
  // Removes just the line feed that mosquitto_sub adds; one that ends the payload itself stays.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace support
