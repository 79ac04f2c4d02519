// fsi/fsi_ftablefilter.cpp — filter conditions on foreign rows, folders and resolved values.
#include "fsi/fsi_ftablefilter.h"

#include <cmath>

#include "fsi/fsi_pathlevel.h"
#include "fsi/fsi_pathname.h"
#include "fsi/fsi_readertable.h"
#include "fsi/fsi_recordfilter.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_float.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/epa/epa_unicode.h"
#include "xpl/smf/smf_value.h"
#include "xpl/xpk/xpk_exception.h"

namespace {
// Conditions on a field that points to other data are parsed once and then tested for each row of
// the main table. Parsing picks a mode from the field name or its tags and opens what that mode
// needs: a foreign table with its own sub-filter, the path name index, the folder level index or a
// value accessor. Testing reads the key of the current row, moves the foreign side to it and runs
// the sub-filter or compares a number. Results are cached by key where the key alone decides them.
// Parsing must come first, since it sets the mode that testing branches on.
enum FsiCompareOp : int32_t { kFsiOpEq = 0, kFsiOpNe, kFsiOpLt, kFsiOpGt, kFsiOpLe, kFsiOpGe };

std::string fsiTagOf(const SMF_FieldMeta& meta, const char* key) {
  const SMF_Value* v = SMF_FindTag(meta.tags(), key);
  return v == nullptr ? std::string() : SMF_ValueText(*v);
}

//! Puts `prefix` in front of the current token: the statement goes on from there.
void fsiPutInFront(SMF_FilterTokenizer& tok, const std::string& prefix) {
  // Stepping back puts the current token into the remainder again. With `> 5` ahead and the prefix
  // "Value ", the line becomes "Value > 5" and Value is the current token. The prefix needs its
  // trailing blank to stay a token of its own.
  tok.back();
  std::string rest;
  tok.getRemainder(rest);
  tok.setLine(prefix + rest);
  tok.nextToken();
}

bool fsiIsWordToken(SMF_FilterTokenizer& tok) {
  const uint8_t t = tok.tokenType();
  // Keywords count as words too, which relies on the token constants from kwDef to kwAs being
  // contiguous.
  return t == axotok::name || (t >= axotok::kwDef && t <= axotok::kwAs);
}

// Both sides of the property name comparison go through this, which makes it ignore case.
std::string fsiFoldCase(const std::string& text) {
  EPA_Unicode u;
  u.setUtf8(text.c_str(), static_cast<int>(text.size()));
  u.toLower();
  return u.getUtf8();
}

//! Foreign conditions being parsed on this thread, one inside the other.
thread_local int fsiFTableDepth = 0;
constexpr int kFsiFTableMaxDepth = 16;

struct FsiUnit {
  const char* word;
  int64_t factor;
};
// Units are powers of 1024: 1.5 kb is 1536.
constexpr FsiUnit kFsiUnits[] = {{"b", 1}, {"kb", 1024}, {"mb", 1048576}, {"gb", 1073741824}, {"tb", 1099511627776}};
}  // namespace

FSI_FTableFilter::FSI_FTableFilter(FSI_RecordFilter& owner, int index, FSI_Reader& reader)
    : SMF_FieldFilter(owner, index), m_reader(reader), m_index(index) {}

FSI_FTableFilter::~FSI_FTableFilter() {
  // The indexes, then the sub-filter before the table it reads.
  m_pathNames.reset();
  m_pathLevels.reset();
  m_sub.reset();
  m_foreign.reset();
}

int64_t FSI_FTableFilter::key() const {
  int64_t out = 0;
  // Reads the main table's current row, so the result changes as the caller steps that table.
  m_table->row().field(m_index).asI64(*m_meta, out);
  return out;
}

