/*
 * Answers the JSON requests by which a browser signs in and then changes sensors and buses. Serve
 * binds the paths to handlers; the writes share WriteRequest, which checks the session and the
 * CSRF token, runs one method that edits a record or the bus list, and calls applied_ only after
 * "200 OK". A login waits in logins_, goes through CheckNextLogin to a pool thread for the hash,
 * and comes back to LoginChecked, which makes the session. The sessions, the queue and the pause
 * counters have no lock, so everything except the hash check has to run on this object's thread.
 */
#include "engine/web_api.h"

#include <sodium.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <set>

#include "monitor/limits.h"
#include "onewire/rom_text.h"
#include "settings/password_file.h"
#include "settings/secret_file.h"

namespace {

constexpr const char* SessionCookie = "gradovik_session";
// Names as the window takes them: one line of a sensible length.
constexpr size_t MaxNameBytes = 200;

// `headers` goes into the reply as given, so a caller passes complete header lines, each with its
// own "\r\n", as the cookie lines below do.
HttpReply Json(std::string status, const QJsonObject& object, std::string headers = "") {
  return {std::move(status), "application/json",
          QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString() + "\n",
          std::move(headers)};
}

HttpReply Refusal(std::string status, const char* reason) {
  return Json(std::move(status), {{"error", QString::fromUtf8(reason)}});
}

// Broken JSON and valid JSON of another shape, such as [1], both give nullopt, so callers need
// only one check.
std::optional<QJsonObject> JsonObject(const std::string& body) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(body), &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) return std::nullopt;
  return document.object();
}

std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  // sodium_bin2hex also writes a terminating NUL, hence the extra byte, which pop_back drops
  // again: 32 random bytes give 64 characters.
  std::string hex(bytes * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(raw.data()),
                 raw.size());
  hex.pop_back();
  return hex;
}

// The value of the cookie name in a Cookie header; empty when it is not there.
std::string CookieValue(const std::string& header, std::string_view name) {
  size_t at = 0;
  while (at < header.size()) {
    // After the last pair find returns npos; min turns that into the header's end, and `at` then
    // lands past it and ends the loop. In "a=1; gradovik_session=ab" the first pair ends at 3, the
    // second starts at 4, loses its space and yields "ab".
    const size_t end = std::min(header.find(';', at), header.size());
    std::string_view pair = std::string_view(header).substr(at, end - at);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    // The size test comes first so that pair[name.size()] exists; the '=' test keeps a longer
    // cookie name with the same beginning from matching.
    if (pair.size() > name.size() && pair.substr(0, name.size()) == name &&
        pair[name.size()] == '=')
      return std::string(pair.substr(name.size() + 1));
    at = end + 1;
  }
  return {};
}

// Equal strings, in a time that does not tell how much of them matched.
bool SameSecret(const std::string& a, const std::string& b) {
  // sodium_memcmp needs two buffers of one length, so the sizes are compared first. Only the
  // contents are compared in constant time; a session's token has 64 characters, so an empty
  // header never matches it.
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// One line of text, as a settings value holds it; empty allowed.
bool OneLine(const std::string& text) {
  // The limit counts UTF-8 bytes, so 200 is about 100 Cyrillic letters. Without the cast, bytes
  // from 0x80 up would be negative where char is signed and would be refused as control
  // characters.
  return text.size() <= MaxNameBytes && std::none_of(text.begin(), text.end(), [](char c) {
           return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
         });
}

bool UsableName(const std::string& name) {
  return !name.empty() && OneLine(name);
}

// Uses the same keys that BusFromJson reads, so a page can edit the list it got and send it back.
QJsonArray BusesJson(const BusSettings& buses) {
  QJsonArray list;
  for (const BusSetting& bus : buses) {
    list.append(QJsonObject{{"kind", BusKindText(bus.kind)},
                            {"address", QString::fromStdString(bus.address)},
                            {"name", QString::fromStdString(bus.name)}});
  }
  return list;
}

// {"kind": "w1", "address": "…", "name": "…"}, the address and the name optional; why not
// when it is no bus.
std::string BusFromJson(const QJsonValue& value, BusSetting& bus) {
  // toObject gives an empty object for any other value, so the isObject test below is what tells
  // the two apart.
  const QJsonObject object = value.toObject();
  if (!value.isObject() || !object["kind"].isString() ||
      !ParseBusKindName(object["kind"].toString().toStdString(), bus.kind))
    return "kind: serial, ds2480b, w1 или owserver";
  // Both optional texts go through the same steps: trimmed, then tested for one line. The field is
  // filled before the test, so after a refusal `bus` is half written and the caller must drop it.
  for (const auto& [key, text] : {std::pair{"address", &bus.address}, {"name", &bus.name}}) {
    const QJsonValue given = object[QString::fromLatin1(key)];
    // Only an absent key is skipped; an explicit null is not undefined and is refused below as no
    // string.
    if (given.isUndefined()) continue;
    *text = given.toString().trimmed().toStdString();
    if (!given.isString() || !OneLine(*text)) return std::string(key) + ": одна строка до 200 байт";
  }
  // Comes after the trimming, so an address of nothing but spaces gets the default of its kind as
  // well.
  if (bus.address.empty()) bus.address = DefaultBusAddress(bus.kind);
  return "";
}

}  // namespace

