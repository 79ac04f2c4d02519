// src/duv/duv_nw4_entity.cpp — the NetWare scan's registry of directory objects (tables
// "Entity", "EntityGroup", "EntityEqual") and its "ds_failure" reports.
//
// Multi-valued extra attributes are stored as MVXML text: per value "<" element ">" value "</"
// element-name ">", with element `Tree r="0" s="."`, "String", "I64" or "DateTime". A value that
// holds "<", ">" or "&" is XML-escaped (EPA's escaping), since unescaped it would break the text
// for every reader; a value without them is stored byte for byte as it always was, so unescaping
// any stored element gives back its value.
#include "src/duv/duv_nw4.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "xpl/axo/lang/axo_globals.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/epa/epa_stringbuffer.h"
#include "xpl/platform/plat_time.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"
#include "xpl/xpk/xpk_win32.h"

namespace {

constexpr char kDuvNw4EntitySource[] = "src/duv/duv_nw4_entity.cpp";
constexpr uint32_t kDuvNw4BufferBytes = 4096;
constexpr int kDuvNw4EntityBlockBytes = 5120;
constexpr int kDuvNw4EntityRestartRows = 20;
// collectServerSupervisors tests this bit in the privileges of an "[Entry Rights]" entry; a
// subject without it is not collected.
constexpr uint32_t kDuvNw4SupervisorRight = 0x10;
// When an "[Inheritance Mask]" entry has this bit set, collectServerSupervisors climbs no further
// than that level.
constexpr uint32_t kDuvNw4InheritanceMaskBit = 0x20;

//! A checked client call: the name is recorded first, a non-zero result raises "APIFailure".
#define DUV_NW4_CHECKED(api, call)                          \
  do {                                                      \
    XPK_SetApiCall(kDuvNw4EntitySource, __LINE__, api);     \
    const int32_t duvNw4Result = (call);                    \
    if (duvNw4Result != 0) {                                \
      XPK_SetApiResult(duvNw4Result);                       \
      XPK_RaiseApiFailure();                                \
    }                                                       \
    XPK_ClearApiCall();                                     \
  } while (0)

// The second parameter is there to fit the two-argument call-back of XPK_Destructor; the
// constructor below passes nullptr for it.
void duvNw4FreeBufferCleanup(void* buffer, void*) { DUV_StorageScan_NW4::freeDsBuffer(static_cast<pBuf_T>(buffer)); }

//! A 4096-byte directory buffer, released by its armed clean-up however the scope ends.
class DuvNw4Buffer {
 public:
  // The clean-up is armed after the allocation has succeeded. If NWDSAllocBuf fails, the macro
  // raises first and there is no buffer to free. The unique_ptr member also makes the class
  // uncopyable, so two copies cannot both free one buffer.
  DuvNw4Buffer() {
    DUV_NW4_CHECKED("NWDSAllocBuf", NWDSAllocBuf(kDuvNw4BufferBytes, &m_buffer));
    m_cleanup = std::make_unique<XPK_Destructor>(&duvNw4FreeBufferCleanup, m_buffer, nullptr);
  }
  pBuf_T get() const { return m_buffer; }

