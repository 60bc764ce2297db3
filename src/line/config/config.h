// Settings of the service, read once from the environment at start-up.
//
// Each module declares its own settings (`<module>/declared_settings.h`:
// name, kind, default, range, meaning); Load() reads every one of them into
// one Config with the shared loader (shared/settings), and never fails: a
// missing or empty value takes its default; a malformed one takes its
// default too and is named once on standard error; a number outside its
// sensible range is named and used as given. The record is owned by the
// frame loop and only read after Load().
//
// Parsing rules shared by every variable (shared/settings/parse.h): unset
// and empty are the same; values are taken as they stand (no trimming);
// integers are an optional sign and decimal digits within the 64-bit range;
// doubles are decimal or hexadecimal floating-point text, or NaN / Inf /
// Infinity in any letter case; booleans are true exactly for "true" in any
// letter case.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/settings/parse.h"
#include "shared/settings/settings.h"

namespace config {

struct Config {
  std::string OutputDir;           // base directory of the default paths and the video segments
  std::string DBPath;              // SQLite database file
  std::string StateFile;           // JSON file mirroring the open batch
  std::string Source;              // RTSP/HTTP URL, file path or capture device index
  std::string ModelPath;           // model file for the NPU, or an ONNX file for the CPU
  std::string CameraName;          // stored with every batch, shown on the status panel
  std::string ObjectLabel;         // label of the counted objects, stored with every batch
  std::string ClassAyam;           // class name of chickens
  std::string ClassTalenan;        // class name of cutting boards
  std::optional<int64_t> LineX;    // absolute x of the counting line, when set
  double LineXFrac = 0;            // x of the counting line as a fraction of the width
  std::string CrossDirection;      // "ltr", "rtl" or "both" (lower case; others act as "rtl")
  int64_t ImgSz = 0;               // square model input size
  double Conf = 0;                 // detection score threshold
  int64_t CoreMask = 0;            // NPU core mask (reported only)
  int64_t NumClasses = 0;          // classes in the model output
  bool ScoreSigmoid = false;       // apply a sigmoid to raw class scores
  int64_t InferenceThreads = 0;    // CPU threads of ONNX inference; 0 or below: all cores but two
  double TrackHighThresh = 0;      // score above which a detection is high-score
  double TrackLowThresh = 0;       // score at or below which a detection is ignored
  double TrackMatchThresh = 0;     // IoU a first-stage match must exceed
  int64_t TrackBuffer = 0;         // missed updates in a row a lost track survives
  int64_t TrackMinHits = 0;        // hits from which a lost track is reported
  int64_t TrackConfirmFrames = 0;  // consecutive matched frames before a track counts; 0: off
  double LineMarginPx = 0;         // distance the centre must pass beyond the line; 0: off
  bool TrackPredictGaps = false;   // predict across dropped frames (source timestamps)
  std::string LineStart;           // "x,y" fractions: one end of a line of any slope; empty: off
  std::string LineEnd;             // "x,y" fractions: its other end
  std::string DailyCutoffTime;     // HH:MM at which the counting day ends
  double BatchTimeoutSec = 0;      // inactivity that closes a batch
  double ClockWaitMaxSec = 0;      // how long closed batches wait for a wall clock not set
  double IgnoreBatchLabelTimeoutSec = 0;  // cooldown after an accepted cutting board
  int64_t MinObjectPerBatch = 0;          // smallest count of a stored batch
  int64_t MinDurationPerBatch = 0;        // shortest duration (s) of a stored batch
  bool ExportCSV = false;                 // write the crossing log
  std::string CrossCSV;                   // path of the crossing log
  bool RecordVideo = false;               // record annotated MP4 segments
  bool RecordRaw = false;                 // record the camera's own frames in OUTPUT_DIR/raw
  std::string RecordEncoder;              // FFmpeg H.264 encoder of the segments
  std::string RecordPreset;               // the encoder's preset (libx264: ultrafast ... veryslow)
  int64_t RecordCRF = 0;                  // constant quality 0..51, for encoders with CRF
  int64_t RecordBitrateKbps = 0;          // bit rate (kbit/s) of encoders without CRF
  double RecordMaxGB = 0;                 // total size of the segments; 0: no limit
  int64_t RecordKeepDays = 0;             // age after which a segment is deleted; 0: no limit
  int64_t RecordMinFreeMB = 0;            // free space kept in OUTPUT_DIR's file system; 0: none
  int64_t WarmupFrames = 0;               // frames dropped after the first network open
  int64_t ReconnectDelaySec = 0;          // wait between open attempts and before a reconnect
  int64_t MaxReconnectAttempts = 0;       // attempts per connection; 0 or less: no limit
  int64_t FlushEveryNFrames = 0;          // period of the progress line (at least 1)
  double TrackedPruneSec = 0;             // age after which a per-track entry is forgotten
  int64_t VideoSegmentSec = 0;            // length of one video segment
  int64_t OutputFPS = 0;                  // rate assumed when the source reports 1 or less
  bool LiveStreamEnabled = false;         // publish the annotated frame as a JPEG
  std::string LiveStreamFramePath;        // path of that JPEG
  int64_t LiveStreamEveryN = 0;           // publish every N-th frame (at least 1)
  std::string RTSPFFmpegOptions;          // FFmpeg capture options for network sources
  std::string HTTPListen;  // address of the web page, "host:port"; empty: no web page
  std::string HTTPToken;   // token the web page asks for; empty: none (never printed)
  // Error % of the last 7 days' verified batches above which the service
  // warns (console line, MQTT status); 0 to 100, else the default 1.
  double AccuracyAlertPct = 0;
  bool HTTPStayAfterEnd =
      false;            // keep serving the web page after the source ended, until a signal
  bool IsLive = false;  // derived: the source is a network stream
  // MQTT publishing; off while MqttURL is empty. The mqtt module checks the
  // values and derives the defaults of the prefix and the client id.
  std::string MqttURL;          // mqtt://host[:port] or mqtts://host[:port]
  std::string MqttTopicPrefix;  // empty: korvel/<camera name as a topic level>
  std::string MqttClientID;     // empty: derived from the host and camera names
  std::string MqttUsername;
  std::string MqttPassword;      // secret: never printed
  std::string MqttPasswordFile;  // file holding the password; wins over MqttPassword
  std::string MqttCAFile;        // CA certificates for mqtts://; empty: the system's
  // When an event leaves the outbox: "broker" (once the broker has it) or
  // "plant" (once the plant's collector confirms it stored it). Checked by
  // the mqtt module.
  std::string MqttDelivery;
  // The web page's address as the plant reaches it (http[s]://host[:port]),
  // carried in the online status; empty: not carried. Checked by the mqtt
  // module.
  std::string HTTPPublicURL;
  // The view guard (viewguard::SettingsFrom makes its Settings of these);
  // the numbers outside their ranges take the defaults.
  bool ViewGuard = true;                  // guard the view; false: off
  double ViewCheckSec = 0;                // seconds between checks
  double ViewMaxShiftPx = 0;              // frame pixels
  double ViewMaxRotationDeg = 0;          // degrees
  double ViewMaxSharpnessDropPct = 0;     // % below the reference's sharpness
  double ViewMaxBrightnessChangePct = 0;  // % above or below the reference's brightness
  double ViewMaxCoveredPct = 0;           // % of the picture covered
  std::string ViewReferenceFile;          // empty: view_reference.png beside DBPath
  // A target to count against (shifts/declared_settings.h): chickens per
  // hour, 0 for none; and the shifts as given ("06:00-14:00,14:00-22:00";
  // empty: none), read by the shifts module.
  double PlanPerHour = 0;
  std::string Shifts;
  // Burn the wall-clock time into the annotated recording and the live
  // picture (off: the overlay as specified).
  bool VideoClock = false;
};

// Built-in defaults that other parts of the service and its tests refer to.
inline constexpr double kDefaultAccuracyAlertPct = 1;
inline constexpr const char* kDefaultOutputDir = "/opt/korvel-counter";
inline constexpr const char* kDefaultSource = "rtsp://192.168.1.64:554/Streaming/Channels/101";
inline constexpr const char* kDefaultCaptureOptions =
    "rtsp_transport;tcp|fflags;nobuffer|flags;low_delay";

// Reads the process environment into a new Config and writes the
// warnings about its values to standard error. Call once, on the main
// thread, before other threads start (it reads the environment unguarded).
[[nodiscard]] Config Load();

// The settings read from `lookup`, and the warnings about them, one line each.
struct Loaded {
  Config config;
  std::vector<std::string> warnings;
};
[[nodiscard]] Loaded LoadFrom(const settings::Lookup& lookup);

// Every setting the counter reads, as its modules declare them, in the
// order of the configuration reference.
[[nodiscard]] const std::vector<const settings::Declaration*>& Declarations();

// The value parsers Load() applies, offered for callers that read further
// variables by the same rules. Each returns nullopt for text that does not
// parse; an empty text never parses.
[[nodiscard]] inline std::optional<int64_t> ParseInt(const std::string& text) {
  return settings::ParseInt(text);
}
[[nodiscard]] inline std::optional<double> ParseFloat(const std::string& text) {
  return settings::ParseFloat(text);
}
[[nodiscard]] inline bool ParseBool(const std::string& text) { return settings::ParseBool(text); }

}  // namespace config
