// The HTTP client's TLS on Linux: a peer is trusted only through the system's certificate store,
// and only for the name that was asked for. The peers are real TLS servers on loopback
// (openssl s_server); a store that trusts the test's own authority is the system's bundle with
// that authority added, bind-mounted over the system's file in a mount namespace of a child
// process, so the client reads it from exactly where it reads the real one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "base/files.h"
#include "net/http_client.h"
#include "net/tcp.h"
#include "support/core_harness.h"
#include "support/process.h"
#include "support/sandbox.h"

namespace {

using namespace std::chrono_literals;
using testing_support::Run;
using testing_support::Sandbox;

const char* const kOpenSSL = "/usr/bin/openssl";
const char* const kSystemStore = "/etc/ssl/certs/ca-certificates.crt";

// What one request came to: the status, or the transport error's text.
struct Outcome {
  int status = 0;
  std::string error;
};

Outcome fetch(const std::string& url) {
  net::HttpClient client({.proxy = std::nullopt, .keepAlive = false, .timeout = 10s});
  auto resp = client.Get(url);
  if (!resp) return {.error = resp.error().Message()};
  return {.status = resp->status};
}

// Runs fetch in a child whose mount namespace shows store in place of the system's bundle.
// Returns nothing when the namespace cannot be made here (no root, or a confined container).
std::optional<Outcome> fetchTrusting(const std::string& store, const std::string& url, std::string& why) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    why = "pipe failed";
    return std::nullopt;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(store.c_str(), kSystemStore, nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(3);
    }
    const Outcome o = fetch(url);
    const std::string line = std::to_string(o.status) + " " + o.error;
    (void)!::write(p[1], line.data(), line.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string line;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) line.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    why = "cannot bind-mount a store in a mount namespace of our own (needs root)";
    return std::nullopt;
  }
  const size_t space = line.find(' ');
  return Outcome{.status = std::stoi(line.substr(0, space)), .error = line.substr(space + 1)};
}

bool openssl(const std::vector<std::string>& args, std::string& why) {
  std::vector<std::string> argv{kOpenSSL};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = Run({.argv = argv});
  if (r.status != 0) why = "openssl " + args.front() + ": " + r.err;
  return r.status == 0;
}

// A test authority, a server certificate for "localhost" that it signed, and a self-signed one
// for the same name; all P-256, valid for two days.
struct Certificates {
  std::string ca, signedCert, signedKey, selfCert, selfKey;
};

std::optional<Certificates> makeCertificates(const Sandbox& box, std::string& why) {
  Certificates c{box / "ca.pem", box / "server.pem", box / "server.key", box / "self.pem", box / "self.key"};
  box.Write("server.ext",
            "subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth\n"
            "basicConstraints=critical,CA:FALSE\n");
  const std::vector<std::string> ec{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
  auto with = [&](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.begin() + 1, ec.begin(), ec.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  if (!openssl(
          with({"req", "-x509"}, {"-days", "2", "-subj", "/CN=Halvarn Test Authority", "-addext",
                                  "basicConstraints=critical,CA:TRUE", "-addext",
                                  "keyUsage=critical,keyCertSign", "-keyout", box / "ca.key", "-out", c.ca}),
          why) ||
      !openssl(with({"req"}, {"-subj", "/CN=localhost", "-keyout", c.signedKey, "-out", box / "server.csr"}),
               why) ||
      !openssl({"x509", "-req", "-in", box / "server.csr", "-CA", c.ca, "-CAkey", box / "ca.key",
                "-CAcreateserial", "-days", "2", "-extfile", box / "server.ext", "-out", c.signedCert},
               why) ||
      !openssl(
          with({"req", "-x509"}, {"-days", "2", "-subj", "/CN=localhost", "-addext",
                                  "subjectAltName=DNS:localhost", "-keyout", c.selfKey, "-out", c.selfCert}),
          why)) {
    return std::nullopt;
  }
  return c;
}

// A TLS server on a loopback port that answers "GET /" with 200.
struct TlsPeer {
  std::unique_ptr<testing_support::Child> server;
  int port = 0;
};

std::optional<TlsPeer> startPeer(const std::string& cert, const std::string& key, std::string& why) {
  TlsPeer peer;
  peer.port = net::FreePort().value_or(0);
  peer.server = testing_support::Start(
      {.argv = {kOpenSSL, "s_server", "-accept", "127.0.0.1:" + std::to_string(peer.port), "-cert", cert,
                "-key", key, "-www", "-quiet"},
       .timeoutMs = 600000});
  if (!peer.server || !core_test::WaitForAccept(peer.port, 10s)) {
    why = "openssl s_server did not start" + (peer.server ? ": " + peer.server->Errors() : std::string());
    return std::nullopt;
  }
  return peer;
}

// The TLS libraries word it differently ("Cert verify failed: BADCERT_NOT_TRUSTED", "SSL
// certificate problem: self-signed certificate"), but each names the certificate.
bool blamesCertificate(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return text.find("cert") != std::string::npos;
}

// The system's store as it is: neither a self-signed certificate nor one from an authority that
// the store does not hold gets a request through, and the error says it was the certificate.
TEST(HttpClientTls, RefusesPeersTheSystemStoreDoesNotTrust) {
  if (!base::FileExists(kOpenSSL)) GTEST_SKIP() << "needs openssl (scripts/setup installs it)";
  Sandbox box;
  std::string why;
  auto certs = makeCertificates(box, why);
  ASSERT_TRUE(certs) << why;
  for (const auto& [cert, key] :
       {std::pair{certs->selfCert, certs->selfKey}, {certs->signedCert, certs->signedKey}}) {
    auto peer = startPeer(cert, key, why);
    ASSERT_TRUE(peer) << why;
    const Outcome o = fetch("https://localhost:" + std::to_string(peer->port) + "/");
    EXPECT_EQ(o.status, 0) << cert;
    EXPECT_TRUE(blamesCertificate(o.error)) << cert << ": " << o.error;
  }
}

// With the test authority in the system's store, its certificate for "localhost" is accepted for
// that name, and refused for the same server reached by its address, which it does not name.
TEST(HttpClientTls, TrustsTheSystemStoreForTheNameAskedFor) {
  if (!base::FileExists(kOpenSSL) || !base::FileExists(kSystemStore)) {
    GTEST_SKIP() << "needs openssl and the system's certificate store (scripts/setup installs them)";
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to put a store of its own in a mount namespace";
  Sandbox box;
  std::string why;
  auto certs = makeCertificates(box, why);
  ASSERT_TRUE(certs) << why;
  box.Write("store.pem", base::ReadFile(kSystemStore).value_or("") + "\n" + box.Read("ca.pem"));
  auto peer = startPeer(certs->signedCert, certs->signedKey, why);
  ASSERT_TRUE(peer) << why;

  struct Case {
    std::string host;
    bool accepted;
  };
  for (const Case& c : {Case{"localhost", true}, Case{"127.0.0.1", false}}) {
    const std::string url = "https://" + c.host + ":" + std::to_string(peer->port) + "/";
    auto o = fetchTrusting(box / "store.pem", url, why);
    if (!o) GTEST_SKIP() << why;
    if (c.accepted) {
      EXPECT_EQ(o->status, 200) << url << ": " << o->error;
    } else {
      EXPECT_EQ(o->status, 0) << url;
      EXPECT_TRUE(blamesCertificate(o->error)) << url << ": " << o->error;
    }
  }
}

}  // namespace
