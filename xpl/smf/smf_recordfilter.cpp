// xpl/smf/smf_recordfilter.cpp — the filter statement compiler and the program interpreter.
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_valueform.h"
#include "xpl/smf/smf_axovalue.h"
#include "xpl/smf/smf_error.h"
#include "xpl/smf/smf_filter.h"
#include "xpl/xpk/xpk_exception.h"

namespace {
// Compiles a filter statement into a program of steps and runs it against a table's current row.
// The compiler fills parallel arrays in which one index is one step: an opcode plus a value, a
// number, a column filter or a nested filter. The interpreter walks them with a program counter
// and one running result, which conditions set and operators test. Both must agree on how many
// steps a construct takes, so a new layout in the compiler needs the same change in run and
// readColumns.
const char* const kSmfRecordfilterSource = "smf_recordfilter.cpp";

AXO_Object text(const char* s) { return AXO_Object(AXO_StringType::create(s)); }

[[noreturn]] void notImplemented(int line) {
  throw XPK_Exception(kSmfRecordfilterSource, line, "DevelopmentError", "", "Not Implemented");
}

//! The keyword a lower-cased identifier stands for in a filter, or 0.
uint8_t filterKeyword(const std::string& w) {
  if (w == "not") return axotok::kwNot;
  if (w == "and") return axotok::kwAnd;
  if (w == "or") return axotok::kwOr;
  if (w == "exec") return axotok::kwExec;
  if (w == "def") return axotok::kwDef;
  if (w == "if") return axotok::kwIf;
  if (w == "elif") return axotok::kwElif;
  if (w == "else") return axotok::kwElse;
  return 0;
}

bool isComparison(uint8_t t) { return t == axotok::assign || (t >= axotok::eq && t <= axotok::ge); }
}  // namespace

int64_t& SMF_FilterLengthTotal() {
  // Per thread, like the rest of the thread's record: filters on other threads never see it.
  static thread_local int64_t total = 0;
  return total;
}

// ---- Tokenizer -------------------------------------------------------------------------------

SMF_FilterTokenizer::SMF_FilterTokenizer() : AXO_Tokenizer(Mode::filter) { m_exceptionClass = kSmfFilterExceptionClass; }

// The count lets compileCondition see whether a column filter's parse took at least one token.
void SMF_FilterTokenizer::nextToken() {
  ++m_advances;
  AXO_Tokenizer::nextToken();
}

std::string SMF_FilterTokenizer::lowerText() const {
  std::string w = tokenText();
  for (char& c : w)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return w;
}

bool SMF_FilterTokenizer::isWord(const char* word) const {
  const uint8_t t = tokenType();
  if (t != axotok::name && !(t >= axotok::kwDef && t <= axotok::kwAs)) return false;
  return lowerText() == word;
}

// Reads a whole literal, which may span many tokens, starting at the current one. back() steps
// before that token, the literal parser works on the raw line from there, and the position behind
// the literal becomes the new read position, with the following token loaded.
void SMF_FilterTokenizer::readLiteral(AXO_Object& result) {
  if (tokenType() == axotok::eol || tokenType() == axotok::eof) raiseSyntaxError();
  back();
  size_t pos = m_pos;
  try {
    AXO_Object_ParseLiteral(m_line, pos, result, false);
  } catch (const XPK_Exception&) {
    nextToken();
    raiseSyntaxError();
  }
  if (result.isEmpty()) raiseSyntaxError();
  m_pos = pos;
  nextToken();
}

// ---- Record filter ---------------------------------------------------------------------------

SMF_RecordFilter::SMF_RecordFilter(SMF_ReaderTable& table, SMF_Reader* reader) : m_reader(reader), m_table(&table) {}

// Takes over the options, reader and table but none of the steps, so a copy starts as an empty
// program on the same table. clone relies on this: groups and blocks are compiled into such a
// copy.
SMF_RecordFilter::SMF_RecordFilter(const SMF_RecordFilter& source)
    : m_options(source.m_options), m_reader(source.m_reader), m_table(source.m_table) {}

SMF_RecordFilter::~SMF_RecordFilter() = default;

void SMF_RecordFilter::callFunction(bool&, int) { notImplemented(__LINE__); }

