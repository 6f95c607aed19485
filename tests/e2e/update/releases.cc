/*
 * Builds signed releases on top of an UpdateSite and lets a client trust it. Start() writes the
 * nginx locations for downloads and the relay, then joins the site's CA to the system's bundle.
 * Publish() reuses the same host and port for the manifest's URL, signs the manifest and stores
 * all three files in the served folder. Trusted() only builds a command line, and the bundle from
 * Start() must still exist when that command runs.
 */
#include "releases.h"

#include <sys/stat.h>

#include "base/files.h"
#include "kxproducer.h"

namespace ombix::testing {
namespace {

// Each three bytes form 24 bits, read as four 6-bit indexes; a rest of one or two bytes is padded
// with "=". The single byte "M" (77) gives the indexes 19 and 16, hence "TQ==". A 64-byte Ed25519
// signature leaves one byte over and becomes 88 characters.
std::string base64(const std::string& bytes) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // Without the casts, a byte of 0x80 or more could be sign-extended and spoil the higher bits.
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  if (i + 1 == bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

}  // namespace

base::Result<std::unique_ptr<ReleaseSite>> ReleaseSite::Start(int relayPort, const std::string& more,
                                                              const std::string& host, const std::string& dir) {
  std::unique_ptr<ReleaseSite> r(new ReleaseSite());
  r->host_ = host;
  r->dir_ = dir;
  // alias drops the /cad-relay prefix, so the files lie in helper/ below the served folder. nginx
  // does not forward Upgrade and Connection by itself, and the long read timeout keeps an idle
  // WebSocket from being cut after the default minute.
  std::string front =
      "    location /cad-relay/helper/ { alias {www}/helper/; }\n"
      "    location /cad-relay/ws {\n"
      "      proxy_pass http://127.0.0.1:" + std::to_string(relayPort) + ";\n"
      "      proxy_http_version 1.1;\n"
      "      proxy_set_header Upgrade $http_upgrade;\n"
      "      proxy_set_header Connection \"upgrade\";\n"
      "      proxy_read_timeout 1h;\n"
      "    }\n" + more;
  r->site_ = TRY(UpdateSite::Start(front));
  r->bundle_ = dir + "/ca-bundle.crt";
  // A missing system bundle is tolerated and leaves the test CA alone in the file; a missing test
  // CA is an error.
  std::string system = base::ReadFile("/etc/ssl/certs/ca-certificates.crt").value_or("");
  std::string ca = TRY(base::ReadFile(r->site_->CAFile()));
  TRY(base::WritePrivate(r->bundle_, system + "\n" + ca));
  ::chmod(r->bundle_.c_str(), 0644);
  return r;
}

std::string ReleaseSite::URL(const std::string& path) const {
  return "https://" + host_ + ":" + std::to_string(site_->Port()) + path;
}

std::string ReleaseSite::RelayAddress() const {
  return "wss://" + host_ + ":" + std::to_string(site_->Port()) + "/cad-relay/ws";
}

// The manifest is signed before it is served, so a signing failure leaves the previously published
// manifest and signature in place. The zip goes up before the manifest that names it.
base::Status ReleaseSite::Publish(const std::string& version, const std::string& zip, const std::string& keyFile,
                                  const std::string& components) const {
  std::string name = "ombix-app-" + version + ".zip";
  std::string manifest = R"({"version":")" + version + R"(","artifacts":{"windows-amd64":{"url":")" +
                         URL("/cad-relay/helper/" + name) + R"(","sha256":")" + Sha256Hex(zip) + R"(","size":)" +
                         std::to_string(zip.size()) + "}}" +
                         (components.empty() ? "" : ",\"components\":{" + components + "}") + "}";
  TRY(site_->Put("helper/" + name, zip));
  std::string manifestPath = dir_ + "/latest.json", sigPath = dir_ + "/latest.sig";
  TRY(base::WritePrivate(manifestPath, manifest));
  // Ed25519 signs the whole message rather than a digest made beforehand, which is why -rawin is
  // needed.
  TRY(RunCommand({"openssl", "pkeyutl", "-sign", "-inkey", keyFile, "-rawin", "-in", manifestPath, "-out", sigPath}));
  std::string sig = TRY(base::ReadFile(sigPath));
  TRY(site_->Put("helper/latest.json", manifest));
  return site_->Put("helper/latest.json.sig", base64(sig));
}

// The shell takes bundle_ as $0 and argv as "$@", so paths with blanks need no quoting. exec
// replaces the shell, so the program's exit status comes back directly.
std::vector<std::string> ReleaseSite::Trusted(const std::vector<std::string>& argv) const {
  std::vector<std::string> w = {"unshare", "-m", "sh", "-c",
                                "mount --bind \"$0\" /etc/ssl/certs/ca-certificates.crt && exec \"$@\"", bundle_};
  w.insert(w.end(), argv.begin(), argv.end());
  return w;
}

}  // namespace ombix::testing
