// xpl/smf/smf_filter.h — row filters: column conditions and the filter statement compiler.
//
// A filter statement is one line in the script language's tokens. SMF_RecordFilter compiles it
// into a flat program of at most 1024 steps bound to one reader table and runs the program on the
// table's current row. Each column condition is an SMF_FieldFilter chosen by the column's type;
// it reads its part of the statement once and then tests rows without parsing or allocating
// (String and Tree conditions copy the text they compare when they must change its case).
//
// The report engine derives its own filter: callFunction, parseFunction, createFieldFilter and
// clone are virtual (in that order) and everything they rely on is protected here.
#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/lang/axo_tokenizer.h"
#include "xpl/smf/smf_reader.h"

struct real_pcre;
struct pcre_extra;
class SMF_RecordFilter;

inline constexpr int kSmfFilterSlots = 1024;
//! A column condition may not begin once this many slots are in use.
inline constexpr int kSmfFilterConditionLimit = 512;
//! Slots kept free for the step being compiled.
inline constexpr int kSmfFilterStepReserve = 10;
//! Groups and blocks nested deeper than this are a syntax error.
inline constexpr int kSmfFilterMaxDepth = 200;
inline constexpr char kSmfFilterExceptionClass[] = "InvalidFilterException";

//! The calling thread's length total (String conditions with "@ length" add to it).
int64_t& SMF_FilterLengthTotal();

//! The script tokenizer as the filter reads it: errors raise "InvalidFilterException", every
//! advance is counted (so a caller can tell whether a condition consumed anything), and a
//! literal can be read from the current token on.
class SMF_FilterTokenizer : public AXO_Tokenizer {
 public:
  SMF_FilterTokenizer();
  void nextToken() override;
  uint64_t advances() const { return m_advances; }
  //! The current token's text in lower case (ASCII letters; the keywords and units are ASCII).
  std::string lowerText() const;
  //! True when the current token is a name or a keyword whose lower-case text is `word`.
  bool isWord(const char* word) const;
  //! Reads the literal that begins at the current token (None, True, False, numbers, strings,
  //! lists, tuples, dictionaries) and moves to the token after it; anything else: syntax error.
  void readLiteral(AXO_Object& result);

 private:
  uint64_t m_advances = 0;
};

//! The base of column conditions.
class SMF_FieldFilter {
 public:
  SMF_FieldFilter(SMF_RecordFilter& owner, int index);
  // ORDER SLOTS: destructor, parse, test.
  virtual ~SMF_FieldFilter();
  //! Reads the condition after the column name; leaves the tokenizer on the next token.
  virtual void parse(SMF_FilterTokenizer& tok, const std::string& name, AXO_List* tokens) = 0;
  //! Tests the current row.
  virtual void test(bool& result) = 0;

  bool conditionFlag() const { return m_condition; }
  //! The columns of the table the condition reads (its own, and a second one it compares with).
  const std::vector<int>& columns() const { return m_columns; }
  //! DatabaseError (type Development) with the message.
  [[noreturn]] void raiseError(const char* message) const;

 protected:
  //! The options dictionary of the owning filter (as it is now).
  const AXO_Dictionary& options() const;
  //! Binds `handle` to the column `name` of the table (after the lookup that raises).
  void bind(SMF_FieldHandle& handle, const std::string& name);

  bool m_condition = false;
  SMF_RecordFilter* m_owner;
  SMF_Reader* m_reader;
  SMF_ReaderTable* m_table;
  SMF_FieldMeta* m_meta;
  std::vector<int> m_columns;
};

//! A handle that answers the value object it is bound to.
class SMF_FilterHandle : public SMF_FieldHandle {
 public:
  explicit SMF_FilterHandle(int typeCode = kSmfTypeGeneric) : m_type(typeCode) {}
  int typeCode() const override { return m_type; }
  //! The bound value object, decoded for the current row.
  SMF_Field& field() {
    SMF_Field& f = value();
    f.fetch();
    return f;
  }

 private:
  int m_type;
};

