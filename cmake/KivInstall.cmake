# `cmake --install`: the binaries, their resources (found relative to the binary), the desktop
# entry, the icons and the AppStream metainfo. `make deb` packs the same files with CPack.
set(KIV_APP_ID com.kiv.Kiv)
set(KIV_RELEASE_DATE 2026-12-14)
set(KIV_PACKAGE_MAINTAINER "The Kiv developers <kiv@kiv.invalid>" CACHE STRING "Maintainer field of the Debian package")
# Where the screenshots the metainfo names are published (files of `make screenshots`).
set(KIV_SCREENSHOTS_URL "https://kiv.invalid/screenshots" CACHE STRING "Base address of the published screenshots")

# The icons are drawn at build time by our own tool from the geometry the views paint.
set(_icons ${CMAKE_BINARY_DIR}/packaging/icons)
set(_icon_files ${_icons}/hicolor/scalable/apps/${KIV_APP_ID}.svg)
foreach(_size 16 22 24 32 48 64 128 256 512)
  list(APPEND _icon_files ${_icons}/hicolor/${_size}x${_size}/apps/${KIV_APP_ID}.png)
endforeach()
add_custom_command(OUTPUT ${_icon_files}
  COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 $<TARGET_FILE:kiv-icons> ${_icons}
  DEPENDS kiv-icons
  COMMENT "Drawing the application icons")
add_custom_target(kiv_icons ALL DEPENDS ${_icon_files})

# Screenshots of the running application, as `make screenshots` names them: file, caption.
set(_screenshots
  "running-status-window-light.png|The status window: dictate, settings, quit"
  "running-card-listening-light.png|The card while Kiv listens"
  "running-settings-general-light.png|General settings"
  "running-onboarding-welcome-light.png|The welcome guide at the first start")
set(KIV_METAINFO_SCREENSHOTS "")
set(_type " type=\"default\"")
foreach(_shot ${_screenshots})
  string(REPLACE "|" ";" _parts "${_shot}")
  list(GET _parts 0 _file)
  list(GET _parts 1 _caption)
  string(APPEND KIV_METAINFO_SCREENSHOTS "    <screenshot${_type}>\n      <caption>${_caption}</caption>\n"
    "      <image>${KIV_SCREENSHOTS_URL}/${_file}</image>\n    </screenshot>\n")
  set(_type "")
endforeach()
configure_file(packaging/${KIV_APP_ID}.metainfo.xml.in ${CMAKE_BINARY_DIR}/packaging/${KIV_APP_ID}.metainfo.xml @ONLY)

install(TARGETS kiv kiv-transcribe RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY resources/ DESTINATION ${CMAKE_INSTALL_DATADIR}/kiv/resources)
install(FILES packaging/${KIV_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_BINARY_DIR}/packaging/${KIV_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(DIRECTORY ${_icons}/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)

# The Debian package: `make deb` (cpack -G DEB in the build folder).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kiv)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Kiv developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "push-to-talk dictation that stays on this computer")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KIV_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The summary above is the first line of the package's description; this is its body.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Hold Right Ctrl anywhere, speak, let go: the speech is recognised on this computer by Kiv's own
Whisper engine, optionally tidied by a small local language model, and pasted at the caret of
the focused field. Audio and text never leave the computer.
.
Kiv runs on X11 and Wayland desktops (on Wayland with what the desktop
offers: portals, a virtual keyboard, data-control) and needs the desktop's
accessibility bus.")
# Library dependencies come from the binaries themselves; the Qt platform plugin for Wayland
# sessions without XWayland is loaded at run time, so no library names it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-wayland")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "at-spi2-core, sound-theme-freedesktop, pulseaudio | pipewire-pulse")
include(CPack)

if(KIV_BUILD_TESTS)
  # The desktop's validators on the entry and the metainfo as they are installed.
  add_test(NAME desktop_metadata COMMAND ${PROJECT_SOURCE_DIR}/packaging/validate-metadata.sh
    ${PROJECT_SOURCE_DIR}/packaging/${KIV_APP_ID}.desktop ${CMAKE_BINARY_DIR}/packaging/${KIV_APP_ID}.metainfo.xml)
  set_tests_properties(desktop_metadata PROPERTIES LABELS "unit;package")
  # The package built from this build: installed into a throw-away root, run (headless, and on the
  # test desktop's sway without XWayland), removed. Not for the sanitizer build, whose binaries are
  # no product.
  add_test(NAME debian_package COMMAND ${PROJECT_SOURCE_DIR}/packaging/test-package.sh ${CMAKE_BINARY_DIR}
    ${PROJECT_SOURCE_DIR})
  set_tests_properties(debian_package PROPERTIES LABELS "package;integration" TIMEOUT 600)
  if(KIV_SANITIZE)
    set_tests_properties(debian_package PROPERTIES DISABLED ON)
  endif()
endif()
