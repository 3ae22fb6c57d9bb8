# The project's modules are object libraries, each linking the modules it uses (for their headers
# and settings only: an object library linked by another adds none of its objects). The objects
# are gathered into few shared libraries (wispen_gather below), and everything else links those:
# every registry and singleton then exists once per process, and a forked worker copies the page
# tables of few mapped objects. Programs, tests and plug-ins name the modules they use through
# wispen_link, which puts the library that holds each module in its place.

# wispen_library(<name> SOURCES <files...> [LINKS <targets...>])
# One module: an object library of that name.
function(wispen_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  add_library(${name} OBJECT ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_LINKS})
  set_property(GLOBAL APPEND PROPERTY WISPEN_MODULES ${name})
endfunction()

# wispen_gather(<target> [OUTPUT_NAME <name>] [MODULES <modules...>] [REST]
#               [SOURCES <files...>] [LINKS <targets...>])
# The shared library holding the objects of MODULES, or with REST of every module no other
# gathering holds (call it last). SOURCES are compiled into it as well; LINKS are further
# libraries it links, such as another gathering.
function(wispen_gather target)
  cmake_parse_arguments(ARG "REST" "OUTPUT_NAME" "MODULES;SOURCES;LINKS" ${ARGN})
  set(modules ${ARG_MODULES})
  if(ARG_REST)
    get_property(all GLOBAL PROPERTY WISPEN_MODULES)
    get_property(taken GLOBAL PROPERTY WISPEN_GATHERED)
    set(modules ${all})
    if(taken)
      list(REMOVE_ITEM modules ${taken})
    endif()
  endif()
  add_library(${target} SHARED ${ARG_SOURCES})
  if(ARG_OUTPUT_NAME)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME ${ARG_OUTPUT_NAME})
  endif()
  # Linked directly, the modules' objects go into this library; through its interface, the
  # libraries that link it get only their headers, settings and outside libraries.
  target_link_libraries(${target} PUBLIC ${modules} ${ARG_LINKS})
  # A module that uses a symbol that no gathered module defines fails here, not when it is opened.
  target_link_options(${target} PRIVATE LINKER:-z,defs)
  foreach(module IN LISTS modules)
    set_property(GLOBAL PROPERTY WISPEN_LIBRARY_OF_${module} ${target})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY WISPEN_GATHERED ${modules})
endfunction()

# wispen_link(<target> <PRIVATE|PUBLIC|INTERFACE> <items...> [<PRIVATE|PUBLIC|INTERFACE> ...])
# target_link_libraries for a target outside the modules: a module named among the items stands
# for the library that holds it. Targets that exist already and are no module are linked at once
# (imported targets are seen only in the directory that found them); the other names once every
# module is gathered, so that a module declared later may be named.
function(wispen_link target)
  set(keyword PRIVATE)
  get_property(modules GLOBAL PROPERTY WISPEN_MODULES)
  foreach(item IN LISTS ARGN)
    if(item MATCHES "^(PRIVATE|PUBLIC|INTERFACE)$")
      set(keyword ${item})
    elseif(TARGET ${item} AND NOT item IN_LIST modules)
      target_link_libraries(${target} ${keyword} ${item})
    else()
      set_property(TARGET ${target} APPEND PROPERTY WISPEN_REQUESTED_LINKS ${keyword} ${item})
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY WISPEN_LINK_REQUESTS ${target})
endfunction()

# wispen_runtime_dependency(<module> <targets...>)
# Whatever links <module> through wispen_link needs <targets> built too: libraries the module
# opens while it runs.
function(wispen_runtime_dependency module)
  set_property(GLOBAL APPEND PROPERTY WISPEN_RUNTIME_DEPENDENCIES_OF_${module} ${ARGN})
endfunction()

function(_wispen_library_for out item)
  set(result ${item})
  if(NOT item MATCHES "^(PRIVATE|PUBLIC|INTERFACE)$")
    get_property(library GLOBAL PROPERTY WISPEN_LIBRARY_OF_${item})
    get_property(modules GLOBAL PROPERTY WISPEN_MODULES)
    if(library)
      set(result ${library})
    elseif(item IN_LIST modules)
      message(FATAL_ERROR "The module ${item} is held by no wispen_gather library")
    endif()
  endif()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Every target of the project, in <dir> and below.
