// A stored batch's evidence (its page and JSON), the recorded segments
// and clips that back it, and the supervisors' verdicts on it.
#include "line/web/server_impl.h"

namespace web {
namespace {

using namespace server;  // NOLINT: the module's own internal names
using common::Sprintf;

constexpr size_t kSegmentChunkBytes = 256 * 1024;
constexpr const char* kNotOurSegment = "not a segment of this service";

// A whole number of at most 12 digits with an optional sign; nullopt for
// any other text.
std::optional<int64_t> wholeNumber(const std::string& text) {
  size_t i = text.starts_with('-') || text.starts_with('+') ? 1 : 0;
  if (i == text.size() || text.size() - i > 12) {
    return std::nullopt;
  }
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return std::nullopt;
    }
    value = value * 10 + (text[i] - '0');
  }
  return text.starts_with('-') ? -value : value;
}

// An open file, closed when the last holder lets go.
struct OpenFile {
  explicit OpenFile(int f) : fd(f) {}
  ~OpenFile() { close(fd); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  const int fd;
};

// A file opened for serving, and its size as it is now: the segment being
// recorded grows, and a later request sees more of it.
struct ServedFile {
  std::shared_ptr<OpenFile> file;
  off_t size = 0;
};

// The regular file at `path`, not through a symbolic link; nullopt when it
// cannot be opened as one.
std::optional<ServedFile> openRegularFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) {
      close(fd);
    }
    return std::nullopt;
  }
  return ServedFile{std::make_shared<OpenFile>(fd), st.st_size};
}

// The file, or the one byte range of it that the request asks for (see
// byte_range.h: several ranges, another unit or a range that does not parse
// get the whole file).
void sendFile(const Request& req, Response& res, const ServedFile& served) {
  res.set_header("Accept-Ranges", "bytes");
  const int64_t size = served.size;
  const ByteRange range =
      ResolveByteRange(req.get_header_value("Range"), req.has_header("If-Range"), size);
  if (range.kind == ByteRange::Kind::kUnsatisfiable) {
    res.set_header("Content-Range", ContentRange(range, size));
    replyError(req, res, 416, "range not satisfiable");
    return;
  }
  int64_t first = 0;
  int64_t length = size;
  if (range.kind == ByteRange::Kind::kPart) {
    first = range.first;
    length = range.length;
    res.status = 206;
    res.set_header("Content-Range", ContentRange(range, size));
  }
  res.set_content_provider(
      static_cast<size_t>(length), "video/mp4",
      [file = served.file, first](size_t offset, size_t wanted, httplib::DataSink& sink) {
        std::vector<char> buffer(std::min(wanted, kSegmentChunkBytes));
        const ssize_t n = pread(file->fd, buffer.data(), buffer.size(),
                                static_cast<off_t>(first + static_cast<int64_t>(offset)));
        if (n <= 0) {
          return false;
        }
        return sink.write(buffer.data(), static_cast<size_t>(n));
      });
}

// ?crossing=<track id> asks for one crossing's clip; without it, the batch's.
evidence::ClipChoice clipChoice(const Request& req) {
  evidence::ClipChoice choice;
  if (req.has_param("crossing")) {
    choice.track = req.get_param_value("crossing");
  }
  return choice;
}

// The clip as an MP4 download, written while it is sent.
void sendClip(Response& res, evidence::ClipPlan plan) {
  res.set_header("Content-Disposition", "attachment; filename=\"" + plan.name + ".mp4\"");
  if (plan.missing > 0) {
    res.set_header("X-Korvel-Missing-Segments", std::to_string(plan.missing));
  }
  res.set_chunked_content_provider(
      "video/mp4", [parts = std::move(plan.parts)](size_t, httplib::DataSink& sink) {
        auto clip = evidence::WriteClip(parts, [&sink](const uint8_t* data, size_t size) {
          return sink.write(reinterpret_cast<const char*>(data), size);
        });
        if (!clip) {
          return false;  // the transfer breaks off: the client sees an incomplete file
        }
        sink.done();
        return true;
      });
}

}  // namespace

template <typename Render>
void Server::Impl::answerBatch(const Request& req, Response& res, Render render) {
  const int64_t number = std::stoll(req.matches[2].str());  // 1 to 9 digits
  answerRead(
      req, res, dayFromPath(req),
      [&](const DateRange& day) { return evidence->Batch(day.from, number); },
      [&](const DateRange& day, const std::optional<batchstore::BatchEvidence>& batch) {
        if (!batch) {
          replyError(req, res, 404,
                     "no stored batch #" + std::to_string(number) + " on " + day.from);
          return;
        }
        render(*batch);
      });
}

std::vector<CrossingVideo> Server::Impl::crossingVideos(const batchstore::BatchEvidence& b) const {
  std::vector<CrossingVideo> videos;
  std::map<std::string, CrossingVideo> byFile;
  for (const batchstore::CrossingRow& c : b.crossings) {
    if (c.segment_file.empty()) {
      videos.push_back(CrossingVideo::kNotRecorded);
      continue;
    }
    auto [it, fresh] = byFile.try_emplace(c.segment_file, CrossingVideo::kNotRecorded);
    if (fresh) {
      auto path = evidence::SegmentPath(settings.outputDir, c.segment_file);
      it->second = path ? CrossingVideo::kAvailable
                   : path.error().kind == common::ErrorKind::kNotFound
                       ? CrossingVideo::kDeleted
                       : CrossingVideo::kNotRecorded;
    }
    videos.push_back(it->second);
  }
  return videos;
}

