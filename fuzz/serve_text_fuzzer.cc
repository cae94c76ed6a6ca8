// What serve reads from clients and administrators as text, outside the
// HTTP library: the Accept-Encoding header, the access log's fields (the
// request target, Referer and User-Agent as sent) and a configuration
// file. The input is split at NUL bytes into those pieces.
#include <stddef.h>
#include <stdint.h>

#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "host/base/options.h"
#include "host/commands/config_file.h"
#include "host/http/access_log.h"
#include "host/http/compress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> pieces;
  size_t at = 0;
  while (pieces.size() < 4) {
    const size_t end = input.find('\0', at);
    pieces.push_back(
        input.substr(at, end == std::string::npos ? end : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  pieces.resize(4);

  quarn_http::AcceptsGzip(pieces[0].c_str());

  quarn_http::AccessEntry entry;
  entry.target = pieces[1];
  entry.referer = pieces[2];
  entry.user_agent = pieces[0];
  entry.api = pieces[2];
  const std::string line = quarn_http::FormatAccessLine(entry);
  FUZZ_CHECK(line.size() <= quarn_http::kMaxAccessLine);
  FUZZ_CHECK(line.back() == '\n');
  FUZZ_CHECK(line.find('\n') == line.size() - 1);
  // Whatever the target, nothing of a token's value is left after its
  // name in the query.
  const std::string redacted = quarn_http::RedactToken(pieces[1]);
  const size_t query = redacted.find('?');
  if (query != std::string::npos &&
      redacted.compare(query, 7, "?token=") == 0) {
    FUZZ_CHECK(redacted.compare(query, 8, "?token=-") == 0 &&
               (redacted.size() == query + 8 || redacted[query + 8] == '&'));
  }

  int workers = 0;
  std::string root;
  bool flag = false;
  std::vector<std::string> listen;
  std::vector<quarn::OptionRow> rows = {
      quarn::Count("workers", &workers, 1, 256, "workers"),
      quarn::Path("root", &root, "DIR", "a folder", "the root"),
      quarn::Flag("self-signed", &flag, true, "a switch"),
      quarn::Texts("listen", &listen, "ADDR:PORT", "an address", "where"),
  };
  std::set<std::string> given;
  std::string error;
  quarn_host::ApplyConfig("fuzz.conf", pieces[3], rows, &given, &error);
  return 0;
}