// Keeps a reference to the sensor list, which must therefore outlive this object. sodium_init
// gives 0 the first time and 1 when it was already done, so only a negative result leaves random_
// false, and logins are then refused.
WebApi::WebApi(SensorList& sensors, std::function<std::string()> passwordFile,
               std::function<void()> applied, std::function<int64_t()> nowMs)
    : sensors_(sensors),
      passwordFile_(std::move(passwordFile)),
      applied_(std::move(applied)),
      nowMs_(std::move(nowMs)),
      random_(sodium_init() >= 0) {}

// The handlers given to ServeDocument and GuardReading hold a bare `this`, so they have to go
// before the members do.
WebApi::~WebApi() {
  Withdraw();
}

int64_t WebApi::PauseAfter(int failures) {
  if (failures <= 0) return 0;
  // Doubles from one second: 1000, 2000, 4000, 8000, 16000 ms, and the sixth failure's 32000 is
  // cut to 30000. Capping the shift at 16 keeps the product within 64 bits however long the run of
  // failures grows.
  const int64_t pause = FirstPauseMs << std::min(failures - 1, 16);
  return std::min(pause, LongestPauseMs);
}

void WebApi::Serve() {
  const auto serve = [this](const char* path, bool writes, auto handler) {
    ServeDocument(path, writes, [this, handler](const WebRequest& request, HttpReplyFn reply) {
      (this->*handler)(request, std::move(reply));
    });
  };
  serve("api/session", false, &WebApi::SessionState);
  serve("api/login", true, &WebApi::LoginRequest);
  serve("api/logout", true, &WebApi::LogoutRequest);
  for (const auto& [path, write] : Writes()) {
    // C++17 lets no lambda capture a structured binding directly, so the member pointer is copied
    // under its own name.
    ServeDocument(path, true, [this, write = write](const WebRequest& request, HttpReplyFn reply) {
      WriteRequest(request, std::move(reply), write);
    });
  }
}

void WebApi::Withdraw() {
  // The guard is lifted only if LockReading set it here. Clearing the flag afterwards keeps a
  // second call, such as the destructor's after an explicit Withdraw, from touching the guard
  // again.
  if (readingLocked_) GuardReading({}, false);
  readingLocked_ = false;
  for (const char* path : {"api/session", "api/login", "api/logout"})
    ServeDocument(path, false, {});
  for (const auto& [path, write] : Writes()) ServeDocument(path, false, {});
}

const std::vector<std::pair<const char*, WebApi::Write>>& WebApi::Writes() {
  // Serve and Withdraw both walk this table, so a path added here is served and taken away
  // together. A method in it sees only the body, since WriteRequest has already checked the
  // session and the CSRF token.
  static const std::vector<std::pair<const char*, Write>> writes = {
      {"api/rename", &WebApi::Rename},
      {"api/limits", &WebApi::Limits},
      {"api/notify", &WebApi::Notify},
      {"api/order", &WebApi::Order},
      {"api/buses", &WebApi::Buses},
      {"api/calibration", &WebApi::CalibrationWrite},
      {"api/resolution", &WebApi::ResolutionWrite}};
  return writes;
}

