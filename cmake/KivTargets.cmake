include(GoogleTest)

# kiv_library(NAME DIR [DEPS ...]): a static library from the sources directly in DIR.
# Sources are globbed so that a new file needs no edit of a shared list.
function(kiv_library name dir)
  file(GLOB _src CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.h ${dir}/*.qrc)
  # A library whose subsystem has no code yet still builds (and links as nothing).
  set(_anchor ${CMAKE_CURRENT_BINARY_DIR}/${name}_anchor.cpp)
  if(NOT EXISTS ${_anchor})
    file(WRITE ${_anchor} "namespace { [[maybe_unused]] int anchor; }\n")
  endif()
  add_library(${name} STATIC ${_src} ${_anchor})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARGN})
endfunction()

# kiv_test(NAME DIR [LABELS l1;l2] [DEPS ...] [ON_TEST_DISPLAY] [EACH_TEST]): one GoogleTest binary
# from the sources in DIR, with the shared test main, registered as one CTest test. ON_TEST_DISPLAY:
# the binary's own windows and clipboard are on the X server of DISPLAY, not offscreen, whether CTest
# or a person starts it. EACH_TEST: every test of the binary is a CTest test of its own, with a limit
# of its own, so that a long suite is not cut as a whole and a failure names its test. Tests labelled
# integration share the private test desktop and never run beside one another.
function(kiv_test name dir)
  cmake_parse_arguments(T "ON_TEST_DISPLAY;EACH_TEST" "" "LABELS;DEPS" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.h)
  if(NOT _src)
    return()
  endif()
  add_executable(${name} ${_src})
  target_link_libraries(${name} PRIVATE kiv_testsupport ${T_DEPS})
  if(T_ON_TEST_DISPLAY)
    # A static initializer: the choice has to be made before the test main creates the application.
    set(_display ${CMAKE_CURRENT_BINARY_DIR}/${name}_display.cpp)
    file(CONFIGURE OUTPUT ${_display} CONTENT
      "#include \"TestSupport.h\"\nnamespace { [[maybe_unused]] const bool kept = TestSupport::keepTestDisplay(); }\n")
    target_sources(${name} PRIVATE ${_display})
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  set(_properties LABELS "${T_LABELS}")
  if("integration" IN_LIST T_LABELS)
    list(APPEND _properties RESOURCE_LOCK test_desktop)
  endif()
  if(T_EACH_TEST)
    # Twice the test main's watchdog, which names a test that does not end before this limit.
    math(EXPR _limit "${KIV_TEST_WATCHDOG_SECONDS} * 2")
    gtest_discover_tests(${name} TEST_PREFIX ${name}. DISCOVERY_TIMEOUT 120
      PROPERTIES ${_properties} TIMEOUT ${_limit})
  else()
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES ${_properties} TIMEOUT 900)
  endif()
endfunction()