function(_wispen_targets_below out dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    _wispen_targets_below(below ${subdir})
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Called at the end of the top-level CMakeLists.txt: resolves the wispen_link requests, then
# refuses a target that would carry a module's objects besides the library gathering it (a
# second copy of its registries and singletons in the process).
function(wispen_finish_links)
  get_property(requests GLOBAL PROPERTY WISPEN_LINK_REQUESTS)
  list(REMOVE_DUPLICATES requests)
  foreach(target IN LISTS requests)
    get_property(items TARGET ${target} PROPERTY WISPEN_REQUESTED_LINKS)
    set(resolved "")
    foreach(item IN LISTS items)
      _wispen_library_for(library ${item})
      list(APPEND resolved ${library})
      get_property(needed GLOBAL PROPERTY WISPEN_RUNTIME_DEPENDENCIES_OF_${item})
      if(needed)
        add_dependencies(${target} ${needed})
      endif()
    endforeach()
    target_link_libraries(${target} ${resolved})
  endforeach()

  get_property(modules GLOBAL PROPERTY WISPEN_MODULES)
  _wispen_targets_below(targets ${PROJECT_SOURCE_DIR})
  foreach(target IN LISTS targets)
    get_property(type TARGET ${target} PROPERTY TYPE)
    if(type MATCHES "^(OBJECT_LIBRARY|INTERFACE_LIBRARY|UTILITY)$")
      continue()
    endif()
    get_property(links TARGET ${target} PROPERTY LINK_LIBRARIES)
    foreach(link IN LISTS links)
      if(link IN_LIST modules)
        get_property(library GLOBAL PROPERTY WISPEN_LIBRARY_OF_${link})
        if(NOT target STREQUAL library)
          message(FATAL_ERROR "${target} links the module ${link} itself, which would put a "
                              "second copy of its objects in the process: name it through "
                              "wispen_link (cmake/wispen.cmake), which links ${library} instead")
        endif()
      endif()
    endforeach()
  endforeach()
endfunction()

# wispen_tests(<name> SOURCES <files...> [LINKS <targets...>] [LABELS <labels...>])
# One GoogleTest executable; every test case runs as its own ctest entry (own process), with the
# ctest LABELS given (ctest -L selects them).
function(wispen_tests name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS;LABELS" ${ARGN})
  if(NOT WISPEN_TESTS OR NOT ARG_SOURCES)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  wispen_link(${name} PRIVATE ${ARG_LINKS})
  target_link_libraries(${name} PRIVATE GTest::gmock GTest::gtest_main)
  # Every test case starts the executable anew, and the loader's relocations of a position-
  # independent executable (hundreds of thousands under the sanitizers) are most of that start.
  # The programs under test stay position-independent.
  target_link_options(${name} PRIVATE -no-pie)
  target_compile_definitions(${name} PRIVATE
    WISPEN_SOURCE_DIR="${PROJECT_SOURCE_DIR}" WISPEN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # Leaks are looked for (the sanitizer's default) in every test process and in every program a
  # test runs that ends through exit(); what a third-party library keeps by design to the end of
  # the process is named in the suppressions file, each with its reason.
  set(labels "")
  if(ARG_LABELS)
    set(labels LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120
    PROPERTIES ENVIRONMENT
      "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/lsan.supp:print_suppressions=0"
      ${labels})
endfunction()

# Sources of a directory: every .cc except tests (*_test.cc).
function(wispen_glob_sources out dir)
  file(GLOB all CONFIGURE_DEPENDS ${dir}/*.cc)
  list(FILTER all EXCLUDE REGEX "_test\\.cc$")
  set(${out} ${all} PARENT_SCOPE)
endfunction()

function(wispen_glob_tests out dir)
  file(GLOB all CONFIGURE_DEPENDS ${dir}/*_test.cc)
  set(${out} ${all} PARENT_SCOPE)
endfunction()
