# qv_embed_resources(<target> <file>...): carries files inside <target>'s executable. Each file
# becomes a generated .cxx holding its bytes and SHA-1 that registers it with EPA_Resources_Add
# before main, under the resource name of its file name ("zlib1.dll" -> "ZLIB1__DLL"). A changed
# file rebuilds its .cxx. The program unpacks them at start through the module "XPK_Resources".
set(QV_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/QvEmbedFile.cmake)

function(qv_embed_resources target)
  foreach(src IN LISTS ARGN)
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_filename_component(fileName ${src} NAME)
    string(MAKE_C_IDENTIFIER ${fileName} ident)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_resources/${target}_${ident}.cxx)
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -DIN=${abs} -DOUT=${out} -DFILE_NAME=${fileName} -P ${QV_EMBED_SCRIPT}
      DEPENDS ${abs} ${QV_EMBED_SCRIPT}
      COMMENT "Embedding ${fileName} in ${target}"
      VERBATIM)
    set_source_files_properties(${out} PROPERTIES LANGUAGE CXX GENERATED TRUE)
    target_sources(${target} PRIVATE ${out})
  endforeach()
  target_link_libraries(${target} PRIVATE qv_epa)
endfunction()
