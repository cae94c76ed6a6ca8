// Documents' text for bench/run.sh, against recoll on the same folder.
//
//   contents_bench make DIR N       N documents in every format the text
//                                   decoders read, each with a sentence of
//                                   common words and one rare word of its
//                                   own; prints "path<TAB>format<TAB>word"
//                                   for each
//   contents_bench index ROOT INDEX JOBS
//                                   builds the index of ROOT (names and
//                                   text) with JOBS text decoders; prints
//                                   "seconds files"
//   contents_bench found ROOT INDEX < list
//                                   for each line of `make`'s list, whether
//                                   its rare word finds its file; prints
//                                   "format found expected" per format
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "host/decoder/pool.h"
#include "host/index/indexer.h"
#include "testing/documents.h"

namespace {

using namespace qeld_testing;

// Words takes its index modulo 12, so that number must change along with the length of this list.
const char* const kCommon[] = {
    "report", "meeting", "budget",  "project", "harbour",  "schedule",
    "review", "invoice", "quarter", "summary", "customer", "delivery",
};

// Gives the same words for the same i, without a space at either end. Steps of 3 modulo 12 come
// round after four words: i = 0 picks 0, 3, 6, 9, thus "report project review summary" over and
// over, and i = 1 picks 7, 10, 1, 4.
std::string Words(int i, int count) {
  std::string out;
  for (int k = 0; k < count; ++k) {
    if (k) out += ' ';
    out += kCommon[(i * 7 + k * 3) % 12];
  }
  return out;
}

// Writes the documents, taking the formats in turn, and prints the list that Found reads back.
// Document 13 is an xlsx (13 % 12 = 1) with the word zq13x, and its line names d0/doc13.xlsx. The
// folder dir must exist already, as mkdir makes only the last level.
int Make(const std::string& dir, int n) {
  const char* const kFormats[] = {"docx", "xlsx", "pptx", "odt",
                                  "ods",  "odp",  "epub", "html",
                                  "pdf",  "eml",  "txt",  "cp1252.txt"};
  // Follows the list's length, but a format added there also needs a branch below, or its files
  // are written empty.
  constexpr int kKinds = sizeof(kFormats) / sizeof(kFormats[0]);
  for (int i = 0; i < n; ++i) {
    const std::string kind = kFormats[i % kKinds];
    // The closing x keeps one rare word from being the start of another: zq1 would begin zq12,
    // while zq1x does not begin zq12x.
    const std::string rare = "zq" + std::to_string(i) + "x";
    // A page of common words around the rare one, as a document has.
    std::string sentence = Words(i, 40) + " " + rare + " " + Words(i + 1, 40);
    // At most 500 documents to a folder: 499 goes to d0, 500 to d1.
    std::string folder = dir + "/d" + std::to_string(i / 500);
    // Called for each document; once the folder is there the call fails, and that is ignored.
    mkdir(folder.c_str(), 0755);
    std::string name = "doc" + std::to_string(i) + "." + kind;
    std::string bytes;
    if (kind == "docx") bytes = DocxWith(sentence);
    if (kind == "xlsx") bytes = XlsxWith(sentence);
    if (kind == "pptx") bytes = PptxWith(sentence);
    if (kind == "odt") bytes = OdtWith(sentence);
    if (kind == "ods") bytes = OdsWith(sentence);
    if (kind == "odp") bytes = OdpWith(sentence);
    if (kind == "epub") bytes = EpubWith(sentence);
    if (kind == "html") bytes = HtmlWith(sentence);
    if (kind == "pdf") bytes = PdfWith(sentence, 2);
    if (kind == "eml") bytes = MailWith(sentence, "Subject " + Words(i, 3));
    if (kind == "txt") bytes = sentence + "\n" + Words(i + 2, 200) + "\n";
    // In windows-1252 the é is a single byte, which is not valid UTF-8 before a space, so the text
    // cannot be read as plain UTF-8. The name still ends in .txt; the list's format column keeps
    // these apart from the txt files.
    if (kind == "cp1252.txt") {
      bytes = Encoded("Café crème déjà " + sentence + " à la carte",
                      "windows-1252");
    }
    std::ofstream(folder + "/" + name, std::ios::binary) << bytes;
    // Cuts off dir and the slash, leaving a path relative to the root, the form Found compares
    // with a candidate's path.
    std::cout << folder.substr(dir.size() + 1) << "/" << name << "\t" << kind
              << "\t" << rare << "\n";
  }
  return 0;
}

// The order of the members matters: they are destroyed from the last to the first, so the indexer
// goes before the store it points to and the pool whose queue it was given.
struct Index {
  std::unique_ptr<quarn_decoder::DecoderPool> pool;
  std::unique_ptr<quarn_index::Store> store;
  std::unique_ptr<quarn_index::Indexer> indexer;
  int root_fd = -1;
};

// Starts an indexer over root with its index in dir. With jobs at 0 no decoder pool is made and
// the queue is -1. On failure it prints the error and returns false, and the caller's Index cleans
// up whatever was already made.
bool Open(const std::string& root, const std::string& dir, int jobs,
          Index* index) {
  std::string error;
  if (jobs > 0) {
    quarn_decoder::PoolOptions pool;
    pool.text = true;
    pool.decoders = jobs;
    index->pool = quarn_decoder::DecoderPool::Create(pool, &error);
    if (!index->pool || !index->pool->Start(&error)) {
      std::cerr << error << "\n";
      return false;
    }
  }
  index->root_fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  index->store = quarn_index::Store::Open(dir, &error);
  if (index->root_fd < 0 || !index->store) {
    std::cerr << "cannot open: " << error << "\n";
    return false;
  }
  quarn_index::IndexerOptions options;
  options.contents.text_queue = jobs > 0 ? index->pool->queue() : -1;
  options.contents.jobs = jobs > 0 ? jobs : 1;
  // 3,600,000 ms, an hour between sweeps.
  options.contents.sweep_interval_ms = 3600 * 1000;
  index->indexer = std::make_unique<quarn_index::Indexer>(
      index->store.get(), index->root_fd, options);
  if (!index->indexer->Start(&error)) {
    std::cerr << error << "\n";
    return false;
  }
  return true;
}

int Build(const std::string& root, const std::string& dir, int jobs) {
  Index index;
  // Started before Open, so the time printed includes starting the decoders and the indexer.
  auto start = std::chrono::steady_clock::now();
  if (!Open(root, dir, jobs, &index)) return 1;
  index.indexer->Settle(3600 * 1000);
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  std::cout << seconds << " " << index.indexer->extractor()->recorded() << "\n";
  return 0;
}

// Opens with no decoders, so the documents' text has to be in the index already, from an earlier
// index run.
int Found(const std::string& root, const std::string& dir) {
  Index index;
  if (!Open(root, dir, 0, &index)) return 1;
  std::map<std::string, std::pair<int, int>> table;  // found, expected
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream fields(line);
    std::string path, format, word;
    std::getline(fields, path, '\t');
    std::getline(fields, format, '\t');
    std::getline(fields, word, '\t');
    quarn_index::QueryRequest request;
    request.q = word;
    quarn_index::QueryReply reply;
    index.indexer->Answer(request, &reply);
    bool found = false;
    for (const quarn_index::Candidate& c : reply.candidates) {
      // Counts only a match in the text of the very file the list names; a match by name or in
      // another file does not.
      found = found || (c.content && c.path == path);
    }
    // A new format starts at 0 and 0, and the bool adds 0 or 1. Two docx lines with one found
    // print "docx 1 2".
    table[format].first += found;
    table[format].second += 1;
  }
  for (const auto& [format, counts] : table) {
    std::cout << format << " " << counts.first << " " << counts.second << "\n";
  }
  return 0;
}

