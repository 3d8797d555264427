/*
 * Keeps the open password challenges: Challenge stores a nonce under a new session, Unlock uses it
 * up, and the periodic sweep drops those left unanswered. They share nonce_ and order_ under mu_;
 * both hold the same sessions, so an entry must enter or leave the two together. PasswordRequired
 * touches neither and takes no lock.
 */
#include "stowd/app/internal/vault/vault.h"

#include <algorithm>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/base64.h"
#include "common/sync.h"
#include "common/uuid.h"
#include "stowd/app/internal/errs/errs.h"

namespace stowd::vault {

// The limit is raised to at least 1: with 0, the loop in Challenge would call front() on an empty
// order_.
Service::Service(Deps d)
    : maxOpenSessions_(std::max<size_t>(d.maxOpenSessions, 1)),
      sessionTimeout_(d.sessionTimeout),
      sessionCheckPeriod_(d.sessionCheckPeriod),
      path_(std::move(d.path)),
      passwordService_(std::move(d.passwordService)),
      logger_(std::move(d.logger)) {}

std::pair<std::string, std::string> Service::Challenge() {
  std::lock_guard lk(mu_);
  std::string nonce = common::NewUUID();
  std::string session = common::NewUUID();
  while (nonce_.size() >= maxOpenSessions_) {
    nonce_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(session);
  // A list iterator stays valid while other entries come and go, so a session can leave order_
  // without a search.
  nonce_[session] = nonceRecord{nonce, common::Clock::now(), std::prev(order_.end())};
  return {nonce, session};
}

common::Error Service::Unlock(const std::string& folderPath, const std::string& response, const std::string& session) {
  // Held to the end: the lookup, the removal and the comparison are one step.
  std::lock_guard lk(mu_);
  auto answer = common::Base64Decode(response);
  if (!answer) return errs::ErrBadRequest;
  auto p = path_->Correct(folderPath);
  if (!p) {
    logger_.Warn("path correct error", {{"err", p.error()}});
    return errs::ErrBadRequest;
  }
  auto password = passwordService_->Password(*p);
  if (!password) {
    logger_.Error("failed to find password for disk", {{"filename", *p}});
    return errs::ErrInternal;
  }
  // Failures above leave the session open for another try; once found here it is spent, even by a
  // wrong answer.
  auto it = nonce_.find(session);
  if (it == nonce_.end()) return errs::ErrNotFound;
  std::string key = std::move(it->second.value);
  // order_ goes first: its iterator lives in the record that the next line destroys.
  order_.erase(it->second.age);
  nonce_.erase(it);

  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(password->data()),
           password->size(), mac, &macLen) == nullptr) {
    logger_.Error("HMAC error, failed to write", {{"err", common::Error::New("HMAC-SHA-256 failed")}});
    return errs::ErrInternal;
  }
  // The size is compared first because CRYPTO_memcmp reads macLen bytes from both sides.
  bool equal = answer->size() == macLen && CRYPTO_memcmp(answer->data(), mac, macLen) == 0;
  OPENSSL_cleanse(mac, sizeof mac);
  if (!equal) return errs::ErrUnauthorized;
  return {};
}

common::Result<bool> Service::PasswordRequired(const std::string& folderPath) const {
  auto p = path_->Correct(folderPath);
  if (!p) {
    logger_.Warn("path correct error", {{"err", p.error()}});
    return common::Fail(errs::ErrBadRequest);
  }
  auto password = passwordService_->Password(*p);
  if (!password) {
    logger_.Error("failed to find password for disk", {{"folder_path", folderPath}});
    return common::Fail(errs::ErrInternal);
  }
  return !password->empty();
}

void Service::cleanExpiredSessions(common::Clock::time_point now) {
  std::lock_guard lk(mu_);
  std::erase_if(nonce_, [&](const auto& kv) {
    // With a 60 s timeout, a session made at 100 s survives a sweep at 160 s and goes in a later
    // one.
    if (kv.second.created + sessionTimeout_ >= now) return false;
    order_.erase(kv.second.age);
    return true;
  });
}

void Service::PeriodicCleanExpiredSessions(const common::Context& stop) {
  common::Ticker ticker(sessionCheckPeriod_);
  while (ticker.Wait(stop)) cleanExpiredSessions(common::Clock::now());
  logger_.Info("session cleaning stopped");
}

}  // namespace stowd::vault
