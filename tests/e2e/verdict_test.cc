// Supervisors' verdicts end to end: a scene that the default tracker
// setting undercounts is counted; three batches are verified through the
// batch page's form in headless Chromium (signed in, the browser's own
// Origin) and one by HTTP with the token; hostile and malformed verdicts
// are refused; the accuracy API, page and metrics show the error the test
// computes from the generator's truth, the alert line appears (and the
// MQTT status's accuracy_alert), and each verdict arrives at a real
// mosquitto as batch/verified.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "e2e/service.h"
#include "support/broker.h"
#include "support/http_client.h"

namespace e2e {
namespace {

using std::chrono::seconds;
using support::TempDir;

constexpr const char* kToken = "verdict-token";

support::HttpReply post(int port, const std::string& target, const std::string& body,
                        const std::string& headers) {
  support::HttpRequest request;
  request.method = "POST";
  request.target = target;
  request.body = body;
  request.headers = headers;
  return support::Fetch(port, request, seconds(10));
}

support::HttpReply get(int port, const std::string& target) {
  support::HttpRequest request;
  request.target = target;
  request.headers = std::string("Authorization: Bearer ") + kToken + "\r\n";
  return support::Fetch(port, request, seconds(10));
}

TEST(VerdictE2ETest, VerdictsFromTheFormAndByHttpGiveTheAccuracyAndTheAlert) {
  TempDir dir;
  const std::string video = dir.File("wander.mp4");
  // Boxes that wander more than TRACK_MATCH_THRESH=0.8 follows: tracks break
  // at the line and chickens are missed.
  const nlohmann::json truth =
      Generate(video, {"--size", "640x360", "--chicken-size", "0.15", "--chickens", "10",
                       "--batches", "3", "--speed", "6", "--wander", "4", "--seed", "3"});
  ASSERT_TRUE(truth.contains("batches"));
  std::filesystem::create_directories(dir.File("broker"));
  support::Broker broker(dir.File("broker"));
  broker.Start();
  support::Subscriber announcements(broker, "korvel/line/batch/verified", dir.path().string());

  const int port = FreePort();
  auto env = BaseEnv(dir.path().string(), video);
  env["HTTP_LISTEN"] = "127.0.0.1:" + std::to_string(port);
  env["HTTP_TOKEN"] = kToken;
  env["HTTP_STAY_AFTER_END"] = "true";
  env["MQTT_URL"] = broker.URL();
  env["MQTT_TOPIC_PREFIX"] = "korvel/line";
  Process counter({CounterBin()}, env, dir.path().string());
  ASSERT_TRUE(counter.WaitForStdout("the web page stays up", seconds(120)))
      << counter.Stdout() << counter.Stderr();

  const auto batches = Query(dir.File("korvel_counter.db"),
                             "SELECT counting_date, batch_number, count FROM batches ORDER BY id");
  ASSERT_EQ(batches.size(), 3u);
  const std::string date = batches[0][0];
  long long counted = 0, verified = 0, missed = 0, extra = 0;
  for (size_t i = 0; i < batches.size(); ++i) {
    const long long c = std::stoll(batches[i][2]);
    const long long t = truth["batches"][i]["crossed"]["rtl"].get<long long>();
    counted += c;
    verified += t;
    missed += std::max(0LL, t - c);
    extra += std::max(0LL, c - t);
  }
  ASSERT_GT(missed, 0) << "the scene is no longer undercounted at the default setting";
  const double errorPct = static_cast<double>(missed + extra) / static_cast<double>(verified) * 100;

  // 1. Refusals: nothing of them is stored.
  const std::string bearer = std::string("Authorization: Bearer ") + kToken + "\r\n";
  const std::string batch1 = "/api/v1/batches/" + date + "/1/verdicts";
  struct Refusal {
    const char* name;
    std::string target, body, headers;
    int status;
  };
  const Refusal refusals[] = {
      {"no token", batch1, "true_count=10", "", 401},
      {"a foreign Origin", batch1, "true_count=10", bearer + "Origin: http://evil.example\r\n",
       403},
      {"a foreign Referer", "/batches/" + date + "/1/verdicts", "true_count=10",
       bearer + "Referer: http://evil.example/batches\r\n", 403},
      {"a count of -1", batch1, "true_count=-1", bearer, 400},
      {"a count of 10^9", batch1, "true_count=1000000000", bearer, 400},
      {"a count that is no number", batch1, "true_count=ten", bearer, 400},
      {"100 KB of text", batch1, "true_count=10&note=" + std::string(100 * 1024, 'x'), bearer, 413},
      {"a note of 2001 bytes", batch1, "true_count=10&note=" + std::string(2001, 'x'), bearer, 400},
      {"a batch that does not exist", "/api/v1/batches/" + date + "/99/verdicts", "true_count=10",
       bearer, 404},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(post(port, r.target, r.body, r.headers).status, r.status);
  }
  EXPECT_EQ(Query(dir.File("korvel_counter.db"), "SELECT count(*) FROM verdicts"),
            (support::Rows{{"0"}}));

  // 2. A first verdict by HTTP (the same origin named) that finds batch 1
  // exact, so no alert yet; then the three through the form: batch 1 keeps
  // both in its history, and the latest counts.
  const auto byHttp =
      post(port, batch1, "true_count=" + batches[0][2] + "&verified_by=api&note=%3Cfirst%3E",
           bearer + "Origin: http://127.0.0.1\r\n");
  ASSERT_EQ(byHttp.status, 201) << byHttp.body;
  std::vector<std::string> args = {"/usr/bin/python3",
                                   KORVEL_SOURCE_DIR "/tests/browser/verdict_check.py",
                                   "http://127.0.0.1:" + std::to_string(port), kToken};
  for (size_t i = 0; i < batches.size(); ++i) {
    args.push_back(date + "/" + batches[i][1] + "=" +
                   std::to_string(truth["batches"][i]["crossed"]["rtl"].get<long long>()));
  }
  std::filesystem::create_directories(KORVEL_TEST_OUTPUT_DIR);
  args.push_back(std::string("--shot=") + KORVEL_TEST_OUTPUT_DIR + "/accuracy.png");
  Process browser(args, {}, dir.path().string());
  ASSERT_EQ(browser.Wait(seconds(120)), 0) << browser.Stdout() << browser.Stderr();
  char shown[32];
  std::snprintf(shown, sizeof shown, "%.2f %%", errorPct);
  EXPECT_NE(browser.Stdout().find(shown), std::string::npos) << browser.Stdout();
  EXPECT_EQ(Query(dir.File("korvel_counter.db"),
                  "SELECT batch_number, count(*), max(verified_by) FROM verdicts "
                  "GROUP BY batch_number ORDER BY batch_number"),
            (support::Rows{{"1", "2", "api"}, {"2", "1", "Sari <QA>"}, {"3", "1", "Sari <QA>"}}));
  const auto page = get(port, "/batches/" + date + "/1");
  EXPECT_NE(page.body.find("&lt;first&gt;"), std::string::npos);  // escaped in the history
  EXPECT_EQ(page.body.find("<first>"), std::string::npos);

  // 3. The accuracy API and the metrics show the error computed here.
  const auto api = get(port, "/api/v1/accuracy?from=" + date + "&to=" + date);
  ASSERT_EQ(api.status, 200) << api.body;
  const nlohmann::json a = nlohmann::json::parse(api.body);
  EXPECT_EQ(a["verified_batches"], 3);
  EXPECT_EQ(a["counted"], counted);
  EXPECT_EQ(a["verified"], verified);
  EXPECT_EQ(a["missed"], missed);
  EXPECT_EQ(a["extra"], extra);
  EXPECT_NEAR(a["error_pct"].get<double>(), errorPct, 0.001);
  ASSERT_EQ(a["days"].size(), 1u);
  EXPECT_EQ(a["weeks"].size(), 1u);
  const auto metrics = get(port, "/metrics");
  EXPECT_NE(metrics.body.find("korvel_accuracy_alert 1\n"), std::string::npos) << metrics.body;
  EXPECT_NE(metrics.body.find("korvel_accuracy_missed_chickens{window=\"7d\"} " +
                              std::to_string(missed) + "\n"),
            std::string::npos);
  std::ofstream(dir.File("metrics.txt")) << metrics.body;
  int promtool = 0;
  const std::string check =
      Shell("promtool check metrics < '" + dir.File("metrics.txt") + "' 2>&1", &promtool);
  EXPECT_EQ(promtool, 0) << check;

  // 4. The alert line, once, when the error first passed ACCURACY_ALERT_PCT
  // (1), with the figures of that moment: the exact first verdict gave none,
  // so it came with the first form verdict after which the batches verified
  // so far were more than 1 % off.
  char line[200] = "";
  long long sumTrue = std::stoll(batches[0][2]), off = 0, lost = 0, over = 0;
  std::vector<long long> trueCounts = {sumTrue, -1, -1};
  for (size_t i = 0; i < batches.size() && line[0] == '\0'; ++i) {
    trueCounts[i] = truth["batches"][i]["crossed"]["rtl"].get<long long>();
    sumTrue = off = lost = over = 0;
    long long n = 0;
    for (size_t j = 0; j < batches.size(); ++j) {
      if (trueCounts[j] < 0) continue;
      const long long c = std::stoll(batches[j][2]);
      sumTrue += trueCounts[j];
      lost += std::max(0LL, trueCounts[j] - c);
      over += std::max(0LL, c - trueCounts[j]);
      ++n;
    }
    off = lost + over;
    if (static_cast<double>(off) / static_cast<double>(sumTrue) * 100 > 1) {
      std::snprintf(line, sizeof line,
                    "Accuracy: the last 7 days' counts are %.2f%% off the verified counts (%lld "
                    "missed, %lld extra of %lld chickens in %lld verified batch(es)), above "
                    "ACCURACY_ALERT_PCT=1\n",
                    static_cast<double>(off) / static_cast<double>(sumTrue) * 100, lost, over,
                    sumTrue, n);
    }
  }
  ASSERT_NE(line[0], '\0');
  EXPECT_TRUE(counter.WaitForStdout(line, seconds(10))) << line << counter.Stdout();
  EXPECT_EQ(CountLines(counter.Stdout(), "above ACCURACY_ALERT_PCT=1"), 1);

  // 5. Each verdict as batch/verified at the broker, the latest last.
  ASSERT_TRUE(announcements.WaitFor([](const auto& m) { return m.size() >= 4; }, seconds(20)))
      << counter.Stdout();
  const auto messages = announcements.Messages();
  const nlohmann::json first = nlohmann::json::parse(messages[0].payload);
  EXPECT_EQ(first["batch_number"], 1);
  EXPECT_EQ(first["true_count"], std::stoll(batches[0][2]));
  EXPECT_EQ(first["note"], "<first>");
  const nlohmann::json last = nlohmann::json::parse(messages[3].payload);
  EXPECT_EQ(last["batch_number"], 3);
  EXPECT_EQ(last["count"], std::stoll(batches[2][2]));
  EXPECT_EQ(last["difference"],
            last["count"].get<long long>() - last["true_count"].get<long long>());
  EXPECT_EQ(last["verified_by"], "Sari <QA>");
  EXPECT_NE(first["event_id"], last["event_id"]);

  // 6. The retained status carries the alert within its 5 s period.
  const auto alerting = [&](const nlohmann::json& j) {
    return j.is_object() && j.value("accuracy_alert", false) &&
           j["accuracy_error_pct_7d"].is_number() &&
           std::abs(j["accuracy_error_pct_7d"].get<double>() - errorPct) < 0.01;
  };
  nlohmann::json status;
  for (int attempt = 0; attempt < 8 && !alerting(status); ++attempt) {
    status =
        nlohmann::json::parse(support::FirstMessage(broker, "korvel/line/status"), nullptr, false);
    if (!alerting(status)) {
      std::this_thread::sleep_for(seconds(1));
    }
  }
  EXPECT_TRUE(alerting(status)) << status.dump();

  counter.Signal(SIGTERM);
  EXPECT_EQ(counter.Wait(seconds(30)), 0);
}

}  // namespace
}  // namespace e2e
