/*
 * Checks the path from environment text to Config fields by setting real environment variables and
 * calling Load. The fixture first unsets a list of names, so that a test sees defaults except
 * where it sets something itself. Most tests then walk a table: each row sets one or more
 * variables in a ScopedEnv of its own, loads a new Config and compares the fields. A rejected
 * value shows up as the setting's default, so the expected numbers in the tables double as a
 * record of the defaults.
 */
#include "line/config/config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "support/testing.h"

namespace config {
namespace {

using support::ScopedEnv;

// The names SetUp unsets. A name that is left out keeps whatever value the shell running the tests
// has given it, so a new setting belongs here as well as in its module.
constexpr const char* kAllVariables[] = {
    "OUTPUT_DIR",
    "DB_PATH",
    "STATE_FILE",
    "SOURCE",
    "MODEL_PATH",
    "CAMERA_NAME",
    "OBJECT_LABEL",
    "CLASS_AYAM",
    "CLASS_TALENAN",
    "LINE_X",
    "LINE_X_FRAC",
    "CROSS_DIRECTION",
    "IMGSZ",
    "CONF",
    "CORE_MASK",
    "NUM_CLASSES",
    "SCORE_SIGMOID",
    "INFERENCE_THREADS",
    "TRACK_HIGH_THRESH",
    "TRACK_LOW_THRESH",
    "TRACK_MATCH_THRESH",
    "TRACK_BUFFER",
    "TRACK_MIN_HITS",
    "TRACK_CONFIRM_FRAMES",
    "TRACK_PREDICT_GAPS",
    "LINE_MARGIN_PX",
    "LINE_START",
    "LINE_END",
    "DAILY_CUTOFF_TIME",
    "BATCH_TIMEOUT_SECONDS",
    "IGNORE_BATCH_LABEL_TIMEOUT_SECONDS",
    "MIN_OBJECT_PER_BATCH",
    "MIN_DURATION_PER_BATCH",
    "EXPORT_CSV",
    "CROSS_CSV",
    "RECORD_VIDEO",
    "RECORD_RAW",
    "WARMUP_FRAMES",
    "RECONNECT_DELAY_SEC",
    "MAX_RECONNECT_ATTEMPTS",
    "FLUSH_EVERY_N_FRAMES",
    "TRACKED_PRUNE_SEC",
    "VIDEO_SEGMENT_SEC",
    "OUTPUT_FPS",
    "LIVE_STREAM_ENABLED",
    "LIVE_STREAM_FRAME_PATH",
    "LIVE_STREAM_EVERY_N",
    "OPENCV_FFMPEG_CAPTURE_OPTIONS",
    "MQTT_URL",
    "MQTT_TOPIC_PREFIX",
    "MQTT_CLIENT_ID",
    "MQTT_USERNAME",
    "MQTT_PASSWORD",
    "MQTT_PASSWORD_FILE",
    "MQTT_CA_FILE",
    "HTTP_LISTEN",
    "HTTP_TOKEN",
    "HTTP_STAY_AFTER_END",
    "HTTP_PUBLIC_URL",
    "RECORD_ENCODER",
    "RECORD_PRESET",
    "RECORD_CRF",
    "RECORD_BITRATE",
    "RECORD_MAX_GB",
    "RECORD_KEEP_DAYS",
    "RECORD_MIN_FREE_MB",
    "ACCURACY_ALERT_PCT",
    "PLAN_PER_HOUR",
    "SHIFTS",
    "VIDEO_CLOCK",
};

// Every test starts from an environment without any of the service's variables.
class ConfigTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture and calls this before each test body. Passing nullopt removes
  // the variable, which is a different request from setting it to an empty text, even though the
  // loader treats both alike.
  void SetUp() override {
    for (const char* name : kAllVariables) {
      env_.Set(name, std::nullopt);
    }
  }
  // As a member it outlives the test body, so a ScopedEnv declared inside a test is destroyed
  // before this one and the two nest in the right order.
  ScopedEnv env_;
};

// Most defaults are written out instead of taken from the constants, so changing one in a module
// fails here until the change is repeated on purpose.
TEST_F(ConfigTest, EmptyEnvironmentGivesEveryDefault) {
  const Config c = Load();
  EXPECT_EQ(c.OutputDir, "/opt/korvel-counter");
  // None of the three path variables is set, so this path, StateFile and CrossCSV are joined from
  // the default OutputDir.
  EXPECT_EQ(c.DBPath, "/opt/korvel-counter/korvel_counter.db");
  EXPECT_EQ(c.StateFile, "/opt/korvel-counter/current_batch.json");
  EXPECT_EQ(c.Source, kDefaultSource);
  EXPECT_EQ(c.ModelPath, "/opt/korvel-counter/yolo11n.rknn");
  EXPECT_EQ(c.CameraName, "CC1");
  EXPECT_EQ(c.ObjectLabel, "ayam-potong");
  EXPECT_EQ(c.ClassAyam, "ayam");
  EXPECT_EQ(c.ClassTalenan, "talenan");
  // This setting has no default: absence itself is the result, and LineXFrac on the next line
  // carries the usable value.
  EXPECT_FALSE(c.LineX.has_value());
  // Exact comparison of doubles is fine for these defaults, because the same decimal constant
  // always rounds to the same double.
  EXPECT_EQ(c.LineXFrac, 0.5);
  EXPECT_EQ(c.CrossDirection, "rtl");
  EXPECT_EQ(c.ImgSz, 320);
  EXPECT_EQ(c.Conf, 0.3);
  EXPECT_EQ(c.CoreMask, 1);
  EXPECT_EQ(c.NumClasses, 2);
  EXPECT_FALSE(c.ScoreSigmoid);
  EXPECT_EQ(c.InferenceThreads, 0);
  EXPECT_EQ(c.TrackHighThresh, 0.5);
  EXPECT_EQ(c.TrackLowThresh, 0.1);
  EXPECT_EQ(c.TrackMatchThresh, 0.8);
  EXPECT_EQ(c.TrackBuffer, 30);
  EXPECT_EQ(c.TrackMinHits, 3);
  EXPECT_EQ(c.DailyCutoffTime, "20:00");
  EXPECT_EQ(c.BatchTimeoutSec, 300);
  EXPECT_EQ(c.ClockWaitMaxSec, 86400);
  EXPECT_EQ(c.IgnoreBatchLabelTimeoutSec, 30);
  EXPECT_EQ(c.MinObjectPerBatch, 60);
  EXPECT_EQ(c.MinDurationPerBatch, 60);
  EXPECT_FALSE(c.ExportCSV);
  EXPECT_EQ(c.CrossCSV, "/opt/korvel-counter/batch_crossings.csv");
  EXPECT_FALSE(c.RecordVideo);
  EXPECT_FALSE(c.RecordRaw);
  EXPECT_EQ(c.RecordEncoder, "libx264");
  EXPECT_EQ(c.RecordPreset, "medium");
  EXPECT_EQ(c.RecordCRF, 23);
  EXPECT_EQ(c.RecordBitrateKbps, 4000);
  EXPECT_EQ(c.RecordMaxGB, 0);
  EXPECT_EQ(c.RecordKeepDays, 0);
  // The one storage limit that is on by default; the two above it default to 0, which means no
  // limit.
  EXPECT_EQ(c.RecordMinFreeMB, 1024);
  EXPECT_EQ(c.WarmupFrames, 30);
  EXPECT_EQ(c.ReconnectDelaySec, 3);
  EXPECT_EQ(c.MaxReconnectAttempts, 0);
  EXPECT_EQ(c.FlushEveryNFrames, 100);
  EXPECT_EQ(c.TrackedPruneSec, 300);
  EXPECT_EQ(c.VideoSegmentSec, 3600);
  EXPECT_EQ(c.OutputFPS, 15);
  EXPECT_FALSE(c.LiveStreamEnabled);
  EXPECT_EQ(c.LiveStreamFramePath, "/dev/shm/korvel-counter/live_frame.jpg");
  EXPECT_EQ(c.HTTPListen, "");
  EXPECT_EQ(c.HTTPToken, "");
  EXPECT_FALSE(c.HTTPStayAfterEnd);
  EXPECT_EQ(c.HTTPPublicURL, "");
  EXPECT_EQ(c.PlanPerHour, 0);
  EXPECT_EQ(c.Shifts, "");
  EXPECT_FALSE(c.VideoClock);
  EXPECT_EQ(c.LiveStreamEveryN, 2);
  EXPECT_EQ(c.RTSPFFmpegOptions, "rtsp_transport;tcp|fflags;nobuffer|flags;low_delay");
  EXPECT_TRUE(c.IsLive);  // the built-in source is an RTSP camera
  // MQTT is off, and its derived defaults are left to the mqtt module.
  EXPECT_EQ(c.MqttURL, "");
  EXPECT_EQ(c.MqttTopicPrefix, "");
  EXPECT_EQ(c.MqttClientID, "");
  EXPECT_EQ(c.MqttPassword, "");
  EXPECT_EQ(c.MqttPasswordFile, "");
}

// Guards against well-meant clean-up of texts: the spaces around the client id and the public URL,
// the space and "#" in the password and the capital in the topic prefix must all survive loading.
TEST_F(ConfigTest, MqttSettingsAreTakenAsTheyStand) {
  ScopedEnv env;
  env.Set("MQTT_URL", "mqtts://broker.plant:8883");
  env.Set("MQTT_TOPIC_PREFIX", "plant/Line 1");
  env.Set("MQTT_CLIENT_ID", " id ");
  env.Set("MQTT_USERNAME", "line1");
  env.Set("MQTT_PASSWORD", "p#ss word");
  env.Set("MQTT_PASSWORD_FILE", "/etc/korvel-counter/mqtt.pass");
  env.Set("MQTT_CA_FILE", "/etc/ssl/plant-ca.pem");
  env.Set("HTTP_PUBLIC_URL", " http://line3.local:8080/ ");  // checked by the mqtt module
  const Config c = Load();
  EXPECT_EQ(c.MqttURL, "mqtts://broker.plant:8883");
  EXPECT_EQ(c.MqttTopicPrefix, "plant/Line 1");
  EXPECT_EQ(c.MqttClientID, " id ");
  EXPECT_EQ(c.MqttUsername, "line1");
  EXPECT_EQ(c.MqttPassword, "p#ss word");
  EXPECT_EQ(c.MqttPasswordFile, "/etc/korvel-counter/mqtt.pass");
  EXPECT_EQ(c.MqttCAFile, "/etc/ssl/plant-ca.pem");
  EXPECT_EQ(c.HTTPPublicURL, " http://line3.local:8080/ ");
}

// IMGSZ stands in for the whole-number settings. Its default is 320, so a wanted 320 means the
// text was refused, and no accepted text in the table has that value.
TEST_F(ConfigTest, IntegersAcceptSignAndDecimalDigitsOnly) {
  // The two limits are not symmetric: 9223372036854775808 is refused as a positive number but is
  // valid behind a minus sign. A parser that read the digits into an int64_t first and negated
  // afterwards would fail the "smallest" row. Zero and -5 pass through, so this setting has no
  // lower limit in loading.
  struct Case {
    const char* name;
    const char* value;
    int64_t want;
  } cases[] = {
      {"plain", "640", 640},
      {"plus sign", "+640", 640},
      {"negative", "-5", -5},
      {"zero", "0", 0},
      {"largest", "9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"smallest", "-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"above range", "9223372036854775808", 320},
      {"below range", "-9223372036854775809", 320},
      {"decimal point", "640.0", 320},
      {"exponent", "6e2", 320},
      {"hexadecimal", "0x280", 320},
      {"leading space", " 640", 320},
      {"trailing space", "640 ", 320},
      {"separator", "6_40", 320},
      {"sign only", "-", 320},
      {"double sign", "--5", 320},
      {"word", "abc", 320},
      {"empty", "", 320},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so it is destroyed at the end of each turn and the next row begins
    // without this row's value.
    ScopedEnv env;
    env.Set("IMGSZ", c.value);
    EXPECT_EQ(Load().ImgSz, c.want);
  }
}

// CONF stands in for the decimal settings, and a wanted 0.3 means the text was refused and the
// default taken. Infinity and NaN are accepted here, so code that uses such a field cannot count
// on a finite number.
TEST_F(ConfigTest, DoublesAcceptDecimalHexAndSpecialWords) {
  const double inf = std::numeric_limits<double>::infinity();
  // Hexadecimal texts need a binary exponent: "0x1p-2" is 1 times 2 to the power -2, or 0.25, and
  // "0X1.8P1" is 1.5 times 2, or 3, while "0x10" is refused. The two ends of the range differ as
  // well: "1e999" is too large and falls back to 0.3, but "1e-999" is accepted as 0. A sign is
  // allowed before infinity, whereas "-nan" is refused.
  struct Case {
    const char* name;
    const char* value;
    double want;  // NaN means "expect NaN"
  } cases[] = {
      {"fraction", "0.25", 0.25},
      {"exponent", "1e-1", 0.1},
      {"capital exponent", "2.5E+2", 250},
      {"leading point", ".5", 0.5},
      {"trailing point", "5.", 5},
      {"negative", "-0.75", -0.75},
      {"plus sign", "+2", 2},
      {"hexadecimal", "0x1p-2", 0.25},
      {"hexadecimal fraction", "0X1.8P1", 3},
      {"hexadecimal without exponent", "0x10", 0.3},
      {"nan", "NaN", std::nan("")},
      {"nan lower", "nan", std::nan("")},
      {"signed nan", "-nan", 0.3},
      {"inf", "Inf", inf},
      {"negative infinity", "-INFINITY", -inf},
      {"plus inf", "+inf", inf},
      {"beyond range", "1e999", 0.3},
      {"underflow to zero", "1e-999", 0},
      {"word", "abc", 0.3},
      {"exponent without digits", "1e", 0.3},
      {"leading space", " 0.5", 0.3},
      {"trailing letters", "0.5x", 0.3},
      {"comma", "0,5", 0.3},
      {"separator", "1_000.0", 0.3},
      {"empty", "", 0.3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    env.Set("CONF", c.value);
    const double got = Load().Conf;
    // NaN is unequal to everything, itself included, so EXPECT_EQ would fail even on the right
    // result.
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(got)) << got;
    } else {
      // Exact equality also holds for a value such as 0.1, provided that the parser rounds "1e-1"
      // to the nearest double as the compiler does for the constant.
      EXPECT_EQ(got, c.want);
    }
  }
}

