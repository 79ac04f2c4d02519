// xpl/smf/smf_error.h — the table file's typed error.
// Every failure of the table file is a "DatabaseError" carrying the named values "type"
// ("Runtime", "Corruption" or "Development") and "filename" (the file concerned).
#pragma once
#include <cstdint>

inline constexpr const char* kSmfErrorRuntime = "Runtime";
inline constexpr const char* kSmfErrorCorruption = "Corruption";
inline constexpr const char* kSmfErrorDevelopment = "Development";

//! Throws XPK_Exception "DatabaseError" with the values type and filename (a null filename is
//! stored as ""). `message` is a template of the raising site and may name traced values.
[[noreturn]] void SMF_RaiseDatabaseError(const char* source, int line, const char* type, const char* filename,
                                         const char* message);

//! Throws "DatabaseError" without type and file name values.
[[noreturn]] void SMF_RaisePlainDatabaseError(const char* source, int line, const char* message);

//! Throws XPK_Exception of `typeName` (e.g. "SystemError") with a fixed message.
[[noreturn]] void SMF_RaiseError(const char* source, int line, const char* typeName, const char* message);

class SMF_OStream;
//! Gen A stores offsets and lengths as signed 32-bit numbers: a larger one raises DatabaseError
//! (Runtime) "The database file is too large for its format" instead of wrapping.
void SMF_CheckGenAOffset(const SMF_OStream& file, int64_t offset);
