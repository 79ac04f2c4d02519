// src/ipw/ipw_dom.h — "ipw.dom": the XML reader over netkit's XMLp, for scripts and for native
// callers (the XMPP server parses each stanza with one).
//
// The parser's error event is held while the component's call runs and raised as RuntimeError
// "IPW Error $code: $desc" once the call has returned, so no script error unwinds through the
// component and the reader stays usable.
#pragma once
#include <string>

#include "netkit/nk_xmlp.h"
#include "src/ipw/ipw_wrapper.h"
#include "xpl/axo/object/axo_dict.h"

inline constexpr char kIpwDOMType[] = "IPW_DOM";

struct XMLpCharactersEvent { const char* Text; int lenText; int reserved; };
struct XMLpCommentEvent { const char* Text; int reserved; };
struct XMLpEndElementEvent { const char* Namespace; const char* Element; const char* QName; int IsEmpty; int reserved; };
struct XMLpEndPrefixMappingEvent { const char* Prefix; int reserved; };
struct XMLpErrorEvent { int ErrorCode; const char* Description; int reserved; };
struct XMLpEvalEntityEvent { const char* Entity; const char* Value; int reserved; };
struct XMLpIgnorableWhitespaceEvent { const char* Text; int reserved; };
struct XMLpMetaEvent { const char* Text; int reserved; };
struct XMLpPIEvent { const char* Text; int reserved; };
struct XMLpSpecialSectionEvent { const char* SectionId; const char* Text; int reserved; };
struct XMLpStartElementEvent { const char* Namespace; const char* Element; const char* QName; int IsEmpty; int reserved; };
struct XMLpStartPrefixMappingEvent { const char* Prefix; const char* URI; int reserved; };

class XMLp : public IPW_Component {
 public:
  explicit XMLp(const netkit::Library& library = kXMLpLibrary) : IPW_Component(library) {}
  virtual int FireCharacters(XMLpCharactersEvent&) { return 0; }
  virtual int FireComment(XMLpCommentEvent&) { return 0; }
  virtual int FireEndElement(XMLpEndElementEvent&) { return 0; }
  virtual int FireEndPrefixMapping(XMLpEndPrefixMappingEvent&) { return 0; }
  virtual int FireError(XMLpErrorEvent&) { return 0; }
  virtual int FireEvalEntity(XMLpEvalEntityEvent&) { return 0; }
  virtual int FireIgnorableWhitespace(XMLpIgnorableWhitespaceEvent&) { return 0; }
  virtual int FireMeta(XMLpMetaEvent&) { return 0; }
  virtual int FirePI(XMLpPIEvent&) { return 0; }
  virtual int FireSpecialSection(XMLpSpecialSectionEvent&) { return 0; }
  virtual int FireStartElement(XMLpStartElementEvent&) { return 0; }
  virtual int FireStartPrefixMapping(XMLpStartPrefixMappingEvent&) { return 0; }
  int dispatchEvent(int kind, int count, void** values, int* lengths) override;
};

class IPW_DOM : public AXO_ModuleType, public XMLp {
 public:
  explicit IPW_DOM(const netkit::Library& library = kXMLpLibrary);
  ~IPW_DOM() override;

  void initialize() override;
  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  void repr(AXO_TextSink& out, AXO_StackList&) override { out.write("<IPW_DOM>"); }
  void str(AXO_TextSink& out, AXO_StackList& stack) override { repr(out, stack); }
  int FireError(XMLpErrorEvent& e) override;

  //! Parses the text; raises the parser's error or "$api [ErrorCode $errcode] $decode".
  void call_input(const std::string& text);
  //! Moves to the path; raises as call_input does when the path is refused.
  void call_xpath(const std::string& path);
  //! The current element's attributes, name to value (a later equal name wins).
  AXO_Dictionary getAttributes();
  //! The text at the path; a refused path leaves the current element and raises nothing.
  void queryText(AXO_Object& result, const std::string& path);

 private:
  void raiseHeldError();
  int setXPath(const std::string& path);

  bool m_errorHeld = false;
  int m_errorCode = 0;
  std::string m_errorText;
};

void IPW_DOM_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
void IPW_DOM_Lifecycle(bool start, const char* text, EPA_LifeCycleFunction function);
void IPW_DOM_Register();
