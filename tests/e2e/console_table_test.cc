// The console table of docs/outputs.md against the real service: runs of
// the counter with settings that go wrong in the ways an operator meets
// (an unknown encoder or preset, a bad web address, a bad or silent broker,
// a missing model or source, a damaged state file, ...) on a short scene, and
// every line printed must be a row of "What the console lines mean", on the
// stream the row names. A new line that the table does not list, or a line
// on the other stream, fails here.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/service.h"

namespace e2e {
namespace {

using std::chrono::seconds;
using support::TempDir;

// ---- The table ----------------------------------------------------------

// One piece of a row's pattern: text as it stands, any text (…, host:port)
// or any number (a number in the table is an example).
struct Piece {
  enum Kind { kText, kAny, kNumber } kind;
  std::string text;
};

struct Row {
  std::string pattern;  // as docs/outputs.md shows it
  std::vector<Piece> pieces;
  std::string stream;  // "stdout" or "stderr"
};

std::vector<Piece> piecesOf(const std::string& pattern) {
  static const std::string kEllipsis = "\u2026";
  static const std::string kHostPort = "host:port";
  std::vector<Piece> pieces;
  auto addText = [&](char c) {
    if (pieces.empty() || pieces.back().kind != Piece::kText) {
      pieces.push_back({Piece::kText, ""});
    }
    pieces.back().text += c;
  };
  for (size_t i = 0; i < pattern.size();) {
    if (pattern.compare(i, kEllipsis.size(), kEllipsis) == 0) {
      pieces.push_back({Piece::kAny, ""});
      i += kEllipsis.size();
    } else if (pattern.compare(i, kHostPort.size(), kHostPort) == 0) {
      pieces.push_back({Piece::kAny, ""});
      i += kHostPort.size();
    } else if (std::isdigit(static_cast<unsigned char>(pattern[i]))) {
      while (i < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[i]))) {
        ++i;
      }
      pieces.push_back({Piece::kNumber, ""});
    } else {
      addText(pattern[i++]);
    }
  }
  return pieces;
}

bool matchFrom(const std::vector<Piece>& pieces, size_t p, const std::string& line, size_t at) {
  if (p == pieces.size()) {
    return at == line.size();
  }
  const Piece& piece = pieces[p];
  switch (piece.kind) {
    case Piece::kText:
      return line.compare(at, piece.text.size(), piece.text) == 0 &&
             matchFrom(pieces, p + 1, line, at + piece.text.size());
    case Piece::kNumber: {
      size_t end = at;
      while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) {
        ++end;
        if (matchFrom(pieces, p + 1, line, end)) {
          return true;
        }
      }
      return false;
    }
    case Piece::kAny:
      for (size_t end = at; end <= line.size(); ++end) {
        if (matchFrom(pieces, p + 1, line, end)) {
          return true;
        }
      }
      return false;
  }
  return false;
}

bool Matches(const Row& row, const std::string& line) { return matchFrom(row.pieces, 0, line, 0); }

// The rows of the console table of docs/outputs.md: each `…` span of the line column
// is one pattern, with the row's stream.
std::vector<Row> ReadTable() {
  const std::string readme = ReadFile(KORVEL_SOURCE_DIR "/docs/outputs.md");
  const size_t start = readme.find("## What the console lines mean");
  const size_t end = readme.find("\n## ", start + 1);
  std::istringstream in(readme.substr(start, end - start));
  std::vector<Row> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("| `", 0) != 0) {
      continue;
    }
    // Cells split at the bars that are not escaped as \|.
    std::vector<std::string> cells(1);
    for (size_t i = 1; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '|') {
        cells.back() += '|';
        ++i;
      } else if (line[i] == '|') {
        cells.emplace_back();
      } else {
        cells.back() += line[i];
      }
    }
    if (cells.size() < 3) {
      ADD_FAILURE() << "console table row without a stream: " << line;
      continue;
    }
    std::string stream = cells[1];
    stream.erase(0, stream.find_first_not_of(' '));
    stream.erase(stream.find_last_not_of(' ') + 1);
    EXPECT_TRUE(stream == "stdout" || stream == "stderr") << line;
    const std::string& lines = cells[0];
    for (size_t open = lines.find('`'); open != std::string::npos;) {
      const size_t close = lines.find('`', open + 1);
      if (close == std::string::npos) {
        break;
      }
      const std::string pattern = lines.substr(open + 1, close - open - 1);
      rows.push_back({pattern, piecesOf(pattern), stream});
      open = lines.find('`', close + 1);
    }
  }
  return rows;
}

