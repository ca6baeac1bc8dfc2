# ox_library(<name> [DEPS <targets>...])
# One static library per source folder, made of every .cpp in it. Headers are included as
# "<folder>/<Header>.h" from src/.
function(ox_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ox_warnings)
endfunction()

# ox_tests(<folder-lib> [DEPS <targets>...])
# Every *_test.cpp in the current folder becomes its own test executable. A test file that
# holds the line "// Label: threaded" is also run under ThreadSanitizer in CI.
function(ox_tests lib)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(src ${tests})
    get_filename_component(stem ${src} NAME_WE)
    set(exe ${folder}_${stem})
    add_executable(${exe} ${src})
    target_link_libraries(${exe} PRIVATE ${lib} ${ARG_DEPS} ox_test_support ox_warnings
                          GTest::gtest GTest::gmock GTest::gtest_main)
    add_test(NAME ${exe} COMMAND ${exe})
    set_tests_properties(${exe} PROPERTIES
      ENVIRONMENT "OX70SVC_TEST_DATA=${PROJECT_SOURCE_DIR}/tests/data;OX70SVC_SOURCE_DIR=${PROJECT_SOURCE_DIR};OX70SVC_BINARY_DIR=${PROJECT_BINARY_DIR}"
      TIMEOUT 600)
    file(READ ${src} content)
    string(FIND "${content}" "// Label: threaded" found)
    if(NOT found EQUAL -1)
      set_tests_properties(${exe} PROPERTIES LABELS threaded)
    endif()
  endforeach()
endfunction()