void FSI_FTableFilter::openForeign(const std::string& name) {
  auto table = std::make_unique<FSI_ReaderTable>(m_reader);
  table->open(name, true);
  m_indexServed = table->isIndexServed();
  m_foreign = std::move(table);
  // The sub-filter is bound to the table object, so the table must be in its member first and
  // outlive the sub-filter.
  m_sub = std::make_unique<FSI_RecordFilter>(m_reader, *m_foreign);
  m_sub->setOptions(options());
}

void FSI_FTableFilter::parse(SMF_FilterTokenizer& tok, const std::string& name, AXO_List*) {
  // A foreign row's condition may name another foreign field; a schema whose FShow leads back
  // to itself would nest without end.
  struct Depth {
    Depth() {
      if (++fsiFTableDepth > kFsiFTableMaxDepth) {
        // The destructor does not run when the constructor throws, so the count is taken back
        // here.
        --fsiFTableDepth;
        throw XPK_Exception("fsi_ftablefilter", __LINE__, "RuntimeError", "", "Foreign fields nest too deeply in the filter");
      }
    }
    ~Depth() { --fsiFTableDepth; }
  } depth;
  if (name == "path" || name == "unc") {
    // A dot selects a column of the folder row, as in `path.X > 5`; without it the condition
    // applies to the path name itself.
    if (tok.tokenType() == axotok::dot) {
      m_mode = 2;
      tok.nextToken();
      openForeign(name == "path" ? "Path" : "UNC");
      m_sub->compileOne(tok);
    } else {
      m_mode = 1;
      m_pathNames = std::make_unique<FSI_PathNameHelper>(m_reader);
      m_pathNames->openOrBuild();
      m_pathNames->filter().setOptions(options());
      // The field name is no longer ahead in the tokenizer, but the path name filter expects a
      // full condition, so it is put back.
      fsiPutInFront(tok, name + " ");
      m_pathNames->filter().compileOne(tok);
    }
    return;
  }
  const std::string fmode = fsiTagOf(*m_meta, "FMode");
  const std::string ftable = fsiTagOf(*m_meta, "FTable");
  const std::string fshow = fsiTagOf(*m_meta, "FShow");
  if (fmode == "1:1") {
    // Modes 3 and 5 evaluate alike and differ only in how results are cached.
    m_mode = ftable == "FileSI" || ftable == "FileDSI" ? 3 : 5;
    openForeign(ftable);
    // After a dot the statement names its own column; otherwise the FShow column is put in front.
    if (tok.tokenType() == axotok::dot) tok.nextToken();
    else fsiPutInFront(tok, fshow + " ");
    m_sub->compileOne(tok);
  } else if (fmode == "Compare") {
    m_mode = 6;
    AXO_Object properties;
    m_table->getProperty(m_accessor, properties, m_index);
    parseComparison(tok);
  } else if (fmode == "UDP") {
    m_mode = 4;
    openForeign(ftable);
    m_property = fshow;
    // Folded once here, as it is compared with the name in each property row visited.
    m_propertyFolded = fsiFoldCase(fshow);
    fsiPutInFront(tok, "Value ");
    m_sub->compileOne(tok);
  } else if (ftable == "PathLevel") {
    m_pathLevels = std::make_unique<FSI_PathLevelHelper>(m_reader);
    AXO_Object empty;
    AXO_Dict_New(empty);
    m_pathLevels->open(empty);
    // The filter's Size, Space and Files are the subtree totals already: a field that reads
    // them by their own names (TreeSize, ...) compares the same values it shows.
    if (fshow == "PathFiles") m_mode = 100;
    else if (fshow == "Size" || fshow == "TreeSize") m_mode = 101;
    else if (fshow == "Space" || fshow == "TreeSpace") m_mode = 102;
    else if (fshow == "Files" || fshow == "TreeFiles") m_mode = 103;
    else if (fshow == "Depth") m_mode = 104;
    parseComparison(tok);
  } else {
    tok.raiseSyntaxError();
  }
}

