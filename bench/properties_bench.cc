// What files say of themselves, for bench/run.sh, against exiftool and
// ffprobe on the same files.
//
//   properties_bench make DIR N     N photos: JPEGs with EXIF, and HEICs
//                                   and camera RAWs (DNG) when the image
//                                   library can make them, a third each,
//                                   every one with its own date and camera;
//                                   prints "kind count" per kind
//   properties_bench read FILE...   reads each file's properties through
//                                   one text decoder (the indexer's path:
//                                   an extract request per file), one file
//                                   after another; prints "seconds files
//                                   with_properties"
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "dng_writer.h"
#include "host/decoder/client.h"
#include "host/decoder/pool.h"
#include "testing/photos.h"

namespace {

int Make(const std::string& dir, int n) {
  const char* const kMakes[] = {"PENTAX", "Canon", "NIKON CORPORATION",
                                "Harbex"};
  const char* const kModels[] = {"PENTAX K-1", "Canon EOS R5", "NIKON Z 6",
                                 "One"};
  std::map<std::string, int> made;
  for (int i = 0; i < n; ++i) {
    qeld_testing::PhotoTags tags;
    tags.make = kMakes[i % 4];
    tags.model = kModels[i % 4];
    tags.lens = "Lens " + std::to_string(i % 7);
    char date[32];
    snprintf(date, sizeof date, "%04d:%02d:%02d %02d:%02d:%02d", 2010 + i % 15,
             1 + i % 12, 1 + i % 28, i % 24, i % 60, (i * 7) % 60);
    tags.date_time = date;
    tags.orientation = 1 + i % 8;
    tags.width = 320;
    tags.height = 240;
    std::string kind = i % 3 == 0 ? "jpg" : i % 3 == 1 ? "heic" : "dng";
    std::string bytes;
    if (kind == "heic") bytes = qeld_testing::PhotoWith(tags, ".heic");
    if (kind == "dng") {
      thumbnail_media_testing::DngParts parts;
      qeld_testing::PhotoTags preview;
      preview.width = 160;
      preview.height = 120;
      parts.preview_jpeg = qeld_testing::PhotoWith(preview);
      parts.preview_width = 160;
      parts.preview_height = 120;
      parts.date_time = date;
      bytes = thumbnail_media_testing::MakeDng(parts);
    }
    if (bytes.empty()) {
      kind = "jpg";
      bytes = qeld_testing::PhotoWith(tags);
    }
    if (bytes.empty()) {
      std::cerr << "cannot make a photo\n";
      return 1;
    }
    std::ofstream(dir + "/photo" + std::to_string(i) + "." + kind,
                  std::ios::binary)
        << bytes;
    ++made[kind];
  }
  for (const auto& [kind, count] : made) {
    std::cout << kind << ' ' << count << '\n';
  }
  return 0;
}

int Read(const std::vector<std::string>& files) {
  quarn_decoder::PoolOptions pool;
  pool.text = true;
  pool.decoders = 1;
  std::string error;
  std::unique_ptr<quarn_decoder::DecoderPool> decoders =
      quarn_decoder::DecoderPool::Create(pool, &error);
  if (!decoders || !decoders->Start(&error)) {
    std::cerr << "cannot start a text decoder: " << error << '\n';
    return 1;
  }
  quarn_decoder::ClientOptions options;
  options.queue = decoders->queue();
  quarn_decoder::DecoderClient client(options);
  int with = 0;
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& file : files) {
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::cerr << "cannot open " << file << '\n';
      return 1;
    }
    quarn_ipc::ExtractReply reply;
    std::string why;
    client.Extract(fd, -1, &reply, &why);
    close(fd);
    with += reply.has_properties ? 1 : 0;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  std::cout << seconds << ' ' << files.size() << ' ' << with << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "make" && argc == 4) return Make(argv[2], std::atoi(argv[3]));
  if (command == "read" && argc >= 3) {
    return Read(std::vector<std::string>(argv + 2, argv + argc));
  }
  std::cerr << "usage: properties_bench make DIR N | read FILE...\n";
  return 2;
}
