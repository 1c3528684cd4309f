#pragma once
// The peers of the alert channels for the tests (receivers.py): an HTTP(S) receiver or an
// SMTP server with STARTTLS, a child process on a free loopback port, and the test CA that
// signs their certificate.
#include <QJsonDocument>
#include <QJsonObject>
#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace channeltest {

using namespace testsupport;

// A CA and a certificate for "localhost" it signed, made anew by openssl.
class TestCa {
 public:
  TestCa() {
    int output = -1;
    const pid_t pid =
        Spawn({GRADOVIK_DEBIAN_PYTHON, GRADOVIK_RECEIVERS, "certs", dir_.path()}, "", output);
    std::string text;
    ReadUntil(output, "ready", Deadline(30000), text);
    Reap(pid, Deadline(30000));
    close(output);
  }
  std::string ca() const { return dir_.path() + "/ca.pem"; }
  std::string cert() const { return dir_.path() + "/server.pem"; }
  std::string key() const { return dir_.path() + "/server.key"; }
  std::string dir() const { return dir_.path(); }

 private:
  TempDir dir_;
};

class Receiver {
 public:
  explicit Receiver(const std::vector<std::string>& args) {
    std::vector<std::string> command = {GRADOVIK_DEBIAN_PYTHON, GRADOVIK_RECEIVERS};
    command.insert(command.end(), args.begin(), args.end());
    pid_ = Spawn(command, "", output_);
    std::string text;
    if (pid_ > 0 && ReadUntil(output_, "\n", Deadline(15000), text)) {
      port_ = static_cast<uint16_t>(std::stoi(text.substr(text.find(' ') + 1)));
      pending_ = text.substr(text.find('\n') + 1);
    }
  }
  ~Receiver() {
    if (pid_ > 0) kill(pid_, SIGKILL);
    Reap(pid_, Deadline(5000));
    if (output_ >= 0) close(output_);
  }
  uint16_t port() const { return port_; }

  // Reads until `count` records came, or timeoutMs (stretched) passed.
  const std::vector<QJsonObject>& WaitFor(size_t count, int timeoutMs = 20000) {
    const auto deadline = Deadline(timeoutMs);
    while (records_.size() < count) {
      size_t end = pending_.find('\n');
      if (end == std::string::npos) {
        if (!ReadUntil(output_, "\n", deadline, pending_)) break;
        continue;
      }
      const std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      records_.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(line)).object());
    }
    return records_;
  }
  const std::vector<QJsonObject>& records() const { return records_; }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  uint16_t port_ = 0;
  std::string pending_;
  std::vector<QJsonObject> records_;
};

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace channeltest
