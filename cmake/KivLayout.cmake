# Where the installed files go, and the same layout inside the build tree, so that a binary finds
# its resources relative to itself whether it runs from the build or from an installation.
include(GNUInstallDirs)

# The data folder relative to the binaries' folder ("../share"): compiled in, never an absolute path.
foreach(_dir BINDIR DATADIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_dir}}")
    message(FATAL_ERROR "CMAKE_INSTALL_${_dir} must be relative to the prefix (Kiv finds its files relative to its binary)")
  endif()
endforeach()
file(RELATIVE_PATH KIV_DATA_RELATIVE "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${CMAKE_INSTALL_DATADIR}")

# The build's binaries sit one folder below the build root (src/, tests/, tools/, bench/); their
# resources are the source tree's, linked where an installed binary would look.
cmake_path(ABSOLUTE_PATH KIV_DATA_RELATIVE BASE_DIRECTORY "${CMAKE_BINARY_DIR}/src" NORMALIZE
  OUTPUT_VARIABLE KIV_BUILD_DATA_DIR)
file(MAKE_DIRECTORY "${KIV_BUILD_DATA_DIR}/kiv")
if(NOT IS_SYMLINK "${KIV_BUILD_DATA_DIR}/kiv/resources")
  file(CREATE_LINK "${PROJECT_SOURCE_DIR}/resources" "${KIV_BUILD_DATA_DIR}/kiv/resources" SYMBOLIC)
endif()
