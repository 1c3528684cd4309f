// The client's thread: one libmosquitto handle driven by a poll of our own over its socket
// and a wake-up descriptor, so that new states go out at once and a stop ends the waits.
// Only this thread calls libmosquitto; the merging thread meets it in the pending set.
#include <errno.h>
#include <mosquitto.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "mqtt/messages.h"
#include "mqtt/mqtt.h"
#include "settings/secret_file.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int QosAtMostOnce = 0;  // everything is sent again after a reconnect anyway
constexpr int WillQos = 1;
constexpr milliseconds StopFlushWait{1000};

std::once_flag libraryInit;

// "10 с", "0.5 с".
std::string SecondsText(milliseconds ms) {
  char text[32];
  auto result = std::to_chars(text, text + sizeof text, ms.count() / 1000.0);
  return std::string(text, result.ptr) + " с";
}

std::string Endpoint(const MqttSettings& settings) {
  return settings.host + ":" + std::to_string(settings.port);
}

// The answer codes of MQTT 3.1.1's CONNACK.
std::string RefusalReason(int code) {
  switch (code) {
    case 1:
      return "брокер не принимает MQTT 3.1.1";
    case 2:
      return "брокер отверг ClientId";
    case 3:
      return "служба брокера недоступна";
    case 4:
      return "неверное имя пользователя или пароль";
    case 5:
      return "брокер не разрешил вход (имя пользователя, пароль или права)";
  }
  return "брокер отказал в подключении (код " + std::to_string(code) + ")";
}

std::string ErrnoReason(int error) {
  switch (error) {
    case ECONNREFUSED:
      return "в соединении отказано";
    case ETIMEDOUT:
      return "время ожидания соединения истекло";
    case EHOSTUNREACH:
    case ENETUNREACH:
      return "узел недоступен";
    case ECONNRESET:
    case EPIPE:
      return "соединение разорвано";
  }
  return std::strerror(error);
}

// The library's handshake is gone once it has failed, and its error line says "certificate
// verify failed" whatever failed: a handshake of our own, made only then, asks the
// certificate. Its socket waits at most this long for each step.
constexpr int DiagnosisTimeoutSeconds = 1;

int ConnectedSocket(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    const timeval limit{DiagnosisTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);  // bounds connect too
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

// How the broker's certificate fares against the settings' CA and host name: an
// X509_V_ERR code, X509_V_OK when it holds or could not be asked.
long CertificateVerdict(const MqttSettings& settings) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return X509_V_OK;
  const bool trusted = settings.caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx) == 1
                                               : SSL_CTX_load_verify_locations(
                                                     ctx, settings.caFile.c_str(), nullptr) == 1;
  long verdict = X509_V_OK;
  const int fd = trusted ? ConnectedSocket(settings.host, settings.port) : -1;
  SSL* ssl = fd >= 0 ? SSL_new(ctx) : nullptr;
  if (ssl != nullptr) {
    // The handshake goes on whatever the certificate is; its verdict is kept.
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, settings.host.c_str()) != 1) {
      X509_VERIFY_PARAM_set1_host(param, settings.host.c_str(), 0);
      SSL_set_tlsext_host_name(ssl, settings.host.c_str());
    }
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) verdict = SSL_get_verify_result(ssl);
    SSL_free(ssl);
  }
  if (fd >= 0) close(fd);
  SSL_CTX_free(ctx);
  return verdict;
}

// What the broker's certificate fails on; "" when it does not.
std::string CertificateReason(const MqttSettings& settings) {
  const long verdict = CertificateVerdict(settings);
  switch (verdict) {
    case X509_V_OK:
      return "";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "сертификат брокера выдан не на имя " + settings.host + " (Host)";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return "сертификат брокера подписан центром, которому нет доверия (CAFile)";
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "срок сертификата брокера истёк";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "сертификат брокера ещё не действует";
  }
  return X509_verify_cert_error_string(verdict);
}

