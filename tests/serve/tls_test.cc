// serve over TLS, through curl: a self-signed identity made once and kept,
// the __Host- cookie, SIGHUP replacing the certificate and the token
// without cutting a download, and the refusals before anything listens.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server_process.h"
#include "testing/wait_for.h"

namespace quarn_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Runs the server with TLS and talks to it through curl and openssl's client, so certificates,
// protocol versions and framing are judged by independent programs. The fixture's Curl helper
// reduces a fetch to an exit status, an HTTP code and the headers, where a failed handshake shows
// in the exit status and a refused token in the code. MakeIdentity lets a short-lived server write
// a certificate and key, which later servers are given as files. Reloads follow one order: replace
// the files, send SIGHUP, wait for the message on stderr, then fetch again.
constexpr char kCurl[] = "/usr/bin/curl";
constexpr char kToken[] = "tls-token";

// An absent file reads as empty, which lets the reload test poll curl's header file before curl
// has made it.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// The line after the addresses: printed just after the first, which is
// all ServerProcess waits for.
std::string FingerprintLine(const ServerProcess& server) {
  // The output is scanned from its start on each turn and at least once. At the deadline the
  // result is an empty string, on which the caller's search for the certificate path fails.
  auto deadline = steady_clock::now() + milliseconds(5000);
  do {
    std::istringstream out(server.Stdout());
    std::string line;
    while (std::getline(out, line)) {
      if (line.find("SHA-256") != std::string::npos) return line;
    }
    std::this_thread::sleep_for(milliseconds(10));
  } while (steady_clock::now() < deadline);
  return "";
}

class ServeTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kCurl, X_OK) != 0) {
      // Skipping returns from SetUp at once and leaves dir_ empty. TearDown still runs, which is
      // why it checks dir_ before removing anything.
      GTEST_SKIP() << "curl is needed (scripts/install-deps.sh)";
    }
    char pattern[] = "/tmp/serve-tls-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // curl against "localhost" on the server's port, trusting `ca`; the
  // status line's code (or 0) and curl's exit status.
  struct Fetched {
    // Starts at -1 so that a result never filled in does not pass for curl's success, 0.
    int exit_status = -1;
    int status = 0;
    std::string headers;
  };
  // The body goes to /dev/null, so stdout holds just the code that -w prints; without an answer
  // that is 000, which atoi turns into 0. --resolve ties the name localhost to the loopback
  // address, and curl checks the certificate against that name.
  Fetched Curl(const ServerProcess& server, const std::string& ca,
               const std::string& target, std::vector<std::string> extra = {}) {
    const std::string port = std::to_string(server.port());
    // One path serves all calls of a test. Where calls overlap, as in the reload test, only status
    // and exit_status are looked at.
    const std::string headers = dir_ + "/headers";
    std::vector<std::string> argv = {
        kCurl,      "-sS",   "-o",        "/dev/null",
        "-D",       headers, "-w",        "%{http_code}",
        "--cacert", ca,      "--resolve", "localhost:" + port + ":127.0.0.1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("https://localhost:" + port + target);
    Finished run = RunToEnd(argv, 30000);
    Fetched fetched;
    fetched.exit_status = run.exit_status;
    fetched.status = atoi(run.out.c_str());
    fetched.headers = Slurp(headers);
    // Removed so that a later call, or a poll of this path, does not find the headers of an
    // earlier answer.
    unlink(headers.c_str());
    return fetched;
  }

  // A key and certificate made by the server itself, in a state folder of
  // their own; `*cert` and `*key` name the files.
  void MakeIdentity(const std::string& name, std::string* cert,
                    std::string* key) {
    // The folder lies under dir_, so the files outlast this server and go with the fixture. The
    // paths are returned through pointers because ASSERT_TRUE can only be used in a function
    // returning void.
    const std::string state = dir_ + "/" + name;
    ServerProcess server({"--self-signed", "--state-dir", state, "--workers",
                          "1", "--no-thumbnail-cache"});
    ASSERT_TRUE(server.started()) << server.Stderr();
    *cert = state + "/tls/self-signed.crt";
    *key = state + "/tls/self-signed.key";
  }

  std::string dir_;
};

