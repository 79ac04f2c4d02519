// fsi/fsi_recordfilter.h — FSI_RecordFilter: the report filter, and its preparation.
//
// The table file's record filter with the report engine's function terms: "exec name(args)"
// compiles the Lua script the caller resolves for "FSI Filter: " + name in a restricted state of
// its own, calls its "before" once with the argument tuple (it answers the field names whose
// values "during" receives) and calls "during" once per record. The three per-term arrays are
// indexed by the term's program position.
#pragma once
#include <array>
#include <memory>
#include <string>

#include "fsi/fsi_reader.h"
#include "xpl/smf/smf_filter.h"

class FSI_RecordFilter : public SMF_RecordFilter {
 public:
  //! Empty program over `table`; the reader gives the Lua state and the parameters.
  FSI_RecordFilter(FSI_Reader& reader, SMF_ReaderTable& table);
  //! Options, reader and table of `source`; fresh, empty term arrays.
  FSI_RecordFilter(const FSI_RecordFilter& source);
  ~FSI_RecordFilter() override;

  void callFunction(bool& result, int pc) override;
  void parseFunction(SMF_FilterTokenizer& tok) override;
  void createFieldFilter(std::unique_ptr<SMF_FieldFilter>& out, const std::string& name, SMF_FilterTokenizer& tok) override;
  void clone(std::unique_ptr<SMF_RecordFilter>& out) override;
  //! The fields whose values "during" receives.
  bool termColumns(int pc, std::vector<int>& out) const override;
  //! Compiles the one condition the tokenizer stands on (a foreign-field condition's own part).
  void compileOne(SMF_FilterTokenizer& tok) { compileCondition(tok, nullptr); }
  //! The condition of program step `pc` (null for other steps).
  SMF_FieldFilter* conditionAt(int pc) const { return pc >= 0 && pc < m_count ? m_steps->field[static_cast<size_t>(pc)].get() : nullptr; }

  //! The report's preparation: "date_epoch" from the reader's "epoch" (absent: today, as a
  //! "YYYYMMDD" text, so relative dates count from the current day), compiles `text`, and when
  //! the compiled filter depends on the epoch or the clock stores "_not_cacheable" = 1 in
  //! `options` (a dictionary, or empty).
  void prepare(const std::string& text, const AXO_Object& options);
  //! True after prepare when the filter is not cacheable.
  bool isNotCacheable() const { return m_notCacheable; }
  //! The epoch text the relative terms count from (set by prepare).
  const std::string& effectiveEpoch() const { return m_epoch; }
  FSI_Reader& fsiReader() const { return m_fsiReader; }

 private:
  FSI_Reader& m_fsiReader;
  bool m_notCacheable = false;
  std::string m_epoch;
  //! Function terms by slot, made with the first.
  struct Terms {
    std::array<AXO_Object, kSmfFilterSlots> states;     //!< the term's Lua state
    std::array<AXO_Object, kSmfFilterSlots> bodies;     //!< its "during"
    std::array<AXO_Object, kSmfFilterSlots> arguments;  //!< list of value accessors
  };
  std::unique_ptr<Terms> m_terms;
};