void FSI_FTableFilter::parseComparison(SMF_FilterTokenizer& tok) {
  // 1. The operator.
  const uint8_t t = tok.tokenType();
  // Operators may also be spelled as words, and a single `=` means the same as `==`.
  const std::string word = fsiIsWordToken(tok) ? tok.lowerText() : std::string();
  if (t == axotok::eq || t == axotok::assign || word == "eq") m_operator = kFsiOpEq;
  else if (t == axotok::ne || word == "ne") m_operator = kFsiOpNe;
  else if (t == axotok::lt || word == "lt") m_operator = kFsiOpLt;
  else if (t == axotok::gt || word == "gt") m_operator = kFsiOpGt;
  else if (t == axotok::le || word == "le") m_operator = kFsiOpLe;
  else if (t == axotok::ge || word == "ge") m_operator = kFsiOpGe;
  else tok.raiseSyntaxError();
  tok.nextToken();
  // 2. A quoted text, or a number with an optional unit.
  if (tok.tokenType() == axotok::string) {
    tok.getText(m_text);
    tok.nextToken();
    return;
  }
  bool negate = false;
  // The sign is a token of its own, so it is remembered and applied when the number is read.
  if (tok.tokenType() == axotok::minus) {
    negate = true;
    tok.nextToken();
  }
  if (tok.tokenType() != axotok::number) tok.raiseSyntaxError();
  AXO_Object number;
  tok.getNumber(number, negate);
  tok.nextToken();
  int64_t factor = 1;
  // The next word may be a unit or the start of the following condition. In `10 and ...` the `and`
  // is left for the caller, while an unknown word is a syntax error.
  if (fsiIsWordToken(tok)) {
    const std::string unit = tok.lowerText();
    bool known = false;
    for (const auto& u : kFsiUnits)
      if (unit == u.word) {
        factor = u.factor;
        known = true;
      }
    if (known) tok.nextToken();
    else if (unit != "and" && unit != "or" && unit != "not") tok.raiseSyntaxError();
  }
  if (number.is(kAxoIntType)) {
    const int64_t value = AXO_Object_GetInt64(number);
    // Whole numbers stay in integer arithmetic to keep them exact; a product beyond 64 bits is
    // rejected.
    if (__builtin_mul_overflow(value, factor, &m_number)) tok.raiseSyntaxError();
  } else {
    double value = 0;
    AXO_Object_AsDouble(number, value);
    value *= static_cast<double>(factor);
    // Written as a negated test so that NaN fails too. The bound lies just under the 64-bit limit
    // of about 9.22e18, which keeps the rounding in range.
    if (!(std::fabs(value) < 9.2e18)) tok.raiseSyntaxError();
    m_number = std::llround(value);
  }
}

// The field's value stands on the left: `> 5` is true for 6.
bool FSI_FTableFilter::compare(int64_t value) const {
  switch (m_operator) {
    case kFsiOpEq: return value == m_number;
    case kFsiOpNe: return value != m_number;
    case kFsiOpLt: return value < m_number;
    case kFsiOpGt: return value > m_number;
    case kFsiOpLe: return value <= m_number;
    default: return value >= m_number;
  }
}

