#pragma once
// One attempt to hand a message to a channel's server, through libcurl: bounded in time,
// TLS verifying the peer and its host name against the system's store or the channel's CA
// file. Never throws; the reason of a failure holds no secret.
#include <atomic>
#include <chrono>
#include <string>

#include "channels/messages.h"

struct DeliveryLimits {
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds whole{30000};     // from the start to the server's last answer
  const std::atomic<bool>* cancel = nullptr;  // set: the attempt ends at once (a stop)
};

struct DeliveryResult {
  bool ok = false;
  std::string reason;  // in Russian, when it failed
};

// Once, before the first Deliver of any thread.
void InitDelivery();

DeliveryResult Deliver(const ChannelSettings& channel, const std::string& secret,
                       const ChannelMessage& message, const DeliveryLimits& limits,
                       int64_t nowUnixMs);
