# Release packages: what `cmake --install` puts in place and CPack packs, one flat folder each.
#   Windows (from the mingw-x86 build): druv.exe and druv_maker.exe (32-bit), druv_patch_x86.exe,
#   druv_patch.exe, README.md
#   Linux (from the native build): druv, druv_patch_x86.exe, druv_patch.exe, README.md
# druv pack and the maker take their programs from beside themselves, so both programs sit there. The
# programs a build does not make itself come from the other preset's folder beside this build's.
set(DRUV_PACKAGE_PROGRAM_X86 "${CMAKE_BINARY_DIR}/../mingw-x86/app/druv_patch.exe" CACHE FILEPATH
    "The 32-bit patch program put into the packages (when this build does not make it)")
set(DRUV_PACKAGE_PROGRAM_X64 "${CMAKE_BINARY_DIR}/../mingw-x64/app/druv_patch.exe" CACHE FILEPATH
    "The 64-bit patch program put into the packages (when this build does not make it)")

install(TARGETS druv RUNTIME DESTINATION .)
if(WIN32)
  # The maker, like druv pack, takes the patch program images from beside itself.
  install(TARGETS druv_maker RUNTIME DESTINATION .)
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
    install(PROGRAMS $<TARGET_FILE:druv_patch> DESTINATION . RENAME ${name})
  else()
    # Checked when installing, not when configuring: the other build may come later.
    install(CODE "if(NOT EXISTS \"${program}\")
  message(FATAL_ERROR \"${program} is not built: build the mingw-${arch} preset first\")
endif()")
    install(PROGRAMS ${program} DESTINATION . RENAME ${name})
  endif()
endforeach()
install(FILES README.md DESTINATION .)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows)
else()
  set(CPACK_GENERATOR TGZ)
  set(CPACK_SYSTEM_NAME linux-${CMAKE_SYSTEM_PROCESSOR})
endif()
set(CPACK_PACKAGE_NAME druv)
set(CPACK_PACKAGE_FILE_NAME druv-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_SOURCE_DIR}/build/packages)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES ON)  # the tool without its debugging symbols
include(CPack)
