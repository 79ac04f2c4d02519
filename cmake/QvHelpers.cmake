# Helpers shared by every layer's CMakeLists.txt.

# qv_library(<target> [SUBDIRS <folders>...] [DEPS <targets>...]): one static library from the
# .cpp files of the current folder, or of the listed subfolders. Headers are included by their
# path from the repository root.
function(qv_library target)
  cmake_parse_arguments(QV "" "" "SUBDIRS;DEPS;SYSTEM_DEPS" ${ARGN})
  if(QV_SUBDIRS)
    set(_sources "")
    foreach(sub IN LISTS QV_SUBDIRS)
      file(GLOB _sub_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cpp)
      list(APPEND _sources ${_sub_sources})
    endforeach()
  else()
    file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_library(${target} STATIC ${_sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${QV_DEPS} ${QV_SYSTEM_DEPS})
endfunction()

# qv_layer_order(<target> ORDER <folders>...): before <target> builds, checks that a source of
# each subfolder includes headers only of its own subfolder and those listed before it.
function(qv_layer_order target)
  cmake_parse_arguments(QV "" "" "ORDER" ${ARGN})
  file(RELATIVE_PATH _prefix ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(_files "")
  foreach(sub IN LISTS QV_ORDER)
    file(GLOB _sub_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.h)
    list(APPEND _files ${_sub_files})
  endforeach()
  set(_stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}.layer-order)
  string(REPLACE ";" "," _order "${QV_ORDER}")
  add_custom_command(OUTPUT ${_stamp}
    COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_CURRENT_SOURCE_DIR} -DPREFIX=${_prefix} "-DORDER=${_order}"
            -DSTAMP=${_stamp} -P ${PROJECT_SOURCE_DIR}/cmake/QvCheckLayerOrder.cmake
    DEPENDS ${_files} ${PROJECT_SOURCE_DIR}/cmake/QvCheckLayerOrder.cmake
    COMMENT "Checking the include order of ${_prefix}" VERBATIM)
  add_custom_target(${target}_layer_order DEPENDS ${_stamp})
  add_dependencies(${target} ${target}_layer_order)
endfunction()

# qv_forbid_includes(<target> FOLDERS <folders>...): before <target> builds, checks that no source
# of the current folder includes a header of the listed folders (paths from the repository root).
function(qv_forbid_includes target)
  cmake_parse_arguments(QV "" "" "FOLDERS" ${ARGN})
  file(GLOB_RECURSE _files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  set(_stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}.forbidden-includes)
  string(REPLACE ";" "," _folders "${QV_FOLDERS}")
  add_custom_command(OUTPUT ${_stamp}
    COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_CURRENT_SOURCE_DIR} "-DFORBIDDEN=${_folders}" -DSTAMP=${_stamp}
            -P ${PROJECT_SOURCE_DIR}/cmake/QvCheckIncludes.cmake
    DEPENDS ${_files} ${PROJECT_SOURCE_DIR}/cmake/QvCheckIncludes.cmake
    COMMENT "Checking the includes of ${target}" VERBATIM)
  add_custom_target(${target}_forbidden_includes DEPENDS ${_stamp})
  add_dependencies(${target} ${target}_forbidden_includes)
endfunction()

