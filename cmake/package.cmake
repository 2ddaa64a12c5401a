# What `cmake --install` lays out and CPack packs into the release packages.
#   Linux (from the native build; `cmake --install --prefix P`, the .tar.gz and the .deb):
#     P/bin/druv (stripped), P/share/druv/ (druv_patch_x86.exe, druv_patch.exe),
#     P/share/man/man1/druv.1.gz, P/share/bash-completion/completions/druv,
#     P/share/doc/druv/ (README.md, LICENSE, WINDOWS.txt, copyright)
#   Windows (from the mingw-x86 build; the .zip): one folder holding druv.exe and druv_maker.exe
#     (32-bit), druv_patch_x86.exe, druv_patch.exe, README.md, LICENSE, WINDOWS.txt
# druv pack and the maker take the program images from beside themselves, and an installed druv
# from ../share/druv. The programs a build does not make itself come from the other preset's
# folder beside this build's.
set(DRUV_PACKAGE_PROGRAM_X86 "${CMAKE_BINARY_DIR}/../mingw-x86/app/druv_patch.exe" CACHE FILEPATH
    "The 32-bit patch program put into the packages (when this build does not make it)")
set(DRUV_PACKAGE_PROGRAM_X64 "${CMAKE_BINARY_DIR}/../mingw-x64/app/druv_patch.exe" CACHE FILEPATH
    "The 64-bit patch program put into the packages (when this build does not make it)")

if(WIN32)
  set(druv_bin .)
  set(druv_images .)
  set(druv_doc .)
else()
  set(druv_bin bin)
  set(druv_images share/druv)
  set(druv_doc share/doc/druv)
  # Compressed as Debian's manual pages are; -n keeps the name and time out, so that every build
  # gives the same bytes.
  set(druv_man ${CMAKE_BINARY_DIR}/druv.1.gz)
  add_custom_command(OUTPUT ${druv_man}
    COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/package/druv.1 > ${druv_man}
    DEPENDS ${CMAKE_SOURCE_DIR}/package/druv.1 VERBATIM)
  add_custom_target(druv_manual ALL DEPENDS ${druv_man})
  install(FILES ${druv_man} DESTINATION share/man/man1)
  # The licence in the form Debian's tools read, where Debian looks for it.
  install(FILES package/copyright DESTINATION ${druv_doc})
  install(FILES package/druv.bash-completion DESTINATION share/bash-completion/completions
          RENAME druv)
endif()

install(TARGETS druv RUNTIME DESTINATION ${druv_bin})
# The tool as users get it, without its debugging symbols (and the build folder's paths in them),
# from a plain `cmake --install` as from CPack. A Windows druv.exe is stripped at its link already,
# and strip would write a link time into its header.
if(NOT WIN32)
  install(CODE "
  set(druv_tool \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${druv_bin}/$<TARGET_FILE_NAME:druv>\")
  execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-all \"\${druv_tool}\" RESULT_VARIABLE stripped)
  if(NOT stripped EQUAL 0)
    message(FATAL_ERROR \"\${druv_tool} could not be stripped\")
  endif()")
endif()
if(WIN32)
  # The maker, like druv pack, takes the patch program images from beside itself.
  install(TARGETS druv_maker RUNTIME DESTINATION ${druv_bin})
endif()
foreach(arch x86 x64)
  if(arch STREQUAL "x86")
    set(name druv_patch_x86.exe)
    set(bits 4)
  else()
    set(name druv_patch.exe)
    set(bits 8)
  endif()
  string(TOUPPER ${arch} ARCH)
  set(program ${DRUV_PACKAGE_PROGRAM_${ARCH}})
  if(WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL bits)
    install(PROGRAMS $<TARGET_FILE:druv_patch> DESTINATION ${druv_images} RENAME ${name})
  else()
    # Checked when installing, not when configuring: the other build may come later.
    install(CODE "if(NOT EXISTS \"${program}\")
  message(FATAL_ERROR \"${program} is not built: build the mingw-${arch} preset first\")
endif()")
    install(PROGRAMS ${program} DESTINATION ${druv_images} RENAME ${name})
  endif()
endforeach()
install(FILES package/README.md LICENSE package/WINDOWS.txt DESTINATION ${druv_doc})

set(CPACK_PACKAGE_NAME druv)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})  # all four parts, the .deb's too
set(CPACK_PACKAGE_VENDOR "the DRUV patch authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "creates, packs, inspects, verifies and applies DRUV patches of large disc images")
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows)
else()
  set(CPACK_GENERATOR TGZ DEB)
  set(CPACK_SYSTEM_NAME linux-${CMAKE_SYSTEM_PROCESSOR})
endif()
set(CPACK_PACKAGE_FILE_NAME druv-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_SOURCE_DIR}/build/packages)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES ON)  # the tool without its debugging symbols

# The Debian package (druv_VERSION_ARCH.deb): installed under /usr, its dependencies worked out
# from the binary by dpkg-shlibdeps.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "the DRUV patch authors")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "druv makes DRUV 3.0 patches between two large files (disc images), packs a\n\
patch into a self-applying Windows patch program (the 32- and 64-bit program\n\
images are included), and inspects, verifies and applies patches in place,\n\
with an undo journal that puts the original back after any failure.")
include(CPack)
