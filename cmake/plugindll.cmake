# iplimox_add_dll(NAME DEF file SOURCES ... LIBS ...): a host plug-in DLL with
# undecorated exports at fixed ordinals, importing only system DLLs.
function(iplimox_add_dll name)
  cmake_parse_arguments(D "" "DEF" "SOURCES;LIBS" ${ARGN})
  add_library(${name} SHARED ${D_SOURCES} ${D_DEF})
  set_target_properties(${name} PROPERTIES PREFIX "" OUTPUT_NAME ${name})
  # The whole framework goes in: the exports live in its archive.
  target_link_libraries(${name} PRIVATE -Wl,--whole-archive iplimox_framework -Wl,--no-whole-archive ${D_LIBS})
  target_link_options(${name} PRIVATE -Wl,--kill-at)
endfunction()
