# Run with cmake -DROOT=<source folder> -P: fails when a source or header of a layer includes a
# project header from a layer above it, so that includes never run back up.
cmake_minimum_required(VERSION 3.25)
# Each layer, then the folders its files may include from.
set(layers
  "platform:platform"
  "file:file,platform"
  "patch:patch,file,platform"
  "ui:ui,platform"
  "maker:maker,ui,patch,file,platform"
)
set(failed FALSE)
foreach(rule IN LISTS layers)
  string(REPLACE ":" ";" parts "${rule}")
  list(GET parts 0 layer)
  list(GET parts 1 allowed)
  string(REPLACE "," ";" allowed "${allowed}")
  file(GLOB sources "${ROOT}/${layer}/*.cpp" "${ROOT}/${layer}/*.h")
  foreach(source IN LISTS sources)
    file(STRINGS "${source}" includes REGEX "^#include \"[a-z_0-9]+/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^#include \"([a-z_0-9]+)/.*" "\\1" folder "${line}")
      if(NOT folder IN_LIST allowed)
        message(SEND_ERROR "${source}: ${line} reaches up from ${layer}/ into ${folder}/")
        set(failed TRUE)
      endif()
    endforeach()
  endforeach()
endforeach()
if(failed)
  message(FATAL_ERROR "includes run against the layering")
endif()
