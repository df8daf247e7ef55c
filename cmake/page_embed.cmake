# quarvel_embed_page(TARGET <library> FOLDER <page folder>): a static library that carries the page
# folder's files as the program's embedded page (embedded_page_files()). Any folder serves, so a
# test builds its own page. The generator runs again whenever a file of the folder changes.
function(quarvel_embed_page)
  cmake_parse_arguments(P "" "TARGET;FOLDER" "" ${ARGN})
  file(GLOB_RECURSE page_files CONFIGURE_DEPENDS "${P_FOLDER}/*")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${P_TARGET}")
  add_custom_command(
    OUTPUT "${out}/page_index.cpp" "${out}/page_blob.bin"
    COMMAND quarvel-embed "${P_FOLDER}" "${out}"
    DEPENDS quarvel-embed ${page_files}
    COMMENT "Embedding the page files of ${P_FOLDER}"
    VERBATIM)
  add_library(${P_TARGET} STATIC "${out}/page_index.cpp")
  target_link_libraries(${P_TARGET} PUBLIC quarvel_context)
endfunction()
