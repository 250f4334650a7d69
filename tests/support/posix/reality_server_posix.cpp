/*
 * Sets up a REALITY server on loopback for tests: the core with a VLESS inbound, and an nginx as
 * its TLS handshake target. Start creates the certificate, keys and configuration in the sandbox,
 * starts nginx and then the core, and builds the client link from the values that went into
 * server.json. StopServer and StartServer restart the core alone, while nginx runs until the
 * object is destroyed.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/rand.h"
#include "support/core_harness.h"
#include "support/reality_server.h"
#include "net/tcp.h"

namespace core_test {

namespace {

using testing_support::Run;

// Takes the value from a "name: value" line, so "PublicKey: abc" gives "abc"; a missing name gives
// an empty string. If the last line has no newline, the count is larger than what is left and
// substr stops at the end of the text.
std::string field(const std::string& text, const std::string& name) {
  const size_t at = text.find(name + ": ");
  if (at == std::string::npos) return "";
  const size_t start = at + name.size() + 2;
  return text.substr(start, text.find('\n', start) - start);
}

}  // namespace

std::unique_ptr<RealityServer> RealityServer::Start(const testing_support::Sandbox& box,
                                                    const std::map<std::string, std::string>& hosts,
                                                    std::string& why) {
  if (!CoreAvailable() || !base::FileExists("/usr/sbin/nginx") || !base::FileExists("/usr/bin/openssl")) {
    why = "needs the core, nginx and openssl (scripts/setup installs them)";
    return nullptr;
  }
  // Every early return below destroys s, whose destructor ends whatever has been started by then.
  std::unique_ptr<RealityServer> s(new RealityServer());
  s->core_ = CorePath();
  s->dir_ = box / "reality";
  // The empty entry creates the reality folder itself.
  for (const char* sub : {"", "/nginx", "/logs"}) EXPECT_TRUE(base::MakeDirs(s->dir_ + sub));
  const std::string& d = s->dir_;

  // The handshake target: TLS 1.3 with an X25519 key share and a small P-256 certificate.
  auto cert = Run({.argv = {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj", "/CN=reality.test",
                            "-keyout", d + "/target.key", "-out", d + "/target.pem"}});
  if (cert.status != 0) {
    why = "openssl: " + cert.err;
    return nullptr;
  }
  // nginx listens at this port, and server.json names the same one as the handshake target.
  const int targetPort = *net::FreePort();
  // With daemon and master_process off, nginx stays the single process started here, so Terminate
  // and Wait reach it. The pid file, logs and temporary folders all lie in the sandbox, away from
  // a system nginx.
  const std::string conf = "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d +
                           "/nginx/nginx.pid;\nerror_log " + d + "/logs/nginx-error.log;\n" +
                           "events { worker_connections 256; }\nhttp {\n  access_log off;\n"
                           "  client_body_temp_path " + d + "/nginx/body;\n  proxy_temp_path " + d +
                           "/nginx/proxy;\n  fastcgi_temp_path " + d + "/nginx/fastcgi;\n  uwsgi_temp_path " + d +
                           "/nginx/uwsgi;\n  scgi_temp_path " + d + "/nginx/scgi;\n  server {\n    listen 127.0.0.1:" +
                           std::to_string(targetPort) + " ssl;\n    ssl_certificate " + d +
                           "/target.pem;\n    ssl_certificate_key " + d +
                           "/target.key;\n    ssl_protocols TLSv1.3;\n    ssl_ecdh_curve X25519:prime256v1;\n"
                           "    location / { return 200 \"handshake target\\n\"; }\n  }\n}\n";
  EXPECT_TRUE(base::WriteFileAtomic(d + "/nginx/nginx.conf", conf));
  // The error log is also given with -e, because nginx opens a log before it has read its
  // configuration; the failure message below reads that file.
  s->web_ = testing_support::Start({.argv = {"/usr/sbin/nginx", "-p", d + "/nginx/", "-c", d + "/nginx/nginx.conf",
                                             "-e", d + "/logs/nginx-error.log"},
                                    .timeoutMs = 3600000});
  if (!s->web_ || !WaitForAccept(targetPort, std::chrono::seconds(10))) {
    why = "nginx did not start: " + base::ReadFile(d + "/logs/nginx-error.log").value_or("");
    return nullptr;
  }

  const auto pair = Run({.argv = {s->core_, "generate", "reality-keypair"}});
  const auto uuid = Run({.argv = {s->core_, "generate", "uuid"}});
  const std::string privateKey = field(pair.out, "PrivateKey"), publicKey = field(pair.out, "PublicKey");
  // Keeps the first line only, so no newline ends up in the configuration or the link.
  const std::string id = uuid.out.substr(0, uuid.out.find('\n'));
  const std::string shortID = base::RandHex(8);
  s->port_ = *net::FreePort();
  // Made an object explicitly, because a default json value is null and would be written as such
  // when hosts is empty.
  nlohmann::json predefined = nlohmann::json::object();
  for (const auto& [name, addr] : hosts) predefined[name] = addr;
  // nlohmann turns a list of pairs that start with a string into an object, so a further pair of
  // braces around one makes an array with a single entry, as for inbounds and users. Names are
  // resolved by the "hosts" server, which answers from the map the test passed in.
  const nlohmann::json server = {
      {"log", {{"level", "warn"}, {"timestamp", true}}},
      {"dns", {{"servers", {{{"type", "hosts"}, {"tag", "hosts"}, {"predefined", predefined}}}}}},
      {"inbounds",
       {{{"type", "vless"},
         {"tag", "vless-in"},
         {"listen", "127.0.0.1"},
         {"listen_port", s->port_},
         {"users", {{{"uuid", id}, {"flow", "xtls-rprx-vision"}}}},
         {"tls",
          {{"enabled", true},
           {"server_name", "reality.test"},
           {"reality",
            {{"enabled", true},
             {"handshake", {{"server", "127.0.0.1"}, {"server_port", targetPort}}},
             {"private_key", privateKey},
             {"short_id", {shortID}}}}}}}}},
      {"outbounds", {{{"type", "direct"}, {"tag", "direct"}}}},
      {"route", {{"default_domain_resolver", "hosts"}}},
  };
  EXPECT_TRUE(base::WriteFileAtomic(d + "/server.json", server.dump(2)));
  // The client's side of server.json: same id, port, server name, short id and flow, with the
  // public half of the key pair. A change to one of them must be made in both places.
  s->link_ = "vless://" + id + "@127.0.0.1:" + std::to_string(s->port_) +
             "?security=reality&sni=reality.test&pbk=" + publicKey + "&sid=" + shortID +
             "&type=tcp&flow=xtls-rprx-vision&fp=chrome#loopback";
  if (!s->StartServer()) {
    why = "the REALITY server did not start";
    return nullptr;
  }
  return s;
}

// Uses the stored folder and port again, so the link stays valid after a restart. True only once
// the port accepts connections, within 20 seconds.
bool RealityServer::StartServer() {
  server_ = testing_support::Start(
      {.argv = {core_, "run", "-c", dir_ + "/server.json", "-D", dir_, "--disable-color"}, .timeoutMs = 3600000});
  return server_ && WaitForAccept(port_, std::chrono::seconds(20));
}

void RealityServer::StopServer() {
  if (!server_) return;
  server_->Terminate();
  server_->Wait();
  // An empty server_ makes a second call do nothing, so the destructor may follow an explicit
  // StopServer.
  server_.reset();
}

RealityServer::~RealityServer() {
  // The core goes first, as it relies on nginx for its handshakes. web_ is null when Start gave up
  // before nginx.
  StopServer();
  if (web_) {
    web_->Terminate();
    web_->Wait();
  }
}

}  // namespace core_test