# qv_test_program(<target> LIBS <libs>... [EDITIONS server agent remote_scanner] [SHARDS n]
# [COST seconds]): one GoogleTest program from the .cpp files of the current folder, registered
# with ctest once per edition it applies to; QV_EDITION tells the program which edition to run as.
# With SHARDS, each edition's run is cut into n ctest entries (GoogleTest's sharding), so a long
# program no longer sets the length of a parallel ctest run alone. COST is each entry's rough run
# time (qv_test_cost). A program in which a test could not run ends with 77
# (tests/support/test_main.cpp), which ctest reports as Skipped.
function(qv_test_program target)
  if(QV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(QV "" "TIMEOUT;SHARDS;COST" "LIBS;EDITIONS;SOURCES" ${ARGN})
  if(NOT QV_EDITIONS)
    set(QV_EDITIONS server agent remote_scanner)
  endif()
  if(NOT QV_TIMEOUT)
    set(QV_TIMEOUT 300)
  endif()
  # Sanitized code runs several times slower (deep recursion most of all).
  if(QV_SANITIZE)
    math(EXPR QV_TIMEOUT "${QV_TIMEOUT} * 3")
  endif()
  if(NOT QV_SOURCES)
    file(GLOB QV_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_executable(${target} ${QV_SOURCES})
  target_link_libraries(${target} PRIVATE qv_test_support ${QV_LIBS} GTest::gtest GTest::gmock)
  # Test code needs no optimiser: at -O0 with line tables it compiles in a third less time than at
  # -O1, half under the sanitizers, and runs as fast, since the work is in the libraries under
  # test, which keep the configuration's flags.
  # -fPIC as Qt asks of the programs that link it, so every test program can share one
  # precompiled header (tests/support/CMakeLists.txt).
  target_compile_options(${target} PRIVATE -O0 -g1 -fPIC)
  target_precompile_headers(${target} REUSE_FROM qv_test_pch)
  foreach(edition IN LISTS QV_EDITIONS)
    if(NOT QV_SHARDS OR QV_SHARDS LESS 2)
      add_test(NAME ${target}.${edition} COMMAND ${target} --gtest_brief=1)
      set_tests_properties(${target}.${edition} PROPERTIES
        ENVIRONMENT "QV_EDITION=${edition}"
        TIMEOUT ${QV_TIMEOUT}
        SKIP_RETURN_CODE 77
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
      qv_test_cost("${QV_COST}" ${target}.${edition})
      continue()
    endif()
    math(EXPR last "${QV_SHARDS} - 1")
    foreach(shard RANGE ${last})
      add_test(NAME ${target}.${edition}.${shard} COMMAND ${target} --gtest_brief=1)
      set_tests_properties(${target}.${edition}.${shard} PROPERTIES
        ENVIRONMENT "QV_EDITION=${edition};GTEST_TOTAL_SHARDS=${QV_SHARDS};GTEST_SHARD_INDEX=${shard}"
        TIMEOUT ${QV_TIMEOUT}
        SKIP_RETURN_CODE 77
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
      qv_test_cost("${QV_COST}" ${target}.${edition}.${shard})
    endforeach()
  endforeach()
endfunction()

# qv_test_cost(<seconds> <tests>...): the entries' rough run time (seconds under the sanitizers on
# two cores) as their ctest COST. A parallel ctest starts the costliest entries first; a build
# folder without the times of an earlier run (CI's fresh clone) would otherwise start them in the
# order they are listed, and a long entry started last would end the run alone. An empty cost
# leaves the entries as they are.
function(qv_test_cost cost)
  if(NOT cost OR QV_FUZZ)
    return()
  endif()
  set_tests_properties(${ARGN} PROPERTIES COST ${cost})
endfunction()

# qv_fuzz_target(<target> SOURCES <files>... LIBS <libs>...): a libFuzzer program, built only in
# the fuzz configuration (QV_FUZZ=ON, clang). `make fuzz` runs each one for a bounded time.
function(qv_fuzz_target target)
  if(NOT QV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(QV "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${QV_SOURCES})
  target_link_libraries(${target} PRIVATE ${QV_LIBS})
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY QV_FUZZ_TARGETS ${target})
endfunction()

# A command-line program whose runs are short (a script, one report) is mostly start-up, and most
# of that was the dynamic linker binding libstdc++'s thousands of symbols and mapping small
# libraries: such a program takes the C++ library and the small libraries of compression,
# regular expressions, privileges and zip archives in from their archives. ld.bfd links it, as it
# takes each std:: definition from libstdc++.a, where mold would take a copy inlined in one of our
# archives and pull that archive's member in, with its libraries (OpenSSL) after it. The archives
# come first, whole, so the shared ones are left with nothing to give and --as-needed drops them;
# libacl (LGPL) stays shared, loaded at the first ACL call, and so does SQLite (the Lua library
# "sqlite3" loads the shared one, and two copies in one process would undo each other's file locks). The program stays
# position-independent; its relative relocations are packed (DT_RELR, glibc 2.36), so the loader
# reads 2 KB of them at each start instead of 270 KB. Sanitizer and fuzzer builds keep their
# runtimes' usual link; a missing archive leaves its library shared.
function(qv_quick_start target)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR QV_SANITIZE OR QV_FUZZ)
    return()
  endif()
  target_link_options(${target} PRIVATE -fuse-ld=bfd -static-libstdc++ LINKER:-z,pack-relative-relocs)
  set(archives "")
  foreach(name pcre lz4 z cap minizip)
    find_library(QV_STATIC_LIB_${name} lib${name}.a)
    if(QV_STATIC_LIB_${name})
      string(APPEND archives ",${QV_STATIC_LIB_${name}}")
    endif()
  endforeach()
  if(archives)
    target_link_options(${target} PRIVATE "LINKER:--push-state,--whole-archive${archives},--pop-state")
  endif()
endfunction()

# qv_share_std_pch(): the C++ libraries and programs of every folder added so far but tests/
# share one precompiled form of the standard headers most sources include: about a second of
# parsing in each source batch. Only the headers of the C++ standard library go in, so
# no layer sees a header it does not include itself. Targets that link Qt are compiled with
# -fPIC and keep parsing their own (a precompiled header is used only with the options it was
# made with; GCC says so with -Winvalid-pch, an error with WERROR).
function(qv_share_std_pch)
  add_library(qv_std_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/qv_std_pch.cpp)
  target_precompile_headers(qv_std_pch PRIVATE
    <algorithm> <array> <atomic> <cerrno> <chrono> <climits> <cmath> <condition_variable>
    <cstddef> <cstdint> <cstdio> <cstdlib> <cstring> <ctime> <deque> <exception> <fstream>
    <functional> <map> <memory> <mutex> <new> <optional> <sstream> <string> <string_view>
    <thread> <unordered_map> <utility> <vector>)
  set(_targets "")
  _qv_folder_targets(${PROJECT_SOURCE_DIR} _targets)
  foreach(t IN LISTS _targets)
    get_target_property(_type ${t} TYPE)
    if(NOT _type MATCHES "^(STATIC_LIBRARY|EXECUTABLE|OBJECT_LIBRARY)$" OR t STREQUAL qv_std_pch)
      continue()
    endif()
    get_target_property(_pic ${t} POSITION_INDEPENDENT_CODE)
    get_target_property(_sources ${t} SOURCES)
    list(FILTER _sources INCLUDE REGEX "\\.(cpp|cxx|cc)$")
    if(_pic OR NOT _sources)
      continue()
    endif()
    set(_seen "")
    _qv_links_qt(${t} _qt _seen)
    if(NOT _qt)
      set_target_properties(${t} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM qv_std_pch)
      add_dependencies(${t} qv_std_pch)
    endif()
  endforeach()
endfunction()

function(_qv_folder_targets dir out)
  get_property(_here DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  set(_all ${${out}} ${_here})
  foreach(sub IN LISTS _subdirs)
    if(sub MATCHES "^${PROJECT_SOURCE_DIR}/tests(/|$)")
      continue()
    endif()
    _qv_folder_targets(${sub} _all)
  endforeach()
  set(${out} ${_all} PARENT_SCOPE)
endfunction()

# Whether <target> links Qt, directly or through the project's libraries.
function(_qv_links_qt target out seen)
  set(_found FALSE)
  set(_visited ${${seen}} ${target})
  get_target_property(_libs ${target} LINK_LIBRARIES)
  get_target_property(_ilibs ${target} INTERFACE_LINK_LIBRARIES)
  foreach(lib IN LISTS _libs _ilibs)
    if(lib MATCHES "^Qt[0-9]*::")
      set(_found TRUE)
      break()
    endif()
    if(TARGET ${lib} AND NOT lib IN_LIST _visited)
      get_target_property(_imported ${lib} IMPORTED)
      if(NOT _imported)
        _qv_links_qt(${lib} _found _visited)
        if(_found)
          break()
        endif()
      endif()
    endif()
  endforeach()
  set(${out} ${_found} PARENT_SCOPE)
  set(${seen} ${_visited} PARENT_SCOPE)
endfunction()
