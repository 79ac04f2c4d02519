// xpl/axo/modules/axo_xmlblock.h — XML blocks of the module "axo.xmlblock".
//
// Streamed XML (an XMPP connection) arrives in pieces that do not end at element boundaries.
// The block collects them and cuts complete top-level elements ("stanzas") off its front without
// parsing the XML: declarations "<?...>" and "<!...-->" and text outside elements are skipped,
// CDATA sections, comments and quoted attribute values are stepped over, and nested elements of
// the stanza's own name are counted, so <a><a></a></a> is one stanza.
//
// The front scan keeps its state between calls: a getstanza after each small append continues
// where the last one stopped, so feeding a large stanza in small pieces stays linear. Taken
// stanzas only move a start offset; the buffer is compacted when most of it is consumed.
//
// A maximum guards against a peer that never completes an element: the append that makes the
// buffer longer raises (and is logged to "dev"); its text stays, so every later append fails
// the same way until reset.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "xpl/axo/lang/axo_moduletype.h"
#include "xpl/epa/epa_lifecycle.h"

inline constexpr char kAxoXmlBlockType[] = "AXO_XMLBlock";
inline constexpr int32_t kAxoXmlBlockDefaultMax = 0x100000;
//! A closing tag ("</" name ">") must fit in 128 bytes.
inline constexpr size_t kAxoXmlBlockMaxStanzaName = 125;
//! Names that innerxml and outerxml look for.
inline constexpr size_t kAxoXmlBlockMaxFindName = 62;

class AXO_XMLBlock final : public AXO_ModuleType {
 public:
  //! maximum 0: no limit.
  explicit AXO_XMLBlock(int32_t maximum);

  //! Registers the methods (0 append .. 5 outerxml) and empties the buffer.
  void initialize() override;
  void callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary& keywords) override;
  void __getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) override;

  //! Appends; beyond the maximum logs and raises RuntimeError "XML Block buffer maximum size
  //! exceeded!" (the text stays).
  void append(const char* text, size_t n);
  //! The first complete stanza (None while there is none), removed with everything before it.
  //! Without `start` the scan begins at the front and resumes the previous front scan.
  void getStanza(AXO_Object& result, std::optional<size_t> start = std::nullopt);
  //! Offset of '<' name followed by a space, '/' or '>'; nothing when absent. Names longer than
  //! 62 bytes raise AssertionError.
  std::optional<size_t> locate(std::string_view name) const;
  void innerXml(AXO_Object& result, std::string_view name);
  void outerXml(AXO_Object& result, std::string_view name);
  void reset();
  std::string_view buffered() const { return std::string_view(m_text).substr(m_start); }

  //! Where a scan stands; offsets are relative to the buffer's front.
  struct Scan {
    enum Mode : uint8_t { kOutside, kSkipTo, kTag, kQuote, kContent, kEndTag };
    Mode mode = kOutside;
    size_t pos = 0;              //!< next byte to look at
    size_t stanza = 0;           //!< offset of the stanza's '<'
    uint32_t depth = 0;          //!< open elements of the stanza's name
    bool counted = false;        //!< the tag being read is one of the stanza's name
    bool slash = false;          //!< the last byte of the tag was '/'
    char quote = 0;              //!< the quote that ends kQuote
    Mode after = kOutside;       //!< where kSkipTo returns
    const char* until = nullptr; //!< what kSkipTo looks for
    bool stopAtEndTag = false;   //!< an end tag outside any element ends the search (innerxml)
    std::string name;            //!< the stanza's element name
  };

 private:
  //! Runs `scan` over the buffer; true with [scan.stanza, end) when a stanza is complete.
  bool run(Scan& scan, size_t& end) const;
  void take(AXO_Object& result, size_t stanza, size_t end);

  std::string m_text;
  size_t m_start = 0;  //!< first byte not yet taken
  Scan m_front;        //!< the front scan, resumed by getstanza
  int32_t m_maximum;
};

//! Module function create([maximum]) of "axo.xmlblock"; without the argument 0x100000.
void AXO_XMLBlock_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary& keywords);
//! Lifecycle init: offers "create" under "axo.xmlblock".
void AXO_XMLBlock_Register(bool start, const char* text, EPA_LifeCycleFunction function);
//! Registers AXO_XMLBlock_Register with the lifecycle registry.
void AXO_XMLBlock_RegisterLifecycle();
