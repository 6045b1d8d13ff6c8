// Saved AI keys and the relay's code, kept only in the system's credential store. On Linux
// that is the Secret Service (GNOME Keyring, KWallet) through libsecret; nothing is ever
// written to a file of ours, and when no keyring answers nothing is saved.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace vm::ai {

// The store's item name for a saved secret: the fixed prefix and the provider id (or "relay").
inline constexpr const char* PREFIX = "Vorlane/ai/";
inline constexpr const char* ACCOUNT = "Vorlane";

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // The saved text, or nullopt when nothing is saved or the store can't be read. Does not throw.
  virtual std::optional<std::string> get(const std::string& name) = 0;
  // Saves or replaces. Throws UserError with the sentence to show when the store refuses.
  virtual void set(const std::string& name, const std::string& value) = 0;
  // Removes; nothing saved is fine. Throws UserError when the store refuses.
  virtual void remove(const std::string& name) = 0;
  // Where the status line says the key went: "in your keyring".
  virtual std::string where() const = 0;
};

// The shared store every tab and job uses: the system's keyring unless replaced.
std::shared_ptr<SecretStore> secrets();
// Replaces the shared store (tests); null puts the system's keyring back.
void use_secrets(std::shared_ptr<SecretStore> store);

// The Secret Service store.
std::shared_ptr<SecretStore> keyring_store();

class DetailsStore;
// The saved personal details in the Secret Service (my_details.h).
std::shared_ptr<DetailsStore> keyring_details_store();

}  // namespace vm::ai