void WebApi::LockReading(bool statusPage) {
  readingLocked_ = true;
  // The guard goes through SignedIn, so reading a page also counts as use and keeps the session
  // alive.
  GuardReading([this](const std::string& cookie) { return SignedIn(cookie); }, statusPage);
}

bool WebApi::SignedIn(const std::string& cookie) {
  return SessionOf(cookie) != nullptr;
}

WebApi::Session* WebApi::SessionOf(const std::string& cookie) {
  const std::string token = CookieValue(cookie, SessionCookie);
  // The pointer returned further down leads into the map and stays good until that entry is
  // erased, by logout, expiry or eviction.
  const auto found = sessions_.find(token);
  if (token.empty() || found == sessions_.end()) return nullptr;
  // Expired sessions are not swept; one goes when its token is next presented. The limit counts
  // idle time: exactly 12 hours after the last use it still holds, a millisecond later it is gone.
  if (nowMs_() - found->second.usedMs > SessionLifeMs) {
    sessions_.erase(found);
    return nullptr;
  }
  found->second.usedMs = nowMs_();
  return &found->second;
}

void WebApi::SessionState(const WebRequest& request, HttpReplyFn reply) {
  // Tells only that a path is configured; whether the file can be read shows at the login check.
  const bool passwordSet = !passwordFile_().empty();
  const Session* session = SessionOf(request);
  QJsonObject state{{"passwordSet", passwordSet},
                    {"loginOffered", passwordSet && request.loopback},
                    {"loggedIn", session != nullptr},
                    {"readingLocked", readingLocked_}};
  // A reloaded page has lost the CSRF token from its login reply and gets it back here, but only
  // with a live session cookie.
  if (session != nullptr) state["csrf"] = QString::fromStdString(session->csrf);
  // Only `current` is tested, so whoever calls UseBuses with it has to set `firstPort` too.
  if (session != nullptr && buses_.current) {
    state["buses"] = BusesJson(buses_.current());
    state["firstPort"] = QString::fromStdString(buses_.firstPort());
  }
  if (!passwordSet)
    state["howTo"] = QString::fromUtf8(
        "Изменения из браузера включаются паролем: gradovikd --set-password ФАЙЛ, затем "
        "PasswordFile = ФАЙЛ в группе [Server] файла настроек и перезапуск");
  reply(Json("200 OK", state));
}

// A reverse proxy on this machine speaks TLS to the network; the browser's own connection
// to a loopback address never leaves it.
void WebApi::LoginRequest(const WebRequest& request, HttpReplyFn reply) {
  if (passwordFile_().empty()) {
    reply(Refusal("403 Forbidden", "пароль не задан"));
    return;
  }
  if (!random_) {  // no token could be made that nobody can guess
    reply(Refusal("503 Service Unavailable", "нет источника случайных чисел"));
    return;
  }
  if (!request.loopback) {
    reply(Refusal("403 Forbidden", "вход только с этого компьютера или через прокси с TLS"));
    return;
  }
  const std::optional<QJsonObject> body = JsonObject(request.body);
  if (!body || !(*body)["password"].isString()) {
    reply(Refusal("400 Bad Request", "нужен {\"password\": \"…\"}"));
    return;
  }
  // The login being checked stays at the front of the queue until its result is in, so eight means
  // one in work and seven behind it.
  if (logins_.size() >= MaxWaitingLogins) {
    reply(Refusal("429 Too Many Requests", "слишком много попыток входа"));
    return;
  }
  // The request is not kept, so what the answer will need is copied now: the password, whether the
  // proxy spoke https, and the reply function.
  logins_.push_back({(*body)["password"].toString().toStdString(),
                     request.forwardedProto == "https", std::move(reply)});
  CheckNextLogin();
}

