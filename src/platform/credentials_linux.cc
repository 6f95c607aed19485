#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "base/timer.h"
#include "platform/credentials.h"

namespace ombix::platform {

namespace {

using base::Error;

// The longest a Secret Service call may take. A locked keyring may ask the
// user for its password; a caller in the background must not wait on that
// for ever, and falls back to its own store instead.
constexpr auto kCallLimit = std::chrono::seconds(20);

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = "app.ombix.GenericCredential";
    v.flags = SECRET_SCHEMA_NONE;
    v.attributes[0].name = "target";
    v.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    v.attributes[1].name = "user";
    v.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return v;
  }();
  return &s;
}

// The Secret Service is only asked when a session bus is there to carry the
// question: without one, GLib would try to start a bus of its own.
std::optional<Error> noSessionBus() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (addr && *addr) return std::nullopt;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) {
    std::string bus = std::string(runtime) + "/bus";
    struct stat st;
    if (::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return std::nullopt;
  }
  return Error("the Secret Service cannot be reached: no session bus");
}

// A cancellable that cancels itself after kCallLimit.
class Limit {
 public:
  Limit() : c_(g_cancellable_new(), g_object_unref) {
    std::shared_ptr<GCancellable> c = c_;
    timer_ = base::TimerAt(base::SteadyClock::now() + kCallLimit, [c] { g_cancellable_cancel(c.get()); });
  }
  ~Limit() { base::TimerCancel(timer_); }
  Limit(const Limit&) = delete;
  Limit& operator=(const Limit&) = delete;
  GCancellable* get() const { return c_.get(); }

 private:
  std::shared_ptr<GCancellable> c_;
  std::uint64_t timer_ = 0;
};

Error fromGError(GError* err) {
  Error e(err->message && *err->message ? err->message : "the Secret Service failed");
  g_error_free(err);
  return e;
}

class SecretServiceCredentials : public Credentials {
 public:
  base::Result<std::string> Read(std::string_view target) override {
    if (auto e = noSessionBus()) return *e;
    std::lock_guard<std::mutex> l(mu_);
    std::string t(target);
    Limit limit;
    GError* err = nullptr;
    SecretValue* value =
        secret_password_lookup_binary_sync(schema(), limit.get(), &err, "target", t.c_str(), nullptr);
    if (err) {
      if (value) secret_value_unref(value);
      return fromGError(err);
    }
    if (!value) return ErrNoCredential;
    gsize n = 0;
    const gchar* bytes = secret_value_get(value, &n);
    std::string out(bytes ? bytes : "", bytes ? n : 0);
    secret_value_unref(value);
    return out;
  }

  base::Status Write(const Credential& c) override {
    if (auto e = noSessionBus()) return *e;
    std::lock_guard<std::mutex> l(mu_);
    Limit limit;
    GError* err = nullptr;
    SecretValue* value = secret_value_new(c.Blob.data(), static_cast<gssize>(c.Blob.size()), "application/octet-stream");
    gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, c.Target.c_str(), value,
                                                    limit.get(), &err, "target", c.Target.c_str(), "user",
                                                    c.UserName.c_str(), nullptr);
    secret_value_unref(value);
    if (err) return fromGError(err);
    if (!ok) return Error("the Secret Service did not store the item");
    return base::Ok();
  }

  base::Status Delete(std::string_view target) override {
    // Where no Secret Service can run, none holds a credential: a delete
    // there has nothing to remove, so that a sign-out on a computer without
    // one completes once the protected file is gone. Reads and writes are
    // still refused, so that nobody takes the secret for absent.
    if (noSessionBus()) return ErrNoCredential;
    std::lock_guard<std::mutex> l(mu_);
    std::string t(target);
    Limit limit;
    GError* err = nullptr;
    gboolean removed = secret_password_clear_sync(schema(), limit.get(), &err, "target", t.c_str(), nullptr);
    if (err) return fromGError(err);
    if (!removed) return ErrNoCredential;
    return base::Ok();
  }

 private:
  std::mutex mu_;
};

}  // namespace

Credentials& Credentials::Default() {
  static SecretServiceCredentials c;
  return c;
}

}  // namespace ombix::platform
