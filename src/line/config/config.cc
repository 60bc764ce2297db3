/*
 * Turns environment variables into one Config record. LoadFrom makes a settings::Loader over a
 * lookup and hands it, with one Config, to a row of reader functions, each filling the fields of
 * one area; the loader turns text into typed values and gathers the warnings, so no reader has an
 * error path of its own. Load is the same run over the process environment, with the warnings
 * printed. Declarations is separate: it lists the modules' declarations and reads no values.
 */
#include "line/config/config.h"

#include <iterator>

#include "line/accuracy/declared_settings.h"
#include "line/batchstore/declared_settings.h"
#include "line/bytetrack/declared_settings.h"
#include "line/counter/declared_settings.h"
#include "line/crossing_log/declared_settings.h"
#include "line/drawing/declared_settings.h"
#include "line/live_frame/declared_settings.h"
#include "line/mqtt/declared_settings.h"
#include "line/pipeline/declared_settings.h"
#include "line/recorder/declared_settings.h"
#include "line/shifts/declared_settings.h"
#include "line/source/declared_settings.h"
#include "line/viewguard/declared_settings.h"
#include "line/web/declared_settings.h"
#include "line/yolo/declared_settings.h"

namespace config {
namespace {

bool hasPrefix(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

void readStore(settings::Loader& env, Config& c) {
  namespace d = batchstore::declared;
  c.CameraName = env.Text(d::kCameraName);
  c.ObjectLabel = env.Text(d::kObjectLabel);
  // The result is kept as text; a value such as "7:5" arrives in the Config unchanged, so a user
  // of this field has to split it into hours and minutes itself.
  c.DailyCutoffTime = env.TimeOfDay(d::kDailyCutoffTime);
  c.BatchTimeoutSec = env.Decimal(d::kBatchTimeoutSeconds);
  c.ClockWaitMaxSec = env.Decimal(d::kClockWaitMaxSeconds);
  c.IgnoreBatchLabelTimeoutSec = env.Decimal(d::kIgnoreBatchLabelTimeoutSeconds);
  c.MinObjectPerBatch = env.Whole(d::kMinObjectPerBatch);
  c.MinDurationPerBatch = env.Whole(d::kMinDurationPerBatch);
}

void readDetectionAndTracking(settings::Loader& env, Config& c) {
  c.ModelPath = env.Text(yolo::declared::kModelPath);
  c.ImgSz = env.Whole(yolo::declared::kImgSz);
  c.Conf = env.Decimal(yolo::declared::kConf);
  c.CoreMask = env.Whole(yolo::declared::kCoreMask);
  c.NumClasses = env.Whole(yolo::declared::kNumClasses);
  c.ScoreSigmoid = env.Bool(yolo::declared::kScoreSigmoid);
  c.InferenceThreads = env.Whole(yolo::declared::kInferenceThreads);
  c.TrackHighThresh = env.Decimal(bytetrack::declared::kTrackHighThresh);
  c.TrackLowThresh = env.Decimal(bytetrack::declared::kTrackLowThresh);
  c.TrackMatchThresh = env.Decimal(bytetrack::declared::kTrackMatchThresh);
  c.TrackBuffer = env.Whole(bytetrack::declared::kTrackBuffer);
  c.TrackMinHits = env.Whole(bytetrack::declared::kTrackMinHits);
  // Optional because 0 and negative numbers are valid positions, which leaves no number free to
  // mean "not set". Unset, empty and malformed values all give an empty optional; LineXFrac is
  // read regardless.
  c.LineX = env.OptionalWhole(counter::declared::kLineX);
  c.LineXFrac = env.Decimal(counter::declared::kLineXFrac);
  // Choice lowers the letter case but lets unknown words through: "LTR" becomes "ltr" and
  // "Sideways" becomes "sideways", not the default. Code that compares this field must cope with
  // other words.
  c.CrossDirection = env.Choice(counter::declared::kCrossDirection);
  c.TrackedPruneSec = env.Decimal(counter::declared::kTrackedPruneSec);
  c.TrackConfirmFrames = env.Whole(counter::declared::kTrackConfirmFrames);
  c.LineMarginPx = env.Decimal(counter::declared::kLineMarginPx);
  c.TrackPredictGaps = env.Bool(bytetrack::declared::kTrackPredictGaps);
  // The two ends stay unparsed "x,y" text here, so a malformed pair is not noticed at this point.
  c.LineStart = env.Text(counter::declared::kLineStart);
  c.LineEnd = env.Text(counter::declared::kLineEnd);
}

void readSource(settings::Loader& env, Config& c) {
  namespace d = source::declared;
  c.Source = env.Text(d::kSource);
  c.WarmupFrames = env.Whole(d::kWarmupFrames);
  c.ReconnectDelaySec = env.Whole(d::kReconnectDelaySec);
  c.MaxReconnectAttempts = env.Whole(d::kMaxReconnectAttempts);
  c.OutputFPS = env.Whole(d::kOutputFPS);
  c.RTSPFFmpegOptions = env.Text(d::kCaptureOptions);
  // Only this local copy is lowered. c.Source keeps its letter case, which matters for file paths
  // and for the path part of a URL.
  const std::string source = settings::LowerCase(c.Source);
  c.IsLive = hasPrefix(source, "rtsp://") || hasPrefix(source, "http://");
}

void readOutputs(settings::Loader& env, Config& c) {
  c.ClassAyam = env.Text(pipeline::declared::kClassAyam);
  c.ClassTalenan = env.Text(pipeline::declared::kClassTalenan);
  // Values below 1 come back as the default, so "0" gives 100 here and 2 for LiveStreamEveryN
  // below. Both fields can therefore serve as divisors.
  c.FlushEveryNFrames = env.Whole(pipeline::declared::kFlushEveryNFrames);
  c.ExportCSV = env.Bool(crossing_log::declared::kExportCSV);
  c.LiveStreamEnabled = env.Bool(live_frame::declared::kLiveStreamEnabled);
  c.LiveStreamFramePath = env.Text(live_frame::declared::kLiveStreamFramePath);
  c.LiveStreamEveryN = env.Whole(live_frame::declared::kLiveStreamEveryN);
  c.AccuracyAlertPct = env.Decimal(accuracy::declared::kAccuracyAlertPct);
  c.PlanPerHour = env.Decimal(shifts::declared::kPlanPerHour);
  c.Shifts = env.Text(shifts::declared::kShifts);
  c.VideoClock = env.Bool(drawing::declared::kVideoClock);
}

void readRecorder(settings::Loader& env, Config& c) {
  namespace d = recorder::declared;
  c.RecordVideo = env.Bool(d::kRecordVideo);
  c.RecordRaw = env.Bool(d::kRecordRaw);
  c.RecordEncoder = env.Text(d::kRecordEncoder);
  c.RecordPreset = env.Text(d::kRecordPreset);
  // A number outside 0 to 51 is replaced by the default: "52" gives 23.
  c.RecordCRF = env.Whole(d::kRecordCRF);
  c.RecordBitrateKbps = env.Whole(d::kRecordBitrate);
  c.RecordMaxGB = env.Decimal(d::kRecordMaxGB);
  c.RecordKeepDays = env.Whole(d::kRecordKeepDays);
  c.RecordMinFreeMB = env.Whole(d::kRecordMinFreeMB);
  c.VideoSegmentSec = env.Whole(d::kVideoSegmentSec);
}

void readWebAndMqtt(settings::Loader& env, Config& c) {
  c.HTTPListen = env.Text(web::declared::kHTTPListen);
  c.HTTPToken = env.Text(web::declared::kHTTPToken);
  c.HTTPStayAfterEnd = env.Bool(web::declared::kHTTPStayAfterEnd);
  namespace d = mqtt::declared;
  c.MqttURL = env.Text(d::kMqttURL);
  c.MqttTopicPrefix = env.Text(d::kMqttTopicPrefix);
  c.MqttClientID = env.Text(d::kMqttClientID);
  c.MqttUsername = env.Text(d::kMqttUsername);
  c.MqttPassword = env.Text(d::kMqttPassword);
  // Just the path is stored; the file is not opened here. Both password settings are kept side by
  // side, and choosing between them is left to the user of the Config.
  c.MqttPasswordFile = env.Text(d::kMqttPasswordFile);
  c.MqttCAFile = env.Text(d::kMqttCAFile);
  c.MqttDelivery = env.Choice(d::kMqttDelivery);
  // Declared by the mqtt module although its name begins with HTTP, hence its place in this group
  // and not beside the web settings above.
  c.HTTPPublicURL = env.Text(d::kHTTPPublicURL);
}

void readViewGuard(settings::Loader& env, Config& c) {
  namespace d = viewguard::declared;
  c.ViewGuard = env.Bool(d::kViewGuard);
  c.ViewCheckSec = env.Decimal(d::kViewCheckSec);
  c.ViewMaxShiftPx = env.Decimal(d::kViewMaxShiftPx);
  c.ViewMaxRotationDeg = env.Decimal(d::kViewMaxRotationDeg);
  c.ViewMaxSharpnessDropPct = env.Decimal(d::kViewMaxSharpnessDropPct);
  c.ViewMaxBrightnessChangePct = env.Decimal(d::kViewMaxBrightnessChangePct);
  c.ViewMaxCoveredPct = env.Decimal(d::kViewMaxCoveredPct);
  // Unlike the paths in readPaths, this one is not joined to a directory here; the field holds
  // what the loader returns.
  c.ViewReferenceFile = env.Text(d::kViewReferenceFile);
}

// The paths that default to a file in OUTPUT_DIR: plain concatenation with
// the final OutputDir, each only when its own variable is unset or empty.
void readPaths(settings::Loader& env, Config& c) {
  // Must come before the calls of path() below, which read c.OutputDir by reference at the moment
  // they run.
  c.OutputDir = env.Text(pipeline::declared::kOutputDir);
  // IsSet decides, rather than the text itself, because the default depends on another setting.
  // With OUTPUT_DIR "/data" and DB_PATH unset the result is "/data/korvel_counter.db"; a DB_PATH
  // of "a.db" is used as it is, without the directory. A trailing slash is not removed, so
  // "/data/" gives "/data//korvel_counter.db".
  const auto path = [&](const settings::Declaration& d, const char* fileName) {
    return env.IsSet(d) ? env.Text(d) : c.OutputDir + fileName;
  };
  c.DBPath = path(batchstore::declared::kDBPath, "/korvel_counter.db");
  c.StateFile = path(batchstore::declared::kStateFile, "/current_batch.json");
  c.CrossCSV = path(crossing_log::declared::kCrossCSV, "/batch_crossings.csv");
}

// N is deduced from the array reference, so modules with different numbers of settings need no
// separate count. Pointers are appended, not copies, so the declarations must outlive the list.
template <size_t N>
void append(std::vector<const settings::Declaration*>& all,
            const settings::Declaration* const (&declared)[N]) {
  all.insert(all.end(), std::begin(declared), std::end(declared));
}

}  // namespace

// A new setting needs its read in one of these functions and its declaration in the module's kAll;
// neither follows from the other.
Loaded LoadFrom(const settings::Lookup& lookup) {
  settings::Loader env(lookup);
  Config c;
  readPaths(env, c);
  readSource(env, c);
  readStore(env, c);
  readDetectionAndTracking(env, c);
  readOutputs(env, c);
  readRecorder(env, c);
  readWebAndMqtt(env, c);
  readViewGuard(env, c);
  // Warnings are fetched after the last reader has run, so that they cover the whole record. The
  // Config is moved because it is a local that is not used again.
  return Loaded{std::move(c), env.Warnings()};
}

Config Load() {
  Loaded loaded = LoadFrom(settings::ProcessEnvironment());
  settings::PrintWarnings(loaded.warnings);
  // The explicit move is needed: loaded.config is a member of a local, which the language does not
  // move from by itself in a return, so all the strings would be copied.
  return std::move(loaded.config);
}

// The list is built on the first call and shared by later ones; initialisation of a function-local
// static is thread-safe, and the reference stays valid until the program's static objects are
// destroyed. The order of the append calls is the order callers see, and it differs from the order
// in which LoadFrom reads.
const std::vector<const settings::Declaration*>& Declarations() {
  static const std::vector<const settings::Declaration*> all = [] {
    std::vector<const settings::Declaration*> list;
    append(list, pipeline::declared::kAll);
    append(list, batchstore::declared::kAll);
    append(list, source::declared::kAll);
    append(list, yolo::declared::kAll);
    append(list, counter::declared::kAll);
    append(list, bytetrack::declared::kAll);
    append(list, crossing_log::declared::kAll);
    append(list, recorder::declared::kAll);
    append(list, live_frame::declared::kAll);
    append(list, web::declared::kAll);
    append(list, accuracy::declared::kAll);
    append(list, viewguard::declared::kAll);
    append(list, shifts::declared::kAll);
    append(list, drawing::declared::kAll);
    append(list, mqtt::declared::kAll);
    return list;
  }();
  return all;
}

}  // namespace config