// One check at a time, never before the pause after the last failure has passed; the
// hash takes tens of milliseconds and megabytes, so it runs off this thread.
void WebApi::CheckNextLogin() {
  // Returning early loses nothing, because LoginChecked calls this again after each result. Logins
  // that arrive during a pause each start a timer; the surplus ones end here or find the pause
  // still running.
  if (checking_ || logins_.empty()) return;
  const int64_t wait = nextCheckMs_ - nowMs_();
  if (wait > 0) {
    QTimer::singleShot(std::chrono::milliseconds(wait), this, [this] { CheckNextLogin(); });
    return;
  }
  // Read again for each check, so a changed password file counts from the next login on. An
  // unreadable one answers 503 without adding to the failures, and the next login in the queue
  // gets a read of its own.
  const SecretRead stored = ReadSecretFile(passwordFile_());
  if (!stored.ok) {
    Login login = std::move(logins_.front());
    logins_.pop_front();
    login.reply(Refusal("503 Service Unavailable", "файл пароля не прочитан"));
    CheckNextLogin();
    return;
  }
  checking_ = true;
  QPointer<WebApi> guard(this);
  // The job owns copies of the hash and the password and does not touch this object, which may be
  // destroyed while the hash is computed.
  QThreadPool::globalInstance()->start(
      [hash = stored.secret, password = logins_.front().password, guard] {
        const bool good = PasswordMatches(hash, password);
        // During shutdown the application object may already be gone; then there is nowhere to
        // post the result, and it is dropped.
        QCoreApplication* application = QCoreApplication::instance();
        if (application == nullptr) return;
        // The pointer is only looked at on the GUI thread, where this object lives and dies.
        QMetaObject::invokeMethod(
            application,
            [guard, good] {
              if (guard) guard->LoginChecked(good);
            },
            Qt::QueuedConnection);
      });
}

void WebApi::LoginChecked(bool good) {
  // Cleared first, or the CheckNextLogin calls below would return at once and the queue would
  // stand still.
  checking_ = false;
  // The front is still the login that was checked: new ones join at the back, and nothing is taken
  // out while checking_ is set.
  Login login = std::move(logins_.front());
  logins_.pop_front();
  if (!good) {
    ++failures_;
    // Counted from the moment of the result, and set before CheckNextLogin, which then starts a
    // timer for the next login instead of a check. After a third failure in a row that is 4000 ms.
    nextCheckMs_ = nowMs_() + PauseAfter(failures_);
    login.reply(Refusal("401 Unauthorized", "неверный пароль"));
    CheckNextLogin();
    return;
  }
  failures_ = 0;
  // The session unused the longest makes room, so a seventeenth login signs out the idlest browser
  // rather than being refused.
  if (sessions_.size() >= MaxSessions) {
    sessions_.erase(std::min_element(
        sessions_.begin(), sessions_.end(),
        [](const auto& a, const auto& b) { return a.second.usedMs < b.second.usedMs; }));
  }
  const std::string token = RandomHex(32);
  // Two independent values: the map's key travels in the cookie, which HttpOnly hides from
  // scripts, while the CSRF token goes to the page in the reply body.
  const Session& session = sessions_[token] = {RandomHex(32), nowMs_()};
  const std::string cookie = std::string("Set-Cookie: ") + SessionCookie + "=" + token +
                             "; Path=/; HttpOnly; SameSite=Strict" +
                             (login.secure ? "; Secure" : "") + "\r\n";
  login.reply(Json("200 OK", {{"csrf", QString::fromStdString(session.csrf)}}, cookie));
  CheckNextLogin();
}

void WebApi::LogoutRequest(const WebRequest& request, HttpReplyFn reply) {
  const Session* session = SessionOf(request);
  // The token is required here too, so that another site cannot sign the user out with a forged
  // request.
  if (session == nullptr || !SameSecret(request.csrf, session->csrf)) {
    reply(Refusal("403 Forbidden", "нет входа"));
    return;
  }
  // From here on `session` points to an erased entry and must not be used.
  sessions_.erase(CookieValue(request.cookie, SessionCookie));
  // Max-Age=0 makes the browser drop the cookie; that works only because name and path are those
  // it was set with.
  reply(Json("200 OK", {},
             std::string("Set-Cookie: ") + SessionCookie +
                 "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0\r\n"));
}

