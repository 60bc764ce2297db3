#include "powercut/replay.h"

#include <fstream>
#include <unordered_map>

namespace powercut {
namespace {

// A file as the service sees it and as the device holds it.
struct File {
  std::string seen;
  std::string durable;
};

// The directory and its files under one model, event by event.
class Disk {
 public:
  explicit Disk(Model model) : model_(model) {}

  // Applies one event; true when what survives a cut has changed.
  bool Apply(const Event& e) {
    switch (e.kind) {
      case Kind::kCreate:
        current_[e.inode] = files_.size();
        files_.emplace_back();
        names_[e.name] = current_[e.inode];
        return namesChanged();
      case Kind::kTruncate:
        file(e.inode).seen.resize(e.offset);
        return false;
      case Kind::kWrite: {
        std::string& seen = file(e.inode).seen;
        if (seen.size() < e.offset + e.data.size()) {
          seen.resize(e.offset + e.data.size());
        }
        seen.replace(e.offset, e.data.size(), e.data);
        return false;
      }
      case Kind::kSync: {
        File& f = file(e.inode);
        const bool changed = f.durable != f.seen;
        f.durable = f.seen;
        return changed && isNamed(current_[e.inode]);
      }
      case Kind::kDirSync: {
        const bool changed = durableNames_ != names_;
        durableNames_ = names_;
        return changed;
      }
      case Kind::kRename:
        if (!e.name.empty() && names_.count(e.name) != 0 && !e.name2.empty()) {
          names_[e.name2] = names_[e.name];
        } else if (!e.name2.empty()) {
          names_.erase(e.name2);  // replaced by a file from elsewhere
        }
        names_.erase(e.name);
        return namesChanged();
      case Kind::kUnlink:
        names_.erase(e.name);
        return namesChanged();
      case Kind::kStdout:
        return false;
    }
    return false;
  }

  Image Durable() const {
    Image image;
    for (const auto& [name, index] : durableNames_) {
      image[name] = files_[index].durable;
    }
    return image;
  }

 private:
  File& file(uint64_t inode) {
    auto it = current_.find(inode);
    if (it == current_.end()) {  // a file that was there before the record
      it = current_.emplace(inode, files_.size()).first;
      files_.emplace_back();
    }
    return files_[it->second];
  }

  bool isNamed(size_t index) const {
    for (const auto& [name, i] : durableNames_) {
      if (i == index) return true;
    }
    return false;
  }

  bool namesChanged() {
    if (model_ != Model::kJournaled || durableNames_ == names_) {
      return false;
    }
    durableNames_ = names_;
    return true;
  }

  Model model_;
  std::vector<File> files_;                       // every file ever created
  std::unordered_map<uint64_t, size_t> current_;  // inode -> its latest file
  std::map<std::string, size_t> names_;           // the names the service sees
  std::map<std::string, size_t> durableNames_;    // the names on the device
};

}  // namespace

const char* ModelName(Model model) { return model == Model::kStrict ? "strict" : "journaled"; }

std::optional<std::vector<Event>> ReadRecord(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::vector<Event> events;
  Header h{};
  while (in.read(reinterpret_cast<char*>(&h), sizeof h)) {
    Event e{static_cast<Kind>(h.kind),
            h.inode,
            h.offset,
            std::string(h.nameSize, '\0'),
            std::string(h.name2Size, '\0'),
            std::string(h.dataSize, '\0')};
    if (!in.read(e.name.data(), h.nameSize) || !in.read(e.name2.data(), h.name2Size) ||
        !in.read(e.data.data(), static_cast<std::streamsize>(h.dataSize))) {
      return std::nullopt;
    }
    events.push_back(std::move(e));
  }
  if (in.gcount() != 0) {
    return std::nullopt;
  }
  return events;
}

std::vector<Cut> DistinctCuts(const std::vector<Event>& events, Model model) {
  Disk disk(model);
  std::vector<Cut> cuts(1);  // the cut before the first event: an empty directory
  std::map<Image, size_t> seen{{Image{}, 0}};
  size_t open = 0;  // the cut whose image holds until the next change
  std::string console;
  for (size_t i = 0; i < events.size(); ++i) {
    const Event& e = events[i];
    if (e.kind == Kind::kStdout) {
      console += e.data;
    }
    if (disk.Apply(e)) {
      Image image = disk.Durable();
      auto [it, fresh] = seen.emplace(std::move(image), cuts.size());
      if (fresh) {
        cuts.push_back(Cut{it->first, 0, {}});
      }
      open = it->second;
    }
    cuts[open].after = i + 1;
    cuts[open].console = console;
  }
  return cuts;
}

}  // namespace powercut
