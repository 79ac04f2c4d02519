// xpl/smf/smf_error.cpp — raising the table file's errors.
#include "xpl/smf/smf_error.h"

#include "xpl/smf/smf_io.h"
#include "xpl/xpk/xpk_exception.h"
#include "xpl/xpk/xpk_threadglobal.h"

void SMF_RaiseDatabaseError(const char* source, int line, const char* type, const char* filename,
                            const char* message) {
  XPK_Trace trace;
  XPK_ThreadGlobal::traceString("type", type);
  XPK_ThreadGlobal::traceString("filename", filename != nullptr ? filename : "");
  throw XPK_Exception(source, line, "DatabaseError", "type,filename", message);
}

void SMF_RaisePlainDatabaseError(const char* source, int line, const char* message) {
  throw XPK_Exception(source, line, "DatabaseError", "", message);
}

void SMF_RaiseError(const char* source, int line, const char* typeName, const char* message) {
  throw XPK_Exception(source, line, typeName, "", message);
}

void SMF_CheckGenAOffset(const SMF_OStream& file, int64_t offset) {
  if (offset > 0x7FFFFFFF)
    SMF_RaiseDatabaseError("smf_error", __LINE__, kSmfErrorRuntime, file.fileName(),
                           "The database file is too large for its format");
}