void SMF_RecordFilter::parseFunction(SMF_FilterTokenizer&) { notImplemented(__LINE__); }

// Picks the condition class by the column's type code. A type without one leaves `out` empty,
// which compileCondition turns into a syntax error.
void SMF_RecordFilter::createFieldFilter(std::unique_ptr<SMF_FieldFilter>& out, const std::string& name,
                                         SMF_FilterTokenizer&) {
  const int index = m_table->getFieldIndex(name);  // an unknown column raises here
  if (index < 0 || index >= m_table->getFieldCount()) m_table->raiseError(kSmfErrorRuntime, "Field index out of range");
  switch (m_table->schema().getField(index).getType()) {
    case kSmfTypeString:
    case kSmfTypeString2: out = std::make_unique<SMF_StringFilter>(*this, index); break;
    case kSmfTypeI32: out = std::make_unique<SMF_I32Filter>(*this, index); break;
    case kSmfTypeI64: out = std::make_unique<SMF_I64Filter>(*this, index); break;
    case kSmfTypeDate: out = std::make_unique<SMF_DateFilter>(*this, index); break;
    case kSmfTypeTime: out = std::make_unique<SMF_TimeFilter>(*this, index); break;
    case kSmfTypeFlag: out = std::make_unique<SMF_FlagFilter>(*this, index); break;
    case kSmfTypeTree: out = std::make_unique<SMF_TreeFilter>(*this, index); break;
    case kSmfTypeDateTime: out = std::make_unique<SMF_DateTimeFilter>(*this, index); break;
    default: out.reset(); break;
  }
}

void SMF_RecordFilter::clone(std::unique_ptr<SMF_RecordFilter>& out) { out = std::make_unique<SMF_RecordFilter>(*this); }

bool SMF_RecordFilter::termColumns(int, std::vector<int>&) const { return false; }

// Collects the columns the program reads, nested filters included. False means the list can't be
// relied on: a column is assigned, an "exec" term can't be told or a nested filter works on
// another table. `out` may then hold part of the list.
bool SMF_RecordFilter::readColumns(std::vector<int>& out) const {
  for (int32_t pc = 0; pc < m_count; ++pc) {
    const auto at = static_cast<size_t>(pc);
    if (m_steps->opcode[at] == axotok::percent) {
      // The step after it holds the column the literal is assigned to (-1: an option alone).
      if (pc + 1 < m_count && m_steps->opcode[at + 1] >= 0) return false;
      // The second step of an assignment keeps a column number in its opcode, so it has to be
      // jumped over; read as an opcode it could pass for a token.
      ++pc;
      continue;
    }
    if (m_steps->opcode[at] == axotok::kwExec && !termColumns(pc, out)) return false;
    if (m_steps->field[at]) out.insert(out.end(), m_steps->field[at]->columns().begin(), m_steps->field[at]->columns().end());
    if (m_steps->sub[at] && (&m_steps->sub[at]->table() != m_table || !m_steps->sub[at]->readColumns(out))) return false;
  }
  return true;
}

// New steps go behind those already there, since m_count isn't reset. An empty statement adds
// none, and a filter without steps matches every row.
void SMF_RecordFilter::compile(const char* statement, bool& notCacheable, AXO_List* tokens) {
  notCacheable = false;
  if (statement == nullptr || *statement == '\0') return;
  compileText(statement, tokens);
  // The option can come from "exec", from "%not_cacheable 1" or from options set beforehand. Text
  // goes through strtoll: "1" gives true, "0" and "yes" give false.
  AXO_Object flag = m_options.get("not_cacheable");
  if (!flag.isEmpty()) {
    int64_t v = 0;
    if (flag.is(kAxoStringType)) v = std::strtoll(flag.cString(), nullptr, 10);
    else AXO_Object_AsInt64(flag, v);
    notCacheable = v != 0;
  }
}

void SMF_RecordFilter::compileText(const char* statement, AXO_List* tokens) {
  SMF_FilterTokenizer tok;
  tok.setLine(statement != nullptr ? statement : "");
  tok.nextToken();
  compileStatements(tok, 1, tokens);
}