// tlsDetail: the library's last error line, which names what TLS did not accept.
std::string ErrorReason(int rc, int error, const std::string& tlsDetail) {
  switch (rc) {
    case MOSQ_ERR_ERRNO:
      return ErrnoReason(error);
    case MOSQ_ERR_CONN_LOST:
    case MOSQ_ERR_NO_CONN:
      return "соединение разорвано";
    case MOSQ_ERR_EAI:
      return "имя узла не найдено";
    case MOSQ_ERR_TLS:
    case MOSQ_ERR_TLS_HANDSHAKE:
      return tlsDetail.empty() ? "ошибка TLS" : "ошибка TLS: " + tlsDetail;
    case MOSQ_ERR_KEEPALIVE:
      return "брокер перестал отвечать";
    case MOSQ_ERR_PROTOCOL:
      return "ошибка протокола MQTT";
  }
  return mosquitto_strerror(rc);
}

// The first line of the file, without its line end.
// Wildcards are refused with the settings; this is the broker's rule for the rest.
bool TopicUsable(const std::string& topic) {
  return mosquitto_validate_utf8(topic.data(), static_cast<int>(topic.size())) ==
             MOSQ_ERR_SUCCESS &&
         mosquitto_pub_topic_check(topic.c_str()) == MOSQ_ERR_SUCCESS;
}

