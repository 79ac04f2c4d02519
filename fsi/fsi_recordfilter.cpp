// fsi/fsi_recordfilter.cpp — the report filter's function terms and its preparation.
#include "fsi/fsi_recordfilter.h"

#include "fsi/fsi_ftablefilter.h"

#include <ctime>

#include "xpl/axo/modules/axo_lua.h"
#include "xpl/axo/modules/axo_lua_value.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/platform/plat_time.h"
#include "xpl/smf/smf_error.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
// Compiles a report filter's text and runs its Lua function terms. prepare settles the date epoch
// before it compiles; createFieldFilter picks the condition object for a field, and parseFunction
// handles a function term. parseFunction leaves the term's Lua state, its list of value accessors
// and its body in three arrays, all under the term's program position. callFunction and
// termColumns find them again by that position, so a term has to be parsed before it can be
// called.
constexpr const char* kFsiRecordFilterSource = "fsi_recordfilter";

//! Today's local date as "YYYYMMDD" (the text form of a date epoch).
std::string fsiTodayText() {
  // Zero padding keeps the text at eight characters: year 2024, month 3, day 7 give "20240307". If
  // the local time can't be had, the fixed date below stands in.
  plat::CalendarTime now;
  if (!plat::localTimeOf(static_cast<int64_t>(std::time(nullptr)), now)) return "19700101";
  char text[16];
  std::snprintf(text, sizeof text, "%04d%02d%02d", now.year, now.month, now.day);
  return text;
}

bool fsiIsNumberStart(SMF_FilterTokenizer& tok) { return tok.tokenType() == axotok::number; }
}  // namespace

FSI_RecordFilter::FSI_RecordFilter(FSI_Reader& reader, SMF_ReaderTable& table)
    : SMF_RecordFilter(table, &reader), m_fsiReader(reader) {}

// The epoch text and the cacheable flag start at their defaults too, so isNotCacheable and
// effectiveEpoch tell nothing about a copy until it has had its own prepare.
FSI_RecordFilter::FSI_RecordFilter(const FSI_RecordFilter& source)
    : SMF_RecordFilter(source), m_fsiReader(source.m_fsiReader) {}

FSI_RecordFilter::~FSI_RecordFilter() {
  // The bodies and accessors before the states that own the functions.
  if (!m_terms) return;
  for (auto& v : m_terms->arguments) v.reset();
  for (auto& v : m_terms->bodies) v.reset();
  for (auto& v : m_terms->states) v.reset();
}

void FSI_RecordFilter::clone(std::unique_ptr<SMF_RecordFilter>& out) { out = std::make_unique<FSI_RecordFilter>(*this); }

void FSI_RecordFilter::createFieldFilter(std::unique_ptr<SMF_FieldFilter>& out, const std::string& name,
                                         SMF_FilterTokenizer& tok) {
  const int index = m_table->getFieldIndex(name);  // an unknown column raises here
  // The index goes straight into getField below, so a value outside 0 to getFieldCount() - 1 has
  // to stop here.
  if (index < 0 || index >= m_table->getFieldCount()) m_table->raiseError(kSmfErrorRuntime, "Field index out of range");
  // Fields with FTable or FMode tags are conditions on what they point to.
  const SMF_FieldMeta& meta = m_table->schema().getField(index);
  if (SMF_FindTag(meta.tags(), "FTable") != nullptr || SMF_FindTag(meta.tags(), "FMode") != nullptr) {
    // The new condition gets the field index and the reader but not the tokenizer, which stays
    // where it stands.
    out = std::make_unique<FSI_FTableFilter>(*this, index, m_fsiReader);
    return;
  }
  SMF_RecordFilter::createFieldFilter(out, name, tok);
}

