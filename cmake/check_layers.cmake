# Run with cmake -DROOT=<source folder> -P: fails when a source or header includes a project
# header from a folder it may not see, so that includes never climb a layer or cross between the
# front ends. Every folder that holds sources needs a rule here; a new one fails until it has one.
cmake_minimum_required(VERSION 3.25)
# Each folder, then the folders its files may include from. The engine: platform <- file <- patch.
# The front ends on it, none of which includes another: the tool; the maker and the patch program
# (app), both on ui, the window pieces they share, which sees the platform alone. The benchmarks
# see the engine; the fuzz targets the engine and the tests' helpers; the tests everything.
set(layers
  "platform:platform"
  "file:file,platform"
  "patch:patch,file,platform"
  "ui:ui,platform"
  "tool:tool,patch,file,platform"
  "maker:maker,ui,patch,file,platform"
  "app:app,ui,patch,file,platform"
  "bench:bench,patch,file,platform"
  "fuzz:fuzz,tests,patch,file,platform"
  "tests:tests,app,maker,tool,ui,patch,file,platform"
)
set(folders "")
foreach(rule IN LISTS layers)
  string(REGEX REPLACE ":.*" "" folder "${rule}")
  list(APPEND folders "${folder}")
endforeach()
set(failed FALSE)

# A folder with sources and no rule is one nobody decided the place of.
file(GLOB top LIST_DIRECTORIES true RELATIVE "${ROOT}" "${ROOT}/*")
foreach(entry IN LISTS top)
  if(NOT IS_DIRECTORY "${ROOT}/${entry}" OR entry MATCHES "^(\\.|build)" OR entry IN_LIST folders)
    continue()
  endif()
  file(GLOB_RECURSE stray "${ROOT}/${entry}/*.cpp" "${ROOT}/${entry}/*.h" "${ROOT}/${entry}/*.rc")
  if(stray)
    message(SEND_ERROR "${entry}/ holds sources but has no rule in cmake/check_layers.cmake")
    set(failed TRUE)
  endif()
endforeach()

foreach(rule IN LISTS layers)
  string(REPLACE ":" ";" parts "${rule}")
  list(GET parts 0 layer)
  list(GET parts 1 allowed)
  string(REPLACE "," ";" allowed "${allowed}")
  file(GLOB_RECURSE sources "${ROOT}/${layer}/*.cpp" "${ROOT}/${layer}/*.h" "${ROOT}/${layer}/*.rc")
  foreach(source IN LISTS sources)
    # Either spelling, quotes or angle brackets, with any spaces the preprocessor allows.
    file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*)[>\"].*" "\\1" name "${line}")
      if(name MATCHES "(^|/)\\.\\.(/|$)")
        message(SEND_ERROR "${source}: ${line} climbs out of its folder by a relative path")
        set(failed TRUE)
        continue()
      endif()
      if(NOT name MATCHES "/")
        continue()  # a system header, or one beside the file
      endif()
      string(REGEX REPLACE "/.*" "" folder "${name}")
      if(folder IN_LIST folders AND NOT folder IN_LIST allowed)
        message(SEND_ERROR "${source}: ${line} reaches from ${layer}/ into ${folder}/")
        set(failed TRUE)
      endif()
    endforeach()
  endforeach()
endforeach()
if(failed)
  message(FATAL_ERROR "includes run against the layering")
endif()
