# Run by CTest when it starts (see tests/CMakeLists.txt): adds one test per golden case
# as the driver lists them. An area the driver finds no case in, or cannot list, gets a
# single test that runs the whole area and so fails.
file(GLOB golden_areas LIST_DIRECTORIES true "${GOLDEN_ROOT}/*")
foreach(area IN LISTS golden_areas)
  if(NOT IS_DIRECTORY "${area}")
    continue()
  endif()
  get_filename_component(area_name "${area}" NAME)
  # The whole area again through the toolchain built without the interpreter's shortcut
  # evaluators, which must give the same results.
  add_test("golden-plain.${area_name}" "${GOLDEN}" --kelda "${KELDA_PLAIN}" --kd "${KD}" "${area}")
  set(area_tests "golden-plain.${area_name}")
  execute_process(COMMAND "${GOLDEN}" --list "${area}"
                  OUTPUT_VARIABLE listed RESULT_VARIABLE listed_status)
  string(REGEX REPLACE "\n$" "" listed "${listed}")
  string(REPLACE "\n" ";" listed "${listed}")
  if(NOT listed_status EQUAL 0 OR listed STREQUAL "")
    set(listed "")
    add_test("golden.${area_name}" "${GOLDEN}" --kelda "${KELDA}" --kd "${KD}" "${area}")
    list(APPEND area_tests "golden.${area_name}")
  endif()
  foreach(case_name IN LISTS listed)
    add_test("golden.${area_name}.${case_name}" "${GOLDEN}" --kelda "${KELDA}" --kd "${KD}"
             --case "${case_name}" "${area}")
    set_tests_properties("golden.${area_name}.${case_name}" PROPERTIES SKIP_RETURN_CODE 77)
    list(APPEND area_tests "golden.${area_name}.${case_name}")
  endforeach()
  # The sanitizer build's leak-checker settings (libpython is never finalized).
  if(NOT KELDA_TEST_ENV STREQUAL "")
    set_tests_properties(${area_tests} PROPERTIES ENVIRONMENT "${KELDA_TEST_ENV}")
  endif()
endforeach()