TEST_F(ServeTlsTest, ASelfSignedIdentityIsMadeOnceAndKept) {
  const std::string state = dir_ + "/state";
  // Both starts get the same state folder, so the second finds what the first one made.
  const std::vector<std::string> args = {
      "--self-signed", "--state-dir", state, "--token",
      kToken,          "--workers",   "1",   "--no-thumbnail-cache"};
  std::string first_fingerprint;
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "made" : "kept");
    ServerProcess server(args);
    ASSERT_TRUE(server.started()) << server.Stderr();
    EXPECT_EQ(server.url().find("https://127.0.0.1:"), 0u) << server.url();
    const std::string line = FingerprintLine(server);
    ASSERT_NE(line.find(state + "/tls/self-signed.crt"), std::string::npos)
        << server.Stdout();
    // The first round compares the line with itself; the second shows that the fingerprint did not
    // change, and so that no new certificate was made.
    if (start == 0) first_fingerprint = line;
    EXPECT_EQ(line, first_fingerprint);
    const std::string cert = state + "/tls/self-signed.crt";
    struct stat st;
    ASSERT_EQ(stat((state + "/tls/self-signed.key").c_str(), &st), 0);
    // The mask drops the file type bits. The key must be readable and writable by its owner and
    // closed to everyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Trusted for "localhost"; the page's cookie is Secure and __Host-.
    Fetched page = Curl(server, cert, std::string("/?token=") + kToken);
    EXPECT_EQ(page.exit_status, 0);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(
        page.headers.find(std::string("Set-Cookie: __Host-token=") + kToken +
                          "; Path=/; HttpOnly; "
                          "SameSite=Strict; Secure"),
        std::string::npos)
        << page.headers;
    // The cookie alone carries the token here, since the target has none.
    EXPECT_EQ(Curl(server, cert, "/list?path=/",
                   {"-H", std::string("Cookie: __Host-token=") + kToken})
                  .status,
              200);
    // A file goes without sendfile here: whole, and a range of it.
    const std::string notes = std::string("/webapi?api=QELD.Quarn.File&") +
                              "version=1&method=get&path=%5B%22%2Fdocuments"
                              "%2Fnotes.txt%22%5D&token=" +
                              kToken;
    Fetched whole = Curl(server, cert, notes);
    EXPECT_EQ(whole.status, 200);
    // curl reports a body shorter than its Content-Length as an error, so 0 means the file came
    // whole.
    EXPECT_EQ(whole.exit_status, 0);
    // Both ends of a byte range count: 10 to 19 is ten bytes, the Content-Length expected below.
    Fetched part = Curl(server, cert, notes, {"-r", "10-19"});
    EXPECT_EQ(part.status, 206);
    EXPECT_NE(part.headers.find("Content-Range: bytes 10-19/"),
              std::string::npos)
        << part.headers;
    EXPECT_NE(part.headers.find("Content-Length: 10"), std::string::npos);
    // The plain name does not count over TLS.
    EXPECT_EQ(Curl(server, cert, "/list?path=/",
                   {"-H", std::string("Cookie: token=") + kToken})
                  .status,
              401);
    // Plain HTTP on the TLS port gets no answer.
    Finished plain =
        RunToEnd({kCurl, "-sS", "-o", "/dev/null", "--max-time", "5",
                  "http://127.0.0.1:" + std::to_string(server.port()) + "/"},
                 10000);
    EXPECT_NE(plain.exit_status, 0);
  }
}

