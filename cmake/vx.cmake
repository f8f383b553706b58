# Aligns the thread-local block of a module loaded at run time (see the file).
set(VX_TLS_ALIGNMENT_SOURCE ${CMAKE_CURRENT_LIST_DIR}/tls_alignment.cpp)

# vx_module(NAME SOURCES...): a loadable module, the file NAME.so in build/lib.
function(vx_module name)
  add_library(${name} SHARED ${ARGN} ${VX_TLS_ALIGNMENT_SOURCE})
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".so")
endfunction()

# vx_test(NAME SOURCES... [LIBS libs...]): a GoogleTest program registered with CTest.
function(vx_test name)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE GTest::gtest_main GTest::gmock ${T_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "VX_PATHLIST=${CMAKE_BINARY_DIR}/lib")
endfunction()

# vx_component_wanted(PATH OUT): whether the component folder PATH is built. VX_COMPONENTS (folders relative to
# the source root) builds only the folders it names, what lies inside them, and the folders around them, which
# in turn add only their wanted children (vx_add_components).
function(vx_component_wanted path out)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${path})
  set(wanted FALSE)
  if(NOT VX_COMPONENTS OR rel IN_LIST VX_COMPONENTS)
    set(wanted TRUE)
  endif()
  foreach(component ${VX_COMPONENTS})
    string(FIND "${rel}/" "${component}/" inside)
    string(FIND "${component}/" "${rel}/" around)
    if(inside EQUAL 0 OR around EQUAL 0)
      set(wanted TRUE)
    endif()
  endforeach()
  set(${out} ${wanted} PARENT_SCOPE)
endfunction()

# vx_add_components(DIR): adds, in name order, each wanted folder of DIR that has a CMakeLists.txt.
macro(vx_add_components dir)
  file(GLOB vx_children_ LIST_DIRECTORIES true ${dir}/*)
  list(SORT vx_children_)
  foreach(vx_child_ ${vx_children_})
    if(IS_DIRECTORY ${vx_child_} AND EXISTS ${vx_child_}/CMakeLists.txt)
      vx_component_wanted(${vx_child_} vx_wanted_)
      if(vx_wanted_)
        add_subdirectory(${vx_child_})
      endif()
    endif()
  endforeach()
endmacro()

# vx_jni(): the INTERFACE target vx_jni with the include folders of jni.h, from the JDK of JAVA_HOME or of the
# javac on PATH (Java 17).
function(vx_jni)
  if(TARGET vx_jni)
    return()
  endif()
  find_package(Java 17 REQUIRED COMPONENTS Development)
  get_filename_component(javac ${Java_JAVAC_EXECUTABLE} REALPATH)
  get_filename_component(home ${javac} DIRECTORY)
  get_filename_component(home ${home} DIRECTORY)
  find_path(VX_JNI_INCLUDE jni.h HINTS $ENV{JAVA_HOME}/include ${home}/include NO_DEFAULT_PATH REQUIRED)
  add_library(vx_jni INTERFACE)
  target_include_directories(vx_jni INTERFACE ${VX_JNI_INCLUDE} ${VX_JNI_INCLUDE}/linux)
endfunction()

# vx_fuzzer(NAME TEST test-name SOURCES files... [HEADERS files...] [INCLUDES dirs...] [LINK flags...]
#           [ARGS args...]): a libFuzzer target built with clang (with ASan and UBSan) into build/bin, and a test
# that runs it for 10 seconds. Nothing when there is no clang++.
find_program(VX_CLANGXX NAMES clang++ clang++-14)
function(vx_fuzzer name)
  cmake_parse_arguments(F "" "TEST" "SOURCES;HEADERS;INCLUDES;LINK;ARGS" ${ARGN})
  if(NOT VX_CLANGXX)
    message(STATUS "no clang++: the fuzzer ${name} is not built")
    return()
  endif()
  set(binary ${CMAKE_BINARY_DIR}/bin/${name})
  set(includes)
  foreach(dir ${F_INCLUDES})
    list(APPEND includes -I${dir})
  endforeach()
  add_custom_command(OUTPUT ${binary}
    COMMAND ${VX_CLANGXX} -std=c++20 -g -O1 -Wall -Wextra -Werror
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
            ${includes} ${F_SOURCES} ${F_LINK} -o ${binary}
    DEPENDS ${F_SOURCES} ${F_HEADERS}
    COMMENT "fuzzer ${name} (clang)"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${binary})
  set(artifacts ${CMAKE_CURRENT_BINARY_DIR}/${name}-artifacts)
  file(MAKE_DIRECTORY ${artifacts} ${CMAKE_BINARY_DIR}/bin)
  add_test(NAME ${F_TEST} COMMAND ${binary} -max_total_time=10 ${F_ARGS} -artifact_prefix=${artifacts}/)
endfunction()
