/*
 * Sets up a signed library site by running the openssl command on files in a temporary folder.
 * Start brings up the server, makes the key pair and reduces the public half to one line of
 * Base64; PutSigned then signs data with the private half and serves both. Start fills the paths
 * that the other methods read, and TRY hands the first error straight back to the caller.
 */
#include "libsite.h"

#include "base/files.h"
#include "base/text.h"

namespace ombix::testing {

base::Result<std::unique_ptr<LibrarySite>> LibrarySite::Start(const std::string& front) {
  auto s = std::make_unique<LibrarySite>();
  s->dir_ = std::make_unique<TempDir>();
  s->site_ = TRY(UpdateSite::Start(front));
  s->caFile_ = s->site_->CAFile();
  s->keyFile_ = *s->dir_ / "publisher.key";
  TRY(RunCommand({"openssl", "genpkey", "-algorithm", "ed25519", "-out", s->keyFile_}));
  TRY(RunCommand({"openssl", "pkey", "-in", s->keyFile_, "-pubout", "-outform", "DER", "-out",
                  *s->dir_ / "publisher.der"}));
  // The DER form ends in the 32 bytes of the raw key.
  std::string der = TRY(base::ReadFile(*s->dir_ / "publisher.der"));
  // Without this check der.size() - 32 would wrap round on a short file.
  if (der.size() < 32) return base::Error("publisher key too short");
  TRY(base::WritePrivate(*s->dir_ / "publisher.raw", der.substr(der.size() - 32)));
  TRY(RunCommand({"openssl", "base64", "-in", *s->dir_ / "publisher.raw", "-out", *s->dir_ / "publisher.txt"}));
  s->keyText_ = base::TrimSpace(TRY(base::ReadFile(*s->dir_ / "publisher.txt")));
  return s;
}

update::Fetcher LibrarySite::Fetcher() const {
  update::FetcherOptions o;
  o.caFile = caFile_;
  return update::HTTPFetcher(o);
}

base::Result<std::string> LibrarySite::SignatureOf(const std::string& data) const {
  // Every signature reuses these three files, so two calls must not overlap.
  const std::string in = *dir_ / "to-sign", raw = *dir_ / "signature.raw", text = *dir_ / "signature.txt";
  TRY(base::WritePrivate(in, data));
  TRY(RunCommand({"openssl", "pkeyutl", "-sign", "-inkey", keyFile_, "-rawin", "-in", in, "-out", raw}));
  TRY(RunCommand({"openssl", "base64", "-in", raw, "-out", text}));
  return base::ReadFile(text);
}

base::Status LibrarySite::PutSigned(const std::string& name, const std::string& data) const {
  // Signing comes first, so a failure there leaves the served files as they were.
  std::string sig = TRY(SignatureOf(data));
  TRY(site_->Put(name, data));
  return site_->Put(name + ".sig", sig);
}

}  // namespace ombix::testing
