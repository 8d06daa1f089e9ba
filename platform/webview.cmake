# The desktop web-view shell over GTK 3 + WebKitGTK: a library of its own, so only the application pays for
# WebKit's headers. Its files sit below src/webview and tests/webview, which the platform library's globs must not
# take in (that library builds without GTK).
foreach(_target orvane_platform orvane_platform_tests)
  if(TARGET ${_target})
    get_target_property(_type ${_target} TYPE)
    if(_type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    get_target_property(_sources ${_target} SOURCES)
    list(FILTER _sources EXCLUDE REGEX "/(src|tests)/webview/")
    if(NOT _sources)
      # Nothing else in the folder yet: keep the target valid.
      set(_empty ${CMAKE_CURRENT_BINARY_DIR}/${_target}_empty.cpp)
      file(WRITE ${_empty} "")
      set(_sources ${_empty})
    endif()
    set_property(TARGET ${_target} PROPERTY SOURCES ${_sources})
  endif()
endforeach()

if(ORVANE_BUILD_APP)
  # Global: the front end's build-time compressor links it too.
  pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET GLOBAL libbrotlidec libbrotlienc)
  file(GLOB_RECURSE _webview_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/webview/*.cpp)
  orvane_add_library(orvane_webview SOURCES ${_webview_sources}
    PUBLIC_LIBS orvane_runtime nlohmann_json::nlohmann_json
    PRIVATE_LIBS PkgConfig::WEBKIT PkgConfig::BROTLI spdlog::spdlog fmt::fmt)

  file(GLOB_RECURSE _webview_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/webview/*.cpp)
  list(FILTER _webview_tests EXCLUDE REGEX "/tests/webview/window/")
  orvane_add_tests(orvane_webview_tests LABEL platform SOURCES ${_webview_tests}
    LIBS orvane_webview orvane_testkit PkgConfig::BROTLI)

  # Tests in a real window need a display: one executable, run whole under xvfb-run.
  if(ORVANE_BUILD_TESTS)
    find_program(ORVANE_XVFB_RUN xvfb-run REQUIRED)
    file(GLOB_RECURSE _window_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/webview/window/*.cpp)
    add_executable(orvane_webview_window_tests ${_window_tests})
    target_link_libraries(orvane_webview_window_tests PRIVATE orvane_webview PkgConfig::BROTLI GTest::gtest_main)
    orvane_target_options(orvane_webview_window_tests)
    add_test(NAME platform.webview_window COMMAND ${ORVANE_XVFB_RUN} -a $<TARGET_FILE:orvane_webview_window_tests>)
    # One Xvfb at a time: two `xvfb-run -a` starting together can pick the same display.
    set_tests_properties(platform.webview_window PROPERTIES LABELS platform TIMEOUT 120 RESOURCE_LOCK xvfb)
  endif()
endif()