void FSI_RecordFilter::parseFunction(SMF_FilterTokenizer& tok) {
  // The slot for everything this term stores. m_count goes up only in the last line, so a term
  // that raises halfway is never counted as a program step.
  const int pc = m_count;
  m_steps->opcode[static_cast<size_t>(pc)] = axotok::kwExec;
  // 1. The name: a word or a quoted text.
  std::string name;
  if (tok.tokenType() == axotok::name || tok.tokenType() == axotok::string) tok.getText(name);
  else tok.raiseSyntaxError();
  tok.nextToken();
  // 2. "(" arguments ")": quoted texts or numbers (a "-" before a number negates it).
  if (tok.tokenType() != axotok::lparen) tok.raiseSyntaxError();
  tok.nextToken();
  AXO_Tuple arguments;
  if (tok.tokenType() == axotok::rparen) {
    tok.nextToken();
  } else {
    // One argument per round: ('tmp', -5) gives the tuple ("tmp", -5). After a comma another
    // argument must follow, so (1,) is a syntax error: the ")" stands where a number has to start.
    for (;;) {
      if (tok.tokenType() == axotok::string) {
        AXO_Object text;
        tok.getString(text);
        arguments.append(text);
        tok.nextToken();
      } else {
        bool negate = false;
        if (tok.tokenType() == axotok::minus) {
          negate = true;
          tok.nextToken();
        }
        // Also catches a "-" before a quoted text, since the sign is only meant for getNumber.
        if (!fsiIsNumberStart(tok)) tok.raiseSyntaxError();
        AXO_Object number;
        tok.getNumber(number, negate);
        arguments.append(number);
        tok.nextToken();
      }
      if (tok.tokenType() == axotok::comma) {
        tok.nextToken();
        continue;
      }
      if (tok.tokenType() == axotok::rparen) {
        tok.nextToken();
        break;
      }
      tok.raiseSyntaxError();  // the line ended, or something else stands where "," or ")" belongs
    }
  }
  // 3. The term's own restricted state with the script the caller resolves.
  AXO_Lua* caller = m_fsiReader.getLua();
  XPK_ASSERT(kFsiRecordFilterSource, caller != nullptr);
  AXO_Object stateHolder;
  // Scripts define their functions as the globals "before" and "during", so two terms sharing one
  // state would overwrite each other's.
  AXO_Lua::create(stateHolder, false);
  if (!m_terms) m_terms = std::make_unique<Terms>();
  m_terms->states[static_cast<size_t>(pc)] = stateHolder;
  // Borrowed from stateHolder. The slot filled above keeps the state alive after this method
  // returns, which the stored body needs.
  AXO_Lua& state = *static_cast<AXO_Lua*>(stateHolder.get());
  AXO_Object script, command, argument;
  AXO_String_Set(command, "ResolveIncludeScript");
  AXO_String_Set(argument, "FSI Filter: " + name);
  AXO_Lua::callWithArgs(caller, script, "api_call", &command, &argument);
  {
    AXO_Tuple compileArgs;
    // A caller that resolves nothing yields an empty script. The temporary string lives to the end
    // of this full expression, so its pointer holds during appendString.
    compileArgs.appendString(script.isEmpty() || script.is(kAxoNoneType) ? "" : AXO_Object_AsString(script).c_str());
    AXO_Object ignored;
    state.compile(ignored, compileArgs);
  }
  // 4. "before" names the fields "during" receives; their accessors are built once here.
  AXO_Object fields;
  const AXO_Object argumentTuple = arguments.getObject();
  // Only "before" sees the filter's arguments; callFunction passes field values alone. A script
  // that needs an argument in "during" has to keep it in its own state.
  AXO_Lua::callWithArgs(&state, fields, "before", &argumentTuple);
  AXO_Object accessors;
  AXO_List_New(accessors, 4);
  // No answer from "before" leaves the accessor list empty, and "during" is then called without
  // arguments.
  if (!fields.isEmpty() && !fields.is(kAxoNoneType)) {
    const int32_t count = fields->__len__();
    for (int32_t i = 0; i < count; ++i) {
      AXO_Object item;
      AXO_Object key;
      AXO_Int_Set64(key, i);
      fields->__getitem__(item, key);
      const int index = m_table->getFieldIndex(AXO_Object_AsString(item));  // a missing field raises
      AXO_Object accessor, properties;
      m_table->getProperty(accessor, properties, index);
      AXO_List_Append(accessors, accessor);
    }
  }
  m_terms->arguments[static_cast<size_t>(pc)] = accessors;
  // 5. "during" is the body.
  AXO_Object body;
  {
    AXO_Tuple getArgs;
    getArgs.appendString("during");
    // The type is not checked here: a script without a "during" function gets through parsing, and
    // callFunction raises when the term is first run.
    state.getglobal(body, getArgs);
  }
  m_terms->bodies[static_cast<size_t>(pc)] = body;
  ++m_count;
}

