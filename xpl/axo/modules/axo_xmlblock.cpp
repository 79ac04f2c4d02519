// xpl/axo/modules/axo_xmlblock.cpp — XML blocks.
#include "xpl/axo/modules/axo_xmlblock.h"

#include <cstring>

#include "xpl/axo/lang/axo_modulehook.h"
#include "xpl/axo/modules/axo_logger.h"
#include "xpl/axo/object/axo_calladapter.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/xpk/xpk_exception.h"

namespace {
// Cuts complete elements out of XML text that arrives in pieces, with a resumable state machine
// rather than a parser. Appended bytes gather in one string whose consumed front is marked by an
// offset. run() walks the rest and either reports where an element ends or leaves its Scan ready
// to continue when more text comes; take() then hands the element out and drops everything up to
// its end. Plain stanza requests share one kept Scan, while searches by name start a fresh one at
// a located offset.
constexpr char kAxoXmlBlockSource[] = "axo_xmlblock";
constexpr const char* kXmlBlockMethodNames[] = {"append", "getstanza", "reset", "getbuffer", "innerxml", "outerxml"};
constexpr size_t kXmlBlockInitialCapacity = 128;
constexpr char kXmlBlockCdata[] = "<![CDATA[";
constexpr char kXmlBlockComment[] = "<!--";

bool xmlBlockNameEnd(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '/' || c == '>'; }

// True when the bytes from `at` to the end are a proper beginning of `word`: more text decides.
bool xmlBlockPartialOf(std::string_view t, size_t at, std::string_view word) {
  // For text ending in "<!-" and the word "<!--", have is 3 of 4 bytes and the answer is true. A
  // word that is already complete answers false.
  const size_t have = t.size() - at;
  return have < word.size() && t.compare(at, have, word, 0, have) == 0;
}
}  // namespace

AXO_XMLBlock::AXO_XMLBlock(int32_t maximum) : AXO_ModuleType(kAxoXmlBlockType), m_maximum(maximum) {
  m_text.reserve(kXmlBlockInitialCapacity);
}

void AXO_XMLBlock::initialize() {
  // The index in the name table is the method number that callMethod switches on, so the two must
  // keep the same order.
  for (int32_t i = 0; i < static_cast<int32_t>(std::size(kXmlBlockMethodNames)); ++i) registerMethod(kXmlBlockMethodNames[i], i);
  reset();
}

// Each read of a method name makes a new adapter that holds a reference to this block, so a method
// kept by a script keeps the block alive.
void AXO_XMLBlock::__getattr__(AXO_Object& result, const AXO_Object& name, int32_t depth) {
  const char* text = name.cString();
  for (int32_t i = 0; i < static_cast<int32_t>(std::size(kXmlBlockMethodNames)); ++i)
    if (std::strcmp(text, kXmlBlockMethodNames[i]) == 0) return AXO_CallAdapter_NewBound(this, result, i, false);
  AXO_ModuleType::__getattr__(result, name, depth);
}

void AXO_XMLBlock::reset() {
  m_text.clear();
  m_start = 0;
  m_front = Scan();
}

void AXO_XMLBlock::append(const char* text, size_t n) {
  if (text == nullptr) throw XPK_AssertException(kAxoXmlBlockSource, __LINE__);
  // Waiting until half the string is consumed keeps the copying in proportion: at 100 bytes with
  // 60 taken, 40 are moved; with 30 taken nothing is moved yet.
  if (m_start > 0 && m_start >= m_text.size() / 2) {
    m_text.erase(0, m_start);  // scan offsets are relative to the front: unchanged
    m_start = 0;
  }
  m_text.append(text, n);
  // Only bytes not yet taken count. With a maximum of 10, ten waiting bytes pass and eleven raise.
  if (m_maximum != 0 && m_text.size() - m_start > static_cast<size_t>(m_maximum)) {
    if (AXO_Logger::beginRecord("dev", 40, __FILE__, __LINE__))
      AXO_Logger::emit(AXO_Logger::openMessage("XML Block buffer maximum size exceeded! System may be under attack."));
    AXO_Raise(kAxoXmlBlockSource, __LINE__, "RuntimeError", "", "XML Block buffer maximum size exceeded!", nullptr);
  }
}