 private:
  pBuf_T m_buffer = nullptr;
  std::unique_ptr<XPK_Destructor> m_cleanup;
};

// Folds ASCII letters alone; other bytes must match exactly. The loop stops at the end of the
// shorter text, and the last comparison then tells a prefix from a full match: "group" equals
// "Group", but "Group" does not equal "Groups".
bool duvNw4EqualNoCase(const char* a, const char* b) {
  for (; *a != 0 && *b != 0; ++a, ++b) {
    char x = *a, y = *b;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return *a == *b;
}

AXO_Object duvNw4Int(int64_t value) {
  AXO_Object out;
  AXO_Int_Set64(out, value);
  return out;
}

void duvNw4SetGlobalText(const char* name, const std::string& text) { AXO_Globals::set(name, AXO_String_New(text)); }

// One atomic step in the global store: two scans counting at once lose nothing.
void duvNw4CountUser() { AXO_Globals::inc(AXO_String_New("scan_user_counter"), 1); }

//! Kind by syntax: 1 names, 2 strings, 3 integers, 4 times, 0 not supported.
int duvNw4KindOfSyntax(uint32_t syntax) {
  switch (syntax) {
    case SYN_DIST_NAME: return 1;
    case SYN_CE_STRING: case SYN_CI_STRING: case SYN_PR_STRING: case SYN_NU_STRING: case SYN_TEL_NUMBER: return 2;
    case SYN_BOOLEAN: case SYN_INTEGER: case SYN_COUNTER: return 3;
    case SYN_TIME: return 4;
    default: return 0;
  }
}

//! The MVXML element of a multi-valued kind; its name is the text up to the first blank.
const char* duvNw4Element(int kind) {
  switch (kind) {
    case 101: return "Tree r=\"0\" s=\".\"";
    case 102: return "String";
    case 103: return "I64";
    default: return "DateTime";
  }
}

// Has to agree with duvNw4Element for each kind. It is separate because the opening "Tree" element
// carries attributes, which a closing element may not repeat.
const char* duvNw4ElementName(int kind) {
  switch (kind) {
    case 101: return "Tree";
    case 102: return "String";
    case 103: return "I64";
    default: return "DateTime";
  }
}

void duvNw4AppendElement(std::string& out, int kind, const char* value) {
  out += '<';
  out += duvNw4Element(kind);
  out += '>';
  if (std::strpbrk(value, "<>&") == nullptr) {
    out += value;
  } else {
    // Six bytes is the length of the longest predefined XML entities, such as the one for a double
    // quote. A three-byte value therefore reserves 3 * 6 + 1 = 19 bytes, enough even if each byte
    // is escaped.
    EPA_StringBuffer escaped(static_cast<int>(std::strlen(value)) * 6 + 1);
    char* cursor = escaped.beginWrite();
    escaped.appendXmlEscaped(cursor, value);
    escaped.endWrite(cursor);
    out += escaped.cString();
  }
  out += "</";
  out += duvNw4ElementName(kind);
  out += '>';
}

}  // namespace

// ---- Failure reports and buffers ----------------------------------------------------------------

void DUV_StorageScan_NW4::reportDsFailure(const char* function, const char* objectName, int32_t result) {
  // Builds a dictionary and pushes it on the global "imonitor_queue" instead of raising, so the
  // caller carries on after a failed read. A null function or object name is stored as empty text.
  AXO_Object report;
  AXO_Dict_New(report);
  AXO_Dict_SetItem(report, AXO_String_New("time"), duvNw4Int(static_cast<int32_t>(std::time(nullptr))));
  AXO_Dict_SetItem(report, AXO_String_New("class"), AXO_String_New("ds_failure"));
  AXO_Dict_SetItem(report, AXO_String_New("function"), AXO_String_New(function != nullptr ? function : ""));
  AXO_Dict_SetItem(report, AXO_String_New("object"), AXO_String_New(objectName != nullptr ? objectName : ""));
  AXO_Object code;
  AXO_Int_Set(code, result);
  AXO_Dict_SetItem(report, AXO_String_New("result"), code);
  AXO_Globals::qpush(AXO_String_New("imonitor_queue"), report);
}

void DUV_StorageScan_NW4::freeDsBuffer(pBuf_T buffer) {
  if (buffer != nullptr) NWDSFreeBuf(buffer);  // unchecked: nothing is left to do if it fails
}

// ---- Set-up -------------------------------------------------------------------------------------

DUV_StorageScan_NW4::Entity::Entity(SMF_Writer& writer, NWCONN_HANDLE connection, NWDSContextHandle context)
    : m_writer(writer), m_connection(connection), m_context(context) {}

DUV_StorageScan_NW4::Entity::~Entity() {
  // The columns were connected to m_entity by addExtra. Resetting them in the destructor body
  // releases them before any member is destroyed, whatever order the class declares them in.
  for (auto& column : m_extraColumns) column.reset();
}

// Has to run before objects are mapped, because writeEntity and readMembers fill the columns
// connected here. It also settles the form of the names that the directory returns.
void DUV_StorageScan_NW4::Entity::createTables(const AXO_Object& options) {
  uint32_t flags = 0;
  // The flags are read, extended and written back so that the context keeps its other settings.
  // Typeless names look like "ADMIN.ACME" rather than "CN=ADMIN.O=ACME". This is set before any
  // object is read, since the returned names are the keys of m_nameCache and one object in two
  // forms would get two numbers.
  DUV_NW4_CHECKED("NWDSGetContext", NWDSGetContext(m_context, DCK_FLAGS, &flags));
  flags |= DCV_TYPELESS_NAMES;
  DUV_NW4_CHECKED("NWDSSetContext", NWDSSetContext(m_context, DCK_FLAGS, &flags));

  m_number.connect(m_entity, "Number", nullptr, "M");
  m_name.connect(m_entity, "Name", "Name", "S");
  m_name.setReversed(false);
  m_name.setSeparator('.');
  m_type.connect(m_entity, "Type", "Type", "D");
  m_equivalents.connect(m_entity, "Equlivant", nullptr, "M");  // the stored files spell it so
  m_extras.clear();

  AXO_Object names;
  // Without a dictionary, or without a list under "ndsextras", names yields nothing to add and the
  // table has its fixed columns alone.
  if (options && options.is(kAxoDictType)) AXO_Dict_Find(options, AXO_String_New("ndsextras"), names);
  if (names && names.is(kAxoListType)) {
    // The cap counts list entries, including those that addExtra then skips; entries past
    // kMaxExtras are ignored.
    const int32_t count = std::min<int32_t>(AXO_List_Size(names), kMaxExtras);
    for (int32_t i = 0; i < count; ++i) {
      std::string name;
      AXO_List_GetString(names, i, name);
      addExtra(name.c_str());
    }
  }

  // The table is connected to the writer after its columns, extras included, have been attached to
  // it. The two tables below follow the same order.
  m_entity.connect(m_writer, "Entity", kDuvNw4EntityBlockBytes, kDuvNw4EntityRestartRows);
  // Number 1 is what mapObjectId returns for an identifier the directory cannot name. This row
  // gives such references an entity to point to.
  m_number.set(1);
  m_name.assignUTF8("[Unknown]");
  m_type.set("[Special]");
  m_entity.append();

  m_groupEntity.connect(m_group, "Entity", nullptr, "D");
  m_groupMember.connect(m_group, "Member", nullptr, "M");
  m_group.connect(m_writer, "EntityGroup", kDuvNw4EntityBlockBytes, kDuvNw4EntityRestartRows);
  m_equalEntity.connect(m_equal, "Entity", nullptr, "D");
  m_equalOther.connect(m_equal, "Other", nullptr, "M");
  m_equal.connect(m_writer, "EntityEqual", kDuvNw4EntityBlockBytes, kDuvNw4EntityRestartRows);
}

void DUV_StorageScan_NW4::Entity::addExtra(const char* attributeName) {
  // Asks the directory for the attribute's definition and derives the column type from it. A name
  // that is skipped leaves both m_extras and m_extraColumns unchanged, so the remaining extras
  // still take consecutive slots.
  DuvNw4Buffer request;
  DUV_NW4_CHECKED("NWDSInitBuf", NWDSInitBuf(m_context, DSV_READ_ATTR_DEF, request.get()));
  DUV_NW4_CHECKED("NWDSPutAttrName", NWDSPutAttrName(m_context, request.get(), attributeName));
  DuvNw4Buffer reply;
  // NO_MORE_ITERATIONS as the starting value begins a new read; the client changes it when further
  // replies are waiting.
  int32_t iteration = NO_MORE_ITERATIONS;
  // Unknown or ambiguous names are skipped without a message.
  if (NWDSReadAttrDef(m_context, DS_ATTR_DEFS, 0, request.get(), &iteration, reply.get()) != 0) return;
  if (iteration != NO_MORE_ITERATIONS) return;
  uint32_t count = 0;
  DUV_NW4_CHECKED("NWDSGetAttrCount", NWDSGetAttrCount(m_context, reply.get(), &count));
  if (count != 1) return;
  char schemaName[kNWMaxSchemaNameBytes];
  Attr_Info_T info{};
  // schemaName receives the directory's own spelling. It goes into the Extra entry, and
  // writeEntity compares it byte for byte with the names in a reply, so the spelling from the
  // options would not do.
  DUV_NW4_CHECKED("NWDSGetAttrDef", NWDSGetAttrDef(m_context, reply.get(), schemaName, &info));
  int kind = duvNw4KindOfSyntax(info.attrSyntaxID);
  if (kind == 0) return;
  // Multi-valued kinds are 101 to 104. readExtraValue gets the base kind back with % 100 and takes
  // "> 100" to mean that values are collected as text.
  if ((info.attrFlags & DS_SINGLE_VALUED_ATTR) == 0) kind += 100;

  std::string columnName;
  // Blanks are dropped from the column name alone: "Full Name" becomes column "FullName", while
  // schemaName keeps the blank for requests and comparisons.
  for (const char* p = schemaName; *p != 0; ++p) {
    if (*p != ' ') columnName.push_back(*p);
  }
  // The slot is the index the new entry will have in m_extras. Column i must belong to
  // m_extras[i], since the reading code uses one index for both.
  const size_t slot = m_extras.size();
  std::unique_ptr<SMF_FieldHandle> column;
  if (kind > 100) {
    auto text = std::make_unique<SMF_String>();
    text->connect(m_entity, columnName, schemaName, "S");
    text->setTag("Encoding", SMF_Value::ofText("MVXML"));
    // Indexed by kind - 101, so 103 picks "I64". The spellings must match duvNw4ElementName, whose
    // elements fill this column.
    static const char* const kTypes[] = {"Tree", "String", "I64", "DateTime"};
    text->setTag("Types", SMF_Value::ofText(kTypes[kind - 101]));
    column = std::move(text);
  } else if (kind == 1) {
    auto tree = std::make_unique<SMF_Tree>();
    tree->connect(m_entity, columnName, schemaName, "S");
    tree->setReversed(false);
    tree->setSeparator('.');
    column = std::move(tree);
  } else if (kind == 2) {
    auto text = std::make_unique<SMF_String>();
    text->connect(m_entity, columnName, schemaName, "D");
    column = std::move(text);
  } else if (kind == 3) {
    auto number = std::make_unique<SMF_I64>();
    number->connect(m_entity, columnName, schemaName, "M");
    column = std::move(number);
  } else {
    auto stamp = std::make_unique<SMF_DateTime>();
    stamp->connect(m_entity, columnName, schemaName, "D");
    column = std::move(stamp);
  }
  m_extraColumns[slot] = std::move(column);
  m_extras.push_back(Extra{schemaName, kind, {}, false});
}

// ---- Numbers ------------------------------------------------------------------------------------

int32_t DUV_StorageScan_NW4::Entity::numberOfName(const std::string& name) {
  // Returns the known number or hands out the next one and queues the object, whose row drainQueue
  // writes later. Writing it here would disturb the caller, which may be halfway through filling
  // an m_entity row. The name enters the cache before its row exists, so two objects that refer to
  // each other are queued once and do not loop.
  auto it = m_nameCache.find(name);
  if (it != m_nameCache.end()) return it->second;
  const int32_t number = m_nextNumber++;
  m_nameCache.emplace(name, number);
  enqueue(number, name);
  return number;
}

void DUV_StorageScan_NW4::Entity::enqueue(int32_t number, const std::string& name) { m_pending.emplace_back(number, name); }

int32_t DUV_StorageScan_NW4::Entity::mapObjectId(uint32_t objectId) {
  // Looks for the identifier in m_idCache, then asks the directory for its name and looks for that
  // in m_nameCache, and hands out a new number if both fail. Unless a call raises, the queue is
  // empty on return, so the object and those reached from it have been through writeEntity.
  AXO_Object id;
  // The identifier's bits are kept but read as signed: 0x80000001 is published as -2147483647.
  AXO_Int_Set(id, static_cast<int32_t>(objectId));
  AXO_Globals::set("scan_user_id", id);
  int32_t result = 1;
  auto cached = m_idCache.find(objectId);
  if (cached != m_idCache.end()) {
    result = cached->second;
  } else {
    char name[kNWMaxDNBytes];
    // Not a checked call: an identifier the directory cannot name is the unknown entity, and it
    // is asked for again the next time, since nothing is cached.
    if (NWDSMapIDToName(m_context, m_connection, objectId, name) == 0) {
      // An object may already have a number because it was met as a group member or an equivalent.
      // Reusing that number keeps it to one Entity row.
      auto known = m_nameCache.find(name);
      if (known != m_nameCache.end()) {
        result = known->second;
      } else {
        AXO_Globals::dictSet(AXO_String_New("scan_user_lookup"), id, AXO_String_New(name));
        result = m_nextNumber++;
        m_idCache.emplace(objectId, result);
        m_nameCache.emplace(name, result);
        enqueue(result, name);
      }
    }
  }
  // This also runs when the identifier was cached, because a supervisor walk that ended on a
  // failed read can have left names in the queue.
  if (!m_pending.empty()) drainQueue();
  return result;
}

void DUV_StorageScan_NW4::Entity::drainQueue() {
  // Writing one entity can queue more through numberOfName, so the loop follows references until
  // no new name turns up. It ends because a name already in m_nameCache is not queued again.
  while (!m_pending.empty()) {
    // The entry is taken out before it is written, as writeEntity appends to the same queue. If
    // writeEntity raises, this entry is not tried again, while the others stay queued.
    std::pair<int32_t, std::string> entry = std::move(m_pending.front());
    m_pending.pop_front();
    writeEntity(entry.first, entry.second);
  }
}

// ---- Reading objects ----------------------------------------------------------------------------

template <typename OnAttribute>
int32_t DUV_StorageScan_NW4::Entity::readObject(const char* object, pBuf_T request, pBuf_T reply,
                                                const std::string* userName, OnAttribute&& onAttribute) {
  // Reads the requested attributes in as many replies as the client needs and hands each attribute
  // to onAttribute. The callback must take its values from the reply before it returns, because
  // the next NWDSGetAttrName moves on in the same buffer.
  int32_t iteration = NO_MORE_ITERATIONS;
  do {
    if (userName != nullptr) duvNw4SetGlobalText("scan_user_name", *userName);
    // A failed read is returned, not raised, so the caller decides whether it matters. Rows and
    // values taken from earlier replies stay in place. The calls that unpack a reply do raise.
    const int32_t rc = NWDSRead(m_context, object, DS_ATTRIBUTE_VALUES, 0, request, &iteration, reply);
    if (rc != 0) return rc;
    uint32_t count = 0;
    DUV_NW4_CHECKED("NWDSGetAttrCount", NWDSGetAttrCount(m_context, reply, &count));
    for (uint32_t i = 0; i < count; ++i) {
      char attrName[kNWMaxDNBytes];
      uint32_t values = 0, syntax = 0;
      DUV_NW4_CHECKED("NWDSGetAttrName", NWDSGetAttrName(m_context, reply, attrName, &values, &syntax));
      onAttribute(attrName, values, syntax);
    }
  } while (iteration != NO_MORE_ITERATIONS);
  return 0;
}

void DUV_StorageScan_NW4::Entity::readExtraValue(Extra& extra, size_t slot, uint32_t syntax, pBuf_T reply) {
  // One call takes one value from the reply. Values of a multi-valued kind are appended to
  // extra.collected, while a single value goes straight into its column. Kind 102 has base 2.
  const int base = extra.kind % 100;
  SMF_FieldHandle& column = *m_extraColumns[slot];
  if (base == 1 || base == 2) {
    if (base == 1) {
      // A name gets a buffer of the largest size a name can have; the length of other text is
      // asked for first.
      m_valueBuffer.resize(kNWMaxDNBytes);
    } else {
      uint32_t size = 0;
      DUV_NW4_CHECKED("NWDSComputeAttrValSize", NWDSComputeAttrValSize(m_context, reply, syntax, &size));
      // The extra byte leaves room for the zero set below: a value of 10 bytes gets 11, and index
      // 10 becomes the terminator.
      m_valueBuffer.resize(static_cast<size_t>(size) + 1);
    }
    DUV_NW4_CHECKED("NWDSGetAttrVal", NWDSGetAttrVal(m_context, reply, syntax, m_valueBuffer.data()));
    m_valueBuffer.back() = 0;
    const char* text = m_valueBuffer.c_str();
    if (extra.kind > 100) {
      duvNw4AppendElement(extra.collected, extra.kind, text);
      extra.hasValues = true;
    } else {
      column.assignUTF8(text);
    }
    return;
  }
  uint32_t raw = 0;
  DUV_NW4_CHECKED("NWDSGetAttrVal", NWDSGetAttrVal(m_context, reply, syntax, &raw));
  // The same four bytes are read as signed for integers and unsigned for times. 0xFFFFFFFF is -1
  // as an integer but 4294967295 as a time.
  const int64_t value = base == 3 ? static_cast<int64_t>(static_cast<int32_t>(raw)) : static_cast<int64_t>(raw);
  if (extra.kind > 100) {
    // A multi-valued time is stored as its count of seconds; the conversion to local calendar time
    // below applies to single-valued columns.
    duvNw4AppendElement(extra.collected, extra.kind, std::to_string(value).c_str());
    extra.hasValues = true;
  } else if (base == 3) {
    // The cast relies on addExtra, which creates an SMF_I64 for kind 3 and an SMF_DateTime for
    // kind 4.
    static_cast<SMF_I64&>(column).set(value);
  } else {
    plat::CalendarTime local;
    if (plat::localTimeOf(value, local)) {  // otherwise the column keeps its cleared value
      auto& stamp = static_cast<SMF_DateTime&>(column);
      stamp.setDate(local.day, local.month, local.year);
      stamp.setTime(local.hour, local.minute, local.second);
    }
  }
}

void DUV_StorageScan_NW4::Entity::writeEntity(int32_t number, const std::string& name) {
  // Writes one Entity row, and on the way the EntityEqual and EntityGroup rows that belong to it.
  // Objects met as equivalents or members get their numbers at once and their own rows later from
  // the queue.
  char canonical[kNWMaxDNBytes];
  DUV_NW4_CHECKED("NWDSCanonicalizeName", NWDSCanonicalizeName(m_context, name.c_str(), canonical));
  // The column values outlive a row, so without this an attribute the object lacks would keep the
  // previous object's value.
  m_entity.clearValues();
  duvNw4CountUser();
  // A bracketed name such as "[Public]" stands for a special trustee and not for an object with
  // attributes, so it gets its row without a read.
  if (canonical[0] == '[') {
    m_number.set(number);
    m_name.assignUTF8(canonical);
    m_type.set("[Special]");
    m_entity.append();
    return;
  }

  DuvNw4Buffer request;
  DUV_NW4_CHECKED("NWDSInitBuf", NWDSInitBuf(m_context, DSV_READ, request.get()));
  DUV_NW4_CHECKED("NWDSPutAttrName", NWDSPutAttrName(m_context, request.get(), "Object Class"));
  DUV_NW4_CHECKED("NWDSPutAttrName", NWDSPutAttrName(m_context, request.get(), "Equivalent To Me"));
  for (Extra& extra : m_extras) {
    DUV_NW4_CHECKED("NWDSPutAttrName", NWDSPutAttrName(m_context, request.get(), extra.schemaName.c_str()));
    // The entries in m_extras serve one object after another, so text collected for the last
    // object must go before this read starts.
    extra.collected.clear();
    extra.hasValues = false;
  }
  DuvNw4Buffer reply;
  std::string classText;
  int32_t equivalents = 0;
  char value[kNWMaxDNBytes];
  const int32_t rc = readObject(name.c_str(), request.get(), reply.get(), &name,
                                [&](const char* attrName, uint32_t values, uint32_t syntax) {
    if (std::strcmp(attrName, "Equivalent To Me") == 0) {
      for (uint32_t v = 0; v < values; ++v) {
        DUV_NW4_CHECKED("NWDSGetAttrVal", NWDSGetAttrVal(m_context, reply.get(), syntax, value));
        ++equivalents;
        // This may queue the other object but does not touch m_entity, whose row is still being
        // filled. The pair is written at once to its own table.
        const int32_t other = numberOfName(value);
        m_equalEntity.set(number);
        m_equalOther.set(other);
        m_equal.append();
      }
    } else if (std::strcmp(attrName, "Object Class") == 0) {
      for (uint32_t v = 0; v < values; ++v) {
        DUV_NW4_CHECKED("NWDSGetAttrVal", NWDSGetAttrVal(m_context, reply.get(), syntax, value));
        // The values are all read to move through the reply, but the first one alone becomes the
        // type and decides whether members are read.
        if (classText.empty()) classText = value;
      }
    } else {
      // A name listed twice in "ndsextras" gets every value in each of its columns: a value is
      // read from the reply once and given to every entry of that name.
      size_t first = m_extras.size();
      // The list size doubles as "not found", and the loop stops once first holds a real index.
      for (size_t i = 0; i < m_extras.size() && first == m_extras.size(); ++i) {
        if (m_extras[i].schemaName == attrName) first = i;
      }
      if (first == m_extras.size()) return;
      for (uint32_t v = 0; v < values; ++v) {
        readExtraValue(m_extras[first], first, syntax, reply.get());
        for (size_t i = first + 1; i < m_extras.size(); ++i) {
          if (m_extras[i].schemaName != attrName) continue;
          Extra& twin = m_extras[i];
          if (twin.kind > 100) {
            // The whole text is copied after each value, so once the last value is read the twin
            // holds the same elements. Both entries have the same kind because they come from the
            // same attribute definition.
            twin.collected = m_extras[first].collected;
            twin.hasValues = true;
          } else {
            SMF_Value copy;
            m_extraColumns[first]->asString(copy);
            m_extraColumns[i]->asObject(copy);
          }
        }
      }
    }
  });
  // ERR_NO_SUCH_ATTRIBUTE means that the object has none of the requested attributes, which is
  // ordinary. Other failures are reported, and the row is still written with what was read, so the
  // number already handed out has its entity.
  if (rc != 0 && rc != ERR_NO_SUCH_ATTRIBUTE) reportDsFailure("NWDSRead", name.c_str(), rc);

  // Collected text is stored after the read has ended, since the values of one attribute may be
  // spread over several replies. hasValues is set for multi-valued kinds alone, and their columns
  // are SMF_String, which makes the cast valid.
  for (size_t i = 0; i < m_extras.size(); ++i) {
    if (m_extras[i].hasValues) static_cast<SMF_String&>(*m_extraColumns[i]).set(m_extras[i].collected.c_str());
  }
  m_number.set(number);
  m_name.assignUTF8(canonical);
  m_type.assignUTF8(classText.empty() ? "[Unknown]" : classText.c_str());
  m_equivalents.set(equivalents);
  // The members need a second read with their own buffers. It can run before the append because
  // readMembers sets columns of the EntityGroup table and leaves those of m_entity alone.
  if (duvNw4EqualNoCase(classText.c_str(), "Group")) readMembers(number, name);
  m_entity.append();
}

void DUV_StorageScan_NW4::Entity::readMembers(int32_t number, const std::string& name) {
  // Writes one EntityGroup row per member, with the group's number on the left. A group without
  // members adds no rows and no report.
  DuvNw4Buffer request;
  DUV_NW4_CHECKED("NWDSInitBuf", NWDSInitBuf(m_context, DSV_READ, request.get()));
  DUV_NW4_CHECKED("NWDSPutAttrName", NWDSPutAttrName(m_context, request.get(), "Members"));
  DuvNw4Buffer reply;
  char value[kNWMaxDNBytes];
  const int32_t rc = readObject(name.c_str(), request.get(), reply.get(), &name,
                                [&](const char* attrName, uint32_t values, uint32_t syntax) {
    if (std::strcmp(attrName, "Members") != 0) return;
    for (uint32_t v = 0; v < values; ++v) {
      DUV_NW4_CHECKED("NWDSGetAttrVal", NWDSGetAttrVal(m_context, reply.get(), syntax, value));
      const int32_t member = numberOfName(value);
      m_groupEntity.set(number);
      m_groupMember.set(member);
      m_group.append();
    }
  });
  if (rc != 0 && rc != ERR_NO_SUCH_ATTRIBUTE) reportDsFailure("NWDSRead", name.c_str(), rc);
}

// ---- The supervisor walk ------------------------------------------------------------------------

void DUV_StorageScan_NW4::Entity::collectServerSupervisors(const AXO_Object& dict) {
  // Climbs from the server's own object towards the root and enters the number of each subject
  // with the supervisor right as a key in dict, with value 1. A subject found on several levels
  // shares one key. Numbers come from numberOfName, so new subjects are queued.
  char server[kNWMaxDNBytes];
  DUV_NW4_CHECKED("NWDSGetServerDN", NWDSGetServerDN(m_context, m_connection, server));
  // The walk cuts the name at its dots, so it needs the full name and not one relative to the
  // context.
  DUV_NW4_CHECKED("NWDSCanonicalizeName", NWDSCanonicalizeName(m_context, server, server));
  std::string level = server;
  for (;;) {
    DuvNw4Buffer request;
    DUV_NW4_CHECKED("NWDSInitBuf", NWDSInitBuf(m_context, DSV_READ, request.get()));
    DUV_NW4_CHECKED("NWDSPutAttrName", NWDSPutAttrName(m_context, request.get(), "Object Class"));
    DUV_NW4_CHECKED("NWDSPutAttrName", NWDSPutAttrName(m_context, request.get(), "ACL"));
    DUV_NW4_CHECKED("NWDSPutAttrName", NWDSPutAttrName(m_context, request.get(), "Inherited ACL"));
    char abbreviated[kNWMaxDNBytes];
    // level stays a full name for the cutting below, while the read is given the form relative to
    // the context.
    DUV_NW4_CHECKED("NWDSAbbreviateName", NWDSAbbreviateName(m_context, level.c_str(), abbreviated));
    DuvNw4Buffer reply;
    bool inherited = false;
    bool masked = false;
    alignas(Object_ACL_T) char value[kNWMaxDNBytes];
    auto addSubject = [&](const char* subject) {
      AXO_Object key, one;
      AXO_Int_Set(key, numberOfName(subject));
      AXO_Int_Set(one, 1);
      AXO_Dict_SetItem(dict, key, one);
    };
    const int32_t rc = readObject(abbreviated, request.get(), reply.get(), &level,
                                  [&](const char* attrName, uint32_t values, uint32_t syntax) {
      const bool acl = duvNw4EqualNoCase(attrName, "ACL");
      const bool inheritedAcl = duvNw4EqualNoCase(attrName, "Inherited ACL");
      if (!acl && !inheritedAcl) return;
      // An "Inherited ACL" holds the rights that flow down from the levels above, so the climb can
      // stop after this one.
      if (inheritedAcl) inherited = true;
      for (uint32_t v = 0; v < values; ++v) {
        DUV_NW4_CHECKED("NWDSGetAttrVal", NWDSGetAttrVal(m_context, reply.get(), syntax, value));
        const auto* entry = reinterpret_cast<const Object_ACL_T*>(value);
        // The mask entry names no trustee. The continue keeps it from being added to the
        // dictionary as a subject.
        if (acl && duvNw4EqualNoCase(entry->subjectName, "[Inheritance Mask]")) {
          if ((entry->privileges & kDuvNw4InheritanceMaskBit) != 0) masked = true;
          continue;
        }
        // Rights granted on attributes do not count here; the entry must protect "[Entry Rights]"
        // itself.
        if (duvNw4EqualNoCase(entry->protectedAttrName, "[Entry Rights]") && (entry->privileges & kDuvNw4SupervisorRight) != 0) {
          addSubject(entry->subjectName);
        }
      }
    });
    // Unlike the other two reads, this one makes no exception for ERR_NO_SUCH_ATTRIBUTE. Subjects
    // found on lower levels stay in dict.
    if (rc != 0) {
      // The walk ends here; the queue waits for the next mapObjectId.
      reportDsFailure("NWDSRead", level.c_str(), rc);
      return;
    }
    // Tested after the level has been read in full, so its own trustees are included even when the
    // climb ends here.
    if (level == "[root]" || inherited || masked) {
      if (!m_pending.empty()) drainQueue();
      return;
    }
    // "FS1.SALES.ACME" becomes "SALES.ACME", then "ACME", and a name without a dot becomes
    // "[root]", which is read as the last level.
    const size_t dot = level.find('.');
    level = dot == std::string::npos ? std::string("[root]") : level.substr(dot + 1);
  }
}
