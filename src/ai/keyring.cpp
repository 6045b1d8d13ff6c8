/*
 * Keeps named secrets and one block of personal details in the Secret Service through libsecret's
 * blocking calls. The two store classes hold no state: a call finds its item by the `service` and
 * `account` attributes, where `service` is the prefix plus a name for a secret and one fixed
 * string for the details. A failure lands in an ErrorHolder, no_keyring tells "nobody to ask" from
 * a refusal, and the caller gets an empty result, a quiet return or a UserError. The shared store
 * is made on first use and swapped under the same lock.
 */
#include "ai/keyring.h"

#include <libsecret/secret.h>

#include <atomic>
#include <mutex>

#include "ai/my_details.h"
#include "base/errors.h"
#include "frame/brand.h"
#include "frame/log.h"

namespace vm::ai {

namespace {

const SecretSchema* schema() {
  // DONT_MATCH_NAME makes look-ups go by the attributes alone, so the schema's name plays no part
  // in finding an item. The null entry ends the attribute list.
  static const SecretSchema s = {
      "org.vorlane.AiKey",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Owns the GError of one libsecret call and frees it on every way out, throws included. Use a new
// one for each call, as GLib expects the error pointer to be null on entry.
struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error) g_error_free(error);
  }
  std::string words() const { return error && error->message ? error->message : "no reason given"; }
};

// No Secret Service on the bus at all (or no bus): saving can't work, whatever is tried.
bool no_keyring(const GError* e) {
  // A call can fail without giving an error; that counts as a refusal, so the user gets the
  // general sentence with "no reason given".
  if (!e) return false;
  if (e->domain == G_IO_ERROR) return true;     // no session bus to ask
  if (e->domain == G_SPAWN_ERROR) return true;  // nor a way to start one
  if (e->domain != G_DBUS_ERROR) return false;
  // Codes are numbered separately in each domain, so they mean something here only because the
  // domain was checked above.
  switch (e->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY:
      return true;
    default:
      return false;
  }
}

constexpr const char* kNoKeyring =
    "There's no keyring on this PC to keep it in, so nothing was saved. Start your desktop's keyring "
    "(such as GNOME Keyring) and try again.";

class Keyring : public SecretStore {
 public:
  std::optional<std::string> get(const std::string& name) override {
    const std::string item = PREFIX + name;
    ErrorHolder e;
    // The attributes are name and value pairs closed by a null. The result belongs to the caller
    // and must go back through secret_password_free, which also clears the memory.
    gchar* value = secret_password_lookup_sync(schema(), nullptr, &e.error, "service", item.c_str(), "account",
                                               ACCOUNT, nullptr);
    if (e.error) {
      // Without a keyring every look-up fails the same way; once in the log is enough.
      static std::atomic<bool> told{false};
      // exchange returns the old value, so one thread alone sees false and logs. The flag is
      // shared by all names: after "relay" has failed, a failure for another name stays silent.
      if (!told.exchange(true)) log::warning("keyring read " + name + ": " + e.words());
      return std::nullopt;
    }
    // Null without an error means that no such item is saved.
    if (!value) return std::nullopt;
    std::string out(value);
    secret_password_free(value);
    return out;
  }

  void set(const std::string& name, const std::string& value) override {
    const std::string item = PREFIX + name;
    const std::string& product = brand().name;
    // The label is only what a keyring manager displays; look-ups never use it, so changing the
    // wording loses no saved item.
    const std::string label =
        name == "relay" ? product + " - " + brand().ai_name + " code" : product + " - " + name + " key";
    ErrorHolder e;
    // An item with the same two attributes is replaced, so a name never has two saved values.
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                             nullptr, &e.error, "service", item.c_str(), "account", ACCOUNT,
                                             nullptr);
    if (ok && !e.error) return;
    log::warning("keyring save " + name + ": " + e.words());
    if (no_keyring(e.error)) throw UserError(kNoKeyring);
    throw UserError("Your keyring wouldn't save it (" + e.words() + "). Try again.");
  }

  void remove(const std::string& name) override {
    const std::string item = PREFIX + name;
    ErrorHolder e;
    // The returned flag is ignored because it is also false when nothing matched, which is fine
    // here; only the error tells of a failure.
    secret_password_clear_sync(schema(), nullptr, &e.error, "service", item.c_str(), "account", ACCOUNT, nullptr);
    if (!e.error) return;  // removed, or nothing was saved
    log::warning("keyring delete " + name + ": " + e.words());
    if (no_keyring(e.error))
      throw UserError("There's no keyring on this PC to remove it from. Start your desktop's keyring (such as "
                      "GNOME Keyring) and try again.");
    throw UserError("Your keyring wouldn't remove it (" + e.words() + "). Try again.");
  }

  std::string where() const override { return "in your keyring"; }
};

// The saved personal details: one item of their own, beside the keys, never in a file.
constexpr const char* kDetailsItem = "Vorlane/mydetails";

class DetailsKeyring : public DetailsStore {
 public:
  std::optional<std::string> read() override {
    ErrorHolder e;
    gchar* value = secret_password_lookup_sync(schema(), nullptr, &e.error, "service", kDetailsItem, "account",
                                               ACCOUNT, nullptr);
    if (e.error) {
      log::warning("my details: " + e.words());
      // Having no keyring reads as having no details, but a keyring that refuses throws, so the
      // caller can't mistake details it couldn't read for none. Keyring::get makes no such
      // difference.
      if (no_keyring(e.error)) return std::nullopt;
      throw UserError("Your keyring didn't let " + brand().name + " read your saved details (" + e.words() + ").");
    }
    if (!value) return std::nullopt;
    std::string out(value);
    secret_password_free(value);
    return out;
  }

  void write(const std::string& text) override {
    const std::string label = brand().name + " - My details";
    ErrorHolder e;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), nullptr,
                                             &e.error, "service", kDetailsItem, "account", ACCOUNT, nullptr);
    if (ok && !e.error) return;
    log::warning("my details: " + e.words());
    if (no_keyring(e.error))
      throw UserError("There's no keyring on this PC to keep your details in, so nothing was saved. Start your "
                      "desktop's keyring (such as GNOME Keyring) and try again.");
    throw UserError("Your keyring wouldn't save your details (" + e.words() + "). Try again.");
  }

  void erase() override {
    ErrorHolder e;
    secret_password_clear_sync(schema(), nullptr, &e.error, "service", kDetailsItem, "account", ACCOUNT, nullptr);
    if (!e.error) return;
    log::warning("my details: " + e.words());
    if (no_keyring(e.error)) return;  // nothing can have been saved there
    throw UserError("Your keyring wouldn't delete your details (" + e.words() + "). Try again.");
  }
};

// Guards g_store, which stays null until secrets() is first called or after use_secrets(nullptr).
std::mutex g_lock;
std::shared_ptr<SecretStore> g_store;

}  // namespace

std::shared_ptr<SecretStore> keyring_store() { return std::make_shared<Keyring>(); }

std::shared_ptr<DetailsStore> keyring_details_store() { return std::make_shared<DetailsKeyring>(); }

// Returns a shared pointer, so a job that holds the store can finish with it even if use_secrets
// replaces it meanwhile.
std::shared_ptr<SecretStore> secrets() {
  std::lock_guard hold(g_lock);
  if (!g_store) g_store = keyring_store();
  return g_store;
}

void use_secrets(std::shared_ptr<SecretStore> store) {
  std::lock_guard hold(g_lock);
  // The old store may be destroyed here with the lock held, so a store's destructor must not call
  // secrets() or use_secrets().
  g_store = std::move(store);
}

}  // namespace vm::ai