class SMF_I32Filter : public SMF_FieldFilter {
 public:
  using SMF_FieldFilter::SMF_FieldFilter;
  void parse(SMF_FilterTokenizer& tok, const std::string& name, AXO_List* tokens) override;
  void test(bool& result) override;

 private:
  SMF_FilterHandle m_handle{kSmfTypeI32};
  int32_t m_mode = 0;
  int32_t m_value = 0;
  bool m_other = false;
  SMF_FilterHandle m_second{kSmfTypeI32};
  std::unordered_set<int64_t> m_set;
};

class SMF_I64Filter : public SMF_FieldFilter {
 public:
  using SMF_FieldFilter::SMF_FieldFilter;
  void parse(SMF_FilterTokenizer& tok, const std::string& name, AXO_List* tokens) override;
  void test(bool& result) override;

 private:
  SMF_FilterHandle m_handle{kSmfTypeI64};
  int32_t m_mode = 0;
  int64_t m_value = 0;
  bool m_other = false;
  SMF_FilterHandle m_second{kSmfTypeI64};
};

class SMF_FlagFilter : public SMF_FieldFilter {
 public:
  using SMF_FieldFilter::SMF_FieldFilter;
  void parse(SMF_FilterTokenizer& tok, const std::string& name, AXO_List* tokens) override;
  void test(bool& result) override;

 private:
  SMF_FilterHandle m_handle{kSmfTypeFlag};
  int32_t m_mode = 0;
  std::array<uint8_t, 16> m_mask{};  //!< the named flags, as stored bits
  int m_flagCount = 0;
};

class SMF_TreeFilter : public SMF_FieldFilter {
 public:
  using SMF_FieldFilter::SMF_FieldFilter;
  void parse(SMF_FilterTokenizer& tok, const std::string& name, AXO_List* tokens) override;
  void test(bool& result) override;

 private:
  SMF_FilterHandle m_handle{kSmfTypeTree};
  bool m_end = false;
  int32_t m_mode = 0;
  bool m_wildcard = false;
  bool m_ignoreCase = true;
  std::string m_pattern;
  std::string m_text;  //!< the value's text, reused from row to row
};

class SMF_StringFilter : public SMF_FieldFilter {
 public:
  using SMF_FieldFilter::SMF_FieldFilter;
  ~SMF_StringFilter() override;
  void parse(SMF_FilterTokenizer& tok, const std::string& name, AXO_List* tokens) override;
  void test(bool& result) override;

 private:
  //! Calls "api_call" of the reader's Lua state with the name after "@" and the literal after it.
  void callFunction(SMF_FilterTokenizer& tok, AXO_Object& result);
  void compilePattern(const std::string& pattern);

  SMF_FilterHandle m_handle{kSmfTypeString};
  int32_t m_part = 0;
  int32_t m_mode = 0;
  int64_t m_skip = 0;
  bool m_ignoreCase = true;
  std::string m_lower;  //!< the lower-cased value, reused from row to row
  std::unordered_set<std::string> m_set;
  real_pcre* m_pcre = nullptr;
  pcre_extra* m_extra = nullptr;
  bool m_negate = false;
};

//! Date and DateTime conditions.
class SMF_DateFilter : public SMF_FieldFilter {
 public:
  SMF_DateFilter(SMF_RecordFilter& owner, int index, bool dateTime = false);
  void parse(SMF_FilterTokenizer& tok, const std::string& name, AXO_List* tokens) override;
  void test(bool& result) override;

 private:
  int64_t readShift(SMF_FilterTokenizer& tok);
  void setGivenFromMask();

  bool m_dateTime;
  SMF_FilterHandle m_handle;
  bool m_operand = false;
  int64_t m_now = 0;
  SMF_FilterHandle m_second;
  int32_t m_mode = 0;
  int32_t m_parts[6] = {-1, -1, -1, -1, -1, -1};
  bool m_given[6] = {};
  int64_t m_shift = 0;
};

class SMF_DateTimeFilter : public SMF_DateFilter {
 public:
  SMF_DateTimeFilter(SMF_RecordFilter& owner, int index) : SMF_DateFilter(owner, index, true) {}
};