// Compiles to the end of the line at depth 1, or up to and including the matching ")" when deeper.
// Each turn starts on the first token of a construct and must leave the tokenizer on the first one
// after it.
void SMF_RecordFilter::compileStatements(SMF_FilterTokenizer& tok, int depth, AXO_List* tokens) {
  // Each level is a native call and a filter of its own: a bound keeps hostile text from
  // exhausting the stack.
  if (depth > kSmfFilterMaxDepth) tok.raiseSyntaxError();
  steps();
  while (tok.tokenType() != axotok::eol && tok.tokenType() != axotok::eof) {
    // One check covers a whole turn: "if", "elif" and "%" fill two slots without asking again, so
    // the reserve must not drop below that.
    if (m_count + kSmfFilterStepReserve > kSmfFilterSlots) tok.raiseSyntaxError();
    uint8_t t = tok.tokenType();
    const std::string w = tok.lowerText();
    if (t == axotok::name || (t >= axotok::kwDef && t <= axotok::kwAs)) {
      // Other keywords of the script language become names again, so a column may be called like
      // one. "in" and "is" keep their codes and end as a syntax error in the switch.
      const uint8_t k = filterKeyword(w);
      if (k != 0) t = k;
      else if (t != axotok::name && t != axotok::kwIn && t != axotok::kwIs) t = axotok::name;
    }
    if (tokens != nullptr) {
      AXO_Dictionary step;
      step.setInt("token", t);
      if (t == axotok::name) {
        step.setString("value", w.c_str());
      } else if (t == axotok::number) {
        AXO_Object n;
        tok.getNumber(n, false);
        step.set("value", n);
      } else if (t == axotok::string) {
        AXO_Object s;
        tok.getString(s);
        step.set("value", s);
      }
      tokens->append(step.getObject());
    }
    switch (t) {
      case axotok::name: compileCondition(tok, tokens); break;
      case axotok::number: {
        AXO_Object n;
        tok.getNumber(n, false);
        m_steps->value[m_count] = n;
        // The operator follows its number: "10 >" asks whether the summed length is above 10. An
        // integer is unpacked once here; other number types are converted in run each time.
        m_steps->numberChecked[m_count] = n.is(kAxoIntType);
        if (m_steps->numberChecked[m_count]) m_steps->number[m_count] = AXO_Object_GetInt64(n);
        tok.nextToken();
        // Only the comparison operators have a meaning here.
        if (!isComparison(tok.tokenType())) tok.raiseSyntaxError();
        m_steps->opcode[m_count] = tok.tokenType();
        ++m_count;
        tok.nextToken();
        break;
      }
      case axotok::lparen: {
        m_steps->opcode[m_count] = axotok::lparen;
        const int slot = m_count;
        clone(m_steps->sub[slot]);
        tok.nextToken();
        m_steps->sub[slot]->compileStatements(tok, depth + 1, tokens);
        m_condition = m_condition || m_steps->sub[slot]->m_condition;
        ++m_count;
        break;
      }
      case axotok::rparen:
        // A ")" closes a group or block; at the top it would silently drop the rest of the line.
        if (depth <= 1) tok.raiseSyntaxError();
        tok.nextToken();
        return;
      case axotok::kwDef: compileDefinition(tok); break;
      case axotok::kwExec:
        tok.nextToken();
        parseFunction(tok);
        m_options.setString("not_cacheable", "1");
        break;
      case axotok::kwIf:
      case axotok::kwElif:
      case axotok::kwElse: {
        // The forms are "if (condition): (block)" and "else: (block)". "if" and "elif" take two
        // steps, the first with opcode and condition, the second with the block; "else" takes one
        // that holds both opcode and block. run moves on by these counts.
        m_steps->opcode[m_count] = t;
        tok.nextToken();
        if (t != axotok::kwElse) {
          if (tok.tokenType() != axotok::lparen) tok.raiseSyntaxError();
          tok.nextToken();
          clone(m_steps->sub[m_count]);
          m_steps->sub[m_count]->compileStatements(tok, depth + 1, tokens);
          ++m_count;
        }
        if (tok.tokenType() != axotok::colon) tok.raiseSyntaxError();
        tok.nextToken();
        if (tok.tokenType() != axotok::lparen) tok.raiseSyntaxError();
        tok.nextToken();
        clone(m_steps->sub[m_count]);
        m_steps->sub[m_count]->compileStatements(tok, depth + 1, tokens);
        ++m_count;
        break;
      }
      case axotok::kwNot:
      case axotok::kwAnd:
      case axotok::kwOr:
        m_steps->opcode[m_count] = t;
        ++m_count;
        tok.nextToken();
        break;
      case axotok::percent: compileAssignment(tok); break;
      default: tok.raiseSyntaxError();
    }
  }
  // A group or block still open at the end of the line lacks its ")".
  if (depth > 1) tok.raiseSyntaxError();
}

