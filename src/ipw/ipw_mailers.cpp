// src/ipw/ipw_mailers.cpp — the senders' module functions and registrations.
#include "src/ipw/ipw_mailers.h"

#include "xpl/axo/lang/axo_modulehook.h"

namespace {
// Gives the five mail senders their script modules. One template does the work of create for all
// of them: it checks the arguments and then allocates the wrapper type it was instantiated with. A
// separate lifecycle callback per module ties a module name to that type, and the registrars at
// the end hand these callbacks to the lifecycle.
template <class W>
void mailersCreate(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "", "create");
  result = new W();
}
void mailersFileMailerLifecycle(bool start, const char*, EPA_LifeCycleFunction) {
  // The module name and the template argument must agree, since this line alone decides which
  // wrapper a script gets from the module.
  if (start) AXO_OfferScriptFunction("ipw.filemailer", "create", mailersCreate<IPW_FileMailer>);
}
void mailersHTMLMailerLifecycle(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) AXO_OfferScriptFunction("ipw.htmlmailer", "create", mailersCreate<IPW_HTMLMailer>);
}
void mailersHTMLMailerSLifecycle(bool start, const char*, EPA_LifeCycleFunction) {
  // This name differs from the previous module's only in its final s, and the type only in its
  // final S.
  if (start) AXO_OfferScriptFunction("ipw.htmlmailers", "create", mailersCreate<IPW_HTMLMailerS>);
}
void mailersSMTPLifecycle(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) AXO_OfferScriptFunction("ipw.smtp", "create", mailersCreate<IPW_SMTP>);
}
void mailersSMTPSLifecycle(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) AXO_OfferScriptFunction("ipw.smtps", "create", mailersCreate<IPW_SMTPS>);
}
}  // namespace

// The two null arguments mean that the record has no name and no dependencies.
void IPW_FileMailer_Register() { EPA_LifeCycle_Register(mailersFileMailerLifecycle, nullptr, nullptr); }
void IPW_HTMLMailer_Register() { EPA_LifeCycle_Register(mailersHTMLMailerLifecycle, nullptr, nullptr); }
void IPW_HTMLMailerS_Register() { EPA_LifeCycle_Register(mailersHTMLMailerSLifecycle, nullptr, nullptr); }
void IPW_SMTP_Register() { EPA_LifeCycle_Register(mailersSMTPLifecycle, nullptr, nullptr); }
void IPW_SMTPS_Register() { EPA_LifeCycle_Register(mailersSMTPSLifecycle, nullptr, nullptr); }