class SMF_TimeFilter : public SMF_FieldFilter {
 public:
  using SMF_FieldFilter::SMF_FieldFilter;
  void parse(SMF_FilterTokenizer& tok, const std::string& name, AXO_List* tokens) override;
  void test(bool& result) override;
};

class SMF_RecordFilter {
 public:
  SMF_RecordFilter(SMF_ReaderTable& table, SMF_Reader* reader);
  //! Shares the source's options, reader and table; empty program.
  explicit SMF_RecordFilter(const SMF_RecordFilter& source);
  SMF_RecordFilter& operator=(const SMF_RecordFilter&) = delete;

  // ORDER SLOTS: callFunction, parseFunction, createFieldFilter, clone (after the destructor).
  virtual ~SMF_RecordFilter();
  //! Evaluates the exec step at pc; here: DevelopmentError "Not Implemented".
  virtual void callFunction(bool& result, int pc);
  //! Compiles the term after `exec` (must write opcode 54 at count and add 1); here:
  //! DevelopmentError "Not Implemented".
  virtual void parseFunction(SMF_FilterTokenizer& tok);
  //! The condition of the column's type, or null for a type without one.
  virtual void createFieldFilter(std::unique_ptr<SMF_FieldFilter>& out, const std::string& name, SMF_FilterTokenizer& tok);
  //! A new filter of the same class over the same table, sharing the options; empty program.
  virtual void clone(std::unique_ptr<SMF_RecordFilter>& out);
  //! Adds the columns the function term at pc reads to `out`; false when they are not known
  //! (here: always).
  virtual bool termColumns(int pc, std::vector<int>& out) const;

  //! Adds every column of the table the program reads to `out` (conditions, groups, function
  //! terms); false when it may read or change others (a term of unknown fields, an assignment to
  //! a column).
  bool readColumns(std::vector<int>& out) const;

  //! Appends the statement's steps to the program; `tokens` (may be null) receives one
  //! dictionary per step. notCacheable tells whether the options now say "not_cacheable".
  void compile(const char* text, bool& notCacheable, AXO_List* tokens);
  void compileText(const char* text, AXO_List* tokens);
  //! Empty program: true; otherwise runs it with the length total set to 0.
  void match(bool& result);
  void run(bool& result, int pc);
  void setOptions(const AXO_Dictionary& options) { m_options = options; }
  const AXO_Dictionary& options() const { return m_options; }
  void setDateEpoch(const AXO_Object& value) { m_options.set("date_epoch", value); }
  int count() const { return m_count; }
  bool conditionFlag() const { return m_condition; }
  SMF_ReaderTable& table() const { return *m_table; }
  SMF_Reader* reader() const { return m_reader; }

 protected:
  void compileStatements(SMF_FilterTokenizer& tok, int depth, AXO_List* tokens);
  void compileCondition(SMF_FilterTokenizer& tok, AXO_List* tokens);
  void compileDefinition(SMF_FilterTokenizer& tok);
  void compileAssignment(SMF_FilterTokenizer& tok);
  void compileBlock(SMF_FilterTokenizer& tok, int depth, AXO_List* tokens);

  //! The compiled steps, by slot.
  struct Steps {
    std::array<int32_t, kSmfFilterSlots> opcode{};
    std::array<std::unique_ptr<SMF_FieldFilter>, kSmfFilterSlots> field;
    std::array<std::unique_ptr<SMF_RecordFilter>, kSmfFilterSlots> sub;
    std::array<AXO_Object, kSmfFilterSlots> value;
    std::array<int64_t, kSmfFilterSlots> number{};  //!< comparison steps: the literal as an integer
    std::array<bool, kSmfFilterSlots> numberChecked{};
  };
  //! The steps, made when the first is compiled: a filter without any (most reports run with
  //! none) costs no pages for them.
  Steps& steps() {
    if (!m_steps) m_steps = std::make_unique<Steps>();
    return *m_steps;
  }

  bool m_condition = false;
  AXO_Dictionary m_options;
  SMF_Reader* m_reader;
  SMF_ReaderTable* m_table;
  int32_t m_count = 0;
  std::unique_ptr<Steps> m_steps;  //!< non-null once m_count > 0
};