TEST_F(ServeTlsTest,
       SighupReplacesTheCertificateAndTokenWithoutCuttingADownload) {
  std::string cert1, key1, cert2, key2;
  // Two unrelated identities: a fetch that trusts one fails against the other, which shows which
  // certificate the server is offering.
  MakeIdentity("one", &cert1, &key1);
  MakeIdentity("two", &cert2, &key2);
  // The server reads copies, which can be overwritten in place, while the originals stay unchanged
  // for curl to trust.
  const std::string cert = dir_ + "/cert.pem", key = dir_ + "/key.pem";
  const std::string token_file = dir_ + "/token";
  std::filesystem::copy_file(cert1, cert);
  std::filesystem::copy_file(key1, key);
  std::ofstream(token_file) << "token-one\n";
  const std::string root = dir_ + "/root";
  std::filesystem::create_directory(root);
  // 3 MiB at the 2 MiB/s set below takes about a second and a half, which leaves time to reload in
  // the middle.
  std::ofstream(root + "/big.bin", std::ios::binary)
      << std::string(3 * 1024 * 1024, 'b');
  ServerProcess server({"--tls-cert", cert, "--tls-key", key, "--token-file",
                        token_file, "--root", root, "--workers", "2",
                        "--no-thumbnail-cache"});
  ASSERT_TRUE(server.started()) << server.Stderr();

  // A download at 2 MiB/s, under way while the server reloads.
  const std::string download =
      "/webapi?api=QELD.Quarn.File&version=1&method=get&path=%5B%22%2Fbig.bin"
      "%22%5D&token=token-one";
  // launch::async starts the fetch on its own thread at once. The future's destructor waits for
  // that thread, so an assertion that leaves the test early does not destroy the strings and the
  // server while the fetch still uses them.
  std::future<Fetched> slow = std::async(std::launch::async, [&] {
    // Exit status 0: the whole Content-Length came.
    return Curl(server, cert1, download, {"--limit-rate", "2M"});
  });
  // Under way: its answer's header came.
  ASSERT_TRUE(qeld_testing::WaitFor(
      [&] {
        // An empty line ends the headers, so the server has answered and the body is next.
        return Slurp(dir_ + "/headers").find("\r\n\r\n") != std::string::npos;
      },
      milliseconds(10000)))
      << "the download never began";
  // Certificate, key and token are all in place before the signal, so the reload does not meet a
  // certificate beside the wrong key.
  std::filesystem::copy_file(cert2, cert,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(key2, key,
                             std::filesystem::copy_options::overwrite_existing);
  std::ofstream(token_file) << "token-two\n";
  ASSERT_EQ(kill(server.pid(), SIGHUP), 0);
  auto deadline = steady_clock::now() + milliseconds(5000);
  // The signal returns before the reload is done. Without this wait the fetches below could still
  // meet the old certificate and token.
  while (server.Stderr().find("read again") == std::string::npos &&
         steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_NE(server.Stderr().find("read again"), std::string::npos)
      << server.Stderr();

  // The new token passes and the old one gets 401, both over a connection that trusts the second
  // certificate.
  EXPECT_EQ(Curl(server, cert2, "/list?path=/&token=token-two").status, 200);
  EXPECT_EQ(Curl(server, cert2, "/list?path=/&token=token-one").status, 401);
  // The old certificate is no longer offered.
  EXPECT_NE(Curl(server, cert1, "/list?path=/&token=token-two").exit_status, 0);
  // get waits for the download to end. It began with the old certificate and token and must still
  // finish whole.
  Fetched finished = slow.get();
  EXPECT_EQ(finished.exit_status, 0);
  EXPECT_EQ(finished.status, 200);

  // A reload that does not read keeps what there was.
  std::ofstream(cert) << "not a certificate\n";
  ASSERT_EQ(kill(server.pid(), SIGHUP), 0);
  // The deadline is set anew, since the first wait may have used up most of the old one.
  deadline = steady_clock::now() + milliseconds(5000);
  while (server.Stderr().find("stay as they were") == std::string::npos &&
         steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_NE(server.Stderr().find("stay as they were"), std::string::npos);
  // Certificate and token are both still the second ones, though the certificate file no longer
  // holds a certificate.
  EXPECT_EQ(Curl(server, cert2, "/list?path=/&token=token-two").status, 200);
}

// The protocol versions a handshake agrees on, as openssl's client sees
// them with every version and cipher of its own allowed.
std::string Negotiated(int port, const char* version) {
  // With stdin at /dev/null the client ends after the handshake, and timeout bounds it should the
  // server stay silent. The version is passed as a flag such as -tls1_2, so one call tries one
  // version.
  Finished run =
      RunToEnd({"/bin/sh", "-c",
                "exec /usr/bin/timeout 10 /usr/bin/openssl s_client -connect "
                "127.0.0.1:" +
                    std::to_string(port) + " " + version +
                    " -cipher DEFAULT@SECLEVEL=0 </dev/null"},
               20000);
  // openssl reports the outcome on a line starting with "New, "; after a failed handshake that
  // line names no version and the result is "none".
  for (const char* name : {"TLSv1.3", "TLSv1.2", "TLSv1.1", "TLSv1.0"}) {
    if (run.out.find(std::string("New, ") + name) != std::string::npos) {
      return name;
    }
  }
  return "none";
}

TEST_F(ServeTlsTest, OnlyTls12And13UnlessToldOtherwise) {
  if (access("/usr/bin/openssl", X_OK) != 0) {
    GTEST_SKIP() << "openssl is needed";
  }
  // A case holds options added to the server's and, for each client flag, the version the
  // handshake should give. With 1.3 only, -tls1_2 must come back as "none".
  struct Case {
    const char* what;
    std::vector<std::string> extra;
    std::vector<std::pair<const char*, const char*>> versions;
  } cases[] = {
      {"the default",
       {},
       {{"-tls1", "none"},
        {"-tls1_1", "none"},
        {"-tls1_2", "TLSv1.2"},
        {"-tls1_3", "TLSv1.3"}}},
      {"1.3 only",
       {"--tls-priorities", "NORMAL:-VERS-ALL:+VERS-TLS1.3"},
       {{"-tls1_2", "none"}, {"-tls1_3", "TLSv1.3"}}},
  };
  // Both cases use one state folder, so the second server starts with the identity already there.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {
        "--self-signed", "--state-dir", dir_ + "/state",
        "--workers",     "1",           "--no-thumbnail-cache"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ServerProcess server(args);
    ASSERT_TRUE(server.started()) << server.Stderr();
    for (const auto& v : c.versions) {
      EXPECT_EQ(Negotiated(server.port(), v.first), v.second) << v.first;
    }
  }
}

// Under TLS the front sees the header only as the library read it: a
// body framed two ways is still refused and the connection closed, so
// the bytes after it are never a request of their own.
TEST_F(ServeTlsTest, ARequestFramedTwoWaysIsRefusedOverTlsToo) {
  if (access("/usr/bin/openssl", X_OK) != 0) {
    GTEST_SKIP() << "openssl is needed";
  }
  ServerProcess server({"--self-signed", "--state-dir", dir_ + "/state",
                        "--token", kToken, "--workers", "1",
                        "--no-thumbnail-cache"});
  ASSERT_TRUE(server.started()) << server.Stderr();
  // A complete request with a valid token: were it read as one, it would bring a second answer.
  // The doubled backslashes keep \r\n as text, which the shell's printf later turns into bytes.
  const std::string smuggled = std::string("GET /list?path=/&token=") + kToken +
                               " HTTP/1.1\\r\\n" + "Host: x\\r\\n\\r\\n";
  struct Case {
    const char* name;
    std::string fields;  // printf text, each line ending in \\r\\n
    std::string body;
  } cases[] = {
      {"two lengths", "Content-Length: 0\\r\\nContent-Length: 40\\r\\n", ""},
      {"a space before the colon", "Transfer-Encoding : chunked\\r\\n",
       "0\\r\\n\\r\\n"},
      {"a folded coding", "Transfer-Encoding: identity\\r\\n chunked\\r\\n",
       "0\\r\\n\\r\\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string request = std::string("POST /webapi?token=") + kToken +
                                " HTTP/1.1\\r\\nHost: x\\r\\n" + c.fields +
                                "\\r\\n" + c.body + smuggled;
    // The request stands in single quotes as printf's format, so it must contain neither a quote
    // nor a percent sign. -quiet keeps the client's own report off stdout and holds the connection
    // open past the end of input, so it is the server's closing that ends the run.
    Finished run = RunToEnd(
        {"/bin/sh", "-c",
         "printf '" + request +
             "' | exec /usr/bin/timeout 10 /usr/bin/openssl s_client -quiet "
             "-connect 127.0.0.1:" +
             std::to_string(server.port()) + " 2>/dev/null"},
        20000);
    // rfind with position 0 can match only at the start, so the refusal must be the first thing
    // received.
    EXPECT_EQ(run.out.rfind("HTTP/1.1 400", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("\"framing\""), std::string::npos) << run.out;
    // One answer, and the connection closed (openssl ended by itself, not
    // at its timeout).
    EXPECT_EQ(run.out.find("HTTP/1.1", 1), std::string::npos) << run.out;
    // A pipeline's status is that of its last command, here timeout, which gives 124 when its ten
    // seconds run out.
    EXPECT_NE(run.exit_status, 124) << run.out;  // not ended by the timeout
  }
}

TEST_F(ServeTlsTest, RefusalsBeforeListening) {
  std::string cert1, key1, cert2, key2;
  // The second identity supplies a sound key that does not belong to cert1.
  MakeIdentity("one", &cert1, &key1);
  MakeIdentity("two", &cert2, &key2);
  // Options added to a plain serve command, and a piece of the message they must bring on stderr.
  // Giving key1 as both files makes the certificate the part that cannot load, since the key
  // itself is good.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {"beyond the loopback in clear",
       {"--listen", "0.0.0.0:0"},
       "without TLS"},
      {"a key of another certificate",
       {"--tls-cert", cert1, "--tls-key", key2},
       "is not the certificate's"},
      {"a certificate without its key", {"--tls-cert", cert1}, "go together"},
      {"not a certificate",
       {"--tls-cert", key1, "--tls-key", key1},
       "certificate does not load"},
      {"both kinds",
       {"--tls-cert", cert1, "--tls-key", key1, "--self-signed"},
       "not both"},
      {"priorities GnuTLS does not take",
       {"--self-signed", "--state-dir", dir_ + "/one", "--tls-priorities",
        "NORMAL:+VERS-TLS9.9"},
       "--tls-priorities is not a GnuTLS priority string"},
      {"a server name that names no host",
       {"--server-name", "http://a/path"},
       "--server-name is not a name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv = {kHost, "serve", "--workers", "1"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Finished run = RunToEnd(argv, 20000);
    // The program must end by itself with status 2, and the message must be the one for this case,
    // so a refusal for some other reason does not pass.
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace quarn_test