void Cork(int socket, bool on) {
  const int value = on ? 1 : 0;
  setsockopt(socket, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

struct Outgoing {
  std::string topic;
  std::string payload;
  bool retain = false;
};

// The latest messages of a sensor and which of them the broker has not had yet.
struct Pending {
  SensorMessages messages;
  bool state = true;
  bool availability = true;
  bool config = true;
};

}  // namespace

// The reads that wait for the client's thread: a pass of several buses' sensors.
constexpr size_t ReadsWaitingLimit = 1024;

struct MqttPublisher::Impl {
  MqttSettings settings;
  MqttTiming timing;
  std::function<void(const MqttStatus&)> onChange;

  // Met by both threads.
  std::mutex mutex;
  std::map<std::string, Pending> sensors;  // by RomText
  std::set<std::string> removed;           // sensors whose configs are still to be emptied
  std::mutex readsMutex;                   // held only to add a read or take them all
  std::vector<SensorMessages> reads;       // at most ReadsWaitingLimit
  std::atomic<bool> running{false};        // the client's thread takes reads
  mutable std::mutex statusMutex;
  MqttStatus status;
  std::atomic<uint64_t> messages{0};
  std::atomic<uint64_t> droppedTopic{0};
  std::atomic<uint64_t> droppedSize{0};
  std::atomic<bool> stopping{false};
  int wake = -1;
  std::thread thread;

  // The client's thread only.
  mosquitto* mosq = nullptr;
  bool connected = false;
  int refusal = 0;  // the broker's CONNACK code of the attempt, 0 while none came
  std::string tlsDetail;
  SteadyClock::time_point nextRefresh;
  milliseconds retry{0};  // before the next attempt
  int briefLinks = 0;     // links in a row that the broker ended soon after they were made

  Impl(MqttSettings s, MqttTiming t) : settings(std::move(s)), timing(t) {
    status.endpoint = Endpoint(settings);
  }

  void SetStatus(MqttLinkState state, std::string reason) {
    MqttStatus told;
    {
      std::lock_guard<std::mutex> lock(statusMutex);
      if (status.state == state && status.reason == reason) return;
      status.state = state;
      status.reason = std::move(reason);
      told = status;
    }
    FillCounts(told);
    if (onChange) onChange(told);
  }

  void Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(wake, &one, sizeof one);
  }
  void DrainWake() {
    uint64_t count;
    [[maybe_unused]] ssize_t got = read(wake, &count, sizeof count);
  }

  // --- the merging thread ---

  void Merge(std::vector<SensorMessages> latest) {
    std::lock_guard<std::mutex> lock(mutex);
    std::set<std::string> seen;
    for (SensorMessages& m : latest) {
      seen.insert(m.rom);
      removed.erase(m.rom);
      auto [it, added] = sensors.try_emplace(m.rom, Pending{m});
      if (added) continue;
      Pending& p = it->second;
      p.config = p.config || p.messages.name != m.name;
      // A merge that comes later than a read it does not hold yet keeps that read's state.
      if (m.sequence != 0 && m.sequence < p.messages.sequence) {
        p.messages.name = std::move(m.name);
        continue;
      }
      p.state = p.state || p.messages.state != m.state;
      p.availability = p.availability || p.messages.available != m.available;
      p.messages = std::move(m);
    }
    for (auto it = sensors.begin(); it != sensors.end();) {
      if (seen.count(it->first) != 0) {
        ++it;
        continue;
      }
      removed.insert(it->first);
      it = sensors.erase(it);
    }
  }

  // --- a worker's thread ---

  void AddRead(SensorMessages read) {
    // The client holds this lock only to swap the queue out, so the worker never waits long;
    // only a full queue drops a read, which the end of the pass then carries.
    std::lock_guard lock(readsMutex);
    if (reads.size() >= ReadsWaitingLimit) return;
    reads.push_back(std::move(read));
  }

  // --- the client's thread ---

  // The reads so far into the pending set, each newer one for a sensor the list has brought.
  void TakeReads() {
    std::vector<SensorMessages> taken;
    {
      std::lock_guard lock(readsMutex);
      taken.swap(reads);
    }
    if (taken.empty()) return;
    std::lock_guard lock(mutex);
    for (SensorMessages& read : taken) {
      const auto it = sensors.find(read.rom);
      if (it == sensors.end() || read.sequence <= it->second.messages.sequence) continue;
      Pending& p = it->second;
      p.state = p.state || p.messages.state != read.state;
      p.availability = p.availability || p.messages.available != read.available;
      p.messages.state = std::move(read.state);
      p.messages.available = read.available;
      p.messages.sequence = read.sequence;
    }
  }

  void MarkAll(bool configs) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& [rom, p] : sensors) {
      p.state = true;
      p.availability = true;
      p.config = p.config || configs;
    }
  }

  // Everything the broker has not had yet, taken out of the pending set.
  std::vector<Outgoing> TakeDue() {
    std::vector<Outgoing> out;
    std::lock_guard<std::mutex> lock(mutex);
    for (const std::string& rom : removed) {
      if (settings.discovery) {
        for (DiscoveryEntity entity : DiscoveryEntities) {
          out.push_back({ConfigTopic(settings, entity, rom), "", true});
        }
      }
      out.push_back({AvailabilityTopic(settings, rom), "", true});
    }
    removed.clear();
    for (auto& [rom, p] : sensors) {
      if (p.config && settings.discovery) {
        for (DiscoveryEntity entity : DiscoveryEntities) {
          out.push_back({ConfigTopic(settings, entity, rom),
                         ConfigPayload(settings, entity, p.messages), true});
        }
      }
      if (p.availability) {
        out.push_back(
            {AvailabilityTopic(settings, rom), p.messages.available ? "online" : "offline", true});
      }
      if (p.state) out.push_back({StateTopic(settings, rom), p.messages.state, false});
      p.config = p.availability = p.state = false;
    }
    return out;
  }

  // False when the link failed; a message the protocol cannot carry is counted as dropped
  // and the others go on.
  bool Publish(const std::string& topic, const std::string& payload, bool retain) {
    const int rc = mosquitto_publish(mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                     payload.data(), QosAtMostOnce, retain);
    switch (rc) {
      case MOSQ_ERR_SUCCESS:
        messages.fetch_add(1, std::memory_order_relaxed);
        return true;
      case MOSQ_ERR_INVAL:
      case MOSQ_ERR_MALFORMED_UTF8:
        Dropped(droppedTopic, "тема длиннее 65535 байт или не в UTF-8");
        return true;
      case MOSQ_ERR_PAYLOAD_SIZE:
      case MOSQ_ERR_OVERSIZE_PACKET:
        Dropped(droppedSize, "сообщение больше, чем принимает брокер");
        return true;
    }
    return false;
  }

  void Dropped(std::atomic<uint64_t>& count, std::string reason) {
    count.fetch_add(1, std::memory_order_relaxed);
    MqttStatus told;
    {
      std::lock_guard<std::mutex> lock(statusMutex);
      if (status.dropReason == reason) return;  // told once a reason, counted always
      status.dropReason = std::move(reason);
      told = status;
    }
    FillCounts(told);
    if (onChange) onChange(told);
  }

  void FillCounts(MqttStatus& told) const {
    told.messages = messages.load();
    told.droppedTopic = droppedTopic.load();
    told.droppedSize = droppedSize.load();
  }

  // A new batch only once the last one has left: a broker that reads slowly makes the
  // states wait in the pending set, where each sensor has one, not in a queue.
  void SendDue() {
    if (SteadyClock::now() >= nextRefresh) {
      nextRefresh = SteadyClock::now() + timing.refresh;
      MarkAll(false);
    }
    if (mosquitto_want_write(mosq)) return;
    const std::vector<Outgoing> due = TakeDue();
    if (due.empty()) return;
    // Corked, a pass' messages share segments; uncorked, they leave at once.
    const int socket = mosquitto_socket(mosq);
    Cork(socket, true);
    for (const Outgoing& o : due) {
      if (!Publish(o.topic, o.payload, o.retain)) break;  // the loop sees the lost link
    }
    Cork(socket, false);
  }

  void OnConnect(int code) {
    if (code != 0) {
      refusal = code;
      return;
    }
    connected = true;
    Publish(StatusTopic(settings), "online", true);
    if (settings.discovery) {
      mosquitto_subscribe(mosq, nullptr, DiscoveryStatusTopic(settings).c_str(), QosAtMostOnce);
    }
    MarkAll(true);
    nextRefresh = SteadyClock::now() + timing.refresh;
  }

  // Home Assistant after a start of its own has forgotten every config that is not retained
  // and every state: all of them again.
  void OnMessage(const mosquitto_message& message) {
    const std::string_view payload(static_cast<const char*>(message.payload),
                                   static_cast<size_t>(message.payloadlen));
    if (message.topic == DiscoveryStatusTopic(settings) && payload == "online") MarkAll(true);
  }

  bool CreateClient(std::string& problem) {
    std::call_once(libraryInit, [] { mosquitto_lib_init(); });
    mosq = mosquitto_new(settings.clientId.c_str(), true, this);
    if (mosq == nullptr) {
      problem = "клиент MQTT не создан: " + std::string(std::strerror(errno));
      return false;
    }
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // A pass' states leave at once, not after the broker's delayed acknowledgement.
    mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(
        mosq, [](mosquitto*, void* self, int code) { static_cast<Impl*>(self)->OnConnect(code); });
    mosquitto_disconnect_callback_set(
        mosq, [](mosquitto*, void* self, int) { static_cast<Impl*>(self)->connected = false; });
    mosquitto_message_callback_set(mosq, [](mosquitto*, void* self, const mosquitto_message* m) {
      static_cast<Impl*>(self)->OnMessage(*m);
    });
    mosquitto_log_callback_set(mosq, [](mosquitto*, void* self, int level, const char* text) {
      if (level == MOSQ_LOG_ERR) static_cast<Impl*>(self)->tlsDetail = text;
    });
    const std::string status = StatusTopic(settings);
    mosquitto_will_set(mosq, status.c_str(), 7, "offline", WillQos, true);
    return !settings.tls || SetUpTls(problem);
  }

  // On the client's thread: whatever the password file turns out to be, the start goes on.
  bool SetCredentials(std::string& problem) {
    if (settings.user.empty()) return true;
    SecretRead password;
    if (!settings.passwordFile.empty()) {
      password = ReadSecretFile(settings.passwordFile);
      if (!password.ok) {
        problem = "PasswordFile: " + password.error;
        return false;
      }
    }
    mosquitto_username_pw_set(mosq, settings.user.c_str(),
                              settings.passwordFile.empty() ? nullptr : password.secret.c_str());
    explicit_bzero(password.secret.data(), password.secret.size());
    return true;
  }

  bool SetUpTls(std::string& problem) {
    if (settings.caFile.empty()) {
      mosquitto_int_option(mosq, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
      return true;
    }
    if (mosquitto_tls_set(mosq, settings.caFile.c_str(), nullptr, nullptr, nullptr, nullptr) !=
        MOSQ_ERR_SUCCESS) {
      problem = "CAFile «" + settings.caFile + "» не читается";
      return false;
    }
    return true;
  }

  // Waits for `ms` or a stop; new states in the meantime only land in the pending set.
  void Pause(milliseconds ms) {
    const SteadyClock::time_point end = SteadyClock::now() + ms;
    while (!stopping.load()) {
      const auto left = std::chrono::duration_cast<milliseconds>(end - SteadyClock::now());
      if (left.count() <= 0) return;
      pollfd fd{wake, POLLIN, 0};
      poll(&fd, 1, static_cast<int>(left.count()));
      DrainWake();
    }
  }

  // Why the link failed; a TLS failure names what the broker's certificate failed on.
  std::string FailureReason(int rc, int error) {
    if (rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_TLS_HANDSHAKE) {
      const std::string certificate = CertificateReason(settings);
      if (!certificate.empty()) return "ошибка TLS: " + certificate;
    }
    return ErrorReason(rc, error, tlsDetail);
  }

  // One poll of the socket and the wake-up; false with the reason once the link is gone.
  bool Step(SteadyClock::time_point answerBy, std::string& reason) {
    milliseconds wait{1000};  // the keep-alive is checked at least this often
    if (!connected) {
      wait =
          std::min(wait, std::chrono::duration_cast<milliseconds>(answerBy - SteadyClock::now()));
    }
    pollfd fds[2] = {{wake, POLLIN, 0}, {mosquitto_socket(mosq), POLLIN, 0}};
    if (mosquitto_want_write(mosq)) fds[1].events |= POLLOUT;
    poll(fds, 2, static_cast<int>(std::max<int64_t>(wait.count(), 0)));
    if (fds[0].revents != 0) DrainWake();
    int rc = MOSQ_ERR_SUCCESS;
    if (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) rc = mosquitto_loop_read(mosq, 1);
    if (rc == MOSQ_ERR_SUCCESS && (fds[1].revents & POLLOUT)) rc = mosquitto_loop_write(mosq, 1);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(mosq);
    const int error = errno;
    if (refusal != 0) {
      reason = RefusalReason(refusal);
      return false;
    }
    if (rc != MOSQ_ERR_SUCCESS) {
      reason = FailureReason(rc, error);
      return false;
    }
    if (!connected && SteadyClock::now() >= answerBy) {
      reason = "брокер не ответил за " + SecondsText(timing.answerWait);
      return false;
    }
    TakeReads();
    if (connected) SendDue();
    return true;
  }

  // One attempt and, when it succeeds, the whole life of that link; the reason it ended.
  std::string Session(bool first) {
    refusal = 0;
    tlsDetail.clear();

    const int rc = first ? mosquitto_connect_async(mosq, settings.host.c_str(), settings.port,
                                                   timing.keepAliveSeconds)
                         : mosquitto_reconnect_async(mosq);
    if (rc != MOSQ_ERR_SUCCESS) return FailureReason(rc, errno);
    const SteadyClock::time_point answerBy = SteadyClock::now() + timing.answerWait;
    std::string reason;
    bool wasConnected = false;
    SteadyClock::time_point connectedAt;
    while (!stopping.load()) {
      if (!Step(answerBy, reason)) break;
      if (connected && !wasConnected) {
        connectedAt = SteadyClock::now();
        SetStatus(MqttLinkState::Connected, "");
      }
      wasConnected = connected;
    }
    if (wasConnected) TakeLinkEnd(SteadyClock::now() - connectedAt, reason);
    return reason;
  }

  // A link that held starts the back-off afresh. Links that the broker keeps ending at
  // once keep it growing, so that two clients with one ClientId do not throw each other
  // off every second, and from the second one the reason says what it looks like.
  void TakeLinkEnd(SteadyClock::duration lasted, std::string& reason) {
    if (lasted >= timing.stableLink) {
      briefLinks = 0;
      retry = timing.retryFirst;
      return;
    }
    if (++briefLinks >= 2) {
      reason += "; брокер обрывает связь сразу после подключения: вероятно, ClientId «" +
                settings.clientId + "» занят другим клиентом";
    }
  }

  // The broker keeps "offline" and drops the will, since this end was orderly.
  void SayOffline() {
    if (!connected) return;
    Publish(StatusTopic(settings), "offline", true);
    mosquitto_disconnect(mosq);
    const SteadyClock::time_point end = SteadyClock::now() + StopFlushWait;
    while (mosquitto_want_write(mosq) && SteadyClock::now() < end) {
      pollfd fd{mosquitto_socket(mosq), POLLOUT, 0};
      if (fd.fd < 0 || poll(&fd, 1, 100) < 0) break;
      if (mosquitto_loop_write(mosq, 1) != MOSQ_ERR_SUCCESS) break;
    }
  }

  void Run() {
    std::string problem;
    if (!SetCredentials(problem)) {
      SetStatus(MqttLinkState::Off, problem);
      return;
    }
    retry = timing.retryFirst;
    for (bool first = true; !stopping.load(); first = false) {
      const std::string reason = Session(first);
      if (stopping.load()) break;
      connected = false;
      SetStatus(MqttLinkState::Disconnected, reason);
      Pause(retry);
      retry = std::min(retry * 2, timing.retryMost);
    }
    SayOffline();
  }
};