void SMF_RecordFilter::compileCondition(SMF_FilterTokenizer& tok, AXO_List* tokens) {
  steps();
  if (m_count >= kSmfFilterConditionLimit)
    throw XPK_Exception(kSmfRecordfilterSource, __LINE__, "RuntimeError", "", "The query statement is too complex");
  std::string name = tok.lowerText();
  tok.nextToken();
  m_steps->opcode[m_count] = axotok::name;
  std::unique_ptr<SMF_FieldFilter> condition;
  createFieldFilter(condition, name, tok);
  if (!condition) tok.raiseSyntaxError();
  const uint64_t before = tok.advances();
  SMF_FieldFilter* raw = condition.get();
  m_steps->field[m_count] = std::move(condition);
  raw->parse(tok, name, tokens);
  // A column name alone is no condition: its filter has to take at least one token. The step joins
  // the program with ++m_count, so after a failed parse run never sees it.
  if (tok.advances() == before) tok.raiseSyntaxError();
  ++m_count;
  if (raw->conditionFlag()) m_condition = true;
}

// Reads def "name" type {"key": "value", ...} and adds the column to the table at once, without a
// step. An unlisted type word gives a string column, the braces may be empty and a comma may stand
// before the "}".
void SMF_RecordFilter::compileDefinition(SMF_FilterTokenizer& tok) {
  tok.nextToken();
  if (tok.tokenType() != axotok::string) tok.raiseSyntaxError();
  std::string name;
  tok.getText(name);
  tok.nextToken();
  const std::string typeWord = tok.lowerText();
  int type = kSmfTypeString;
  if (typeWord == "i32") type = kSmfTypeI32;
  else if (typeWord == "i64") type = kSmfTypeI64;
  else if (typeWord == "flag") type = kSmfTypeFlag;
  else if (typeWord == "date") type = kSmfTypeDate;
  else if (typeWord == "datetime") type = kSmfTypeDateTime;
  else if (typeWord == "tree") type = kSmfTypeTree;
  tok.nextToken();
  tok.expect(axotok::lbrace);
  SMF_Tags tags;
  if (tok.tokenType() != axotok::rbrace) {
    for (;;) {
      if (tok.tokenType() != axotok::string) tok.raiseSyntaxError();
      std::string key, value;
      tok.getText(key);
      tok.nextToken();
      tok.expect(axotok::colon);
      if (tok.tokenType() != axotok::string) tok.raiseSyntaxError();
      tok.getText(value);
      tok.nextToken();
      SMF_SetTag(tags, key, SMF_Value::ofText(value));
      if (tok.tokenType() == axotok::comma) {
        tok.nextToken();
        if (tok.tokenType() == axotok::rbrace) break;
        continue;
      }
      if (tok.tokenType() == axotok::rbrace) break;
      tok.raiseSyntaxError();
    }
  }
  m_table->addField(type, name, tags);
  tok.nextToken();
}

// Reads "%name literal", with no sign between the two, and stores two steps: the option's key,
// then the literal with the column number as opcode, or -1 when no column has that name.
void SMF_RecordFilter::compileAssignment(SMF_FilterTokenizer& tok) {
  m_steps->opcode[m_count] = axotok::percent;
  tok.nextToken();
  if (tok.tokenType() != axotok::name) tok.raiseSyntaxError();
  std::string name;
  tok.getText(name);
  const AXO_Object key = text(name.c_str());
  m_steps->value[m_count] = key;
  ++m_count;
  m_steps->opcode[m_count] = m_table->schema().getFieldIndex(name, false);
  tok.nextToken();
  AXO_Object literal;
  tok.readLiteral(literal);
  m_steps->value[m_count] = literal;
  // Set while compiling too, so compile can already read an option such as not_cacheable; run sets
  // it again each time it passes the step.
  m_options.set(key, literal);
  ++m_count;
}

