# How the Windows programs are compiled and linked: small, the same bytes from every build of a
# commit, with the oldest Windows they run on in their header, ASLR and DEP on.
#
# Size: -Oz everywhere but the loops that carry a patch's bytes (DRUV_SPEED_SOURCES: -O2), each
# function in a section of its own so that the linker drops the unused ones, and the C++ runtime's
# verbose pieces left out (druv_runtime). No -fdata-sections: MinGW's GCC 12 then puts every
# zero-filled variable into .data, that is into the file (the program's 192 KB of buffers), for
# some 600 bytes saved.

# The oldest Windows the programs run on, as the header's OS and subsystem versions give it: 6.0
# is Vista (SRW locks, condition variables, SetFileInformationByHandle, GetTickCount64...).
# A system older than this refuses to start a program rather than fail on a missing import; the
# Windows headers are held to it too (_WIN32_WINNT), so that nothing newer can be called.
set(DRUV_WINDOWS_VERSION 6.0)

# At -Oz GCC still clones functions for their constant or unused arguments (IPA-CP, IPA-SRA),
# inlines small functions at every call and builds jump tables: each costs more bytes here than
# it saves (together some 4 KB of each patch program).
set(DRUV_SIZE_OPTIONS -fno-ipa-cp -fno-ipa-sra -fno-inline-small-functions -fno-jump-tables
                      -fno-declone-ctor-dtor)
add_compile_options(-Oz ${DRUV_SIZE_OPTIONS} -ffunction-sections
                    # No folder of this machine in a program (__FILE__, debugging records).
                    -ffile-prefix-map=${CMAKE_SOURCE_DIR}/=
                    -ffile-prefix-map=${CMAKE_BINARY_DIR}/=)
string(REPLACE "." ";" version_parts ${DRUV_WINDOWS_VERSION})
list(GET version_parts 0 version_major)
list(GET version_parts 1 version_minor)
math(EXPR DRUV_WIN32_WINNT "${version_major} * 256 + ${version_minor}" OUTPUT_FORMAT HEXADECIMAL)
add_link_options(
  -Wl,--gc-sections
  # A zero link time in the header: the same bytes from every build.
  -Wl,--no-insert-timestamp
  -Wl,--major-os-version,${version_major},--minor-os-version,${version_minor}
  -Wl,--major-subsystem-version,${version_major},--minor-subsystem-version,${version_minor}
  -Wl,--dynamicbase,--nxcompat)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  add_link_options(-Wl,--high-entropy-va)
endif()

# The loops that carry every byte of a patch and its target, at -O2: the CRC32, reading the
# records, and the writer's comparing of the two inputs.
set(DRUV_SPEED_SOURCES
  file/crc32.cpp file/crc32_x86.cpp file/crc32_table.cpp
  patch/druv_records.cpp
  patch/druv_planner.cpp patch/druv_block_reader.cpp patch/druv_writer.cpp)
set_source_files_properties(${DRUV_SPEED_SOURCES} DIRECTORY ${CMAKE_SOURCE_DIR}
                            PROPERTIES COMPILE_OPTIONS
                            "-O2;-fipa-cp;-fipa-sra;-finline-small-functions;-fjump-tables")

# The runtime pieces every Windows program links in as objects (not from an archive, so that
# they take the place of libstdc++'s own).
add_library(druv_runtime OBJECT ${CMAKE_SOURCE_DIR}/platform/cxx_runtime.cpp)
target_link_libraries(druv_runtime PRIVATE druv_warnings)
# The C run-time start-up pieces, for the programs alone: the tests' libraries may need the
# runtime's own.
add_library(druv_start OBJECT ${CMAKE_SOURCE_DIR}/platform/crt_start.cpp)
target_link_libraries(druv_start PRIVATE druv_warnings)

# A program users get: linked with the runtime pieces and stripped (no symbol table, no
# debugging sections). Its link map goes beside it, for scripts/size_breakdown.py.
function(druv_windows_program target)
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:druv_runtime> $<TARGET_OBJECTS:druv_start>)
  target_link_options(${target} PRIVATE -s -Wl,-Map=$<TARGET_FILE:${target}>.map)
endfunction()
