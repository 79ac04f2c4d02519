# Helpers shared by every layer's CMakeLists.txt.

# qv_library(<target> [DEPS <targets>...]): one static library from the .cpp files of the
# current folder. Headers are included by their path from the repository root.
function(qv_library target)
  cmake_parse_arguments(QV "" "" "DEPS;SYSTEM_DEPS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${target} STATIC ${_sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${QV_DEPS} ${QV_SYSTEM_DEPS})
endfunction()

# qv_test_program(<target> LIBS <libs>... [EDITIONS server agent remote_scanner]): one GoogleTest
# program from the .cpp files of the current folder, registered with ctest once per edition it
# applies to; QV_EDITION tells the program which edition to run as.
function(qv_test_program target)
  if(QV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(QV "" "TIMEOUT" "LIBS;EDITIONS;SOURCES" ${ARGN})
  if(NOT QV_EDITIONS)
    set(QV_EDITIONS server agent remote_scanner)
  endif()
  if(NOT QV_TIMEOUT)
    set(QV_TIMEOUT 300)
  endif()
  if(NOT QV_SOURCES)
    file(GLOB QV_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_executable(${target} ${QV_SOURCES})
  target_link_libraries(${target} PRIVATE qv_test_support ${QV_LIBS} GTest::gtest GTest::gmock)
  foreach(edition IN LISTS QV_EDITIONS)
    add_test(NAME ${target}.${edition} COMMAND ${target} --gtest_brief=1)
    set_tests_properties(${target}.${edition} PROPERTIES
      ENVIRONMENT "QV_EDITION=${edition}"
      TIMEOUT ${QV_TIMEOUT}
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endforeach()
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