void SMF_RecordFilter::match(bool& result) {
  if (m_count == 0) {
    result = true;
    return;
  }
  // Nested filters come through here too and zero the same total, so a number step compares what
  // was added since the last non-empty group began.
  SMF_FilterLengthTotal() = 0;
  result = false;
  run(result, 0);
}

// Works left to right without precedence; "and" on false and "or" on true end this level at once.
// "a or b and c" is therefore a or (b and c), and "a and b or c" is a and (b or c): with a false,
// c is never tested.
void SMF_RecordFilter::run(bool& result, int pc) {
  bool negate = false;
  // True at the start, so an "elif" or "else" with no "if" before it is passed over.
  bool taken = true;
  auto apply = [&](bool value) {
    result = negate ? !value : value;
    negate = false;
  };
  while (pc < m_count) {
    const int32_t op = m_steps->opcode[static_cast<size_t>(pc)];
    switch (op) {
      case axotok::name: {
        // The length selector writes no result: the last one stays.
        m_steps->field[static_cast<size_t>(pc)]->test(result);
        if (negate) result = !result;
        negate = false;
        ++pc;
        break;
      }
      case axotok::lparen: {
        bool r = false;
        m_steps->sub[static_cast<size_t>(pc)]->match(r);
        apply(r);
        ++pc;
        break;
      }
      case axotok::kwExec: {
        bool r = result;
        callFunction(r, pc);
        apply(r);
        ++pc;
        break;
      }
      case axotok::kwElif:
        if (taken) {
          pc += 2;
          break;
        }
        [[fallthrough]];
      case axotok::kwIf: {
        // The condition's answer goes to taken and the block's is dropped, so the running result
        // stays as it was. After a false "if" and a true "elif", taken is true and "else" does
        // nothing.
        m_steps->sub[static_cast<size_t>(pc)]->match(taken);
        ++pc;
        if (taken) {
          bool ignored = false;
          m_steps->sub[static_cast<size_t>(pc)]->match(ignored);
        }
        ++pc;
        break;
      }
      case axotok::kwElse:
        if (!taken) {
          bool ignored = false;
          m_steps->sub[static_cast<size_t>(pc)]->match(ignored);
        }
        ++pc;
        break;
      case axotok::kwNot:
        negate = true;
        ++pc;
        break;
      case axotok::kwAnd:
        if (!result) return;
        ++pc;
        break;
      case axotok::kwOr:
        if (result) return;
        ++pc;
        break;
      case axotok::assign:
      case axotok::eq:
      case axotok::ne:
      case axotok::lt:
      case axotok::le:
      case axotok::gt:
      case axotok::ge: {
        int64_t n = m_steps->number[static_cast<size_t>(pc)];
        if (!m_steps->numberChecked[static_cast<size_t>(pc)]) n = AXO_Object_GetInt64(m_steps->value[static_cast<size_t>(pc)]);
        const int64_t total = SMF_FilterLengthTotal();
        bool r = false;
        switch (op) {
          case axotok::assign:
          case axotok::eq: r = total == n; break;
          case axotok::ne: r = total != n; break;
          case axotok::lt: r = total < n; break;
          case axotok::le: r = total <= n; break;
          case axotok::gt: r = total > n; break;
          default: r = total >= n; break;
        }
        apply(r);
        ++pc;
        break;
      }
      case axotok::percent: {
        // An assignment at steps 3 and 4 has its key in value 3, its literal in value 4 and its
        // column in opcode 4. It counts as true, so a following "and" goes on.
        m_options.set(m_steps->value[static_cast<size_t>(pc)], m_steps->value[static_cast<size_t>(pc) + 1]);
        ++pc;
        const int32_t column = m_steps->opcode[static_cast<size_t>(pc)];
        if (column >= 0) {
          SMF_Value v;
          SMF_ValueFromObject(m_steps->value[static_cast<size_t>(pc)], v);
          m_table->assignObject(column, v);
        }
        ++pc;
        result = true;
        break;
      }
      default: ++pc; break;
    }
  }
}
