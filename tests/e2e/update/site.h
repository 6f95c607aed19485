// A throwaway update site for the end-to-end tests and the benchmark: nginx
// over TLS on a free loopback port with a certificate from a CA made for the
// occasion, a plain-HTTP back server in the same nginx for locations that
// need a misbehaving origin, and an access log that records each request's
// Range and If-Range headers. The site stops when the object goes. Used by
// one test thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "support.h"

namespace ombix::testing {

class UpdateSite {
 public:
  // front: location blocks of the TLS server; back: those of the plain back
  // server; http: directives of the http block (maps). All may use {www}
  // (the served folder), {back} (the back server's port), {port} (the TLS
  // port) and {other} (a second TLS port of the same nginx, serving the same
  // folder).
  static base::Result<std::unique_ptr<UpdateSite>> Start(const std::string& front, const std::string& back = "",
                                                         const std::string& http = "");
  ~UpdateSite();

  std::string URL(const std::string& path) const;  // "https://127.0.0.1:<port>" + path
  const std::string& CAFile() const { return caFile_; }
  const std::string& Www() const { return www_; }
  int Port() const { return port_; }
  int OtherPort() const { return other_; }

  // Writes a file into the served folder.
  base::Status Put(const std::string& name, const std::string& data) const;

  // A logged request of the TLS servers, in the order they ended.
  struct Request {
    int port = 0;
    std::string uri;
    int status = 0;
    std::string range;    // "" when absent
    std::string ifRange;  // "" when absent
  };
  // The requests logged so far, waiting up to limit for at least n.
  std::vector<Request> Requests(std::size_t n = 0, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  UpdateSite() = default;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<Peer> nginx_;
  std::string caFile_, www_;
  int port_ = 0, other_ = 0, back_ = 0;
};

// True once something accepts connections on 127.0.0.1:port (within limit).
bool WaitForPort(int port, std::chrono::milliseconds limit);

// A throwaway CA and a server certificate for 127.0.0.1 and localhost,
// written into dir as "ca.crt", "server.crt" and "server.key".
base::Status MakeTestCertificate(const std::string& dir);

// Runs a command to its end; its standard error when it fails.
base::Status RunCommand(std::vector<std::string> argv, std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace ombix::testing
