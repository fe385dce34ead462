# SPDX-License-Identifier: GPL-2.0-or-later
# boardtools_add_e2e(<name> <script.py>)
# Registers an end-to-end test script (Python unittest, standard library only)
# that runs the built programs from build/bin against simulated boards.
function(boardtools_add_e2e name script)
  get_filename_component(script_path ${script} ABSOLUTE)
  get_filename_component(script_dir ${script_path} DIRECTORY)
  get_filename_component(module ${script_path} NAME_WE)
  add_test(NAME ${name}
    COMMAND ${Python3_EXECUTABLE} -m unittest -v ${module}
    WORKING_DIRECTORY ${script_dir})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "BOARDTOOLS_BIN=${CMAKE_RUNTIME_OUTPUT_DIRECTORY};PYTHONPATH=${PROJECT_SOURCE_DIR}/tests/e2e;PYTHONDONTWRITEBYTECODE=1"
    TIMEOUT 900)
endfunction()
