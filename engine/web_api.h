#pragma once
// The writes under /api/ and the login that guards them. A password set by the user is kept
// only as libsodium's argon2id hash in the file [Server] PasswordFile names; a login gives
// a session cookie (HttpOnly, SameSite=Strict, Secure behind TLS) and a CSRF token that
// every write must carry in X-CSRF-Token. The login is taken only from this machine (a
// browser on it, or a reverse proxy that speaks TLS to the network). After a failed login
// the next is checked only once a pause has passed, doubling with each failure. Without a
// password file the pages are read-only and /api/session says how to set one.
#include <QObject>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>

#include "monitor/registry.h"
#include "settings/bus_settings.h"
#include "web/web.h"

// The buses after the port's, for /api/buses: what they are now, the first bus's port, and
// how a new list is taken (returning what changed, in words).
struct WebBuses {
  std::function<BusSettings()> current;
  std::function<std::string()> firstPort;
  std::function<std::string(const BusSettings&)> take;
};

class WebApi : public QObject {
  Q_OBJECT
 public:
  // applied runs after each change of sensors from the web: it saves the settings file and
  // shows the change in the face at once. passwordFile is asked at each login.
  WebApi(SensorList& sensors, std::function<std::string()> passwordFile,
         std::function<void()> applied, std::function<int64_t()> nowMs);
  ~WebApi() override;

  // The buses /api/buses writes and a signed-in /api/session lists; without them there are
  // none to edit.
  void UseBuses(WebBuses buses) { buses_ = std::move(buses); }
  // Where /api/resolution's confirmed copy into a chip's EEPROM is asked of the workers, once
  // the resolution it copies has been applied; without it the copy is refused.
  void UseEepromCopy(std::function<void(const RomCode&)> copy) { eepromCopy_ = std::move(copy); }
  // Serves /api/session, /api/login, /api/logout and the writes; Withdraw takes them away.
  void Serve();
  void Withdraw();
  // Reading behind the login (see GuardReading): the documents, and the status page too
  // when statusPage; the page is told so by /api/session.
  void LockReading(bool statusPage);
  // A session of this cookie header, live; its use counts as the session's use.
  bool SignedIn(const std::string& cookie);

  static constexpr size_t MaxSessions = 16;
  static constexpr int64_t SessionLifeMs = 12 * 3600 * 1000;  // since its last use
  static constexpr int64_t FirstPauseMs = 1000;
  static constexpr int64_t LongestPauseMs = 30 * 1000;
  static constexpr size_t MaxWaitingLogins = 8;

  // The pause before the next login is checked after `failures` failed ones in a row.
  static int64_t PauseAfter(int failures);

 private:
  struct Session {
    std::string csrf;
    int64_t usedMs = 0;
  };
  struct Login {
    std::string password;
    bool secure = false;
    HttpReplyFn reply;
  };
  using Write = HttpReply (WebApi::*)(const std::string& body);

  void SessionState(const WebRequest& request, HttpReplyFn reply);
  void LoginRequest(const WebRequest& request, HttpReplyFn reply);
  void LogoutRequest(const WebRequest& request, HttpReplyFn reply);
  void WriteRequest(const WebRequest& request, HttpReplyFn reply, Write write);
  void CheckNextLogin();
  void LoginChecked(bool good);
  Session* SessionOf(const WebRequest& request) { return SessionOf(request.cookie); }
  Session* SessionOf(const std::string& cookie);

  HttpReply Rename(const std::string& body);
  HttpReply Limits(const std::string& body);
  HttpReply Notify(const std::string& body);
  HttpReply Order(const std::string& body);
  HttpReply Buses(const std::string& body);
  HttpReply CalibrationWrite(const std::string& body);
  HttpReply ResolutionWrite(const std::string& body);
  // The writes under /api/ by their paths.
  static const std::vector<std::pair<const char*, Write>>& Writes();
  SensorRecord* RecordOf(const std::string& romText);

  std::function<void(const RomCode&)> eepromCopy_;
  std::optional<RomCode> copyAfterApply_;  // asked for by the write being answered
  SensorList& sensors_;
  WebBuses buses_;
  std::function<std::string()> passwordFile_;
  std::function<void()> applied_;
  std::function<int64_t()> nowMs_;
  std::map<std::string, Session> sessions_;  // by the cookie's token
  std::deque<Login> logins_;                 // waiting to be checked, oldest first
  bool checking_ = false;                    // a hash is being checked off this thread
  const bool random_;                        // libsodium has its source of randomness
  bool readingLocked_ = false;
  int failures_ = 0;
  int64_t nextCheckMs_ = 0;
};