void WebApi::WriteRequest(const WebRequest& request, HttpReplyFn reply, Write write) {
  const Session* session = SessionOf(request);
  if (session == nullptr) {
    reply(Refusal("401 Unauthorized", "нужен вход"));
    return;
  }
  if (!SameSecret(request.csrf, session->csrf)) {
    reply(Refusal("403 Forbidden", "нет токена CSRF"));
    return;
  }
  // Cleared before the write so that only this request can ask for an EEPROM copy. ResolutionWrite
  // sets it, and only when eepromCopy_ exists, so the call below needs no test of its own.
  copyAfterApply_.reset();
  const HttpReply done = (this->*write)(request.body);
  // Success is told by the exact status text, so a write that changed something must answer "200
  // OK" or applied_ does not run.
  if (done.status == "200 OK") applied_();
  // After the resolution has reached the workers, so that the copy holds it.
  if (done.status == "200 OK" && copyAfterApply_) eepromCopy_(*copyAfterApply_);
  copyAfterApply_.reset();
  reply(done);
}

SensorRecord* WebApi::RecordOf(const std::string& romText) {
  const std::optional<RomCode> rom = ParseRomText(romText);
  if (!rom) return nullptr;
  // The result points into sensors_ and is meant for the request at hand; Order moves the records
  // about. Null stands for an unreadable ROM and an unknown one alike.
  const auto found = std::find_if(sensors_.begin(), sensors_.end(),
                                  [&](const SensorRecord& record) { return record.rom == *rom; });
  return found == sensors_.end() ? nullptr : &*found;
}

HttpReply WebApi::Rename(const std::string& body) {
  const std::optional<QJsonObject> asked = JsonObject(body);
  // A body that is no object ends as a null record too, so once the record is found `asked` may be
  // dereferenced freely. The other sensor writes rely on the same step.
  SensorRecord* record = asked ? RecordOf((*asked)["rom"].toString().toStdString()) : nullptr;
  if (record == nullptr) return Refusal("404 Not Found", "нет такого датчика");
  const std::string name = (*asked)["name"].toString().toStdString();
  if (!(*asked)["name"].isString() || !UsableName(name))
    return Refusal("400 Bad Request", "имя: одна строка до 200 байт");
  record->cells[ColName].text = name;
  return Json("200 OK", {});
}

// Both limits in degrees, or both null for none of the sensor's own.
HttpReply WebApi::Limits(const std::string& body) {
  const std::optional<QJsonObject> asked = JsonObject(body);
  SensorRecord* record = asked ? RecordOf((*asked)["rom"].toString().toStdString()) : nullptr;
  if (record == nullptr) return Refusal("404 Not Found", "нет такого датчика");
  const QJsonValue low = (*asked)["min"], high = (*asked)["max"];
  // isNull holds only for an explicit null; with a key left out the value is undefined, and the
  // request is refused below instead of clearing the limits.
  if (low.isNull() && high.isNull()) {
    record->ownLimits.reset();
    return Json("200 OK", {});
  }
  // A number beyond a thousand degrees and beyond the family's span is no limit at all (nor
  // would its tenths fit one).
  const OwnLimitSpan span = OwnLimitSpanOf(record->rom[0]);
  // The span is in tenths: -550 to 1250 gives 55 and 125 degrees, so 1000 stays the widest. A
  // family with a wider span raises the bound.
  const double widest = std::max({1000.0, -span.lowTenths / 10.0, span.highTenths / 10.0});
  const auto fits = [widest](const QJsonValue& value) {
    return std::abs(value.toDouble()) <= widest;
  };
  if (!low.isDouble() || !high.isDouble() || !fits(low) || !fits(high))
    return Refusal("400 Bad Request", "пределы: два числа или оба null");
  // Rounds to the nearest tenth, so 21.26 becomes 213. The range was tested before, because
  // casting a larger number to int16_t would change its value.
  const OwnLimits limits{static_cast<int16_t>(std::lround(low.toDouble() * 10)),
                         static_cast<int16_t>(std::lround(high.toDouble() * 10))};
  if (!ValidOwnLimits(limits, record->rom[0]))
    return Refusal("400 Bad Request", "пределы вне допустимых");
  record->ownLimits = limits;
  return Json("200 OK", {});
}

