// xpl/platform/plat_pam.cpp — PAM conversations that answer the password prompt only.
#include "xpl/platform/plat_pam.h"

#include <cstdlib>
#include <cstring>

#include <security/pam_appl.h>

#include "xpl/dl/dl_library.h"
#include "xpl/platform/plat_syserror.h"

namespace plat {
namespace {

// libpam brings libaudit and libcap-ng with it; only password logons need it, so it is loaded at
// the first one rather than at every program's start. A definition preloaded ahead of it (a PAM
// wrapper) still wins, as it does over a linked library.
#define QV_PAM_FUNCTIONS(X) X(pam_start) X(pam_authenticate) X(pam_acct_mgmt) X(pam_end)

struct PamApi {
#define QV_PAM_MEMBER(name) decltype(&::name) name = nullptr;
  QV_PAM_FUNCTIONS(QV_PAM_MEMBER)
#undef QV_PAM_MEMBER
};

const PamApi* pamLoad() {
  static PamApi api;
  dl::Library pam("libpam.so.0");
#define QV_PAM_BIND(name) pam.bindPreferringLoaded(api.name, #name);
  QV_PAM_FUNCTIONS(QV_PAM_BIND)
#undef QV_PAM_BIND
  return pam.isComplete() ? &api : nullptr;
}

const PamApi* pamApi() {
  static const PamApi* const api = pamLoad();
  return api;
}

struct PamSecret {
  const char* password;
};

// Answers echo-off prompts with the password; anything else gets an empty answer.
int pamConverse(int count, const struct pam_message** messages, struct pam_response** responses, void* data) {
  if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  auto* replies = static_cast<struct pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(struct pam_response)));
  if (replies == nullptr) return PAM_BUF_ERR;
  const auto* secret = static_cast<const PamSecret*>(data);
  for (int i = 0; i < count; ++i) {
    const int style = messages[i]->msg_style;
    if (style == PAM_PROMPT_ECHO_OFF || style == PAM_PROMPT_ECHO_ON) {
      replies[i].resp = ::strdup(style == PAM_PROMPT_ECHO_OFF ? secret->password : "");
      if (replies[i].resp == nullptr) {
        for (int j = 0; j < i; ++j) {
          if (replies[j].resp != nullptr) {
            std::memset(replies[j].resp, 0, std::strlen(replies[j].resp));
            std::free(replies[j].resp);
          }
        }
        std::free(replies);
        return PAM_BUF_ERR;
      }
    }
  }
  *responses = replies;
  return PAM_SUCCESS;
}

uint32_t pamError(int rc) {
  switch (rc) {
    case PAM_SUCCESS: return 0;
    case PAM_ACCT_EXPIRED: return kErrorAccountExpired;
    case PAM_NEW_AUTHTOK_REQD: return kErrorPasswordMustChange;
    case PAM_PERM_DENIED: return kErrorAccountRestriction;
    default: return kErrorLogonFailure;
  }
}

}  // namespace

void wipeSecret(std::string& secret) {
  volatile char* p = secret.data();
  for (size_t i = 0; i < secret.size(); ++i) p[i] = 0;
  secret.clear();
}

uint32_t pamLogon(const char* service, const std::string& user, std::string& password) {
  uint32_t result = kErrorLogonFailure;
  const bool wellFormed = !user.empty() && user.find('\0') == std::string::npos && password.find('\0') == std::string::npos;
  const PamApi* pam = wellFormed ? pamApi() : nullptr;
  if (wellFormed && pam == nullptr) {
    result = kErrorNotSupported;  // no libpam.so.0 on this machine
  } else if (wellFormed) {
    PamSecret secret{password.c_str()};
    struct pam_conv conv = {pamConverse, &secret};
    pam_handle_t* handle = nullptr;
    int rc = pam->pam_start(service, user.c_str(), &conv, &handle);
    if (rc == PAM_SUCCESS) {
      rc = pam->pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
      if (rc == PAM_SUCCESS) rc = pam->pam_acct_mgmt(handle, PAM_SILENT);
      result = pamError(rc);
      pam->pam_end(handle, rc);
    }
  }
  wipeSecret(password);
  return result;
}

}  // namespace plat
