#include "channels/delivery.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

std::once_flag curlInit;

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using CurlList = std::unique_ptr<curl_slist, ListDeleter>;

// What a server says besides its status is not kept.
size_t DiscardAnswer(char*, size_t size, size_t count, void*) {
  return size * count;
}

struct MailSource {
  const std::string& text;
  size_t sent = 0;
};

size_t ReadMail(char* buffer, size_t size, size_t count, void* source) {
  auto& mail = *static_cast<MailSource*>(source);
  const size_t n = std::min(size * count, mail.text.size() - mail.sent);
  std::memcpy(buffer, mail.text.data() + mail.sent, n);
  mail.sent += n;
  return n;
}

CurlList ListOf(const std::vector<std::string>& lines) {
  curl_slist* list = nullptr;
  for (const std::string& line : lines) {
    curl_slist* longer = curl_slist_append(list, line.c_str());
    if (longer == nullptr) break;
    list = longer;
  }
  return CurlList(list);
}

// The reasons a user can act on in Russian; the rest as libcurl words them.
std::string CurlReason(CURLcode code, const char* detail) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      return "в соединении отказано";
    case CURLE_COULDNT_RESOLVE_HOST:
      return "имя узла не найдено";
    case CURLE_OPERATION_TIMEDOUT:
      return "сервер не ответил вовремя";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CONNECT_ERROR:
      return std::string("ошибка TLS: ") + (detail[0] != 0 ? detail : curl_easy_strerror(code));
    case CURLE_USE_SSL_FAILED:
      return "сервер не предлагает STARTTLS";
    case CURLE_LOGIN_DENIED:
      return "неверное имя пользователя или пароль";
    default:
      break;
  }
  return detail[0] != 0 ? detail : curl_easy_strerror(code);
}

int CancelCheck(void* cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(cancel)->load() ? 1 : 0;
}

void CommonOptions(CURL* curl, const ChannelSettings& channel, const DeliveryLimits& limits,
                   char* errors) {
  if (limits.cancel != nullptr) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, CancelCheck);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(limits.cancel));
  }
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.whole.count()));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!channel.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, channel.caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardAnswer);
}

DeliveryResult Perform(CURL* curl, char* errors, const std::string& secret) {
  const CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) return {false, WithoutSecret(CurlReason(code, errors), secret)};
  return {true, ""};
}

DeliveryResult Post(const ChannelSettings& channel, const std::string& secret,
                    const ChannelRequest& request, const DeliveryLimits& limits) {
  CurlHandle curl(curl_easy_init());
  if (!curl) return {false, "libcurl не готов"};
  char errors[CURL_ERROR_SIZE] = {};
  CommonOptions(curl.get(), channel, limits, errors);
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_URL, request.url.c_str());
  const CurlList headers = ListOf(request.headers);
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, request.body.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(request.body.size()));
  DeliveryResult result = Perform(curl.get(), errors, secret);
  if (!result.ok) return result;
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return {false, "сервер ответил " + std::to_string(status)};
  return result;
}

// STARTTLS whenever the server offers it; with a login it must, so that no password goes
// out in the clear.
DeliveryResult Mail(const ChannelSettings& channel, const std::string& secret,
                    const ChannelMessage& message, const DeliveryLimits& limits,
                    int64_t nowUnixMs) {
  CurlHandle curl(curl_easy_init());
  if (!curl) return {false, "libcurl не готов"};
  char errors[CURL_ERROR_SIZE] = {};
  CommonOptions(curl.get(), channel, limits, errors);
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(curl.get(), CURLOPT_URL, channel.address.c_str());
  curl_easy_setopt(
      curl.get(), CURLOPT_USE_SSL,
      channel.user.empty() ? static_cast<long>(CURLUSESSL_TRY) : static_cast<long>(CURLUSESSL_ALL));
  if (!channel.user.empty()) {
    curl_easy_setopt(curl.get(), CURLOPT_USERNAME, channel.user.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PASSWORD, secret.c_str());
  }
  curl_easy_setopt(curl.get(), CURLOPT_MAIL_FROM, ("<" + channel.from + ">").c_str());
  std::vector<std::string> recipients;
  for (const std::string& to : channel.to) recipients.push_back("<" + to + ">");
  const CurlList rcpt = ListOf(recipients);
  curl_easy_setopt(curl.get(), CURLOPT_MAIL_RCPT, rcpt.get());
  const std::string text = MailText(channel, message, nowUnixMs);
  MailSource source{text};
  curl_easy_setopt(curl.get(), CURLOPT_READFUNCTION, ReadMail);
  curl_easy_setopt(curl.get(), CURLOPT_READDATA, &source);
  curl_easy_setopt(curl.get(), CURLOPT_UPLOAD, 1L);
  return Perform(curl.get(), errors, secret);
}

}  // namespace

void InitDelivery() {
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

DeliveryResult Deliver(const ChannelSettings& channel, const std::string& secret,
                       const ChannelMessage& message, const DeliveryLimits& limits,
                       int64_t nowUnixMs) {
  switch (channel.kind) {
    case ChannelKind::Ntfy:
      return Post(channel, secret, NtfyRequest(channel, secret, message), limits);
    case ChannelKind::Telegram:
      return Post(channel, secret, TelegramRequest(channel, secret, message), limits);
    case ChannelKind::Webhook:
      return Post(channel, secret, WebhookRequest(channel, secret, message), limits);
    case ChannelKind::Email:
      return Mail(channel, secret, message, limits, nowUnixMs);
  }
  return {false, "неизвестный вид канала"};
}
