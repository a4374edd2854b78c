# Shared build helpers: one library per module folder, one test program per subsystem.

set(TB_WARNINGS -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
# Warnings fail the test and CI builds; a user's release build must not stop on a false positive
# that another optimisation level or compiler version raises.
if(TOLLENBROOK_WERROR)
  list(APPEND TB_WARNINGS -Werror)
endif()
set(TB_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)

# Fuzz builds instrument every library too, so coverage guides the fuzzer through them.
if(TOLLENBROOK_FUZZERS)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # Debian's Boost 1.74 Asio knows coroutines only from g++; clang has the same <coroutine>.
  add_compile_definitions(BOOST_ASIO_HAS_CO_AWAIT=1 BOOST_ASIO_HAS_STD_COROUTINE=1)
endif()

if(TOLLENBROOK_SANITIZE)
  add_compile_options(${TB_SANITIZE_FLAGS})
  add_link_options(-fsanitize=address,undefined)
  # The sanitizers' bookkeeping gives a test program millions of relative relocations, which the
  # loader applied at every start: half of a short test's time. Fixed addresses have none; the
  # shipped program stays position-independent.
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -no-pie")
endif()

# tb_build_faster(<target>): unity batches for a module's library or a test program. A
# batch compiles a few of the target's sources as one translation unit, so what they define in
# unnamed namespaces (or static) must be named apart: a clash shows as a redefinition when the
# target is compiled. Rename one of the two, move a helper both need into a header of the folder,
# or, for a file that cannot share a batch, mark it in the folder's CMakeLists.txt:
#   set_source_files_properties(file.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# Without -DTOLLENBROOK_UNITY_BUILD=ON every file is compiled on its own.
function(tb_build_faster target)
  if(TOLLENBROOK_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TOLLENBROOK_UNITY_BATCH_SIZE})
    # A class of a source file may hold a type of its unnamed namespace; GCC warns about that
    # outside the file it compiles, which in a batch is every file but the batch's own.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# Adds every child folder of `parent` in name order; dependency order is CMake's own business,
# since targets may be referenced before they are defined.
function(tb_add_subdirectories parent)
  file(GLOB children LIST_DIRECTORIES true RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}/${parent}"
       "${CMAKE_CURRENT_SOURCE_DIR}/${parent}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${parent}/${child}/CMakeLists.txt")
      add_subdirectory("${parent}/${child}")
    endif()
  endforeach()
endfunction()

