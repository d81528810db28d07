# Fails when a file of one of the core's layers includes a header of a layer
# above its own. The layers, from the bottom, are the folders core, image,
# volumes, fs (with its reader subfolders), browse, raw and jobs; the front ends
# app and cli sit above them all. A file may include headers of its own layer
# and of the layers below it: `#include "x/..."` (or <x/...>) is read for the
# folder x it names.
#
#   cmake -DIMAGREX_LAYER_ROOT=<the src folder> -P CheckLayers.cmake
#
# Every offending include is listed, with the file and the include as written.
# The build runs this before it compiles any layer (src/CMakeLists.txt).
cmake_minimum_required(VERSION 3.25)

set(layers core image volumes fs browse raw jobs)
set(frontEnds app cli)

if(NOT IMAGREX_LAYER_ROOT OR NOT IS_DIRECTORY "${IMAGREX_LAYER_ROOT}")
    message(FATAL_ERROR "Layer check: no source folder given (IMAGREX_LAYER_ROOT=\"${IMAGREX_LAYER_ROOT}\")")
endif()
get_filename_component(root "${IMAGREX_LAYER_ROOT}" ABSOLUTE)
get_filename_component(rootName "${root}" NAME)

set(checked 0)
set(foundLayer FALSE)
set(violations "")
set(rank 0)
foreach(layer IN LISTS layers)
    math(EXPR rank "${rank} + 1")
    # What this layer may include: itself and every layer below it.
    list(SUBLIST layers 0 ${rank} allowed)
    if(NOT IS_DIRECTORY "${root}/${layer}")
        continue()
    endif()
    set(foundLayer TRUE)
    file(GLOB_RECURSE files LIST_DIRECTORIES FALSE
        "${root}/${layer}/*.h" "${root}/${layer}/*.hpp" "${root}/${layer}/*.inl"
        "${root}/${layer}/*.cpp" "${root}/${layer}/*.cc")
    list(SORT files)
    foreach(file IN LISTS files)
        math(EXPR checked "${checked} + 1")
        file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][A-Za-z0-9_]+/")
        foreach(line IN LISTS includes)
            string(REGEX MATCH "[\"<]([A-Za-z0-9_]+)/[^\">]*[\">]" written "${line}")
            set(folder "${CMAKE_MATCH_1}")
            # Folders that are neither a layer nor a front end (a library's
            # own, such as unicode/) are no concern of this check.
            if(NOT folder IN_LIST layers AND NOT folder IN_LIST frontEnds)
                continue()
            endif()
            if(NOT folder IN_LIST allowed)
                file(RELATIVE_PATH shown "${root}" "${file}")
                list(JOIN allowed ", " allowedText)
                string(APPEND violations
                    "\n  ${rootName}/${shown} includes ${written}: the ${layer} layer may include only ${allowedText}")
            endif()
        endforeach()
    endforeach()
endforeach()

if(NOT foundLayer)
    list(JOIN layers ", " layersText)
    message(FATAL_ERROR "Layer check: no layer folder (${layersText}) under ${root}")
endif()
if(violations)
    list(JOIN layers ", " layersText)
    message(FATAL_ERROR
        "Layer check: a layer includes a header of a layer above it (layers from the bottom: ${layersText}; "
        "app and cli above them all):${violations}\n")
endif()
message(STATUS "Layer check: ${checked} files, no include of a higher layer")
