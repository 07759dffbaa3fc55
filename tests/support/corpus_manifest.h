#pragma once
// The corpus manifests that tools/bmpsuite_manifest.py and
// tools/imagecorpus_manifest.py write: a line a file, "#" lines and empty
// lines aside, with the columns path, outcome, width, height, alpha,
// checksum and (the BMP suite's only) reference.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kxtest {

struct ManifestEntry {
  std::string path;
  std::string outcome;  // match, decodes, rejected (the BMP suite) or safe (the image corpus)
  unsigned width = 0;
  unsigned height = 0;
  bool compareAlpha = false;
  std::string checksum;   // "-" where there is none
  std::string reference;  // empty where the manifest has no such column
};

// Empty when the file cannot be read.
inline std::vector<ManifestEntry> readManifest(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<ManifestEntry> entries;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    ManifestEntry entry;
    std::string alpha;
    fields >> entry.path >> entry.outcome >> entry.width >> entry.height >> alpha >> entry.checksum >>
        entry.reference;
    entry.compareAlpha = alpha == "compared";
    entries.push_back(entry);
  }
  return entries;
}

}  // namespace kxtest