# tb_busy(<target>): compiles a target whose loops the tests spend much of their time in at -O1 in a
# Debug build (TOLLENBROOK_OPTIMISE_BUSY_MODULES); its checks and sanitizers stay.
function(tb_busy target)
  if(TOLLENBROOK_OPTIMISE_BUSY_MODULES AND CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(${target} PRIVATE -O1)
  endif()
endfunction()

# tb_module(<name> [BUSY] [DEPS ...] [SOURCES ...])
# A static library `tb_<name>` from every .cpp in the folder (or the SOURCES given),
# its public headers reached as <name/header.h> from src/. BUSY marks a module whose loops the
# tests spend much of their time in (tb_busy).
function(tb_module name)
  cmake_parse_arguments(ARG "BUSY" "" "DEPS;SOURCES" ${ARGN})
  if(ARG_SOURCES)
    set(sources ${ARG_SOURCES})
  else()
    file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  endif()
  add_library(tb_${name} STATIC ${sources})
  target_include_directories(tb_${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_compile_options(tb_${name} PRIVATE ${TB_WARNINGS})
  target_link_libraries(tb_${name} PUBLIC ${ARG_DEPS})
  tb_build_faster(tb_${name})
  if(ARG_BUSY)
    tb_busy(tb_${name})
  endif()
endfunction()

# tb_test(<name> [DEPS ...] [SOURCES ...] [PROPERTIES ...])
# One GoogleTest program `test_<name>` from every .cpp in the folder (or SOURCES); PROPERTIES are
# set on each of its tests.
function(tb_test name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES;PROPERTIES" ${ARGN})
  if(ARG_SOURCES)
    set(sources ${ARG_SOURCES})
  else()
    file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  endif()
  add_executable(test_${name} ${sources})
  target_compile_options(test_${name} PRIVATE ${TB_WARNINGS})
  target_include_directories(test_${name} PRIVATE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(test_${name} PRIVATE TB_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                                  TB_BINARY_DIR="${PROJECT_BINARY_DIR}")
  tb_build_faster(test_${name})
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300 ${ARG_PROPERTIES})
endfunction()

# tb_bench(<name> [DEPS ...]): a Google Benchmark program `bench_<name>`.
function(tb_bench name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  if(ARG_SOURCES)
    set(sources ${ARG_SOURCES})
  else()
    file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  endif()
  add_executable(bench_${name} ${sources})
  target_compile_options(bench_${name} PRIVATE ${TB_WARNINGS})
  target_include_directories(bench_${name} PRIVATE "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(bench_${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# tb_fuzz(<name> SOURCES ... DEPS ...): a libFuzzer target `fuzz_<name>`; build with clang. The
# target `fuzzers` builds every one of them and only what they link, so a module that clang cannot
# compile but no fuzz target needs does not stop the fuzz build.
function(tb_fuzz name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES" ${ARGN})
  if(NOT TARGET fuzzers)
    add_custom_target(fuzzers)
  endif()
  add_executable(fuzz_${name} ${ARG_SOURCES})
  add_dependencies(fuzzers fuzz_${name})
  target_include_directories(fuzz_${name} PRIVATE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/fuzz")
  target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_${name} PRIVATE ${ARG_DEPS})
endfunction()

# tb_embed(<target> <symbol> <file>): links the bytes of <file> into <target> as
# `extern const unsigned char <symbol>[]` and `<symbol>_size` (see base/embedded.h).
function(tb_embed target symbol file)
  set(asm "${CMAKE_CURRENT_BINARY_DIR}/embed_${symbol}.S")
  file(WRITE "${asm}.in"
"    .section .rodata.${symbol},\"a\"
    .global ${symbol}
    .global ${symbol}_size
    .balign 16
${symbol}:
    .incbin \"@EMBED_FILE@\"
.L${symbol}_end:
    .byte 0
    .balign 8
${symbol}_size:
    .quad .L${symbol}_end - ${symbol}
    .section .note.GNU-stack,\"\",@progbits
")
  set(EMBED_FILE "${file}")
  configure_file("${asm}.in" "${asm}" @ONLY)
  set_source_files_properties("${asm}" PROPERTIES OBJECT_DEPENDS "${file}")
  target_sources(${target} PRIVATE "${asm}")
endfunction()

# tb_npm_package(<list> <name> <out_var>): the tarball of npm package <name> as <list> (a file of
# tools/deps/*.npm) names its version and SHA-256, fetched into the cache by scripts/deps.sh when
# it is missing or does not match.
function(tb_npm_package npm_list name out_var)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${npm_list}")
  file(STRINGS "${npm_list}" npm_lines REGEX "^[^#]")
  foreach(line IN LISTS npm_lines)
    if(line MATCHES "^${name}@([^ ]+) +([0-9a-f]+)")
      set(version "${CMAKE_MATCH_1}")
      set(sum "${CMAKE_MATCH_2}")
    endif()
  endforeach()
  if(NOT version)
    message(FATAL_ERROR "${name} is not listed in ${npm_list}")
  endif()
  string(REGEX REPLACE "^@" "" file_name "${name}")
  string(REPLACE "/" "-" file_name "${file_name}")
  set(tarball "${TOLLENBROOK_CACHE}/npm/${file_name}-${version}.tgz")
  set(good FALSE)
  if(EXISTS "${tarball}")
    file(SHA256 "${tarball}" got)
    if(got STREQUAL sum)
      set(good TRUE)
    endif()
  endif()
  if(NOT good)
    message(STATUS "${name}: fetching the npm packages through scripts/deps.sh")
    execute_process(COMMAND ${CMAKE_COMMAND} -E env "TOLLENBROOK_CACHE=${TOLLENBROOK_CACHE}"
                            "${PROJECT_SOURCE_DIR}/scripts/deps.sh"
                    RESULT_VARIABLE result)
    if(EXISTS "${tarball}")
      file(SHA256 "${tarball}" got)
    endif()
    if(NOT result EQUAL 0 OR NOT got STREQUAL sum)
      message(FATAL_ERROR "${tarball} is missing or does not match its SHA-256")
    endif()
  endif()
  set(${out_var} "${tarball}" PARENT_SCOPE)
endfunction()

# The declared uses of each module folder under src/: the folders whose libraries the folder's own
# targets link (target_link_libraries, DEPS of tb_module), written once every folder has been read
# to module-uses.txt in the build tree, one "<folder>: <folder> <folder>..." line each. The layering
# test (tests/layering) holds every include of src/ and the README's module table against it.
function(tb_collect_targets dir out_var)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(children DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    tb_collect_targets("${child}" child_targets)
    list(APPEND targets ${child_targets})
  endforeach()
  set(${out_var} ${targets} PARENT_SCOPE)
endfunction()

# The folder of src/ that defines `target`, or empty.
function(tb_module_folder target out_var)
  set(folder "")
  if(TARGET ${target})
    get_target_property(imported ${target} IMPORTED)
    get_target_property(aliased ${target} ALIASED_TARGET)
    if(aliased)
      set(target ${aliased})
    endif()
    get_target_property(dir ${target} SOURCE_DIR)
    if(NOT imported AND dir MATCHES "^${PROJECT_SOURCE_DIR}/src/([^/]+)")
      set(folder "${CMAKE_MATCH_1}")
    endif()
  endif()
  set(${out_var} "${folder}" PARENT_SCOPE)
endfunction()

function(tb_write_module_uses)
  file(GLOB folders LIST_DIRECTORIES true RELATIVE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/src/*")
  list(SORT folders)
  set(text "")
  foreach(folder IN LISTS folders)
    if(NOT IS_DIRECTORY "${PROJECT_SOURCE_DIR}/src/${folder}")
      continue()
    endif()
    set(uses "")
    if(EXISTS "${PROJECT_SOURCE_DIR}/src/${folder}/CMakeLists.txt")
      tb_collect_targets("${PROJECT_SOURCE_DIR}/src/${folder}" targets)
      foreach(target IN LISTS targets)
        get_target_property(linked ${target} LINK_LIBRARIES)
        foreach(library IN LISTS linked)
          tb_module_folder("${library}" used)
          if(used AND NOT used STREQUAL folder)
            list(APPEND uses ${used})
          endif()
        endforeach()
      endforeach()
    endif()
    list(REMOVE_DUPLICATES uses)
    list(SORT uses)
    list(JOIN uses " " uses)
    string(APPEND text "${folder}: ${uses}\n")
  endforeach()
  file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/module-uses.txt" CONTENT "${text}")
endfunction()

cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL tb_write_module_uses)