// Each pass of the loop handles one step of the current mode. A false return leaves s at a place
// where a later call can go on, and end is written only when the answer is true.
bool AXO_XMLBlock::run(Scan& s, size_t& end) const {
  const std::string_view t = buffered();
  const size_t n = t.size();
  while (s.pos < n) {
    switch (s.mode) {
      case Scan::kOutside: {
        const size_t p = t.find('<', s.pos);
        if (p == std::string_view::npos) {
          s.pos = n;
          return false;
        }
        s.pos = p;
        // The byte after '<' decides what follows, so the position stays on '<' until that byte
        // arrives.
        if (p + 1 >= n) return false;
        const char c = t[p + 1];
        if (c == '?' || c == '!') {
          s.mode = Scan::kSkipTo;
          s.until = c == '?' ? ">" : "-->";
          s.after = Scan::kOutside;
          s.pos = p + 2;
          break;
        }
        if (c == '/') {
          // An end tag with no element open: nothing inside the element innerxml looked at.
          if (s.stopAtEndTag) {
            s.pos = n;
            return false;
          }
          s.mode = Scan::kSkipTo;
          s.until = ">";
          s.after = Scan::kOutside;
          s.pos = p + 2;
          break;
        }
        size_t q = p + 1;
        while (q < n && !xmlBlockNameEnd(t[q]) && q - (p + 1) <= kAxoXmlBlockMaxStanzaName) ++q;
        // The loop above stops at 126 bytes, so a name of 125 passes and a longer one raises even
        // before its end has arrived.
        if (q - (p + 1) > kAxoXmlBlockMaxStanzaName) throw XPK_AssertException(kAxoXmlBlockSource, __LINE__);
        // The mode and position still point at '<', so the next call reads the name again from its
        // beginning.
        if (q == n) return false;  // the name may go on
        if (q == p + 1) {
          s.pos = p + 1;  // "<>" or "< ": text, not a tag
          break;
        }
        // The name is copied because the buffer may move or be compacted before the scan resumes.
        s.name.assign(t.substr(p + 1, q - p - 1));
        s.stanza = p;
        // The opening tag itself is the first level, and counting it lets "<a/>" end the stanza in
        // kTag.
        s.depth = 1;
        s.counted = true;
        s.slash = false;
        s.mode = Scan::kTag;
        s.pos = q;
        break;
      }
      case Scan::kTag: {
        while (s.pos < n) {
          const char c = t[s.pos++];
          if (c == '"' || c == '\'') {
            s.quote = c;
            s.slash = false;
            s.mode = Scan::kQuote;
            break;
          }
          if (c == '>') {
            // The depth is lowered only for an empty tag of the stanza's own name. In
            // "<a><a/></a>" it goes 1, 2, 1, 0, and the stanza ends at the last tag.
            if (s.slash && s.counted && --s.depth == 0) {
              end = s.pos;
              return true;
            }
            s.mode = Scan::kContent;
            break;
          }
          // Only the byte directly before '>' matters, so any other byte clears the flag again.
          s.slash = c == '/';
        }
        break;
      }
      case Scan::kQuote: {
        const size_t q = t.find(s.quote, s.pos);
        if (q == std::string_view::npos) {
          s.pos = n;
          return false;
        }
        s.pos = q + 1;
        s.mode = Scan::kTag;
        break;
      }
      case Scan::kSkipTo: {
        const std::string_view until(s.until);
        const size_t q = t.find(until, s.pos);
        // With "-->" and 10 bytes buffered, the next look starts at offset 8. The position never
        // moves back, though: after just "<!--" it stays at 4, so the opening dashes cannot serve
        // as part of the end.
        if (q == std::string_view::npos) {
          // The pattern may straddle the end: look again at its possible beginning.
          s.pos = std::max(s.pos, n >= until.size() - 1 ? n - (until.size() - 1) : size_t{0});
          return false;
        }
        s.pos = q + until.size();
        s.mode = s.after;
        break;
      }
      case Scan::kContent: {
        const size_t p = t.find('<', s.pos);
        if (p == std::string_view::npos) {
          s.pos = n;
          return false;
        }
        s.pos = p;
        if (p + 1 >= n) return false;
        const char c = t[p + 1];
        if (c == '!') {
          // Which text ends the section depends on the whole marker, so a cut-off one waits with
          // the mode unchanged.
          if (xmlBlockPartialOf(t, p, kXmlBlockCdata) || xmlBlockPartialOf(t, p, kXmlBlockComment)) return false;
          s.mode = Scan::kSkipTo;
          s.after = Scan::kContent;
          if (t.compare(p, std::strlen(kXmlBlockCdata), kXmlBlockCdata) == 0) {
            s.until = "]]>";
            s.pos = p + std::strlen(kXmlBlockCdata);
          } else if (t.compare(p, std::strlen(kXmlBlockComment), kXmlBlockComment) == 0) {
            s.until = "-->";
            s.pos = p + std::strlen(kXmlBlockComment);
          } else {
            s.until = ">";
            s.pos = p + 2;
          }
          break;
        }
        if (c == '?') {
          s.mode = Scan::kSkipTo;
          s.until = "?>";
          s.after = Scan::kContent;
          s.pos = p + 2;
          break;
        }
        const bool closing = c == '/';
        const size_t nameAt = p + (closing ? 2 : 1);
        // Decide whether the tag is one of the stanza's name: its name and the byte after it.
        if (nameAt + s.name.size() >= n) {
          // With the name "ab", text ending in "</a" or "</ab" waits for more, while "</x" can no
          // longer match and goes on as a foreign tag.
          const size_t have = n - nameAt;
          if (nameAt >= n || t.compare(nameAt, have, s.name, 0, have) == 0) return false;
        }
        // The byte after the name must end it, so "<ab>" does not count as a level in a stanza
        // named "a".
        const bool same = nameAt + s.name.size() < n && t.compare(nameAt, s.name.size(), s.name) == 0 &&
                          xmlBlockNameEnd(t[nameAt + s.name.size()]);
        s.counted = same;
        s.slash = false;
        if (closing) {
          // The level closes here, but the stanza is complete only at the '>' that kEndTag finds,
          // so that the result includes it.
          if (same) --s.depth;
          s.mode = Scan::kEndTag;
          s.pos = nameAt;
        } else {
          if (same) ++s.depth;
          s.mode = Scan::kTag;
          s.pos = nameAt;
        }
        break;
      }
      case Scan::kEndTag: {
        const size_t q = t.find('>', s.pos);
        if (q == std::string_view::npos) {
          s.pos = n;
          return false;
        }
        s.pos = q + 1;
        // "<a><a></a></a>" runs through depths 1, 2, 1, 0 and ends with end at 14. Foreign end
        // tags have counted false and lead back to the content.
        if (s.counted && s.depth == 0) {
          end = s.pos;
          return true;
        }
        s.mode = Scan::kContent;
        break;
      }
    }
  }
  return false;
}

