// What serve reads from clients and administrators as text, outside the
// HTTP library: the Accept-Encoding header, the access log's fields (the
// request target, Referer and User-Agent as sent) and a configuration
// file; an Origin header; and a request header's raw bytes, as the front
// follows them for its framing. The input is split at NUL bytes into those
// pieces.
#include <stddef.h>
#include <stdint.h>
#include <strings.h>

#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "host/base/options.h"
#include "host/commands/config_file.h"
#include "host/http/access_log.h"
#include "host/http/compress.h"
#include "host/http/framing.h"
#include "host/http/rules.h"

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
  // name in the query, and a sign-in's query keeps no value at all.
  const std::string redacted = quarn_http::RedactSecrets(pieces[1]);
  const size_t query = redacted.find('?');
  if (query != std::string::npos &&
      redacted.compare(query, 7, "?token=") == 0) {
    FUZZ_CHECK(redacted.compare(query, 8, "?token=-") == 0 &&
               (redacted.size() == query + 8 || redacted[query + 8] == '&'));
  }
  if (query != std::string::npos && redacted.compare(0, 7, "/login?") == 0) {
    for (size_t i = query + 1; i < redacted.size(); ++i) {
      if (redacted[i] == '=') {
        FUZZ_CHECK(redacted[i + 1] == '-' &&
                   (i + 2 == redacted.size() || redacted[i + 2] == '&'));
      }
    }
  }

  // The header's framing: once refused it stays refused, and a header it
  // lets through whole has at most one framing field, none folded onto
  // another line and none with a space before its colon.
  quarn_http::FramingWatch framing;
  bool refused = false;
  for (char c : pieces[1]) {
    const bool ok = framing.Feed(c);
    FUZZ_CHECK(!(refused && ok));
    FUZZ_CHECK(ok == (framing.refused() == nullptr));
    refused = !ok;
  }
  if (!refused) {
    int framings = 0;
    size_t at = pieces[1].find('\n');
    while (at != std::string::npos && at + 1 < pieces[1].size()) {
      const size_t end = pieces[1].find('\n', at + 1);
      std::string line = pieces[1].substr(
          at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
      // A line of nothing but CRs ends the header, as the front reads it.
      while (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty() && end != std::string::npos) break;  // the header's end
      if (end != std::string::npos || line.find(':') != std::string::npos) {
        FUZZ_CHECK(line.empty() || (line[0] != ' ' && line[0] != '\t'));
      }
      const size_t colon = line.find(':');
      if (colon != std::string::npos) {
        const std::string name = line.substr(0, colon);
        FUZZ_CHECK(name.find_first_of(" \t") == std::string::npos);
        if (strcasecmp(name.c_str(), "content-length") == 0 ||
            strcasecmp(name.c_str(), "transfer-encoding") == 0) {
          ++framings;
        }
      }
      at = end;
    }
    FUZZ_CHECK(framings <= 1);
  }

  // An Origin header, and the same text as a --server-name.
  quarn_http::Origin origin;
  if (quarn_http::ParseOrigin(pieces[2], &origin)) {
    FUZZ_CHECK(origin.port > 0 && origin.port <= 65535);
    FUZZ_CHECK(!origin.host.empty());
    FUZZ_CHECK(origin.scheme == "http" || origin.scheme == "https");
  }
  std::string name_error;
  if (!quarn_http::ParseServerName(pieces[2], "http", 5080, &origin,
                                   &name_error)) {
    FUZZ_CHECK(!name_error.empty());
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
