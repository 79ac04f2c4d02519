// xpl/smf/smf_dump.h — the text form of a whole table file: its tables, their schemas and rows.
#pragma once
#include <cstdint>
#include <ostream>

class SMF_Reader;

struct SMF_DumpOptions {
  bool rows = true;          //!< false: tables and schemas only
  int64_t maxRows = -1;      //!< per table; -1: all
};

//! Writes every table of an open reader:
//!   table 'Name' rows=2 options={...}
//!     column 0 'size' I64 key=ESAD tags={...}
//!     row 1: 7 | 'a.txt' | ...
void SMF_DumpFile(SMF_Reader& reader, std::ostream& out, const SMF_DumpOptions& options = {});
