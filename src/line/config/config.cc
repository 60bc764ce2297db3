#include "line/config/config.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace config {
namespace {

std::string lowerCase(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Consumes a run of digits accepted by `accept` starting at pos; returns how many.
template <typename Pred>
size_t skipDigits(std::string_view text, size_t& pos, Pred accept) {
  const size_t start = pos;
  while (pos < text.size() && accept(text[pos])) {
    ++pos;
  }
  return pos - start;
}

// Decimal: digits [. digits] [e|E [sign] digits], at least one mantissa digit.
// Hexadecimal: 0x|0X hexdigits [. hexdigits] p|P [sign] digits (exponent required).
bool isFloatSyntax(std::string_view body) {
  size_t pos = 0;
  const bool hex = body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X');
  if (hex) {
    pos = 2;
  }
  const auto mantissaDigit = [hex](char c) { return hex ? isHexDigit(c) : isDigit(c); };
  size_t mantissa = skipDigits(body, pos, mantissaDigit);
  if (pos < body.size() && body[pos] == '.') {
    ++pos;
    mantissa += skipDigits(body, pos, mantissaDigit);
  }
  if (mantissa == 0) {
    return false;
  }
  const bool hasExponent = pos < body.size() && (hex ? (body[pos] == 'p' || body[pos] == 'P')
                                                     : (body[pos] == 'e' || body[pos] == 'E'));
  if (hex && !hasExponent) {
    return false;
  }
  if (hasExponent) {
    ++pos;
    if (pos < body.size() && (body[pos] == '+' || body[pos] == '-')) {
      ++pos;
    }
    if (skipDigits(body, pos, isDigit) == 0) {
      return false;
    }
  }
  return pos == body.size();
}

// strtod in the "C" locale, whatever the process locale says.
double parseCLocale(const std::string& text) {
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return strtod_l(text.c_str(), nullptr, cLocale);
}

std::string getEnv(const char* key, const std::string& def) {
  const char* value = std::getenv(key);
  if (value == nullptr || *value == '\0') {
    return def;
  }
  return value;
}

int64_t getEnvInt(const char* key, int64_t def) { return ParseInt(getEnv(key, "")).value_or(def); }

double getEnvFloat(const char* key, double def) {
  return ParseFloat(getEnv(key, "")).value_or(def);
}

bool getEnvBool(const char* key) { return ParseBool(getEnv(key, "")); }

bool isSet(const char* key) { return !getEnv(key, "").empty(); }

bool hasPrefix(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::optional<int64_t> ParseInt(const std::string& text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) {
    return std::nullopt;
  }
  for (char c : digits) {
    if (!isDigit(c)) {
      return std::nullopt;
    }
  }
  // Parse with the sign attached so that INT64_MIN is in range.
  std::string signedText;
  signedText.reserve(digits.size() + 1);
  if (negative) {
    signedText.push_back('-');
  }
  signedText.append(digits);
  int64_t value = 0;
  const auto [end, ec] =
      std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
  if (ec != std::errc() || end != signedText.data() + signedText.size()) {
    return std::nullopt;
  }
  return value;
}

std::optional<double> ParseFloat(const std::string& text) {
  std::string_view body = text;
  bool negative = false;
  bool signed_ = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    signed_ = true;
    body.remove_prefix(1);
  }
  const std::string word = lowerCase(std::string(body));
  if (word == "inf" || word == "infinity") {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (word == "nan") {
    if (signed_) {
      return std::nullopt;
    }
    return std::nan("");
  }
  if (!isFloatSyntax(body)) {
    return std::nullopt;
  }
  const double value = parseCLocale(text);
  if (std::isinf(value)) {
    return std::nullopt;  // beyond the range of a double
  }
  return value;
}

bool ParseBool(const std::string& text) { return lowerCase(text) == "true"; }

Config Load() {
  Config c;
  c.OutputDir = getEnv("OUTPUT_DIR", kDefaultOutputDir);
  c.DBPath = getEnv("DB_PATH", "");
  c.StateFile = getEnv("STATE_FILE", "");
  c.Source = getEnv("SOURCE", kDefaultSource);
  c.ModelPath = getEnv("MODEL_PATH", "/opt/korvel-counter/yolo11n.rknn");
  c.CameraName = getEnv("CAMERA_NAME", "CC1");
  c.ObjectLabel = getEnv("OBJECT_LABEL", "ayam-potong");
  c.ClassAyam = getEnv("CLASS_AYAM", "ayam");
  c.ClassTalenan = getEnv("CLASS_TALENAN", "talenan");
  c.LineXFrac = getEnvFloat("LINE_X_FRAC", 0.5);
  c.CrossDirection = lowerCase(getEnv("CROSS_DIRECTION", "rtl"));
  c.ImgSz = getEnvInt("IMGSZ", 320);
  c.Conf = getEnvFloat("CONF", 0.3);
  c.CoreMask = getEnvInt("CORE_MASK", 1);
  c.NumClasses = getEnvInt("NUM_CLASSES", 2);
  c.ScoreSigmoid = getEnvBool("SCORE_SIGMOID");
  c.InferenceThreads = getEnvInt("INFERENCE_THREADS", 0);
  c.TrackHighThresh = getEnvFloat("TRACK_HIGH_THRESH", 0.5);
  c.TrackLowThresh = getEnvFloat("TRACK_LOW_THRESH", 0.1);
  c.TrackMatchThresh = getEnvFloat("TRACK_MATCH_THRESH", 0.8);
  c.TrackBuffer = getEnvInt("TRACK_BUFFER", 30);
  c.TrackMinHits = getEnvInt("TRACK_MIN_HITS", 3);
  c.DailyCutoffTime = getEnv("DAILY_CUTOFF_TIME", "20:00");
  c.BatchTimeoutSec = getEnvFloat("BATCH_TIMEOUT_SECONDS", 300);
  c.IgnoreBatchLabelTimeoutSec = getEnvFloat("IGNORE_BATCH_LABEL_TIMEOUT_SECONDS", 30);
  c.MinObjectPerBatch = getEnvInt("MIN_OBJECT_PER_BATCH", 60);
  c.MinDurationPerBatch = getEnvInt("MIN_DURATION_PER_BATCH", 60);
  c.ExportCSV = getEnvBool("EXPORT_CSV");
  c.CrossCSV = getEnv("CROSS_CSV", "");
  c.RecordVideo = getEnvBool("RECORD_VIDEO");
  c.RecordRaw = getEnvBool("RECORD_RAW");
  c.RecordEncoder = getEnv("RECORD_ENCODER", "libx264");
  c.RecordPreset = getEnv("RECORD_PRESET", "medium");
  c.RecordCRF = getEnvInt("RECORD_CRF", 23);
  c.RecordBitrateKbps = getEnvInt("RECORD_BITRATE", 4000);
  c.RecordMaxGB = getEnvFloat("RECORD_MAX_GB", 0);
  c.RecordKeepDays = getEnvInt("RECORD_KEEP_DAYS", 0);
  c.RecordMinFreeMB = getEnvInt("RECORD_MIN_FREE_MB", 1024);
  c.WarmupFrames = getEnvInt("WARMUP_FRAMES", 30);
  c.ReconnectDelaySec = getEnvInt("RECONNECT_DELAY_SEC", 3);
  c.MaxReconnectAttempts = getEnvInt("MAX_RECONNECT_ATTEMPTS", 0);
  c.FlushEveryNFrames = getEnvInt("FLUSH_EVERY_N_FRAMES", 100);
  c.TrackedPruneSec = getEnvFloat("TRACKED_PRUNE_SEC", 300);
  c.VideoSegmentSec = getEnvInt("VIDEO_SEGMENT_SEC", 3600);
  c.OutputFPS = getEnvInt("OUTPUT_FPS", 15);
  c.LiveStreamEnabled = getEnvBool("LIVE_STREAM_ENABLED");
  c.LiveStreamFramePath =
      getEnv("LIVE_STREAM_FRAME_PATH", "/dev/shm/korvel-counter/live_frame.jpg");
  c.LiveStreamEveryN = getEnvInt("LIVE_STREAM_EVERY_N", 2);
  c.RTSPFFmpegOptions = getEnv("OPENCV_FFMPEG_CAPTURE_OPTIONS", kDefaultCaptureOptions);
  c.MqttURL = getEnv("MQTT_URL", "");
  c.MqttTopicPrefix = getEnv("MQTT_TOPIC_PREFIX", "");
  c.MqttClientID = getEnv("MQTT_CLIENT_ID", "");
  c.MqttUsername = getEnv("MQTT_USERNAME", "");
  c.MqttPassword = getEnv("MQTT_PASSWORD", "");
  c.MqttPasswordFile = getEnv("MQTT_PASSWORD_FILE", "");
  c.MqttCAFile = getEnv("MQTT_CA_FILE", "");
  c.HTTPListen = getEnv("HTTP_LISTEN", "");
  c.HTTPToken = getEnv("HTTP_TOKEN", "");
  c.HTTPStayAfterEnd = getEnvBool("HTTP_STAY_AFTER_END");
  c.HTTPPublicURL = getEnv("HTTP_PUBLIC_URL", "");
  c.AccuracyAlertPct = getEnvFloat("ACCURACY_ALERT_PCT", kDefaultAccuracyAlertPct);

  // Both are divisors in the frame loop: a value below 1 takes the default.
  if (c.FlushEveryNFrames < 1) {
    c.FlushEveryNFrames = 100;
  }
  if (c.LiveStreamEveryN < 1) {
    c.LiveStreamEveryN = 2;
  }

  // An alert threshold outside 0..100 % cannot mean anything: the default.
  if (!(c.AccuracyAlertPct >= 0 && c.AccuracyAlertPct <= 100)) {
    c.AccuracyAlertPct = kDefaultAccuracyAlertPct;
  }

  // Recorder values outside what they can mean take the default.
  if (c.RecordCRF < 0 || c.RecordCRF > 51) {
    c.RecordCRF = 23;
  }
  if (c.RecordBitrateKbps < 1 || c.RecordBitrateKbps > 1000000) {
    c.RecordBitrateKbps = 4000;
  }
  if (!(c.RecordMaxGB > 0) || !std::isfinite(c.RecordMaxGB) || c.RecordMaxGB > 1e9) {
    c.RecordMaxGB = 0;
  }
  if (c.RecordKeepDays < 0 || c.RecordKeepDays > 100000) {
    c.RecordKeepDays = 0;
  }
  if (c.RecordMinFreeMB < 0 || c.RecordMinFreeMB > (int64_t{1} << 40)) {
    c.RecordMinFreeMB = 1024;
  }

  // Derived paths: plain concatenation with the final OutputDir.
  if (!isSet("DB_PATH")) {
    c.DBPath = c.OutputDir + "/korvel_counter.db";
  }
  if (!isSet("STATE_FILE")) {
    c.StateFile = c.OutputDir + "/current_batch.json";
  }
  if (!isSet("CROSS_CSV")) {
    c.CrossCSV = c.OutputDir + "/batch_crossings.csv";
  }

  c.LineX = ParseInt(getEnv("LINE_X", ""));

  const std::string source = lowerCase(c.Source);
  c.IsLive = hasPrefix(source, "rtsp://") || hasPrefix(source, "http://");
  return c;
}

}  // namespace config