bool FSI_FTableFilter::evaluate(int64_t k) {
  bool result = false;
  switch (m_mode) {
    case 1: {
      // Row n of the index is folder n; the base row is 1, 0 is no folder.
      if (k < 1) return false;
      m_pathNames->pathOf(k);
      // Counts real sub-filter runs; answers taken from a cache do not add to it.
      ++m_runs;
      m_pathNames->filter().match(result);
      return result;
    }
    case 2: {
      // Key 1 is the point above the first folder: it has no folder row.
      if (k <= 1) return false;
      // Without the index, folder rows start at key 2: key 5 is row 4. An index-served table takes
      // the key as the row number.
      const int64_t row = m_indexServed ? k : k - 1;
      // Skips the seek when the cursor is already on the row.
      if (m_foreign->getRowNumber() != row) m_foreign->seek(row);
      ++m_runs;
      m_sub->match(result);
      return result;
    }
    case 3:
    case 5: {
      if (k < 1) return false;
      if (m_foreign->getRowNumber() != k) m_foreign->seek(k);
      ++m_runs;
      m_sub->match(result);
      return result;
    }
    case 4: {
      if (k < 1) return false;
      FSI_ReaderTable& t = *m_foreign;
      if (t.getFieldCount() < 5) return false;
      if (t.getRowNumber() != k) t.seek(k);
      // The key is the row number of the first property, and the rows after it belong to the same
      // owner while column 0 repeats that key. For key 20, rows 20, 21 and 22 are visited as long
      // as they hold 20.
      while (t.getRowNumber() != 0 && t.getRowNumber() <= t.getRowCount()) {
        int64_t owner = 0;
        t.row().field(0).asI64(t.schema().getField(0), owner);
        if (owner != k) break;
        SMF_Value name;
        t.getValue(name, 3);
        if (fsiFoldCase(SMF_ValueText(name)) == m_propertyFolded) {
          // The first property with the right name decides; later ones are not looked at.
          ++m_runs;
          m_sub->match(result);
          return result;
        }
        // Stops on the last row rather than stepping past the end of the table.
        if (t.getRowNumber() >= t.getRowCount()) break;
        t.next();
      }
      // A row without the property fails whatever the operator, `!=` included.
      return false;
    }
    default: return false;
  }
}

void FSI_FTableFilter::test(bool& result) {
  if (m_mode >= 1 && m_mode <= 5) {
    const int64_t k = key();
    // Neighbouring rows often share a key, so the last answer is tried before the other caches.
    if (k == m_lastKey) {
      result = m_lastResult;
      return;
    }
    bool r = false;
    // Keys 0 to 7 have fixed slots that survive changes of key; larger ones are evaluated again.
    // The lower bound keeps a negative key from indexing the arrays.
    if ((m_mode == 3 || m_mode == 4) && k >= 0 && k < 8) {
      if (!m_slotValid[k]) {
        m_slotResult[k] = evaluate(k);
        m_slotValid[k] = true;
      }
      r = m_slotResult[k];
    } else if (m_mode == 5) {
      auto hit = m_keyCache.find(k);
      if (hit != m_keyCache.end()) {
        r = hit->second;
      } else {
        r = evaluate(k);
        // A full cache is emptied as a whole, which bounds memory and costs only repeated
        // evaluation.
        if (m_keyCache.size() >= kFsiKeyCacheMaxKeys) m_keyCache.clear();
        m_keyCache.emplace(k, r);
      }
    } else {
      r = evaluate(k);
    }
    m_lastKey = k;
    m_lastResult = r;
    result = r;
    return;
  }
  if (m_mode == 6) {
    // The value is resolved afresh for each row, with no caching by key.
    AXO_Object value;
    m_table->resolveForeignKey(value, m_accessor);
    int64_t number = 0;
    AXO_Object_AsInt64(value, number);
    result = compare(number);
    return;
  }
  if (m_mode >= 100 && m_mode <= 104) {
    const int64_t k = key();
    // Keys below 1 name no folder and fail with any operator.
    if (k < 1) {
      result = false;
      return;
    }
    // Moves the level index to the folder; the reads below depend on that position.
    m_pathLevels->locateNumber(k);
    int64_t value = 0;
    switch (m_mode) {
      case 100: value = m_pathLevels->value(kFsiColPathFiles); break;
      case 101: value = m_pathLevels->treeSize(); break;
      case 102: value = m_pathLevels->treeSpace(); break;
      case 103: value = m_pathLevels->value(kFsiColTreeFiles); break;
      default: value = m_pathLevels->cursorLevel(); break;
    }
    result = compare(value);
  }
}
