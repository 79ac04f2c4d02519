# qv_compiled_scripts(<target> <source>...): compiles later-revision script sources (res/...) into
# .cxx files of static token streams with axo_compile, and adds them to <target>. A changed
# source (or compiler) rebuilds its .cxx.
function(qv_compiled_scripts target)
  foreach(src IN LISTS ARGN)
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_SOURCE_DIR})
    get_filename_component(stem ${src} NAME_WE)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/compiled_scripts/${stem}.cxx)
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/compiled_scripts
      COMMAND axo_compile ${abs} ${out}
      DEPENDS axo_compile ${abs}
      COMMENT "Compiling script ${src}"
      VERBATIM)
    set_source_files_properties(${out} PROPERTIES LANGUAGE CXX)
    target_sources(${target} PRIVATE ${out})
  endforeach()
endfunction()

# qv_compiled_scripts_as(<target> <script file name> <source>...): as qv_compiled_scripts, with all
# the sources' modules registered under one script file name.
function(qv_compiled_scripts_as target file_name)
  foreach(src IN LISTS ARGN)
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_SOURCE_DIR})
    get_filename_component(stem ${src} NAME_WE)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/compiled_scripts/${stem}.cxx)
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/compiled_scripts
      COMMAND axo_compile ${abs} ${out} ${file_name}
      DEPENDS axo_compile ${abs}
      COMMENT "Compiling script ${src}"
      VERBATIM)
    set_source_files_properties(${out} PROPERTIES LANGUAGE CXX)
    target_sources(${target} PRIVATE ${out})
  endforeach()
endfunction()