MqttPublisher::MqttPublisher(MqttSettings settings, MqttTiming timing)
    : impl_(std::make_unique<Impl>(std::move(settings), timing)) {}

MqttPublisher::~MqttPublisher() {
  Stop();
  if (impl_->mosq != nullptr) mosquitto_destroy(impl_->mosq);
  if (impl_->wake >= 0) close(impl_->wake);
}

void MqttPublisher::OnStatusChange(std::function<void(const MqttStatus&)> callback) {
  impl_->onChange = std::move(callback);
}

void MqttPublisher::Start() {
  Impl& d = *impl_;
  if (d.thread.joinable() || !d.settings.enable) return;
  std::string problem = d.settings.problem;
  if (problem.empty() && !TopicUsable(StatusTopic(d.settings))) {
    problem = "Topic = «" + d.settings.topic + "»: не годится как тема MQTT";
  }
  if (problem.empty() && d.settings.discovery && !TopicUsable(DiscoveryStatusTopic(d.settings))) {
    problem = "DiscoveryPrefix = «" + d.settings.discoveryPrefix + "»: не годится как тема MQTT";
  }
  if (problem.empty()) {
    d.wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (d.wake < 0) problem = "eventfd: " + std::string(std::strerror(errno));
  }
  if (problem.empty()) d.CreateClient(problem);
  if (!problem.empty()) {
    d.SetStatus(MqttLinkState::Off, problem);
    return;
  }
  d.SetStatus(MqttLinkState::Connecting, "");
  d.thread = std::thread([&d] { d.Run(); });
  d.running.store(true);
}