// The line without the local time that the store's and MQTT's lines start
// with ("[2024-03-10 14:05:31] ").
std::string WithoutTime(const std::string& line) {
  static const Row kTime{"", piecesOf("[2024-03-10 14:05:31] \u2026"), ""};
  return line.size() > 22 && Matches(kTime, line) ? line.substr(22) : line;
}

// Failures for every non-empty line of `text` (printed on `stream`) that
// no row matches, or only rows of the other stream.
std::vector<std::string> Undocumented(const std::vector<Row>& rows, const std::string& text,
                                      const std::string& stream) {
  std::vector<std::string> problems;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) {
      continue;
    }
    const std::string bare = WithoutTime(line);
    std::string otherStream;
    bool found = false;
    for (const Row& row : rows) {
      if (Matches(row, line) || Matches(row, bare)) {
        found = found || row.stream == stream;
        otherStream = row.stream == stream ? otherStream : row.pattern;
      }
    }
    if (!found) {
      problems.push_back(stream + ": " + line +
                         (otherStream.empty()
                              ? "  (no row of the table)"
                              : "  (the table has it on the other stream: " + otherStream + ")"));
    }
  }
  return problems;
}

// ---- The runs -----------------------------------------------------------

// A loopback port that takes connections (the kernel completes them) but
// never answers: a broker that is there and silent.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on the loopback";
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentPort() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct Case {
  const char* name;
  // Settings over BaseEnv; "{port}" becomes a free loopback port, "{silent}"
  // the port of a listener that never answers, "{dir}" the output folder.
  std::map<std::string, std::string> settings;
  const char* expect;        // a line fragment the case must show ...
  const char* expectStream;  // ... on this stream
  int exitStatus;
  // Waits for this on standard output, then sends SIGTERM ("" : none).
  const char* stopAfter = "";
  // Written as the state file before the start ("" : none).
  const char* stateFile = "";
};

const Case kCases[] = {
    {"Recording",
     {{"RECORD_VIDEO", "true"}, {"VIDEO_SEGMENT_SEC", "1"}, {"EXPORT_CSV", "true"}},
     "Recording segment: ",
     "stdout",
     0},
    {"UnknownEncoder",
     {{"RECORD_VIDEO", "true"}, {"RECORD_ENCODER", "h264_nosuch"}},
     "Unknown video encoder RECORD_ENCODER=h264_nosuch",
     "stderr",
     0},
    {"UnknownPreset",
     {{"RECORD_VIDEO", "true"}, {"RECORD_PRESET", "superfast2"}, {"VIDEO_SEGMENT_SEC", "1"}},
     "Unknown preset RECORD_PRESET=superfast2 for the video encoder libx264",
     "stderr",
     0},
    {"MalformedSetting",
     {{"MIN_OBJECT_PER_BATCH", "6O"}},
     "Setting MIN_OBJECT_PER_BATCH=\"6O\" is not a whole number; using the default 60",
     "stderr",
     0},
    {"BadListenAddress", {{"HTTP_LISTEN", "nowhere:99999"}}, "Web page off: ", "stderr", 0},
    {"BadBrokerURL", {{"MQTT_URL", "ftp://broker"}}, "MQTT: MQTT_URL", "stdout", 0},
    {"BadPublicURL",
     {{"MQTT_URL", "mqtt://127.0.0.1:1883"}, {"HTTP_PUBLIC_URL", "line3 .local:8080"}},
     "MQTT: HTTP_PUBLIC_URL",
     "stdout",
     0},
    {"BrokerRefuses",
     {{"MQTT_URL", "mqtt://127.0.0.1:{port}"}},
     "MQTT: cannot connect to 127.0.0.1:",
     "stdout",
     0},
    {"BrokerSilentAndPageStays",
     {{"MQTT_URL", "mqtt://127.0.0.1:{silent}"},
      {"HTTP_LISTEN", "127.0.0.1:{port}"},
      {"HTTP_STAY_AFTER_END", "true"}},
     "MQTT: no answer from the broker at 127.0.0.1:",
     "stdout",
     0,
     "no answer from the broker"},
    {"MissingModel",
     {{"MODEL_PATH", "{dir}/no_such_model.json"}},
     "Failed to init YOLO detector: ",
     "stderr",
     1},
    {"ModelNotAModel",
     {{"MODEL_PATH", "{dir}/state.bad"}},
     "rknn stand-in: rknn_init: not a colour-marker model",
     "stderr",
     1},
    {"MissingSource",
     {{"SOURCE", "{dir}/no_such_video.mp4"}, {"MAX_RECONNECT_ATTEMPTS", "1"}},
     "Cannot open source after 1 attempts: ",
     "stderr",
     2},
    {"CrossingLogCannotOpen",
     {{"EXPORT_CSV", "true"}, {"CROSS_CSV", "{dir}/state.bad/crossings.csv"}},
     "Failed to init CSV logger: ",
     "stderr",
     0},
    {"DamagedStateFile",
     {},
     "Moved the state file aside to ",
     "stdout",
     0,
     "",
     "{\"batch_number\": "},
};

