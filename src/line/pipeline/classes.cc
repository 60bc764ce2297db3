/*
 * Maps the two configured names to class indices, then uses those to sort detections into parallel
 * lists.
 */
#include "line/pipeline/classes.h"

#include <string>
#include <unordered_map>

namespace pipeline {

ClassIndices ClassIndicesFrom(const config::Config& cfg) {
  std::unordered_map<std::string, int> classIDs;
  classIDs[cfg.ClassAyam] = 0;
  classIDs[cfg.ClassTalenan] = 1;
  // Read only after both writes, so equal names give 1 twice.
  return ClassIndices{classIDs[cfg.ClassAyam], classIDs[cfg.ClassTalenan]};
}

ByClass SplitByClass(const std::vector<yolo::Detection>& detections, ClassIndices classes) {
  ByClass split;
  for (const yolo::Detection& d : detections) {
    if (d.Class == classes.talenan) {
      // Pushed together, so index i means the same detection in both lists.
      split.talenan.boxes.push_back(d.Box);
      split.talenan.scores.push_back(d.Score);
    } else if (d.Class == classes.ayam) {
      split.ayam.boxes.push_back(d.Box);
      split.ayam.scores.push_back(d.Score);
    }
  }
  return split;
}

}  // namespace pipeline
