# Run as `cmake -DROOT=<dir> -DFORBIDDEN=a,b -DSTAMP=<file> -P` by qv_forbid_includes(): fails
# when a source under ROOT includes a header from one of the FORBIDDEN folders (paths from the
# repository root), so a lower layer cannot start using a higher one unnoticed.
string(REPLACE "," ";" FORBIDDEN "${FORBIDDEN}")
file(GLOB_RECURSE _files ${ROOT}/*.cpp ${ROOT}/*.h)
set(_failed "")
foreach(_file IN LISTS _files)
  foreach(_folder IN LISTS FORBIDDEN)
    file(STRINGS ${_file} _includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"${_folder}/")
    foreach(_line IN LISTS _includes)
      file(RELATIVE_PATH _rel ${ROOT} ${_file})
      string(APPEND _failed "  ${_rel}: ${_line}\n")
    endforeach()
  endforeach()
endforeach()
if(_failed)
  message(FATAL_ERROR "${ROOT} must not include from ${FORBIDDEN}:\n${_failed}")
endif()
file(TOUCH ${STAMP})