void AXO_XMLBlock::take(AXO_Object& result, size_t stanza, size_t end) {
  const std::string_view t = buffered();
  // This must come before the buffer changes, because t points into m_text.
  AXO_String_SetN(result, t.data() + stanza, end - stanza);
  m_start += end;
  if (m_start == m_text.size()) {
    m_text.clear();
    m_start = 0;
  }
  // The kept scan's offsets refer to the old front, so it starts anew even when a search by name
  // took the element.
  m_front = Scan();
}

void AXO_XMLBlock::getStanza(AXO_Object& result, std::optional<size_t> start) {
  AXO_Object_SetNone(result);
  size_t end = 0;
  if (!start) {
    if (run(m_front, end)) take(result, m_front.stanza, end);
    return;
  }
  // A separate scan leaves m_front untouched when the element is still incomplete.
  Scan s;
  s.pos = *start;
  if (run(s, end)) take(result, s.stanza, end);
}

std::optional<size_t> AXO_XMLBlock::locate(std::string_view name) const {
  if (name.size() > kAxoXmlBlockMaxFindName) throw XPK_AssertException(kAxoXmlBlockSource, __LINE__);
  const std::string_view t = buffered();
  std::string open = "<";
  open.append(name);
  for (size_t p = t.find(open); p != std::string_view::npos; p = t.find(open, p + 1)) {
    const size_t after = p + open.size();
    // Without the byte after the name the match is undecided, and this counts as not found.
    if (after >= t.size()) return std::nullopt;
    // For "a" in "<ab><a>" the hit at 0 is followed by 'b' and passed over; the one at 4 is
    // answered.
    if (xmlBlockNameEnd(t[after])) return p;
  }
  return std::nullopt;
}