// {"rom": …, "calibration": null | {"offset": 1.5} | {"points": [[read, true], [read, true]]}}
// in degrees, to a tenth, as /sensors.json gives it.
HttpReply WebApi::CalibrationWrite(const std::string& body) {
  const std::optional<QJsonObject> asked = JsonObject(body);
  SensorRecord* record = asked ? RecordOf((*asked)["rom"].toString().toStdString()) : nullptr;
  if (record == nullptr) return Refusal("404 Not Found", "нет такого датчика");
  const QJsonValue given = (*asked)["calibration"];
  if (given.isNull()) {
    record->calibration.reset();
    return Json("200 OK", {});
  }
  const auto tenths = [](const QJsonValue& value) -> std::optional<int16_t> {
    // A thousand degrees is 10000 tenths, which int16_t still holds; ValidCalibration applies the
    // narrower rules later.
    if (!value.isDouble() || std::abs(value.toDouble()) > 1000) return std::nullopt;
    return static_cast<int16_t>(std::lround(value.toDouble() * 10));
  };
  const QJsonObject object = given.toObject();
  std::optional<Calibration> calibration;
  // An "offset" key decides the form: if its value is no number, the request is refused even when
  // usable points stand beside it. An offset of 1.5 is stored as 15.
  if (object.contains("offset")) {
    if (const std::optional<int16_t> offset = tenths(object["offset"]))
      calibration = Calibration{.offsetTenths = *offset};
  } else if (const QJsonArray points = object["points"].toArray(); points.size() == 2) {
    // Each row is a point, reading first and true value second: [[0.5, 0], [99, 100]] becomes {5,
    // 0} and {990, 1000}. A missing or non-numeric element stays nullopt and leads to the refusal.
    std::optional<int16_t> value[2][2];
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j) value[i][j] = tenths(points[i].toArray().at(j));
    if (value[0][0] && value[0][1] && value[1][0] && value[1][1])
      calibration = TwoPointCalibration({*value[0][0], *value[0][1]}, {*value[1][0], *value[1][1]});
  }
  if (!calibration || !ValidCalibration(*calibration))
    return Refusal("400 Bad Request",
                   "калибровка: null, {\"offset\": поправка} или {\"points\": [[показал, "
                   "должно быть], [показал, должно быть]]}, поправка не больше ±10 °C и не 0, "
                   "точки не ближе 1 °C");
  record->calibration = calibration;
  return Json("200 OK", {});
}

// {"rom": …, "bits": 9..12 | null, "eeprom": true to copy it into the chip's EEPROM too}.
HttpReply WebApi::ResolutionWrite(const std::string& body) {
  const std::optional<QJsonObject> asked = JsonObject(body);
  SensorRecord* record = asked ? RecordOf((*asked)["rom"].toString().toStdString()) : nullptr;
  if (record == nullptr) return Refusal("404 Not Found", "нет такого датчика");
  const FamilyFacts& chip = FamilyOf(record->rom[0], record->facts.model);
  const QJsonValue bits = (*asked)["bits"];
  const bool eeprom = (*asked)["eeprom"].toBool(false);
  // Asks about the chip's highest resolution first, so a sensor without a choice gets its own
  // message rather than one about the bits.
  if (!OffersResolution(chip, chip.maxBits))
    return Refusal("400 Bad Request", "у этого датчика разрешение не задаётся");
  // The comparison with toInt refuses fractions: 9.5 is a number, but toInt(0) gives 0 for it, and
  // the two differ.
  if (!bits.isNull() && !(bits.isDouble() && OffersResolution(chip, bits.toInt(0)) &&
                          bits.toDouble() == bits.toInt(0)))
    return Refusal("400 Bad Request", "bits: от 9 до 12 или null");
  if (eeprom && (bits.isNull() || !eepromCopy_))
    return Refusal("400 Bad Request", "в память датчика записывается только выбранное разрешение");
  record->resolution =
      bits.isNull() ? std::nullopt : std::optional(static_cast<uint8_t>(bits.toInt()));
  // Only noted here. WriteRequest asks for the copy after applied_, since the chip has to have the
  // new resolution before it can store it.
  if (eeprom) copyAfterApply_ = record->rom;
  return Json("200 OK", {});
}