// The indexer's own answer to `q`, in-process: "milliseconds candidates".
int Time(const std::string& root, const std::string& dir,
         const std::string& q) {
  Index index;
  if (!Open(root, dir, 0, &index)) return 1;
  quarn_index::QueryRequest request;
  request.q = q;
  quarn_index::QueryReply reply;
  // Started after Open, so only this one answer is timed.
  auto start = std::chrono::steady_clock::now();
  index.indexer->Answer(request, &reply);
  double ms = std::chrono::duration<double, std::milli>(
                  std::chrono::steady_clock::now() - start)
                  .count();
  std::cout << ms << " " << reply.candidates.size() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  // argc counts the program and the command too, so two arguments make 4. atoi turns text that is
  // no number into 0, and make then writes nothing.
  if (command == "make" && argc == 4) return Make(argv[2], atoi(argv[3]));
  if (command == "index" && argc == 5) {
    return Build(argv[2], argv[3], atoi(argv[4]));
  }
  if (command == "found" && argc == 4) return Found(argv[2], argv[3]);
  if (command == "time" && argc == 5) return Time(argv[2], argv[3], argv[4]);
  std::cerr << "usage: contents_bench make DIR N | index ROOT INDEX JOBS | "
               "found ROOT INDEX < list\n";
  return 2;
}
