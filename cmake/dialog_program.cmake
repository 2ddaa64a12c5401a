# What the Windows dialog programs (the patch program, the maker) share: how they are linked, and in
# their resources the project's version for their captions and the manifest of their processor
# (ui/program_version.rc, ui/program_manifest.rc), the icon and manifests being kept in app/.
set(DRUV_PROGRAM_RESOURCE_FILES
  ${CMAKE_SOURCE_DIR}/ui/program_version.rc
  ${CMAKE_SOURCE_DIR}/ui/program_manifest.rc
  ${CMAKE_SOURCE_DIR}/app/druv.ico
  ${CMAKE_SOURCE_DIR}/app/druv.x86.manifest
  ${CMAKE_SOURCE_DIR}/app/druv.amd64.manifest)

# A dialog program users get (druv_windows_program), whose resource script `rc` (in the calling
# folder, including `header`) gets the version's parts and the manifest's processor and is
# compiled again when a shared piece changes.
function(druv_dialog_program target rc header)
  druv_windows_program(${target})
  target_link_options(${target} PRIVATE -municode -mwindows)
  # windres finds the shared pieces from the project's root, the icon and manifests in app/.
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_SOURCE_DIR}
                                               ${CMAKE_SOURCE_DIR}/app)
  target_compile_definitions(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:RC>:DRUV_VERSION_MAJOR=${PROJECT_VERSION_MAJOR}>
    $<$<COMPILE_LANGUAGE:RC>:DRUV_VERSION_MINOR=${PROJECT_VERSION_MINOR}>
    $<$<COMPILE_LANGUAGE:RC>:DRUV_VERSION_PATCH=${PROJECT_VERSION_PATCH}>
    $<$<COMPILE_LANGUAGE:RC>:DRUV_VERSION_TWEAK=${PROJECT_VERSION_TWEAK}>)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    target_compile_definitions(${target} PRIVATE $<$<COMPILE_LANGUAGE:RC>:DRUV_MANIFEST_AMD64>)
  endif()
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS
    "${DRUV_PROGRAM_RESOURCE_FILES};${CMAKE_CURRENT_SOURCE_DIR}/${header}")
endfunction()