void MqttPublisher::Stop() {
  Impl& d = *impl_;
  if (!d.thread.joinable()) return;
  d.running.store(false);
  d.stopping.store(true);
  d.Wake();
  d.thread.join();
}

void MqttPublisher::OnSnapshotMerged(const SensorList& sensors, const BusStats&) {
  Impl& d = *impl_;
  if (!d.thread.joinable()) return;
  std::vector<SensorMessages> latest;
  latest.reserve(sensors.size());
  for (const SensorRecord& record : sensors) latest.push_back(MessagesOf(record));
  d.Merge(std::move(latest));
  d.Wake();
}

void MqttPublisher::OnSensorRead(const SensorRecord& record) {
  Impl& d = *impl_;
  if (!d.running.load()) return;
  d.AddRead(MessagesOfRead(record));
  d.Wake();
}

MqttStatus MqttPublisher::Status() const {
  std::lock_guard<std::mutex> lock(impl_->statusMutex);
  MqttStatus status = impl_->status;
  impl_->FillCounts(status);
  return status;
}

namespace {

// "; отброшено сообщений: 3 (тема длиннее 65535 байт или не в UTF-8)".
std::string DropText(const MqttStatus& status) {
  const uint64_t dropped = status.droppedTopic + status.droppedSize;
  if (dropped == 0) return "";
  return "; отброшено сообщений: " + std::to_string(dropped) + " (" + status.dropReason + ")";
}

}  // namespace

std::string MqttStatusText(const MqttStatus& status) {
  switch (status.state) {
    case MqttLinkState::Off:
      return status.reason.empty() ? "" : "MQTT выключен: " + status.reason;
    case MqttLinkState::Connecting:
      return "MQTT: подключение к " + status.endpoint + "…";
    case MqttLinkState::Connected:
      return "MQTT: подключено к " + status.endpoint + DropText(status);
    case MqttLinkState::Disconnected:
      return "MQTT: нет связи с " + status.endpoint + " — " + status.reason + DropText(status);
  }
  return "";
}