void AXO_XMLBlock::outerXml(AXO_Object& result, std::string_view name) {
  const std::optional<size_t> at = locate(name);
  // An absent name gives an empty string, whereas an element that has started but is not complete
  // gives None from getStanza.
  if (!at) return AXO_String_Set(result, "");
  getStanza(result, *at);
}

void AXO_XMLBlock::innerXml(AXO_Object& result, std::string_view name) {
  // The empty string remains for an absent name, an unfinished start tag or an empty element. Once
  // the start tag is complete, the result is the first complete child or None: "m" in
  // "<m><b>x</b></m>" gives "<b>x</b>" and leaves "</m>" buffered.
  AXO_String_Set(result, "");
  const std::optional<size_t> at = locate(name);
  if (!at) return;
  const std::string_view t = buffered();
  // The start tag's end; '>' inside a quoted attribute value does not end it.
  char quote = 0;
  bool slash = false;
  for (size_t i = *at + 1 + name.size(); i < t.size(); ++i) {
    const char c = t[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      slash = false;
    } else if (c == '>') {
      if (slash) return;  // an empty element has nothing inside
      Scan s;
      s.pos = i + 1;
      // Without this, "<m></m><n/>" would answer "<n/>", which lies outside the element asked for.
      s.stopAtEndTag = true;
      size_t end = 0;
      AXO_Object_SetNone(result);
      if (run(s, end)) take(result, s.stanza, end);
      return;
    } else {
      slash = c == '/';
    }
  }
}

void AXO_XMLBlock::callMethod(AXO_Object& result, int32_t method, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Object_SetNone(result);
  std::string text;
  switch (method) {
    case 0:
      if (args.size() < 1 || args.get(0).isEmpty()) throw XPK_AssertException(kAxoXmlBlockSource, __LINE__);
      AXO_Tuple_CheckArgs(args, "s", "append");
      AXO_String_GetText(args.get(0), text);
      append(text.data(), text.size());
      return;
    case 1:
      getStanza(result);
      return;
    case 2:
      reset();
      return;
    case 3: {
      const std::string_view all = buffered();
      AXO_String_SetN(result, all.data(), all.size());
      return;
    }
    case 4:
    case 5:
      AXO_Tuple_CheckArgs(args, "s", method == 4 ? "innerxml" : "outerxml");
      AXO_String_GetText(args.get(0), text);
      if (method == 4)
        innerXml(result, text);
      else
        outerXml(result, text);
      return;
    default:
      AXO_RaiseNotSupported("AXO_XMLBlock method");
  }
}

void AXO_XMLBlock_Create(AXO_Object& result, const AXO_Tuple& args, const AXO_Dictionary&) {
  AXO_Tuple_CheckArgs(args, "|i", "create");
  const int32_t maximum = args.size() > 0 ? args.get(0).toInt32() : kAxoXmlBlockDefaultMax;
  AXO_Object block(new AXO_XMLBlock(maximum));
  // The constructor only reserves memory; the method names are registered here, before the block
  // reaches the script.
  block.initialize();
  result = block;
}

void AXO_XMLBlock_Register(bool start, const char*, EPA_LifeCycleFunction) {
  if (start) AXO_OfferScriptFunction("axo.xmlblock", "create", AXO_XMLBlock_Create);
}

void AXO_XMLBlock_RegisterLifecycle() { EPA_LifeCycle_Register(AXO_XMLBlock_Register, nullptr, nullptr); }
