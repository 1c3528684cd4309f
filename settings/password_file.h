#pragma once
// The web pages' password, kept only as libsodium's argon2id hash (crypto_pwhash_str, its
// "interactive" cost) in a file of its own, never in the settings file.
#include <string>
#include <string_view>

// Writes the hash of password to path, whole or not at all, readable by its owner alone.
// False with the reason when the password is empty or the file cannot be written.
bool WritePasswordFile(const std::string& path, std::string_view password, std::string& reason);

// Whether password is the one whose hash the file held (its text as ReadSecretFile gives
// it). Takes tens of milliseconds and megabytes, by design: never on the GUI thread.
bool PasswordMatches(const std::string& hash, std::string_view password);
