// xpl/platform/plat_sddl.cpp — SDDL parser, printer and the DACL decoder of the scripts.
#include "xpl/platform/plat_sddl.h"

#include <cstdio>

namespace plat {

namespace {

// Converts between SDDL text and SecurityDescriptor, and decodes DACL text into string fields.
// parseSddl cuts the text into owner, group, DACL and SACL sections; parseTrustee reads the SIDs,
// and parseAclSection passes each parenthesised entry to parseAce. printSddl goes the other way
// through printAcl, using the same code tables, whose order decides what is printed. decodeSddl
// splits the text by looser rules of its own and calls parseSddl just to resolve a trustee.
struct Code {
  const char* text;
  uint32_t value;
};

// ORDER ACE TYPES: the first entry of a value is the one printed.
constexpr Code kAceTypes[] = {
    {"A", kAceAccessAllowed},        {"D", kAceAccessDenied},        {"AU", kAceSystemAudit},
    {"AL", kAceSystemAlarm},         {"OA", kAceAccessAllowedObject}, {"OD", kAceAccessDeniedObject},
    {"OU", kAceSystemAuditObject},   {"OL", kAceSystemAlarmObject},  {"ML", kAceMandatoryLabel},
};

// ORDER ACE FLAGS: printed in this order.
constexpr Code kAceFlags[] = {
    {"OI", kAceObjectInherit}, {"CI", kAceContainerInherit}, {"NP", kAceNoPropagate},  {"IO", kAceInheritOnly},
    {"ID", kAceInherited},     {"SA", kAceSuccessfulAccess}, {"FA", kAceFailedAccess},
};

// Composite rights printed only for an exact match.
constexpr Code kCompositeRights[] = {
    {"FA", 0x1F01FF}, {"FR", 0x120089}, {"FW", 0x120116}, {"FX", 0x1200A0},
    {"KA", 0xF003F},  {"KR", 0x20019},  {"KW", 0x20006},  {"KX", 0x20019},
};

// ORDER RIGHTS: single-bit rights, printed in this order.
constexpr Code kBitRights[] = {
    {"GA", 0x10000000}, {"GR", 0x80000000}, {"GW", 0x40000000}, {"GX", 0x20000000}, {"CC", 0x1},
    {"DC", 0x2},        {"LC", 0x4},        {"SW", 0x8},        {"RP", 0x10},       {"WP", 0x20},
    {"DT", 0x40},       {"LO", 0x80},       {"CR", 0x100},      {"SD", 0x10000},    {"RC", 0x20000},
    {"WD", 0x40000},    {"WO", 0x80000},
};

// Rights of mandatory-label ACEs.
constexpr Code kLabelRights[] = {{"NW", 0x1}, {"NR", 0x2}, {"NX", 0x4}};

// Domain-relative aliases: known names that need a domain this system does not have.
constexpr const char* kDomainAliases[] = {"CA", "DA", "DC", "DD", "DG", "DU", "EA", "LA", "LG",
                                          "PA", "RO", "RS", "SA", "CN", "AP", "KA", "EK"};

// Case-sensitive, first match wins. `value` is left untouched on a miss, so callers may read it
// only after true.
bool lookup(const Code* table, size_t n, std::string_view text, uint32_t& value) {
  for (size_t i = 0; i < n; ++i)
    if (text == table[i].text) {
      value = table[i].value;
      return true;
    }
  return false;
}

// Returns a view into the same characters, so the result lives no longer than the text passed in.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

SysError syntaxError() { return SysError{kSddlParseApi, kErrorInvalidParameter}; }

SysError parseTrustee(std::string_view text, Sid& out) {
  text = trim(text);
  // Two capital letters are always taken as an alias. One that is not found answers
  // kErrorNoneMapped, while other text that is no SID answers kErrorInvalidSid.
  if (text.size() == 2 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'A' && text[1] <= 'Z') {
    const WellKnownSid* w = findSidAlias(text);
    if (w == nullptr) {
      for (const char* d : kDomainAliases)
        if (text == d) return SysError{kSddlParseApi, kErrorNoneMapped};
      return SysError{kSddlParseApi, kErrorNoneMapped};
    }
    parseSidText(w->sid, out);
    return {};
  }
  if (!parseSidText(text, out)) return SysError{kSddlParseApi, kErrorInvalidSid};
  return {};
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" into binary order.
bool parseGuid(std::string_view text, Guid& out) {
  // The length is tested first, which keeps the fixed positions in range: 32 digits and 4 hyphens
  // make 36.
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return false;
  uint8_t raw[16];
  size_t k = 0;
  for (size_t i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    // Reads two digits per byte; the extra ++i below steps over the second. The groups have even
    // lengths, so i + 1 never runs past the group, and a hyphen in a wrong place fails as a digit.
    int hi = hexDigit(text[i]), lo = hexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    raw[k++] = static_cast<uint8_t>(hi * 16 + lo);
    ++i;
  }
  // Text order is big-endian Data1..Data3; binary is little-endian for those three.
  const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  // A text starting "00112233-4455" gives raw 00 11 22 33 44 55 and is stored as 33 22 11 00 55
  // 44.
  for (int i = 0; i < 16; ++i) out.bytes[i] = raw[order[i]];
  return true;
}

// Reverses parseGuid's byte order. The digits come out in lower case, so a GUID written in
// capitals changes case in a round trip.
std::string guidText(const Guid& g) {
  const uint8_t* b = g.bytes;
  char text[40];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[3], b[2],
                b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

bool parseRights(std::string_view text, uint8_t aceType, uint32_t& mask) {
  text = trim(text);
  mask = 0;
  // An empty rights field is valid and grants nothing.
  if (text.empty()) return true;
  // The letter codes never start with a digit, so the first character decides between a number and
  // codes.
  bool numeric = text[0] >= '0' && text[0] <= '9';
  if (numeric) {
    uint64_t value = 0;
    int base = 10;
    // Needs at least one digit after the prefix: a bare "0x" stays decimal and fails at the 'x'. A
    // leading zero does not mean octal, so "010" is 10.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
      base = 16;
      text.remove_prefix(2);
    }
    if (text.empty()) return false;
    for (char c : text) {
      int d = base == 16 ? hexDigit(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
      if (d < 0) return false;
      value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
      // Checked after each digit, so value is below 2^32 before the next multiplication and the
      // 64-bit sum cannot wrap.
      if (value > 0xFFFFFFFFu) return false;
    }
    mask = static_cast<uint32_t>(value);
    return true;
  }
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    std::string_view code = text.substr(i, 2);
    uint32_t v;
    // The empty branch is a match too: lookup has filled v, which is merged below.
    if (aceType == kAceMandatoryLabel && lookup(kLabelRights, std::size(kLabelRights), code, v)) {
    } else if (!lookup(kCompositeRights, std::size(kCompositeRights), code, v) &&
               !lookup(kBitRights, std::size(kBitRights), code, v) &&
               !lookup(kLabelRights, std::size(kLabelRights), code, v)) {
      return false;
    }
    // Codes add up: "FRSD" is 0x120089 | 0x10000 = 0x130089.
    mask |= v;
  }
  return true;
}

// Expects six fields: type, flags, rights, object GUID, inherited object GUID and trustee. Flags
// are merged into what `ace` already holds, so the caller passes a new Ace for each entry.
SysError parseAce(std::string_view body, Ace& ace) {
  std::string_view fields[6];
  size_t count = 0;
  for (;;) {
    size_t semi = body.find(';');
    // Tested before the store, so fields is never written past its sixth element.
    if (count == 6) return syntaxError();  // a seventh field: conditions or attributes
    // Without a further semicolon, semi is npos and substr takes the whole remainder.
    fields[count++] = body.substr(0, semi);
    if (semi == std::string_view::npos) break;
    body.remove_prefix(semi + 1);
  }
  if (count != 6) return syntaxError();
  uint32_t value;
  if (!lookup(kAceTypes, std::size(kAceTypes), trim(fields[0]), value)) return syntaxError();
  ace.type = static_cast<uint8_t>(value);
  std::string_view flags = trim(fields[1]);
  if (flags.size() % 2 != 0) return syntaxError();
  // Flags are pairs of letters: "OICI" sets kAceObjectInherit and kAceContainerInherit.
  for (size_t i = 0; i < flags.size(); i += 2) {
    if (!lookup(kAceFlags, std::size(kAceFlags), flags.substr(i, 2), value)) return syntaxError();
    ace.flags |= static_cast<uint8_t>(value);
  }
  // The type must be known by now, because parseRights chooses its tables by it.
  if (!parseRights(fields[2], ace.type, ace.mask)) return syntaxError();
  std::string_view objectType = trim(fields[3]), inheritedType = trim(fields[4]);
  if (!objectType.empty() || !inheritedType.empty()) {
    // GUIDs are accepted in object ACEs only; elsewhere both fields must be blank.
    if (!isObjectAce(ace.type)) return syntaxError();
  }
  if (!objectType.empty()) {
    if (!parseGuid(objectType, ace.objectType)) return syntaxError();
    ace.objectFlags |= kAceObjectTypePresent;
  }
  if (!inheritedType.empty()) {
    if (!parseGuid(inheritedType, ace.inheritedObjectType)) return syntaxError();
    ace.objectFlags |= kAceInheritedObjectTypePresent;
  }
  // The trustee's own error is passed on, so the caller can tell an unmapped alias from bad
  // syntax.
  return parseTrustee(fields[5], ace.trustee);
}

// The body of a "D:" or "S:" section.
SysError parseAclSection(std::string_view text, bool isDacl, SecurityDescriptor& sd) {
  bool isNull = false;
  size_t pos = 0;
  // Control codes may come in any order before the first ACE. Of the white space only the space is
  // skipped, here and between ACEs; a tab or line break is a syntax error.
  while (pos < text.size() && text[pos] != '(') {
    std::string_view rest = text.substr(pos);
    if (rest[0] == ' ') {
      ++pos;
    } else if (rest.substr(0, 17) == "NO_ACCESS_CONTROL") {
      isNull = true;
      pos += 17;
    } else if (rest.substr(0, 2) == "AI") {
      sd.control |= isDacl ? kSeDaclAutoInherited : kSeSaclAutoInherited;
      pos += 2;
    } else if (rest.substr(0, 2) == "AR") {
      sd.control |= isDacl ? kSeDaclAutoInheritReq : kSeSaclAutoInheritReq;
      pos += 2;
    } else if (rest[0] == 'P') {
      sd.control |= isDacl ? kSeDaclProtected : kSeSaclProtected;
      pos += 1;
    } else {
      return syntaxError();
    }
  }
  Acl acl;
  while (pos < text.size()) {
    if (text[pos] == ' ') {
      ++pos;
      continue;
    }
    if (text[pos] != '(') return syntaxError();
    size_t close = text.find(')', pos);
    if (close == std::string_view::npos) return syntaxError();
    Ace ace;
    if (SysError e = parseAce(text.substr(pos + 1, close - pos - 1), ace)) return e;
    // The binary ACL header counts its ACEs in 16 bits, so 65535 is the most a list can hold.
    if (acl.aces.size() >= 0xFFFF) return SysError{kSddlParseApi, kErrorInvalidAcl};
    acl.aces.push_back(std::move(ace));
    pos = close + 1;
  }
  // A null ACL has no list at all, so ACEs beside NO_ACCESS_CONTROL contradict it.
  if (isNull && !acl.aces.empty()) return syntaxError();
  // One object ACE is enough to need ACL revision 4, the one that defines object ACEs.
  for (const auto& ace : acl.aces)
    if (isObjectAce(ace.type)) acl.revision = 4;
  // "Present" with no list stored means a null ACL; "D:" alone stores an empty list instead. The
  // two differ on Windows: a null DACL grants everyone access, an empty one grants none.
  if (isDacl) {
    sd.daclPresent = true;
    if (!isNull) sd.dacl = std::move(acl);
  } else {
    sd.saclPresent = true;
    if (!isNull) sd.sacl = std::move(acl);
  }
  return {};
}

bool isSectionTag(char c) { return c == 'O' || c == 'G' || c == 'D' || c == 'S'; }

// Prefers one composite code, then single-bit codes, then hex: 0x120089 prints "FR", 0x30000
// prints "SDRC" and 0 prints "0x0". Label ACEs use just their own codes before hex.
std::string rightsText(uint32_t mask, uint8_t aceType) {
  if (aceType == kAceMandatoryLabel) {
    std::string out;
    uint32_t left = mask;
    for (const auto& r : kLabelRights)
      if (left & r.value) {
        out += r.text;
        left &= ~r.value;
      }
    if (left == 0 && mask != 0) return out;
  } else {
    for (const auto& c : kCompositeRights)
      if (mask == c.value) return c.text;
    std::string out;
    uint32_t left = mask;
    for (const auto& r : kBitRights)
      if (left & r.value) {
        out += r.text;
        left &= ~r.value;
      }
    // One bit without a code sends the whole mask to hex: 0x200001 prints as "0x200001", not as
    // "CC" with a bit lost.
    if (left == 0 && mask != 0) return out;
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%x", mask);
  return hex;
}

// `acl` may be null only when isNull is true; that case returns before the list is read.
void printAcl(std::string& out, char tag, bool isNull, const Acl* acl, uint16_t control, bool isDacl) {
  out += tag;
  out += ':';
  if (control & (isDacl ? kSeDaclProtected : kSeSaclProtected)) out += 'P';
  if (control & (isDacl ? kSeDaclAutoInheritReq : kSeSaclAutoInheritReq)) out += "AR";
  if (control & (isDacl ? kSeDaclAutoInherited : kSeSaclAutoInherited)) out += "AI";
  if (isNull) {
    out += "NO_ACCESS_CONTROL";
    return;
  }
  for (const auto& ace : acl->aces) {
    out += '(';
    const char* type = nullptr;
    // Types outside the table are printed as hex, a form parseAce does not read back.
    for (const auto& t : kAceTypes)
      if (t.value == ace.type) {
        type = t.text;
        break;
      }
    if (type != nullptr) {
      out += type;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%x", ace.type);
      out += hex;
    }
    out += ';';
    for (const auto& f : kAceFlags)
      if (ace.flags & f.value) out += f.text;
    out += ';';
    out += rightsText(ace.mask, ace.type);
    out += ';';
    // An absent GUID still leaves its semicolons, so the entry keeps the six fields parseAce
    // demands.
    if (isObjectAce(ace.type) && (ace.objectFlags & kAceObjectTypePresent)) out += guidText(ace.objectType);
    out += ';';
    if (isObjectAce(ace.type) && (ace.objectFlags & kAceInheritedObjectTypePresent))
      out += guidText(ace.inheritedObjectType);
    out += ';';
    out += sddlSidText(ace.trustee);
    out += ')';
  }
}

}  // namespace

std::string sddlSidText(const Sid& sid) {
  const WellKnownSid* w = findWellKnownSid(sid);
  // A well-known SID may have no alias; it is then printed in its numeric form.
  if (w != nullptr && w->alias != nullptr) return w->alias;
  return sidToText(sid);
}

SysError parseSddl(std::string_view text, SecurityDescriptor& out) {
  // Parsed into a local descriptor, so `out` keeps its old content when any section fails.
  SecurityDescriptor sd;
  uint32_t seen = 0;
  size_t pos = 0;
  const size_t n = text.size();
  while (pos < n) {
    if (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\r' || text[pos] == '\n') {
      ++pos;
      continue;
    }
    if (pos + 1 >= n || text[pos + 1] != ':' || !isSectionTag(text[pos])) return syntaxError();
    char tag = text[pos];
    size_t start = pos + 2, end = start;
    // The section runs to the next "X:" outside an ACE's parentheses.
    int depth = 0;
    // In "O:BAG:SYD:(A;;GA;;;WD)" the owner section stops at the 'G' before the second colon,
    // which leaves "BA"; the group is then "SY", and the DACL runs to the end.
    for (; end < n; ++end) {
      char c = text[end];
      if (c == '(') ++depth;
      else if (c == ')') --depth;
      else if (depth == 0 && end + 1 < n && text[end + 1] == ':' && isSectionTag(c)) break;
      if (depth < 0) return syntaxError();
    }
    if (depth != 0) return syntaxError();
    std::string_view body = text.substr(start, end - start);
    uint32_t bit = tag == 'O' ? kSecurityOwner : tag == 'G' ? kSecurityGroup : tag == 'D' ? kSecurityDacl : kSecuritySacl;
    // A section may appear once; a second "D:" is an error and does not replace the first.
    if (seen & bit) return syntaxError();
    seen |= bit;
    if (tag == 'O' || tag == 'G') {
      Sid sid;
      if (SysError e = parseTrustee(body, sid)) return e;
      (tag == 'O' ? sd.owner : sd.group) = sid;
    } else if (SysError e = parseAclSection(body, tag == 'D', sd)) {
      return e;
    }
    // end is either the next section's letter or the end of the text.
    pos = end;
  }
  out = std::move(sd);
  return {};
}

// Writes a part when it is both requested and present, in the order O, G, D, S with no separators,
// a form parseSddl can split again.
std::string printSddl(const SecurityDescriptor& sd, uint32_t parts) {
  std::string out;
  if ((parts & kSecurityOwner) && sd.owner) out += "O:" + sddlSidText(*sd.owner);
  if ((parts & kSecurityGroup) && sd.group) out += "G:" + sddlSidText(*sd.group);
  if ((parts & kSecurityDacl) && sd.daclPresent)
    printAcl(out, 'D', !sd.dacl, sd.dacl ? &*sd.dacl : nullptr, sd.control, true);
  if ((parts & kSecuritySacl) && sd.saclPresent)
    printAcl(out, 'S', !sd.sacl, sd.sacl ? &*sd.sacl : nullptr, sd.control, false);
  return out;
}

SddlDecodeKind decodeSddl(std::string_view text, std::vector<DecodedAce>& out, SysError& error) {
  // Both results are reset first. On kFailed, `out` still holds the ACEs decoded before the bad
  // one.
  out.clear();
  error = SysError();
  if (text.empty()) return SddlDecodeKind::kOk;
  // The text before the first colon is not examined, so the section letter does not matter here.
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return SddlDecodeKind::kNoColon;
  size_t paren = text.find('(', colon + 1);
  std::string_view controls =
      text.substr(colon + 1, paren == std::string_view::npos ? std::string_view::npos : paren - colon - 1);
  if (controls.size() >= 64) return SddlDecodeKind::kControlsTooLong;
  // With no ACE the call succeeds with an empty list, and the control text is not returned, as it
  // is carried in the ACEs.
  if (paren == std::string_view::npos) return SddlDecodeKind::kOk;
  std::string_view rest = text.substr(paren);
  while (!rest.empty()) {
    // A last entry without ')' is taken up to the end of the text. Anything between ')' and the
    // next '(' is dropped, and blank entries such as "()" are skipped.
    size_t close = rest.find(')');
    std::string_view chunk = rest.substr(0, close);
    rest = close == std::string_view::npos ? std::string_view() : rest.substr(close + 1);
    size_t open = chunk.find('(');
    if (open != std::string_view::npos) chunk.remove_prefix(open + 1);
    if (trim(chunk).empty()) continue;
    std::vector<std::string_view> fields;
    for (;;) {
      size_t semi = chunk.find(';');
      fields.push_back(chunk.substr(0, semi));
      // Stops after a seventh field; fields past the sixth are tolerated and ignored, unlike in
      // parseAce.
      if (semi == std::string_view::npos || fields.size() > 6) break;
      chunk.remove_prefix(semi + 1);
    }
    if (fields.size() < 6) {
      error = syntaxError();
      return SddlDecodeKind::kFailed;
    }
    DecodedAce ace;
    ace.controls = std::string(controls);
    ace.type = std::string(fields[0]);
    // Flags are cut in pairs without checking the codes; an odd length leaves a last piece of one
    // character.
    for (size_t i = 0; i < fields[1].size(); i += 2) ace.flags.emplace_back(fields[1].substr(i, 2));
    std::string_view rights = fields[2];
    // A hex mask stays one string, while letter codes are split: "FRSD" becomes "FR" and "SD".
    if (rights.size() >= 2 && rights[0] == '0' && (rights[1] == 'x' || rights[1] == 'X')) {
      ace.rights.emplace_back(rights);
    } else {
      for (size_t i = 0; i < rights.size(); i += 2) ace.rights.emplace_back(rights.substr(i, 2));
    }
    // The trustee goes through a descriptor "O:" + field, as the owner's SID.
    SecurityDescriptor sd;
    std::string ownerText = "O:" + std::string(fields[5]);
    if (SysError e = parseSddl(ownerText, sd); e || !sd.owner) {
      // The fallback covers a parse that succeeded but set no owner.
      error = e ? e : syntaxError();
      return SddlDecodeKind::kFailed;
    }
    // Aliases and SIDs both come out in SID form, so scripts need not know the aliases.
    ace.trustee = sidToText(*sd.owner);
    out.push_back(std::move(ace));
  }
  return SddlDecodeKind::kOk;
}

}  // namespace plat
