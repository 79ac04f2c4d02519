// src/ipw/ipw_mailers.h — the mail senders as plain wrappers: "ipw.filemailer",
// "ipw.htmlmailer", "ipw.htmlmailers", "ipw.smtp" and "ipw.smtps". No event reaches a script.
#pragma once
#include "netkit/nk_smtp.h"
#include "src/ipw/ipw_wrapper.h"

// Pairs a component class with a script wrapper for each of the five mail senders. The component
// class binds a netkit library, and the wrapper puts IPW_Plain around it and adds the type name.
// The classes hold no state of their own; they differ in their library, their type name and their
// component class. Programs reach them through the registrars at the end.
inline constexpr char kIpwFileMailerType[] = "IPW_FileMailer";
inline constexpr char kIpwHTMLMailerType[] = "IPW_HTMLMailer";
inline constexpr char kIpwHTMLMailerSType[] = "IPW_HTMLMailerS";
inline constexpr char kIpwSMTPType[] = "IPW_SMTP";
inline constexpr char kIpwSMTPSType[] = "IPW_SMTPS";

// The component classes: every event keeps the default answer 0.
class FileMailer : public IPW_Component {
 public:
  // The constructor is explicit, so a Library does not turn into a component by implicit
  // conversion.
  explicit FileMailer(const netkit::Library& library = kFileMailerLibrary) : IPW_Component(library) {}
};
class HTMLMailer : public IPW_Component {
 public:
  explicit HTMLMailer(const netkit::Library& library = kHTMLMailerLibrary) : IPW_Component(library) {}
};
// Derives from IPW_Component and not from HTMLMailer, so a change made to HTMLMailer does not
// reach this class. SMTP and SMTPS are separate in the same way.
class HTMLMailerS : public IPW_Component {
 public:
  explicit HTMLMailerS(const netkit::Library& library = kHTMLMailerSLibrary) : IPW_Component(library) {}
};
class SMTP : public IPW_Component {
 public:
  explicit SMTP(const netkit::Library& library = kSMTPLibrary) : IPW_Component(library) {}
};
class SMTPS : public IPW_Component {
 public:
  explicit SMTPS(const netkit::Library& library = kSMTPSLibrary) : IPW_Component(library) {}
};

class IPW_FileMailer : public IPW_Plain<FileMailer> {
 public:
  // Names the same default library as FileMailer, because the wrapper passes its library on
  // explicitly and the component's own default is not used. The two defaults must therefore be
  // kept equal by hand, here and in the wrappers below.
  explicit IPW_FileMailer(const netkit::Library& library = kFileMailerLibrary)
      : IPW_Plain<FileMailer>(kIpwFileMailerType, library) {}
};
class IPW_HTMLMailer : public IPW_Plain<HTMLMailer> {
 public:
  explicit IPW_HTMLMailer(const netkit::Library& library = kHTMLMailerLibrary)
      : IPW_Plain<HTMLMailer>(kIpwHTMLMailerType, library) {}
};
class IPW_HTMLMailerS : public IPW_Plain<HTMLMailerS> {
 public:
  explicit IPW_HTMLMailerS(const netkit::Library& library = kHTMLMailerSLibrary)
      : IPW_Plain<HTMLMailerS>(kIpwHTMLMailerSType, library) {}
};
class IPW_SMTP : public IPW_Plain<SMTP> {
 public:
  explicit IPW_SMTP(const netkit::Library& library = kSMTPLibrary) : IPW_Plain<SMTP>(kIpwSMTPType, library) {}
};
class IPW_SMTPS : public IPW_Plain<SMTPS> {
 public:
  explicit IPW_SMTPS(const netkit::Library& library = kSMTPSLibrary) : IPW_Plain<SMTPS>(kIpwSMTPSType, library) {}
};

// Calling a registrar only records the module's callback; the script function is offered when that
// callback runs with start set.
void IPW_FileMailer_Register();
void IPW_HTMLMailer_Register();
void IPW_HTMLMailerS_Register();
void IPW_SMTP_Register();
void IPW_SMTPS_Register();