HttpReply WebApi::Notify(const std::string& body) {
  const std::optional<QJsonObject> asked = JsonObject(body);
  SensorRecord* record = asked ? RecordOf((*asked)["rom"].toString().toStdString()) : nullptr;
  if (record == nullptr) return Refusal("404 Not Found", "нет такого датчика");
  // Tested strictly because toBool would quietly turn a string or a number into false.
  if (!(*asked)["notify"].isBool()) return Refusal("400 Bad Request", "notify: true или false");
  record->notify = (*asked)["notify"].toBool();
  return Json("200 OK", {});
}

// The sensors in the order given; each listed sensor once, those not named after them in
// the order they had.
HttpReply WebApi::Order(const std::string& body) {
  const std::optional<QJsonObject> asked = JsonObject(body);
  if (!asked || !(*asked)["roms"].isArray()) return Refusal("400 Bad Request", "нужен roms");
  std::vector<RomCode> order;
  std::set<RomCode> named;
  for (const QJsonValue& value : (*asked)["roms"].toArray()) {
    const SensorRecord* record = RecordOf(value.toString().toStdString());
    if (record == nullptr) return Refusal("404 Not Found", "нет такого датчика");
    if (!named.insert(record->rom).second) return Refusal("400 Bad Request", "датчик дважды");
    // The ROM is copied rather than the pointer kept, because the sort below moves the records.
    // Nothing is moved until the whole list has passed, so a refusal leaves the order as it was.
    order.push_back(record->rom);
  }
  // A sensor not listed gets the place order.size(), the same for all of them, and the stable sort
  // keeps their order. With A, B, C, D and roms [C, A] the places are 1, 2, 0, 2, which gives C,
  // A, B, D.
  std::stable_sort(
      sensors_.begin(), sensors_.end(), [&](const SensorRecord& a, const SensorRecord& b) {
        const auto place = [&](const RomCode& rom) {
          return static_cast<size_t>(std::find(order.begin(), order.end(), rom) - order.begin());
        };
        return place(a.rom) < place(b.rom);
      });
  return Json("200 OK", {});
}

// The whole list of further buses at once, by the same rules as the window's "Шины…".
HttpReply WebApi::Buses(const std::string& body) {
  if (!buses_.take) return Refusal("404 Not Found", "шины здесь не меняются");
  const std::optional<QJsonObject> asked = JsonObject(body);
  if (!asked || !(*asked)["buses"].isArray())
    return Refusal("400 Bad Request", "нужен {\"buses\": [{\"kind\": …, \"address\": …}]}");
  const QJsonArray list = (*asked)["buses"].toArray();
  if (static_cast<size_t>(list.size()) > MostFurtherBuses)
    return Refusal("400 Bad Request", "не больше 32 шин");
  // Built apart from the buses in use and handed to `take` only after each entry and then the list
  // as a whole have passed, so a refused request changes nothing.
  BusSettings buses;
  for (const QJsonValue& value : list) {
    BusSetting bus;
    const std::string wrong = BusFromJson(value, bus);
    if (!wrong.empty()) {
      // Earlier entries are all in `buses` by now, so its size plus one is the position counted
      // from one: a fault in the third entry names bus 3.
      return Json("400 Bad Request",
                  {{"error", QString::fromStdString("Шина " + std::to_string(buses.size() + 1) +
                                                    ": " + wrong)}});
    }
    buses.push_back(std::move(bus));
  }
  const std::string problem = BusListProblem(buses, buses_.firstPort());
  if (!problem.empty())
    return Json("400 Bad Request", {{"error", QString::fromStdString(problem)}});
  // The braces are evaluated left to right, so the new list is taken before the reply is built.
  // The list returned has its addresses trimmed and defaults filled in, which may differ from what
  // was sent.
  return Json("200 OK", {{"applied", QString::fromStdString(buses_.take(buses))},
                         {"buses", BusesJson(buses)}});
}
