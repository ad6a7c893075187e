# iplimox_add_dll(NAME DEF file SOURCES ... LIBS ...): a host plug-in DLL with
# undecorated exports at fixed ordinals, importing only system DLLs.
#
# The DLL is stripped of everything after linking (debug sections and the
# symbol table), so what the tests load is what gets deployed; its debug
# information and symbols go to NAME.dll.debug beside it, named in the DLL's
# debug link, so that a crash dump from the field can still be read.
function(iplimox_add_dll name)
  cmake_parse_arguments(D "" "DEF" "SOURCES;LIBS" ${ARGN})
  add_library(${name} SHARED ${D_SOURCES} ${D_DEF})
  set_target_properties(${name} PROPERTIES PREFIX "" OUTPUT_NAME ${name})
  # The whole framework goes in: the exports live in its archive.
  target_link_libraries(${name} PRIVATE -Wl,--whole-archive iplimox_framework -Wl,--no-whole-archive ${D_LIBS})
  target_link_options(${name} PRIVATE -Wl,--kill-at)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE_NAME:${name}> $<TARGET_FILE_NAME:${name}>.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=$<TARGET_FILE_NAME:${name}>.debug
            $<TARGET_FILE_NAME:${name}>
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${name}>
    VERBATIM)
endfunction()
