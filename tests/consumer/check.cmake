# Installs the built edgeseg into a fresh prefix, then builds the consumer
# project against it twice (CMake package, then pkg-config when available),
# neither time naming a C++ standard, and checks that each segments the sample
# into its 22 regions; also that each installed header compiles on its own
# with only the pkg-config flags, and that a project without C++ is told why
# it cannot use the package.
# Usage: cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DCXX=... -DCXX_FLAGS=... -DLINK_FLAGS=... -P check.cmake
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
set(sample ${SOURCE_DIR}/examples/cells.txt)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

function(expect_regions program)
  run(${program} ${sample})
  if(NOT out MATCHES "^22 regions")
    message(FATAL_ERROR "${program} printed: ${out}")
  endif()
  message(STATUS "${program}: ${out}")
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/consumer -B ${WORK_DIR}/build -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_CXX_FLAGS=${CXX_FLAGS} -DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
expect_regions(${WORK_DIR}/build/consumer)

file(WRITE ${WORK_DIR}/no_cxx/CMakeLists.txt
     "cmake_minimum_required(VERSION 3.25)\nproject(no_cxx LANGUAGES NONE)\nfind_package(edgeseg CONFIG REQUIRED)\n")
execute_process(COMMAND ${CMAKE_COMMAND} -S ${WORK_DIR}/no_cxx -B ${WORK_DIR}/no_cxx/build -DCMAKE_PREFIX_PATH=${prefix}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX REPLACE "[ \n]+" " " err "${err}")
if(status EQUAL 0 OR NOT err MATCHES "edgeseg is a C\\+\\+20 library: enable C\\+\\+ in the project")
  message(FATAL_ERROR "a project without C++ was not told that edgeseg needs C++20 (status ${status}):\n${err}")
endif()

find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG)
  file(GLOB_RECURSE pc_file ${prefix}/edgeseg.pc)
  get_filename_component(pc_dir "${pc_file}" DIRECTORY)
  set(ENV{PKG_CONFIG_PATH} ${pc_dir})
  run(${PKG_CONFIG} --cflags --libs edgeseg)
  string(STRIP "${out}" flags)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  separate_arguments(extra UNIX_COMMAND "${CXX_FLAGS} ${LINK_FLAGS}")
  run(${CXX} ${extra} ${SOURCE_DIR}/tests/consumer/consumer.cpp ${flags} -o ${WORK_DIR}/consumer_pc)
  expect_regions(${WORK_DIR}/consumer_pc)

  run(${PKG_CONFIG} --cflags edgeseg)
  string(STRIP "${out}" cflags)
  separate_arguments(cflags UNIX_COMMAND "${cflags}")
  file(GLOB_RECURSE headers RELATIVE ${prefix}/include ${prefix}/include/*.h)
  if(NOT headers)
    message(FATAL_ERROR "no headers installed under ${prefix}/include")
  endif()
  foreach(header IN LISTS headers)
    file(WRITE ${WORK_DIR}/header_alone.cpp "#include <${header}>\n")
    run(${CXX} ${extra} ${cflags} -fsyntax-only ${WORK_DIR}/header_alone.cpp)
  endforeach()
  message(STATUS "each of ${headers} compiles alone with: ${cflags}")
else()
  message(STATUS "pkg-config not found: the pkg-config file is not checked")
endif()
