# iplimox_copy_beside(TARGET DIR folder [TARGETS target ...] [FILES path ...])
# Copies the built targets and the files into the folder before TARGET is
# built, and again whenever one of them changes: a change to the DLL alone
# must reach every folder that runs it, not only when TARGET links again.
function(iplimox_copy_beside target)
  cmake_parse_arguments(C "" "DIR" "TARGETS;FILES" ${ARGN})
  set(stamps_dir ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/beside)
  set(stamps)
  foreach(dep ${C_TARGETS} ${C_FILES})
    get_filename_component(tag ${dep} NAME)
    set(stamp ${stamps_dir}/${target}.${tag}.copied)
    if(TARGET ${dep})
      set(source $<TARGET_FILE:${dep}>)
      set(depends ${dep} ${source})
    else()
      set(source ${dep})
      set(depends ${dep})
    endif()
    add_custom_command(OUTPUT ${stamp}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${C_DIR} ${stamps_dir}
      COMMAND ${CMAKE_COMMAND} -E copy ${source} ${C_DIR}/
      COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
      DEPENDS ${depends})
    list(APPEND stamps ${stamp})
  endforeach()
  add_custom_target(${target}_beside DEPENDS ${stamps})
  add_dependencies(${target} ${target}_beside)
endfunction()
