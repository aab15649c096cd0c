# SPDX-License-Identifier: MIT
# The checker on its sample tree: it must exit 1 and report exactly the
# faults the sample holds (fixture_expected.txt), no more, no fewer.
# cmake -DPYTHON=... -DSCRIPT=... -DTREE=... -DEXPECTED=... -P run_on_fixture.cmake
execute_process(COMMAND ${PYTHON} ${SCRIPT} ${TREE}
                OUTPUT_VARIABLE got ERROR_VARIABLE errors RESULT_VARIABLE status)
file(READ ${EXPECTED} expected)
if(NOT status STREQUAL "1")
  message(FATAL_ERROR "check_structure.py exited ${status}, not 1, on ${TREE}:\n${errors}${got}")
endif()
if(NOT got STREQUAL expected)
  message(FATAL_ERROR "check_structure.py on ${TREE} reported:\n${got}\nexpected (${EXPECTED}):\n${expected}")
endif()
