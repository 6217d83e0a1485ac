# cmake -DSIM_DIR=<sim> -P check_includes.cmake
# Every quoted include of a stand-in's own sources must name a file of the
# stand-in's directory or of sim/support; a header of the product's found
# through some include path fails here. Tests of the stand-ins (*_test.cpp,
# *_test_util.*) may use the product and the test helpers.
file(GLOB sources ${SIM_DIR}/*/*.cpp ${SIM_DIR}/*/*.h ${SIM_DIR}/support/simsup/*.h)
set(bad "")
foreach(src ${sources})
  get_filename_component(name ${src} NAME)
  if(name MATCHES "_test\\.cpp$" OR name MATCHES "_test_util\\.")
    continue()
  endif()
  get_filename_component(dir ${src} DIRECTORY)
  file(STRINGS ${src} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" inc "${line}")
    if(NOT EXISTS ${dir}/${inc} AND NOT EXISTS ${SIM_DIR}/support/${inc})
      list(APPEND bad "${src}: ${inc}")
    endif()
  endforeach()
endforeach()
if(bad)
  list(JOIN bad "\n" text)
  message(FATAL_ERROR "stand-in sources include files from outside the stand-ins:\n${text}")
endif()