// Common ways of saying yes, such as "1", "yes" and "on", must give false, and so must "true" with
// a space on either side, as texts are not trimmed.
TEST_F(ConfigTest, BooleansAreTrueOnlyForTheWordTrue) {
  struct Case {
    const char* value;
    bool want;
  } cases[] = {
      {"true", true},   {"TRUE", true},   {"True", true}, {"tRuE", true},
      {"1", false},     {"yes", false},   {"on", false},  {" true", false},
      {"true ", false}, {"false", false}, {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ScopedEnv env;
    // The same text goes to three switches, which shows that they follow one rule.
    env.Set("EXPORT_CSV", c.value);
    env.Set("RECORD_VIDEO", c.value);
    env.Set("RECORD_RAW", c.value);
    const Config got = Load();
    EXPECT_EQ(got.ExportCSV, c.want);
    EXPECT_EQ(got.RecordVideo, c.want);
    EXPECT_EQ(got.RecordRaw, c.want);
  }
}

// Covers how the directory and the three file settings combine. Giving DB_PATH alone leaves the
// other two under the default directory, and giving all three makes OUTPUT_DIR irrelevant to them:
// "a.db" stays relative and does not become "/data/a.db".
TEST_F(ConfigTest, DerivedPathsJoinTheFinalOutputDir) {
  struct Case {
    const char* name;
    // In the rows, {} leaves the variable unset and "" sets it to an empty text. The last row uses
    // "" four times and wants the same paths as an empty environment, which would fail if a path
    // were taken as soon as its variable exists.
    std::optional<std::string> outputDir, dbPath, stateFile, crossCSV;
    const char* wantDB;
    const char* wantState;
    const char* wantCSV;
  } cases[] = {
      {"output dir alone",
       "/data",
       {},
       {},
       {},
       "/data/korvel_counter.db",
       "/data/current_batch.json",
       "/data/batch_crossings.csv"},
      {"trailing slash kept",
       "/data/",
       {},
       {},
       {},
       "/data//korvel_counter.db",
       "/data//current_batch.json",
       "/data//batch_crossings.csv"},
      {"db path given",
       {},
       "/x/y.db",
       {},
       {},
       "/x/y.db",
       "/opt/korvel-counter/current_batch.json",
       "/opt/korvel-counter/batch_crossings.csv"},
      {"all given", "/data", "a.db", "s.json", "c.csv", "a.db", "s.json", "c.csv"},
      {"empty means unset", "", "", "", "", "/opt/korvel-counter/korvel_counter.db",
       "/opt/korvel-counter/current_batch.json", "/opt/korvel-counter/batch_crossings.csv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    env.Set("OUTPUT_DIR", c.outputDir);
    env.Set("DB_PATH", c.dbPath);
    env.Set("STATE_FILE", c.stateFile);
    env.Set("CROSS_CSV", c.crossCSV);
    const Config got = Load();
    EXPECT_EQ(got.DBPath, c.wantDB);
    EXPECT_EQ(got.StateFile, c.wantState);
    EXPECT_EQ(got.CrossCSV, c.wantCSV);
  }
}

// Here a refused text gives an empty optional, not a number, so "abc" and an unset variable look
// the same. "0" must give a present 0: code that tested the value instead of its presence would
// lose it.
TEST_F(ConfigTest, LineXIsPresentOnlyForAValidInteger) {
  struct Case {
    std::optional<std::string> value;
    std::optional<int64_t> want;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {" 400", std::nullopt},
      {"400.0", std::nullopt},
      {"0", 0},
      {"-20", -20},
      {"400", 400},
  };
  for (const Case& c : cases) {
    // An optional cannot be used as the trace text directly, and the placeholder tells the unset
    // row from the one with an empty text.
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv env;
    env.Set("LINE_X", c.value);
    EXPECT_EQ(Load().LineX, c.want);
  }
}

// Only the letter case is normalised. "Sideways" must come back as "sideways" and not as the
// default "rtl", so an unknown word remains visible to the code that uses it.
TEST_F(ConfigTest, CrossDirectionIsLowerCased) {
  struct Case {
    std::optional<std::string> value;
    const char* want;
  } cases[] = {{std::nullopt, "rtl"}, {"LTR", "ltr"}, {"Both", "both"}, {"Sideways", "sideways"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv env;
    env.Set("CROSS_DIRECTION", c.value);
    EXPECT_EQ(Load().CrossDirection, c.want);
  }
}

TEST_F(ConfigTest, IsLiveByCaseInsensitiveScheme) {
  struct Case {
    const char* source;
    bool want;
  } cases[] = {
      {"rtsp://10.0.0.5/cam", true},
      {"RTSP://10.0.0.5/cam", true},
      {"http://10.0.0.5/live.ts", true},
      {"HTTP://host/x", true},
      {"https://host/live.ts", false},
      {"/videos/a.mp4", false},
      {"0", false},
      {"rtmp://host/live", false},
      {" rtsp://host", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    ScopedEnv env;
    env.Set("SOURCE", c.source);
    const Config got = Load();
    EXPECT_EQ(got.Source, c.source);
    EXPECT_EQ(got.IsLive, c.want);
  }
}

// An integer division or remainder by 0 is undefined in C++, so these two settings may not be 0.
// Unlike IMGSZ, which keeps -5, they replace "0" and "-3" by their defaults, 100 and 2; "1" is the
// smallest value that is kept. The two different defaults also show that each field falls back to
// its own.
TEST_F(ConfigTest, DivisorsBelowOneFallBackToDefaults) {
  struct Case {
    const char* value;
    int64_t wantFlush;
    int64_t wantLive;
  } cases[] = {{"0", 100, 2}, {"-3", 100, 2}, {"1", 1, 1}, {"7", 7, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ScopedEnv env;
    env.Set("FLUSH_EVERY_N_FRAMES", c.value);
    env.Set("LIVE_STREAM_EVERY_N", c.value);
    const Config got = Load();
    EXPECT_EQ(got.FlushEveryNFrames, c.wantFlush);
    EXPECT_EQ(got.LiveStreamEveryN, c.wantLive);
  }
}

TEST_F(ConfigTest, TextValuesAreTakenAsTheyStand) {
  // Setting on the fixture's own env_ is enough here, since there is a single Load and the next
  // test gets a new fixture.
  env_.Set("CAMERA_NAME", " Line 2 ");
  env_.Set("OPENCV_FFMPEG_CAPTURE_OPTIONS", "rtsp_transport;udp");
  // Not in the two-digit HH:MM form, yet it is neither padded to "07:05" nor replaced by the
  // default "20:00".
  env_.Set("DAILY_CUTOFF_TIME", "7:5");
  env_.Set("BATCH_TIMEOUT_SECONDS", "-1");
  env_.Set("TRACK_BUFFER", "0");
  const Config c = Load();
  EXPECT_EQ(c.CameraName, " Line 2 ");
  EXPECT_EQ(c.RTSPFFmpegOptions, "rtsp_transport;udp");
  EXPECT_EQ(c.DailyCutoffTime, "7:5");
  EXPECT_EQ(c.BatchTimeoutSec, -1);  // no range checks
  EXPECT_EQ(c.TrackBuffer, 0);
}

// The recorder's numbers take their default when they are malformed or
// outside what they can mean; the texts are taken as they stand.
TEST_F(ConfigTest, RecorderSettingsOutsideTheirRangeTakeTheDefault) {
  // The rows set one variable each, and want is a double so that whole and fractional settings fit
  // one table; the whole numbers used are small enough to be exact. Zero differs between settings:
  // RECORD_CRF and RECORD_MIN_FREE_MB accept it, while RECORD_BITRATE turns it into 4000. NaN and
  // infinity, valid for CONF, are refused for RECORD_MAX_GB, and a plan of 1e9 per hour is refused
  // as too large.
  struct Case {
    const char* name;
    const char* variable;
    const char* value;
    double want;
  } cases[] = {
      {"crf in range", "RECORD_CRF", "18", 18},
      {"crf zero", "RECORD_CRF", "0", 0},
      {"crf above 51", "RECORD_CRF", "52", 23},
      {"crf negative", "RECORD_CRF", "-1", 23},
      {"crf fraction", "RECORD_CRF", "20.5", 23},
      {"bitrate", "RECORD_BITRATE", "2500", 2500},
      {"bitrate zero", "RECORD_BITRATE", "0", 4000},
      {"bitrate with unit", "RECORD_BITRATE", "4M", 4000},
      {"max size fraction", "RECORD_MAX_GB", "0.5", 0.5},
      {"max size negative", "RECORD_MAX_GB", "-3", 0},
      {"max size nan", "RECORD_MAX_GB", "nan", 0},
      {"max size infinite", "RECORD_MAX_GB", "inf", 0},
      {"keep days", "RECORD_KEEP_DAYS", "30", 30},
      {"keep days negative", "RECORD_KEEP_DAYS", "-2", 0},
      {"free floor", "RECORD_MIN_FREE_MB", "200", 200},
      {"free floor off", "RECORD_MIN_FREE_MB", "0", 0},
      {"free floor negative", "RECORD_MIN_FREE_MB", "-5", 1024},
      {"free floor word", "RECORD_MIN_FREE_MB", "lots", 1024},
      {"alert default", "ACCURACY_ALERT_PCT", "", 1},
      {"alert fraction", "ACCURACY_ALERT_PCT", "0.5", 0.5},
      {"alert zero", "ACCURACY_ALERT_PCT", "0", 0},
      {"alert hundred", "ACCURACY_ALERT_PCT", "100", 100},
      {"alert above 100", "ACCURACY_ALERT_PCT", "101", 1},
      {"alert negative", "ACCURACY_ALERT_PCT", "-1", 1},
      {"alert nan", "ACCURACY_ALERT_PCT", "nan", 1},
      {"alert with unit", "ACCURACY_ALERT_PCT", "2%", 1},
      {"plan unset", "PLAN_PER_HOUR", "", 0},
      {"plan", "PLAN_PER_HOUR", "1800", 1800},
      {"plan fraction", "PLAN_PER_HOUR", "450.5", 450.5},
      {"plan zero", "PLAN_PER_HOUR", "0", 0},
      {"plan negative", "PLAN_PER_HOUR", "-600", 0},
      {"plan nan", "PLAN_PER_HOUR", "nan", 0},
      {"plan absurd", "PLAN_PER_HOUR", "1e9", 0},
      {"plan with unit", "PLAN_PER_HOUR", "600/h", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    env.Set(c.variable, c.value);
    const Config got = Load();
    // A std::string, so that the comparisons below look at the characters; == on two const char*
    // would compare addresses.
    const std::string v = c.variable;
    // Picks the field that belongs to the row's variable. The last arm has no test of its own and
    // serves RECORD_MIN_FREE_MB, so a row for a further variable needs an arm here, or it would be
    // checked against the wrong field.
    const double value = v == "RECORD_CRF"           ? static_cast<double>(got.RecordCRF)
                         : v == "RECORD_BITRATE"     ? static_cast<double>(got.RecordBitrateKbps)
                         : v == "RECORD_MAX_GB"      ? got.RecordMaxGB
                         : v == "RECORD_KEEP_DAYS"   ? static_cast<double>(got.RecordKeepDays)
                         : v == "ACCURACY_ALERT_PCT" ? got.AccuracyAlertPct
                         : v == "PLAN_PER_HOUR"      ? got.PlanPerHour
                                                     : static_cast<double>(got.RecordMinFreeMB);
    EXPECT_EQ(value, c.want);
  }
  // The texts do not fit the numeric table and are checked apart. Neither value is the default
  // ("libx264" and "medium"), so a match proves that the variables were read.
  ScopedEnv env;
  env.Set("RECORD_ENCODER", "h264_v4l2m2m");
  env.Set("RECORD_PRESET", "veryfast");
  const Config got = Load();
  EXPECT_EQ(got.RecordEncoder, "h264_v4l2m2m");
  EXPECT_EQ(got.RecordPreset, "veryfast");
}

// The counting rules for a real camera's picture: off by default, read as
// the other settings of their types are.
TEST_F(ConfigTest, CountingRulesForARealCamerasPicture) {
  // Not const, because the same variable takes the result of three loads as the environment
  // changes step by step.
  Config c = Load();
  EXPECT_EQ(c.TrackConfirmFrames, 0);
  EXPECT_EQ(c.LineMarginPx, 0);
  EXPECT_FALSE(c.TrackPredictGaps);
  EXPECT_EQ(c.LineStart, "");
  EXPECT_EQ(c.LineEnd, "");
  env_.Set("TRACK_CONFIRM_FRAMES", "3");
  env_.Set("LINE_MARGIN_PX", "8.5");
  env_.Set("TRACK_PREDICT_GAPS", "true");
  // A pair of numbers with a comma would be refused as a decimal, but this setting is text, so it
  // is stored whole and not split or checked here.
  env_.Set("LINE_START", "0.4,0");
  env_.Set("LINE_END", "0.6,1");
  c = Load();
  EXPECT_EQ(c.TrackConfirmFrames, 3);
  EXPECT_DOUBLE_EQ(c.LineMarginPx, 8.5);
  EXPECT_TRUE(c.TrackPredictGaps);
  EXPECT_EQ(c.LineStart, "0.4,0");
  EXPECT_EQ(c.LineEnd, "0.6,1");
  // The last character is the letter O, not a zero. It overwrites the valid "3" set above, and the
  // expected 0 shows that a refused value gives the default and not the number from the load
  // before.
  env_.Set("TRACK_CONFIRM_FRAMES", "3O");  // malformed: the default
  env_.Set("TRACK_PREDICT_GAPS", "yes");   // only "true" is true
  // The margin and the two line ends are still set from the previous step; only the two
  // overwritten settings are checked again.
  c = Load();
  EXPECT_EQ(c.TrackConfirmFrames, 0);
  EXPECT_FALSE(c.TrackPredictGaps);
}

}  // namespace
}  // namespace config
