# What `cmake --install` lays out under the prefix:
#   bin/                   wispen, varnit and simdevice (the example orchestrator starts it from
#                          beside the running program)
#   lib/                   libwispen.so and libwispen_broker.so
#   lib/wispen/plugins/    the default cleaner and the example plug-ins, laid out by module name:
#                          the loader searches this directory of its own installation
#   include/wispen/        the headers a plug-in compiles against (varnit/..., wispen/...)
#   lib/cmake/wispen/      the package file: find_package(wispen) gives the imported target
#                          wispen::plugin that an out-of-tree plug-in links
# Everything finds its libraries relative to itself, so the prefix can be moved as a whole.
include(CMakePackageConfigHelpers)

# Fixed rather than GNUInstallDirs' libdir: the programs look for plug-ins in <prefix>/lib and
# find their libraries through $ORIGIN/../lib.
set(WISPEN_INSTALL_LIB_DIR lib)
set(WISPEN_INSTALL_PLUGIN_DIR ${WISPEN_INSTALL_LIB_DIR}/wispen/plugins)
set(WISPEN_INSTALL_INCLUDE_DIR include/wispen)
set(WISPEN_INSTALL_CMAKE_DIR ${WISPEN_INSTALL_LIB_DIR}/cmake/wispen)

# The programs and libraries are built with the run path they are installed with (bin/ and lib/
# sit side by side in the build too), so installing rewrites none: CMake pads a run path it will
# rewrite to a longer one with empty entries, which the dynamic linker takes for the working
# directory.
install(TARGETS wispen varnit_cli simdevice RUNTIME DESTINATION bin)
set_target_properties(wispen varnit_cli simdevice PROPERTIES
  BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN/../lib")
install(TARGETS wispen_modules bringup_broker_service
        LIBRARY DESTINATION ${WISPEN_INSTALL_LIB_DIR})
set_target_properties(wispen_modules bringup_broker_service PROPERTIES
  BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN")

# wispen_install_plugin(<target> <package>): installs the plug-in as the module <package>.<name>.
# Plug-ins carry no run path, built or installed (their depth below lib/ differs between the
# two): only a program that has loaded libwispen.so, which they link, loads them.
function(wispen_install_plugin target package)
  install(TARGETS ${target} LIBRARY DESTINATION ${WISPEN_INSTALL_PLUGIN_DIR}/${package})
  set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "")
endfunction()
wispen_install_plugin(oskera_clean oskera)
wispen_install_plugin(example_simdevice wispen_examples)
wispen_install_plugin(example_simtopology wispen_examples)

# Every header of the runtime layer and of the tool's modules, less the tests' support and data.
# FILES_MATCHING still makes every directory it walks: those holding no header are left out by
# name, or they would be installed empty.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/varnit ${PROJECT_SOURCE_DIR}/src/wispen
        DESTINATION ${WISPEN_INSTALL_INCLUDE_DIR}
        FILES_MATCHING PATTERN "*.h"
        PATTERN "*_test_support.h" EXCLUDE
        PATTERN "testing" EXCLUDE
        PATTERN "testdata" EXCLUDE)

# The package file. The compile definitions a plug-in needs are those the modules make public
# (libwispen.so's interface), read from the targets when the build is generated.
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/wispen-config.cmake.in
  ${PROJECT_BINARY_DIR}/package/wispen-config.cmake.unresolved
  INSTALL_DESTINATION ${WISPEN_INSTALL_CMAKE_DIR}
  PATH_VARS WISPEN_INSTALL_LIB_DIR WISPEN_INSTALL_PLUGIN_DIR WISPEN_INSTALL_INCLUDE_DIR)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/package/wispen-config.cmake
  INPUT ${PROJECT_BINARY_DIR}/package/wispen-config.cmake.unresolved)
install(FILES ${PROJECT_BINARY_DIR}/package/wispen-config.cmake
        DESTINATION ${WISPEN_INSTALL_CMAKE_DIR})