// Appends to out without clearing it or dropping duplicates. False means that the columns can't be
// told, because pc is out of range or an accessor has another form than the two handled here; out
// may then already hold columns of earlier accessors.
bool FSI_RecordFilter::termColumns(int pc, std::vector<int>& out) const {
  if (pc < 0 || pc >= m_count) return false;
  const AXO_Object& accessors = m_terms->arguments[static_cast<size_t>(pc)];
  const int32_t count = accessors.isEmpty() ? 0 : accessors->__len__();
  const int fields = m_table->getFieldCount();
  for (int32_t i = 0; i < count; ++i) {
    AXO_Object accessor, key;
    AXO_Int_Set64(key, i);
    accessors->__getitem__(accessor, key);
    if (accessor.is(kAxoIntType)) {
      out.push_back(static_cast<int>(accessor.toInt()));
      continue;
    }
    if (!accessor.is(kAxoTupleType)) return false;
    // (mode, field, ...), or (field, ...) for a field without a mode: both leading integers that
    // name a field count (one more column decoded costs nothing but its time).
    AXO_Tuple items(accessor);
    // With 10 fields, an accessor (2, 7, ...) adds columns 2 and 7, while (2, 40, ...) adds just
    // 2.
    for (int32_t k = 0; k < 2 && k < items.size(); ++k) {
      const AXO_Object item = items.get(k);
      if (!item.is(kAxoIntType)) continue;
      const int64_t index = item.toInt();
      if (index >= 0 && index < fields) out.push_back(static_cast<int>(index));
    }
  }
  return true;
}

// pc must be the position of a function term, as only parseFunction fills these slots. The values
// are fetched anew on each call and passed in the order in which "before" named the fields.
void FSI_RecordFilter::callFunction(bool& result, int pc) {
  const AXO_Object& body = m_terms->bodies[static_cast<size_t>(pc)];
  if (body.isEmpty() || !body.is(kAxoLuaFunctionType)) {
    XPK_Trace trace;
    XPK_ThreadGlobal::traceString("func", "during");
    throw XPK_Exception(kFsiRecordFilterSource, __LINE__, "RuntimeError", "", "Could not locate a Lua function named '$func'");
  }
  const AXO_Object& accessors = m_terms->arguments[static_cast<size_t>(pc)];
  AXO_Tuple values;
  const int32_t count = accessors.isEmpty() ? 0 : accessors->__len__();
  for (int32_t i = 0; i < count; ++i) {
    AXO_Object accessor, key, value;
    AXO_Int_Set64(key, i);
    accessors->__getitem__(accessor, key);
    m_table->resolveForeignKey(value, accessor);
    values.append(value);
  }
  AXO_Object answer;
  AXO_Dictionary keywords;
  body->__call__(answer, values, keywords);
  // No answer counts as no match; any other answer is judged by its own __nonzero__, not by Lua's
  // rule of truth.
  result = !answer.isEmpty() && answer->__nonzero__();
}

void FSI_RecordFilter::prepare(const std::string& text, const AXO_Object& options) {
  AXO_Object epoch = m_fsiReader.parameters().get("epoch");
  if (!epoch.isEmpty() && !epoch.is(kAxoNoneType)) m_epoch = AXO_Object_AsString(epoch);
  else m_epoch = fsiTodayText();
  AXO_Object epochText;
  AXO_String_Set(epochText, m_epoch);
  // Has to come before compile, so that relative dates in the text are counted from this epoch.
  setDateEpoch(epochText);
  bool notCacheable = false;
  compile(text.c_str(), notCacheable, nullptr);
  m_notCacheable = notCacheable;
  // Without a dictionary the flag is still kept in m_notCacheable. The const covers only the
  // holder: the item lands in the caller's own dictionary.
  if (notCacheable && !options.isEmpty() && options.is(kAxoDictType)) {
    AXO_Object one;
    AXO_Int_Set(one, 1);
    AXO_Dict_SetItem(options, AXO_String_New("_not_cacheable"), one);
  }
}