evidence::SegmentLookup Server::Impl::segmentLookup() {
  return evidence::SegmentLookup{
      [this](const std::string& fileName) { return evidence->Segment(fileName); },
      [this](common::TimePoint from, common::TimePoint to) {
        return evidence->SegmentsAround(from, to);
      }};
}

std::optional<std::string> Server::Impl::servedSegmentPath(const Request& req, Response& res,
                                                           const std::string& name,
                                                           const std::string& dir) {
  if (!evidence::IsSegmentName(name)) {
    replyError(req, res, 404, kNotOurSegment);
    return std::nullopt;
  }
  const auto known = evidence->Segment(name);
  if (answeredFailedRead(req, res, known)) {
    return std::nullopt;
  }
  if (!known->has_value()) {
    replyError(req, res, 404, kNotOurSegment);
    return std::nullopt;
  }
  auto path = evidence::SegmentPath(dir, name);
  if (!path) {
    if (path.error().kind == common::ErrorKind::kNotFound) {
      replyError(req, res, 410, "segment deleted by retention");
    } else {
      replyError(req, res, 404, kNotOurSegment);
    }
    return std::nullopt;
  }
  return std::move(*path);
}

void Server::Impl::batchPage(const Request& req, Response& res) {
  answerBatch(req, res, [&](const batchstore::BatchEvidence& b) {
    res.set_content(BatchPage(settings.cameraName, b, crossingVideos(b), !settings.token.empty(),
                              settings.rawFootage),
                    kHtml);
  });
}

void Server::Impl::batchJSON(const Request& req, Response& res) {
  answerBatch(req, res, [&](const batchstore::BatchEvidence& b) {
    replyJSON(res, 200, JSONText(BatchEvidenceJSON(b, crossingVideos(b))));
  });
}

// The clip of a batch or of one crossing, as the evidence module plans it
// (by the crossings' own segments and offsets, whatever the wall clock did).
void Server::Impl::batchClip(const Request& req, Response& res) {
  const std::string crossing = req.get_param_value("crossing");
  if (req.has_param("crossing") &&
      (crossing.empty() || crossing.size() > 18 ||
       crossing.find_first_not_of("0123456789") != std::string::npos)) {
    replyError(req, res, 400, "crossing must be a track id");
    return;
  }
  answerBatch(req, res, [&](const batchstore::BatchEvidence& b) {
    // ?footage=raw: the same clip of the raw footage (RECORD_RAW).
    const bool raw = req.has_param("footage") && req.get_param_value("footage") == "raw";
    auto plan = evidence::PlanBatchClip(
        b, clipChoice(req), segmentLookup(),
        raw ? recorder::RawSegmentDir(settings.outputDir) : settings.outputDir);
    if (plan && raw) {
      plan->name += "_raw";
    }
    if (!plan) {
      const bool nothingToCut = plan.error().kind == common::ErrorKind::kNotFound;
      replyError(req, res, nothingToCut ? 404 : 500, plan.error().message);
      return;
    }
    sendClip(res, std::move(*plan));
  });
}

// A supervisor's verdict on the stored batch of the path (preRouting has
// checked the token and the origin).
void Server::Impl::recordVerdict(const Request& req, Response& res) {
  const bool api = req.path.starts_with("/api/");
  auto day = dayFromPath(req);
  if (!day) {
    replyError(req, res, 400, day.error().message);
    return;
  }
  batchstore::VerdictInput v;
  v.counting_date = day->from;
  v.batch_number = std::stoll(req.matches[2].str());  // 1 to 9 digits
  const std::optional<int64_t> trueCount = wholeNumber(req.get_param_value("true_count"));
  if (!trueCount) {
    replyError(req, res, 400, "true_count must be a whole number from 0 to 100000");
    return;
  }
  v.true_count = *trueCount;
  v.verified_by = req.get_param_value("verified_by");
  v.note = req.get_param_value("note");
  auto id = verdicts->Record(v, common::Clock::now());
  if (!id) {
    const common::ErrorKind kind = id.error().kind;
    const int status = kind == common::ErrorKind::kNotFound  ? 404
                       : kind == common::ErrorKind::kInvalid ? 400
                                                             : 500;
    replyError(req, res, status,
               status == 500 ? "database: " + id.error().message : id.error().message);
    return;
  }
  if (settings.accuracy != nullptr) {
    settings.accuracy->Refresh();
  }
  if (api) {
    replyJSON(res, 201,
              nlohmann::ordered_json{{"id", *id},
                                     {"counting_date", v.counting_date},
                                     {"batch_number", v.batch_number},
                                     {"true_count", v.true_count}}
                      .dump() +
                  "\n");
    return;
  }
  res.set_redirect(BatchPath(v.counting_date, v.batch_number), 303);
}

// /segments/NAME, and /segments/raw/NAME for the raw footage of the same segment.
void Server::Impl::segmentFile(const Request& req, Response& res) {
  const bool raw = req.matches[1].matched;
  const std::optional<std::string> path =
      servedSegmentPath(req, res, req.matches[2].str(),
                        raw ? recorder::RawSegmentDir(settings.outputDir) : settings.outputDir);
  if (!path) {
    return;
  }
  const std::optional<ServedFile> served = openRegularFile(*path);
  if (!served) {
    replyError(req, res, 404, kNotOurSegment);
    return;
  }
  sendFile(req, res, *served);
}

}  // namespace web
