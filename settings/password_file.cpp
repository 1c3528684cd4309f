#include "settings/password_file.h"

#include <sodium.h>
#include <sys/stat.h>

#include "settings/atomic_file.h"

bool WritePasswordFile(const std::string& path, std::string_view password, std::string& reason) {
  if (password.empty()) {
    reason = "пустой пароль";
    return false;
  }
  char hash[crypto_pwhash_STRBYTES];
  if (sodium_init() < 0 ||
      crypto_pwhash_str(hash, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    reason = "не хватило памяти для хеша";
    return false;
  }
  // Made readable by its owner alone before the hash goes in; an existing file keeps its bits.
  const mode_t before = umask(077);
  const bool written = ReplaceFileAtomically(path, std::string(hash) + "\n", reason);
  umask(before);
  return written;
}

bool PasswordMatches(const std::string& hash, std::string_view password) {
  if (sodium_init() < 0 || hash.size() >= crypto_pwhash_STRBYTES) return false;
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}