// Test names and failure texts show a case by its name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string Filled(std::string value, const std::string& dir, int port, int silent) {
  for (auto [key, with] : {std::pair<std::string, std::string>{"{dir}", dir},
                           {"{port}", std::to_string(port)},
                           {"{silent}", std::to_string(silent)}}) {
    for (size_t at = value.find(key); at != std::string::npos; at = value.find(key)) {
      value.replace(at, key.size(), with);
    }
  }
  return value;
}

class ConsoleTableTest : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    suiteDir_ = new TempDir();
    // One batch of five chickens, 320x180 at 15 fps: about 20 s of video,
    // counted in well under a second.
    Generate(video(), {"--scenario", "basic", "--size", "320x180", "--batches", "1"});
  }
  static void TearDownTestSuite() {
    delete suiteDir_;
    suiteDir_ = nullptr;
  }
  static std::string video() { return suiteDir_->File("scene.mp4"); }

  TempDir dir_;
  static TempDir* suiteDir_;
};

TempDir* ConsoleTableTest::suiteDir_ = nullptr;

TEST_P(ConsoleTableTest, EveryLineIsATableRowOnItsStream) {
  const std::vector<Row> rows = ReadTable();
  ASSERT_GT(rows.size(), 50u) << "the console table of docs/outputs.md was not found";

  const Case& c = GetParam();
  const std::string dir = dir_.path().string();
  SilentPort silent;
  auto env = BaseEnv(dir, video());
  const int port = FreePort();
  for (const auto& [key, value] : c.settings) {
    env[key] = Filled(value, dir, port, silent.port());
  }
  if (*c.stateFile != '\0') {
    std::ofstream(dir + "/current_batch.json") << c.stateFile;
  }
  // A plain file where the crossing log wants a folder.
  std::ofstream(dir + "/state.bad") << "not a folder\n";

  Process counter({CounterBin()}, env, dir);
  if (*c.stopAfter != '\0') {
    ASSERT_TRUE(counter.WaitForStdout(c.stopAfter, seconds(30)))
        << counter.Stdout() << counter.Stderr();
    counter.Signal(SIGTERM);
  }
  ASSERT_EQ(counter.Wait(seconds(60)), c.exitStatus) << counter.Stdout() << counter.Stderr();

  const std::string out = counter.Stdout();
  const std::string err = counter.Stderr();
  EXPECT_NE((std::string(c.expectStream) == "stdout" ? out : err).find(c.expect), std::string::npos)
      << "stdout:\n"
      << out << "stderr:\n"
      << err;
  std::vector<std::string> problems = Undocumented(rows, out, "stdout");
  for (std::string& p : Undocumented(rows, err, "stderr")) {
    problems.push_back(std::move(p));
  }
  std::string shown;
  for (const std::string& p : problems) {
    shown += p + "\n";
  }
  EXPECT_TRUE(problems.empty()) << "lines the console table of docs/outputs.md does not list so:\n"
                                << shown;
}

INSTANTIATE_TEST_SUITE_P(BadSettings, ConsoleTableTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The matcher itself: placeholders and numbers are wildcards, the rest is
// exact, and the whole line must match.
TEST(ConsoleTableMatch, PlaceholdersNumbersAndWholeLines) {
  const Row row{"", piecesOf("Batch #3 ended | count=120 | closed_by=\u2026"), "stdout"};
  EXPECT_TRUE(Matches(row, "Batch #17 ended | count=5 | closed_by=shutdown"));
  EXPECT_FALSE(Matches(row, "Batch #x ended | count=5 | closed_by=shutdown"));
  EXPECT_FALSE(Matches(row, "Batch #1 ended | count=5"));
  EXPECT_FALSE(Matches(row, "Old Batch #1 ended | count=5 | closed_by=cutoff"));
  const Row broker{"", piecesOf("MQTT: connected to host:port"), "stdout"};
  EXPECT_TRUE(Matches(broker, "MQTT: connected to 127.0.0.1:1883"));
  EXPECT_EQ(WithoutTime("[2026-12-20 20:47:22] Ignore batch label for 30s"),
            "Ignore batch label for 30s");
  EXPECT_EQ(WithoutTime("Stream ready!"), "Stream ready!");
}

}  // namespace
}  // namespace e2e
