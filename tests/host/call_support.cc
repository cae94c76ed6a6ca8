/*
 * Runs the built host program as a child process and turns what it leaves behind into values a
 * test can compare. Call builds the command line, runs it and parses its stdout, and Describe puts
 * the same result into words for a failure message. The other helpers read files, JSON text,
 * folders and pictures. CurrentUserName, Names and ReadImageInfo each get their answer by running
 * a system tool.
 */
#include "call_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace quarn_test {

const std::string kHost = WEBAPI_HOST_PATH;
const std::string kShare = SAMPLE_SHARE_PATH;

CallResult Call(const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env,
                const RunAs* run_as, const std::string& host) {
  std::vector<std::string> argv = {host, "call"};
  // The cache stays out of the way (and out of /var/cache) unless a test
  // names it.
  bool cache_given = false;
  for (const std::string& arg : args) {
    // A text match, so that both --thumbnail-cache and --no-thumbnail-cache count as the caller's
    // own choice.
    cache_given |= arg.find("thumbnail-cache") != std::string::npos;
  }
  if (!cache_given) argv.push_back("--no-thumbnail-cache");
  argv.insert(argv.end(), args.begin(), args.end());
  CallResult result;
  result.program = RunProgram(argv, env, run_as);
  Json::CharReaderBuilder builder;
  std::istringstream in(result.program.out);
  std::string errors;
  // Text that fails to parse and JSON that is not an object both end as null, so no half-read
  // value reaches a test.
  if (!Json::parseFromStream(builder, in, &result.json, &errors) ||
      !result.json.isObject()) {
    result.json = Json::Value();
  }
  return result;
}

std::string Describe(const CallResult& result) {
  return "exit " + std::to_string(result.program.exit_status) + "\nstdout:\n" +
         result.program.out + "\nstderr:\n" + result.program.err;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

Json::Value JsonOf(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::istringstream in(text);
  std::string errors;
  Json::parseFromStream(builder, in, &value, &errors);
  return value;
}

std::string CurrentUserName() {
  ProgramResult id = RunProgram({"/usr/bin/id", "-un"});
  std::string name = id.out;
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

std::vector<std::string> TempDir::Names() const {
  std::vector<std::string> names;
  // -A shows dot files but leaves out "." and "..", so an empty folder gives an empty list.
  ProgramResult ls = RunProgram({"/bin/ls", "-A", path()});
  std::istringstream in(ls.out);
  for (std::string line; std::getline(in, line);) names.push_back(line);
  return names;
}

// Entry name to contents; folders map to "/".

ImageInfo ReadImageInfo(const std::string& path) {
  ImageInfo info;
  // A field that vipsheader cannot report counts as 0; for n-pages that leaves info.pages at its
  // default of 1.
  auto field = [&](const char* name) {
    ProgramResult r = RunProgram({"/usr/bin/vipsheader", "-f", name, path});
    return r.exit_status == 0 ? atoi(r.out.c_str()) : 0;
  };
  info.width = field("width");
  info.height = field("height");
  int pages = field("n-pages");
  if (pages > 0) info.pages = pages;
  return info;
}

}  // namespace quarn_test
